/*
 * Turns a text selection, a saved annotation or a picture in the book into a prefilled note sheet
 * or a question to the assistant. The constructor hooks the selection controller's two requests
 * and gives the page views an image handler; each request then runs as a coroutine. A question is
 * made into a prompt, logged and sent without waiting for the reply, and then the chat is opened.
 * The screen can go away while a coroutine is suspended, so guarded pointers are tested before it
 * is touched again.
 */
#include "screens/readers/v3/epub_reader_questions.h"

#include "app/app_container.h"
#include "l10n/app_localizations.h"
#include "screens/readers/v3/epub_selection_controller.h"
#include "screens/readers/v3/epub_v3_reader_screen.h"
#include "screens/readers/v3/reader_assistant_bridge.h"
#include "screens/readers/v3/scrolled_chapter_view.h"
#include "screens/readers/v3/v3_paged_viewport.h"
#include "screens/readers/v3/v3_scrolled_viewport.h"
#include "services/image_ocr_service.h"
#include "services/reader_assistant_prompts.h"
#include "utils/logger.h"
#include "widgets/note_capture_sheet.h"
#include "widgets/snackbar.h"

#include <QPointer>

#include <functional>

using namespace ReaderAssistantPrompts;

namespace {

// Flattens a resolved selection into chapter, offsets and CFI range. A selection that could not be
// resolved stays empty, and the log line and prompt are then built without a place.
std::optional<SelectionPlace> placeOf(const std::optional<EpubSelection::Context> &context)
{
    if (!context)
        return std::nullopt;
    return SelectionPlace {context->range.chapterIndex, context->range.start, context->range.end,
                           context->cfiRange.startCfi, context->cfiRange.endCfi};
}

// Logs the length of the selected text, not the text. The three strings go into one arg() call,
// which fills them in a single pass, so a percent sign in a label is not taken for a placeholder.
// A progress of 0.25 prints as 0.2500.
QString selectionLine(const QString &head, const QString &text, double progress,
                      const std::optional<SelectionPlace> &place)
{
    return head
        + QStringLiteral(": chars=%1, progress=%2, range=%3, cfiRange=%4")
              .arg(text.size())
              .arg(QString::number(progress, 'f', 4), rangeLabel(place), cfiRangeLabel(place));
}

// Runs a send to its end and reports a failure while the screen is there.
QCoro::Task<void> watchImageSend(QCoro::Task<ReaderAssistantBridge::SendResult> send,
                                 QPointer<QObject> owner,
                                 std::function<void(const QString &, bool)> onFailure)
{
    // Holds the outcome for both ways out: a send that throws becomes a failed result that does
    // not count as unsupported, so the one check below covers both.
    ReaderAssistantBridge::SendResult result;
    try {
        result = co_await std::move(send);
    } catch (const std::exception &error) {
        result = {false, false, QString::fromUtf8(error.what())};
    }
    // Tested after the await, because the send can finish after the reader has closed. A success
    // reports nothing.
    if (!result.ok && owner)
        onFailure(result.error, result.unsupported);
}

// Takes over a send that the caller does not wait for, so that an exception ends here and not in a
// dropped task.
QCoro::Task<void> finishSend(QCoro::Task<ReaderAssistantBridge::SendResult> send)
{
    try {
        co_await std::move(send);
    } catch (const std::exception &) {
        // A failed selection question shows nothing here; the chat shows it.
    }
}

} // namespace

EpubReaderQuestions::EpubReaderQuestions(EpubV3ReaderScreen &screen, AppContainer &container,
                                         EpubSelectionController &selection)
    : QObject(&screen)
    , m_screen(screen)
    , m_container(container)
    , m_selection(selection)
{
    setObjectName(QStringLiteral("epubReaderQuestions"));
    connect(&selection, &EpubSelectionController::noteRequested, this,
            [this](const QString &text, const EpubSelection::Origin &origin) {
                openNoteCaptureSheet(text, origin);
            });
    connect(&selection, &EpubSelectionController::askRequested, this,
            [this](const QString &text, const EpubSelection::Origin &origin) {
                askPemmoAboutSelection(text, origin);
            });
    bindImageBlocks();
}

void EpubReaderQuestions::bindImageBlocks()
{
    QPointer<EpubReaderQuestions> self(this);
    // The captured pointer is read only before the co_await. Captures of a coroutine lambda live
    // in the closure, not in the coroutine's frame, so they must not be read after it resumes.
    const AskAboutImageHandler handler
        = [self](QByteArray bytes, bool isSvg, LayoutImageItem item) -> QCoro::Task<void> {
        if (self)
            co_await self->askPemmoAboutImage(std::move(bytes), isSvg, std::move(item));
    };
    // Reaches the page views that are direct children of the viewport at this moment; one added
    // later would have to be given the handler separately.
    for (V3PageView *view :
         m_screen.viewport()->findChildren<V3PageView *>(Qt::FindDirectChildrenOnly))
        view->setAskAboutImageHandler(handler);
    m_screen.scrolledViewport()->chapterView()->setAskAboutImageHandler(handler);
}

// The text and origin are taken by value because the signal passes references, while this frame
// lives on until the sheet is done. Without a resolved place the CFI is left at its default, and
// the note still carries text and progress.
QCoro::Task<void> EpubReaderQuestions::openNoteCaptureSheet(QString text,
                                                            EpubSelection::Origin origin)
{
    QPointer<EpubV3ReaderScreen> screen(&m_screen);
    const std::optional<SelectionPlace> place
        = placeOf(m_selection.resolveCurrentSelectionContext(text, origin));
    const double progress = m_screen.currentProgress();
    Logger::log(selectionLine(QStringLiteral("[EpubV3][Selection] Capture note from selection"),
                              text, progress, place));
    if (!screen)
        co_return;
    NoteCaptureSheetArgs args;
    args.book = m_screen.book();
    args.initialText = text;
    args.progress = progress;
    if (place)
        args.cfi = place->startCfi;
    args.autoPickImage = false;
    co_await NoteCaptureSheet::show(&m_screen, m_container, std::move(args));
}

QCoro::Task<void> EpubReaderQuestions::appendNoteFromAnnotation(ReadingAnnotation annotation)
{
    QPointer<EpubV3ReaderScreen> screen(&m_screen);
    if (!screen)
        co_return;
    Logger::log(QStringLiteral("[EpubV3][Annotation] Append note from annotation: bookId=%1, id=%2")
                    .arg(annotation.bookId)
                    .arg(annotation.id));
    NoteCaptureSheetArgs args;
    args.book = m_screen.book();
    args.initialText = annotation.textQuote.value_or(QString());
    // The annotation's own position wins over the reader's: one saved at 0.42 gives 0.42 even when
    // the reader stands at 0.80, and 0.80 is used only when none was stored.
    args.progress = annotation.sourceProgress.value_or(m_screen.currentProgress());
    args.cfi = annotation.sourceStartCfi;
    args.initialComment = annotation.comment;
    args.autoPickImage = false;
    co_await NoteCaptureSheet::show(&m_screen, m_container, std::move(args));
}

QCoro::Task<void> EpubReaderQuestions::askPemmoAboutSelection(QString text,
                                                              EpubSelection::Origin origin)
{
    QPointer<EpubV3ReaderScreen> screen(&m_screen);
    const std::optional<SelectionPlace> place
        = placeOf(m_selection.resolveCurrentSelectionContext(text, origin));
    const QString prompt = selectionPrompt(m_screen.book().title, text, place);
    Logger::log(selectionLine(QStringLiteral("[EpubV3][Selection] Ask Pemmo from selection"), text,
                              m_screen.currentProgress(), place));
    // The shared pointer stays in this frame, so the bridge lives at least until openChat has
    // finished.
    const std::shared_ptr<ReaderAssistantBridge> bridge = ReaderAssistantBridge::current();
    if (!bridge) {
        Logger::log(QStringLiteral(
            "[EpubV3][Selection][Warning] Assistant not available; question not sent"));
        co_return;
    }
    // Not awaited: the chat screen shows the answer as it arrives.
    finishSend(bridge->sendMessage(prompt, {}));
    if (!screen)
        co_return;
    co_await bridge->openChat(&m_screen);
}

QCoro::Task<void> EpubReaderQuestions::askPemmoAboutImage(QByteArray bytes, bool isSvg,
                                                          LayoutImageItem item)
{
    QPointer<EpubV3ReaderScreen> screen(&m_screen);
    if (bytes.isEmpty()) {
        // An SVG picture not drawn, whose markup alone would name pictures
        // the assistant cannot see: refused rather than sent broken.
        Logger::log(QStringLiteral("[EpubV3][Image][Warning] Not asked about image: href=%1, "
                                   "not drawn")
                        .arg(item.src));
        imageQuestionFailed(m_container.l10n().pick(u"the picture is not shown",
                                                    u"图片未显示"),
                            false);
        co_return;
    }
    // Without a page index for this picture the page record is not looked up, and the prompt is
    // built with neither.
    const std::optional<int> pageIndex
        = pageIndexForImageItem(item.src, m_screen.pageWindow().pages());
    std::optional<ImageOcrPage> ocr;
    if (pageIndex) {
        // The page record only adds to the prompt, so a failed read is logged and the question
        // goes out without it.
        try {
            ocr = co_await m_container.imageOcrService().loadPageOcr(m_screen.book(), *pageIndex);
        } catch (const std::exception &error) {
            Logger::log(QStringLiteral("[EpubV3][ImageOCR][Warning] Page record not read: ")
                        + QString::fromUtf8(error.what()));
        }
        // This object is a child of the screen, so once the screen is gone the members are gone
        // too. Return before reading any of them.
        if (!screen)
            co_return;
    }
    const QString prompt = imagePrompt(m_screen.book().title, item.src, item.alt, pageIndex, ocr);
    // The index counts from zero and the log from one: index 4 is logged as page 5, and no index
    // as "--".
    Logger::log(
        QStringLiteral("[EpubV3][Image] Ask Pemmo about image: href=%1, page=%2, bytes=%3, svg=%4")
            .arg(item.src, pageIndex ? QString::number(*pageIndex + 1) : QStringLiteral("--"),
                 QString::number(bytes.size()),
                 isSvg ? QStringLiteral("true") : QStringLiteral("false")));
    const std::shared_ptr<ReaderAssistantBridge> bridge = ReaderAssistantBridge::current();
    if (!bridge) {
        Logger::log(
            QStringLiteral("[EpubV3][Image][Warning] Assistant not available; question not sent"));
        co_return;
    }
    // Covers preparing the picture and opening the chat. A send that fails later is no longer
    // inside this block; watchImageSend reports that one through the callback.
    try {
        const AssistantImageInput input = imageInputFor(bytes, isSvg, item.src, item.alt);
        QPointer<EpubReaderQuestions> self(this);
        watchImageSend(bridge->sendMessage(prompt, {input}), this,
                       [self](const QString &error, bool unsupported) {
                           if (self)
                               self->imageQuestionFailed(error, unsupported);
                       });
        if (!screen)
            co_return;
        co_await bridge->openChat(&m_screen);
    } catch (const std::exception &error) {
        if (screen)
            imageQuestionFailed(QString::fromUtf8(error.what()), false);
    }
}

void EpubReaderQuestions::imageQuestionFailed(const QString &error, bool unsupported)
{
    const AppLocalizations &l10n = m_container.l10n();
    // The unsupported case replaces the error text with a fixed hint; other failures show their
    // text after the prefix.
    if (unsupported)
        Snackbar::show(&m_screen,
                       l10n.pick(u"Image question is currently available only with a custom model",
                                 u"图片问答目前只支持已启用的自定义模型"));
    else
        Snackbar::show(&m_screen, l10n.pick(u"Image question failed: ", u"图片问答失败：") + error);
}
