/*
 * Turns text selections into stored highlights and answers the screen's question of what to paint
 * on a page or in a scrolled chapter. Painting goes from a window page to its chapter, whose
 * highlights are located on first demand, then cut to the page's offsets and cached. Creating,
 * restyling and deleting are coroutines that write to the repository first and change the screen's
 * list only once that succeeded. The list itself belongs to the screen; what is held here is
 * derived from it and is dropped when the screen reports a new list, a new window or another
 * parsed book.
 */
#include "screens/readers/v3/epub_annotation_controller.h"

#include "app/app_container.h"
#include "l10n/app_localizations.h"
#include "screens/readers/v3/epub_annotation_tap_sheet.h"
#include "screens/readers/v3/epub_selection_controller.h"
#include "screens/readers/v3/epub_v3_reader_screen.h"
#include "utils/error_text.h"
#include "utils/logger.h"
#include "widgets/bottom_sheet.h"
#include "widgets/snackbar.h"

#include <algorithm>

using namespace EpubAnnotations;

namespace {

} // namespace

// The screen becomes the QObject parent, so this object dies with it. That is why the coroutines
// below need to watch only the screen: once their pointer to it is null, neither `this` nor the
// references held here may be touched.
EpubAnnotationController::EpubAnnotationController(EpubV3ReaderScreen &screen,
                                                   AppContainer &container,
                                                   EpubSelectionController &selection)
    : QObject(&screen)
    , m_screen(screen)
    , m_container(container)
    , m_selection(selection)
{
    setObjectName(QStringLiteral("epubAnnotationController"));
    // Both levels go stale with the list: the flag makes the next locatedIn() take the new list
    // over, and the cleared cache keeps annotationRangesForPage() from returning old pieces before
    // it gets that far.
    connect(&screen, &EpubV3ReaderScreen::annotationsChanged, this, [this] {
        m_locatedDirty = true;
        invalidateAnnotationRangeCache();
    });
    // Cache keys are indexes into the window: a new window, new keys.
    connect(&screen.pageWindow(), &EpubPageWindow::windowChanged, this,
            &EpubAnnotationController::invalidateAnnotationRangeCache);
    connect(&screen, &EpubV3ReaderScreen::annotationTapped, this,
            [this](const ReadingAnnotation &annotation) { handleAnnotationTap(annotation); });
    // The arguments arrive as references but are copied into the coroutine's by-value parameters,
    // so they outlast the signal. The returned task is dropped; QCoro lets the coroutine run on to
    // its end.
    connect(&selection, &EpubSelectionController::highlightRequested, this,
            [this](const QString &text, const EpubSelection::Origin &origin) {
                createAnnotation(text, origin);
            });
    screen.setAnnotationRangesProvider(
        [this](int index) { return annotationRangesForPage(index); });
}

// Brings the located highlights up to date in two steps: a full reset if the list or the book
// changed, then the places of this one chapter. The reference returned is to the member, so its
// contents change with the next call that resets or locates.
const LocatedAnnotations &EpubAnnotationController::locatedIn(int chapter)
{
    const std::shared_ptr<const ParsedEpub> book = m_screen.parsedEpub();
    if (m_locatedDirty || m_locatedFor != book.get()) {
        m_located.reset(m_screen.annotations(), book.get());
        m_locatedFor = book.get();
        m_locatedDirty = false;
        invalidateAnnotationRangeCache();
    }
    // Located again only when this chapter came in anew: the arrival of
    // another one changes nothing here.
    const auto &indexes = m_screen.textIndexes();
    // The version decides whether anything is done: with the same one as last time the call
    // returns at once. The lookup gives an empty index for a chapter that has none yet, so a
    // location string naming another chapter cannot read out of bounds.
    m_located.locateChapter(chapter, m_screen.chapterVersion(chapter), [&indexes](int named) {
        if (named < 0 || named >= indexes.size() || !indexes.at(named))
            return ChapterTextIndex();
        return *indexes.at(named);
    });
    return m_located;
}

void EpubAnnotationController::invalidateAnnotationRangeCache()
{
    m_rangeCache.clear();
}

// Looks in the cache first; an entry counts only if the chapter's version is still the one it was
// cut with. If version 3 was cached and the chapter is now at 4, the pieces are cut again and the
// entry is replaced.
QList<PageAnnotationRange> EpubAnnotationController::annotationRangesForPage(int globalPageIndex)
{
    const QList<LayoutPage> &pages = m_screen.pageWindow().pages();
    if (globalPageIndex < 0 || globalPageIndex >= pages.size())
        return {};
    const LayoutPage &page = pages.at(globalPageIndex);
    const int version = m_screen.chapterVersion(page.chapterIndex);
    if (const auto cached = m_rangeCache.constFind(globalPageIndex);
        cached != m_rangeCache.constEnd() && cached->version == version)
        return cached->ranges;
    // A chapter without a text index gives an empty result that is not cached, so the page is
    // worked out properly once the index is in.
    const auto &indexes = m_screen.textIndexes();
    if (!m_screen.parsedEpub() || page.chapterIndex < 0 || page.chapterIndex >= indexes.size()
        || !indexes.at(page.chapterIndex))
        return {};
    // Cut first, insert afterwards: locatedIn() may clear the whole cache, which would take an
    // entry inserted earlier with it.
    QList<PageAnnotationRange> ranges = rangesForPage(locatedIn(page.chapterIndex), page);
    m_rangeCache.insert(globalPageIndex, {version, ranges});
    return ranges;
}

// Not cached: the pieces are cut anew on each call, though the places behind them are located once
// per chapter version.
QList<PageAnnotationRange> EpubAnnotationController::annotationRangesForChapter(int chapterIndex)
{
    const auto &indexes = m_screen.textIndexes();
    if (!m_screen.parsedEpub() || chapterIndex < 0 || chapterIndex >= indexes.size()
        || !indexes.at(chapterIndex))
        return {};
    // The length list may be shorter than the chapter number. With no length known and window
    // pages reaching offset 1200, the end becomes 1200 rather than 0, which would cut every
    // highlight to nothing.
    const int length = chapterIndex < m_screen.chapterTextLengths().size()
        ? m_screen.chapterTextLengths().at(chapterIndex)
        : 0;
    // The chapter's layout text is at least as long as the pages reach.
    int end = length;
    for (const LayoutPage &page : m_screen.pageWindow().pages()) {
        if (page.chapterIndex == chapterIndex)
            end = std::max(end, page.endOffset);
    }
    return rangesIn(locatedIn(chapterIndex), chapterIndex, 0, end);
}

void EpubAnnotationController::notice(const QString &english, const QString &chinese)
{
    Snackbar::show(&m_screen, m_container.l10n().pick(english, chinese));
}

QCoro::Task<void> EpubAnnotationController::createAnnotation(QString text,
                                                             EpubSelection::Origin origin)
{
    QPointer<EpubV3ReaderScreen> screen(&m_screen);
    // Resolved before the first suspension, so the range is that of the selection at the time of
    // the request, whatever happens to it while the style sheet is open.
    const std::optional<EpubSelection::Context> context
        = m_selection.resolveCurrentSelectionContext(text, origin);
    if (!context) {
        notice(QStringLiteral("Unable to locate this text"),
               QStringLiteral("暂时无法定位这段文字的位置"));
        co_return;
    }
    const std::optional<ReaderAnnotationStyleDraft> style
        = co_await ReaderAnnotationStyleSheet::show(&m_screen, std::nullopt,
                                                    QStringLiteral("应用标记"));
    if (!screen || !style)
        co_return;
    ReadingAnnotation record
        = buildRecord(m_screen.book(), text, context->cfiRange, m_screen.currentProgress(), *style);
    try {
        co_await m_container.repository().saveReadingAnnotation(record);
    } catch (const std::exception &error) {
        Logger::log(QStringLiteral("[EpubV3][Annotation][Error] Save failed: ") + errorText(error));
        if (screen)
            notice(QStringLiteral("Failed to save highlight"), QStringLiteral("标记保存失败"));
        co_return;
    }
    if (!screen)
        co_return;
    // The list is read again after the waits, so changes made to it while the sheet was open or
    // the save was running are kept.
    QList<ReadingAnnotation> annotations = m_screen.annotations();
    annotations.append(record);
    m_screen.setAnnotations(annotations);
    m_container.notifyAssistantHomeRefresh();
    notice(QStringLiteral("Highlight saved"), QStringLiteral("标记已保存"));
    Logger::log(
        QStringLiteral("[EpubV3][Annotation] Saved annotation: bookId=%1, type=%2, range=%3-%4")
            .arg(QString::number(m_screen.book().id), record.annotationType,
                 QString::number(context->range.start), QString::number(context->range.end)));
}

QCoro::Task<void> EpubAnnotationController::handleAnnotationTap(ReadingAnnotation annotation)
{
    QPointer<EpubV3ReaderScreen> screen(&m_screen);
    // The pointer clears itself when the sheet is destroyed. Until then further taps are ignored,
    // so two sheets cannot stack up.
    if (m_tapSheet)
        co_return;
    auto *content = new EpubAnnotationTapSheet(annotation, m_container.l10n());
    m_tapSheet = content;
    const QVariant choice = co_await BottomSheet::show(&m_screen, content);
    if (!screen)
        co_return;
    // The choices start at 1, and an empty QVariant converts to 0, so a sheet closed without a
    // choice matches no case and nothing happens.
    switch (EpubAnnotationTapSheet::Choice(choice.toInt())) {
    case EpubAnnotationTapSheet::Choice::adjustStyle:
        co_await editAnnotationStyle(annotation);
        break;
    case EpubAnnotationTapSheet::Choice::addNote:
        emit appendNoteRequested(annotation);
        break;
    case EpubAnnotationTapSheet::Choice::remove:
        co_await deleteAnnotation(annotation);
        break;
    }
}

QCoro::Task<void> EpubAnnotationController::editAnnotationStyle(ReadingAnnotation annotation)
{
    QPointer<EpubV3ReaderScreen> screen(&m_screen);
    const std::optional<ReaderAnnotationStyleDraft> style
        = co_await ReaderAnnotationStyleSheet::show(
            &m_screen, draftOf(annotation), m_container.l10n().pick(u"Save Style", u"保存样式"));
    if (!screen || !style)
        co_return;
    // Works on a copy of the tapped highlight: only the style fields and the update time differ,
    // and the id stays, which is how the list entry is found below.
    ReadingAnnotation record = annotation;
    applyStyle(record, *style);
    try {
        co_await m_container.repository().saveReadingAnnotation(record);
    } catch (const std::exception &error) {
        Logger::log(QStringLiteral("[EpubV3][Annotation][Error] Update style failed: ")
                    + errorText(error));
        // Memory keeps what the store holds: the old style stays painted.
        if (screen)
            notice(QStringLiteral("Failed to update highlight style"),
                   QStringLiteral("标记样式更新失败"));
        co_return;
    }
    if (!screen)
        co_return;
    QList<ReadingAnnotation> annotations = m_screen.annotations();
    for (ReadingAnnotation &entry : annotations) {
        if (entry.id == record.id)
            entry = record;
    }
    m_screen.setAnnotations(annotations);
    notice(QStringLiteral("Highlight style updated"), QStringLiteral("标记样式已更新"));
    Logger::log(
        QStringLiteral("[EpubV3][Annotation] Updated annotation style: bookId=%1, id=%2, type=%3, "
                       "lineStyle=%4")
            .arg(m_screen.book().id)
            .arg(record.id)
            .arg(record.annotationType, record.lineStyle));
}

// Removes from the store first and from the screen's list after, matching by id. If the store
// throws, the list is left alone and the highlight stays painted.
QCoro::Task<void> EpubAnnotationController::deleteAnnotation(ReadingAnnotation annotation)
{
    QPointer<EpubV3ReaderScreen> screen(&m_screen);
    try {
        co_await m_container.repository().deleteReadingAnnotation(annotation.id);
    } catch (const std::exception &error) {
        Logger::log(QStringLiteral("[EpubV3][Annotation][Error] Delete failed: ")
                    + errorText(error));
        if (screen)
            notice(QStringLiteral("Failed to delete highlight"), QStringLiteral("标记删除失败"));
        co_return;
    }
    if (!screen)
        co_return;
    QList<ReadingAnnotation> annotations = m_screen.annotations();
    annotations.removeIf([&](const ReadingAnnotation &entry) { return entry.id == annotation.id; });
    m_screen.setAnnotations(annotations);
    m_container.notifyAssistantHomeRefresh();
    notice(QStringLiteral("Highlight deleted"), QStringLiteral("标记已删除"));
    Logger::log(QStringLiteral("[EpubV3][Annotation] Deleted annotation: bookId=%1, id=%2")
                    .arg(m_screen.book().id)
                    .arg(annotation.id));
}
