#pragma once

#include "models/note.h"

#include <QWidget>

class AppLocalizations;
class QLabel;
class QPushButton;
class QVBoxLayout;

// The detail of one note: heading, title, every block, the comment with its
// edit button, the tags, the source with "Back to Book", and the share and
// delete buttons. It keeps no state beyond the note it shows; the notes tab
// runs the actions it asks for.
class NoteDetailView : public QWidget
{
    Q_OBJECT
public:
    NoteDetailView(const Note &note, const AppLocalizations &l10n, bool isBottomSheet,
                   QWidget *parent = nullptr);

    const Note &note() const { return m_note; }
    bool isBottomSheet() const { return m_isBottomSheet; }
    QPushButton *editCommentButton() const { return m_editComment; }
    QPushButton *editTagsButton() const { return m_editTags; }
    QPushButton *backToBookButton() const { return m_backToBook; }
    QPushButton *shareButton() const { return m_share; }
    QPushButton *deleteButton() const { return m_delete; }
    QLabel *commentLabel() const { return m_comment; }
    QLabel *sourceLabel() const { return m_source; }
    QStringList tagTexts() const;
    // The block list's items, by object name ("detailText", "detailImage",
    // "detailComment"), in order.
    QStringList blockItems() const;

signals:
    void editCommentRequested();
    void editTagsRequested();
    void backToBookRequested();
    void shareRequested();
    void deleteRequested();

private:
    void buildBlockList(QVBoxLayout *layout);

    Note m_note;
    bool m_isBottomSheet;
    QWidget *m_blocks = nullptr;
    QLabel *m_comment = nullptr;
    QLabel *m_source = nullptr;
    QPushButton *m_editComment;
    QPushButton *m_editTags;
    QPushButton *m_backToBook;
    QPushButton *m_share;
    QPushButton *m_delete;
    QList<QLabel *> m_tags;
};
