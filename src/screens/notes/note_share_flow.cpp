// The share-card flow of the notes tab: preview, render, write, share.
#include "screens/notes/notes_screen.h"

#include "app/app_container.h"
#include "platform/share_service.h"
#include "screens/notes/share_card_preview_dialog.h"
#include "utils/logger.h"
#include "widgets/poster_generator.h"
#include "widgets/progress_dialog.h"
#include "widgets/snackbar.h"

#include <QDateTime>
#include <QDir>
#include <QPointer>
#include <QSaveFile>

#include <stdexcept>

// The note is taken by value because the coroutine is suspended while the dialogs are open, and
// its frame must own the data. Failures from rendering, writing and sharing are all gathered in
// `error` and reported once at the end.
QCoro::Task<void> NotesScreen::shareNotePoster(Note note)
{
    QPointer<NotesScreen> self(this);
    const AppLocalizations &l10n = m_container.l10n();
    const QString webAddress = ShareCard::webAddress(m_container.preferences());
    // The screen can be destroyed during this wait, so `self` is tested before any member is used.
    // Empty options mean that the preview was cancelled.
    const std::optional<ShareCardOptions> options
        = co_await ShareCardPreviewDialog::ask(this, l10n, note, webAddress);
    if (!self || !options) {
        Logger::log(QStringLiteral("[Notes][Poster] User cancelled poster preview"));
        co_return;
    }
    // A desktop window keeps its orientation on its own: nothing to lock.
    const QString shareText = ShareCard::shareText(shareCardL10n(l10n, options->language));
    // Held through a QPointer, as the dialog may be gone by the time it is to be finished.
    QPointer<BlockingProgressDialog> loading = BlockingProgressDialog::open(this, QString());
    Logger::log(
        QStringLiteral("[Notes][Poster] Generating poster for note: %1, style: %2, language: %3")
            .arg(note.id)
            .arg(ShareCard::styleName(options->style), ShareCard::languageName(options->language)));
    QString error;
    QString path;
    try {
        const NotePoster poster(note, *options, l10n, webAddress);
        // The picture is the window's size at its pixel ratio, the card
        // centred on transparency; a card taller than the window is not cut.
        const QWidget *host = window();
        const QByteArray png = poster.renderPng(host->devicePixelRatioF(), host->size());
        if (png.isEmpty())
            throw std::runtime_error("The card could not be encoded as PNG");
        if (loading)
            loading->finish();
        Logger::log(QStringLiteral("[Notes][Poster] Poster generation success, size: %1 bytes")
                        .arg(png.size()));
        // The time in milliseconds gives each poster a name of its own, so earlier ones stay in
        // the folder.
        path = QDir(m_container.documentsDir())
                   .filePath(
                       QStringLiteral("poster_%1.png").arg(QDateTime::currentMSecsSinceEpoch()));
        QSaveFile file(path);
        // QSaveFile writes to a temporary file and puts it in place on commit, so a failed or
        // short write leaves no partial poster.
        if (!file.open(QIODevice::WriteOnly) || file.write(png) != png.size() || !file.commit())
            throw std::runtime_error(
                (QStringLiteral("Cannot write ") + path + QStringLiteral(": ") + file.errorString())
                    .toStdString());
        // Tested here so that the sharing step below can use the service without a check.
        if (!m_container.shareService())
            throw std::runtime_error("No share service is available");
    } catch (const std::exception &failure) {
        error = QString::fromUtf8(failure.what());
    }
    if (error.isEmpty()) {
        try {
            const QStringList files {path};
            QCoro::Task<void> sharing
                = m_container.shareService()->shareFiles(this, shareText, files);
            // An exception thrown inside the task comes out at this co_await, hence the try around
            // it.
            co_await sharing;
            Logger::log(QStringLiteral("[Notes][Poster] Share completed"));
        } catch (const std::exception &failure) {
            error = QString::fromUtf8(failure.what());
        }
    }
    if (error.isEmpty())
        co_return;
    Logger::log(QStringLiteral("[Notes][Poster] ERROR during poster generation/sharing: ") + error);
    // Still open if the failure came before the poster was rendered.
    if (loading)
        loading->finish();
    // Sharing suspends too, so the screen has to be tested again.
    if (self)
        showSnack(l10n.pick(u"Share failed: ", u"分享失败: ") + error);
}
