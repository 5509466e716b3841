#pragma once

#include "models/note.h"

#include <QFrame>

class AppLocalizations;
class HighlightLabel;
class QLabel;

// The card of one note in the notes list: title, a preview of its first
// blocks, the comment line, tag pills and a line with the source and the
// time. Search matches are highlighted. A click emits `clicked`.
class NoteCard : public QFrame
{
    Q_OBJECT
public:
    NoteCard(const Note &note, const QString &query, const AppLocalizations &l10n,
             QWidget *parent = nullptr);

    qint64 noteId() const { return m_noteId; }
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
    qint64 m_noteId;
    QLabel *m_comment = nullptr;
    QLabel *m_source = nullptr;
    QLabel *m_date = nullptr;
    QList<QLabel *> m_tags;
};
