#pragma once

#include "models/note.h"
#include "notes/share_card.h"

#include <QDialog>

#include <qcoro/qcorotask.h>

#include <optional>

class AppLocalizations;
class NotePosterView;
class QPushButton;

// Lets the user pick a card style and a card language while the card is
// shown live; Share returns the choice, Cancel, Escape or a click outside the
// dialog none.
class ShareCardPreviewDialog : public QDialog
{
    Q_OBJECT
public:
    ShareCardPreviewDialog(QWidget *parent, const AppLocalizations &l10n, const Note &note,
                           QString webAddress);

    static QCoro::Task<std::optional<ShareCardOptions>>
    ask(QWidget *parent, const AppLocalizations &l10n, Note note, QString webAddress);

    const ShareCardOptions &options() const { return m_options; }
    void setOptions(const ShareCardOptions &options);
    NotePosterView *posterView() const { return m_poster; }
    QPushButton *shareButton() const { return m_share; }
    QPushButton *cancelButton() const { return m_cancel; }
    QPushButton *styleChip(ShareCardStyle style) const;
    QPushButton *languageChip(ShareCardLanguage language) const;

private:
    void refresh();

    const AppLocalizations &m_l10n;
    Note m_note;
    QString m_webAddress;
    ShareCardOptions m_options;
    NotePosterView *m_poster;
    QList<QPushButton *> m_styleChips;
    QList<QPushButton *> m_languageChips;
    QPushButton *m_cancel;
    QPushButton *m_share;
};
