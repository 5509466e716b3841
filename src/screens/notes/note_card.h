#pragma once

#include "models/note.h"

#include <QFrame>

class AppLocalizations;
class CoverImage;
class FlowLayout;
class HighlightLabel;
class QLabel;
class QVBoxLayout;
class TagPill;

// The card of one note in the notes list: title, a preview of its first
// blocks, the comment line, tag pills and a line with the source and the
// time. Search matches are highlighted. A click emits `clicked`.
// A card can be given another note: the list re-uses its cards when a search
// or a filter changes what it shows, as making and styling new ones is what
// held typing up.
class NoteCard : public QFrame
{
    Q_OBJECT
public:
    NoteCard(const Note &note, const QString &query, const AppLocalizations &l10n,
             QWidget *parent = nullptr);

    // Shows `note` instead, keeping the parts that it has too.
    void setNote(const Note &note, const QString &query, const AppLocalizations &l10n);
    qint64 noteId() const { return m_noteId; }
    const Note &note() const { return m_note; }
    QList<HighlightLabel *> previewTexts() const;
    QLabel *commentLabel() const { return m_comment; }
    QStringList tagTexts() const;
    QString sourceText() const;
    QString dateText() const;

signals:
    void clicked(qint64 noteId);

protected:
    void paintEvent(QPaintEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    // A part of the card with the gap above it; no widget: the bottom line.
    struct Part
    {
        int gap;
        QWidget *widget;
        bool operator==(const Part &) const = default;
    };

    HighlightLabel *previewText(qsizetype index);

    Note m_note;
    qint64 m_noteId = 0;
    QVBoxLayout *m_layout;
    QLabel *m_title = nullptr;
    // The text previews made so far, shown or not; pictures are made anew.
    QList<HighlightLabel *> m_previews;
    qsizetype m_shownPreviews = 0;
    QList<CoverImage *> m_images;
    QLabel *m_comment = nullptr;
    QWidget *m_pills = nullptr;
    FlowLayout *m_pillFlow = nullptr;
    QList<TagPill *> m_tags;
    QLabel *m_source = nullptr;
    QLabel *m_date = nullptr;
    QList<Part> m_parts;
};
