/*
 * Opens the contents sheet and turns a contents entry or a tapped link into a move of the reading
 * screen. Both end in jumpToTocEntry, except links that start with "#", which are looked up in the
 * current chapter directly. The target href is split into a path, which picks the chapter, and a
 * fragment, which picks a page in the paged modes or a block offset in scrolled mode. The moves
 * are coroutines that suspend while the screen loads or scrolls, so the screen may be gone when
 * they resume.
 */
#include "screens/readers/v3/epub_toc_controller.h"

#include "screens/readers/v3/epub_link_targets.h"
#include "screens/readers/v3/epub_toc_sheet.h"
#include "screens/readers/v3/epub_v3_reader_screen.h"
#include "screens/readers/v3/scrolled_chapter_view.h"
#include "utils/logger.h"
#include "widgets/bottom_sheet.h"

using namespace EpubLinkTargets;

namespace {

// Scrolled mode moves by chapter and block offset; each other mode is treated as paged and moves
// by page index.
bool isScrolled(const EpubV3ReaderScreen &screen)
{
    return screen.readerMode() == QLatin1String("scrolled");
}

void logJump(int chapter, const TocEntry &entry, const QString &fragment, bool anchorMatched)
{
    // The three strings go into one arg() call, which fills them in a single pass. Chained calls
    // would scan the href again and take an escape such as "%20" in it for a place marker.
    Logger::log(
        QStringLiteral("[EpubV3][TOC] Jumped to chapter=%1, href=%2, fragment=%3, anchorMatched=%4")
            .arg(chapter)
            .arg(entry.href, fragment.isEmpty() ? QStringLiteral("--") : fragment,
                 anchorMatched ? QStringLiteral("true") : QStringLiteral("false")));
}

} // namespace

// The screen is the QObject parent, so the controller dies with it. The localizations are held by
// reference and must outlive the controller.
EpubTocController::EpubTocController(EpubV3ReaderScreen &screen, const AppLocalizations &l10n)
    : QObject(&screen)
    , m_screen(screen)
    , m_l10n(l10n)
{
    connect(&screen, &EpubV3ReaderScreen::linkTapped, this,
            [this](const QString &href) { handleInlineLinkTap(href); });
}

BottomSheet *EpubTocController::showTocSheet()
{
    const std::shared_ptr<const ParsedEpub> book = m_screen.parsedEpub();
    // m_sheet is a QPointer that clears itself when the sheet is destroyed. While one sheet lives,
    // a second call returns null and not the open sheet; openSheet() gives that one.
    if (!book || book->toc.isEmpty() || m_sheet)
        return nullptr;
    auto *content = new EpubTocSheet(book->toc, m_l10n);
    m_sheet = BottomSheet::open(&m_screen, content);
    // The first entry of the chapter being read.
    const int current = m_screen.pageWindow().currentChapterIndex();
    // Several entries can point into one chapter with different fragments; the loop stops at the
    // first, so only that row is marked.
    for (int i = 0; i < content->rows().size(); ++i) {
        const QString path = splitTocHref(content->rows().at(i).entry.href).path;
        if (chapterIndexForPath(book->chapters, path) == current) {
            content->setCurrentRow(i);
            break;
        }
    }
    connect(content, &EpubTocSheet::rowChosen, this, [this, content](int row) {
        // The entry is copied before the sheet is popped, because the row list belongs to the
        // sheet's content and may go away with it.
        const TocEntry entry = content->rows().at(row).entry;
        if (m_sheet)
            m_sheet->pop();
        jumpToTocEntry(entry);
    });
    return m_sheet;
}

// Takes the entry by value, since the coroutine can outlive the caller's copy. The result tells
// whether an anchor was reached, not whether the reader moved: a jump to a chapter's first page
// returns false.
QCoro::Task<bool> EpubTocController::jumpToTocEntry(TocEntry entry)
{
    const std::shared_ptr<const ParsedEpub> book = m_screen.parsedEpub();
    // Without laid-out pages on screen, for instance while the book is being parsed, the jump is
    // dropped and not queued.
    if (!book || m_screen.bodyState() != EpubV3ReaderScreen::BodyState::pages)
        co_return false;
    const HrefParts parts = splitTocHref(entry.href);
    const int chapter = chapterIndexForPath(book->chapters, parts.path);
    if (chapter < 0)
        co_return false;
    // A local QPointer lives in the coroutine frame, so it can still be tested after a suspension
    // when the controller and m_screen are already destroyed. Test it after each co_await before
    // touching a member.
    QPointer<EpubV3ReaderScreen> screen(&m_screen);
    if (isScrolled(m_screen)) {
        if (parts.fragment.isEmpty()) {
            co_await m_screen.scrollToChapterOffset(chapter, 0);
        } else {
            // The anchor search covers only the current chapter, so another chapter is scrolled to
            // first.
            if (chapter != m_screen.pageWindow().currentChapterIndex()) {
                co_await m_screen.scrollToChapterOffset(chapter, 0, false);
                if (!screen)
                    co_return false;
            }
            // Tasks are named before they are awaited: GCC destroys
            // temporaries of a co_await operand twice.
            QCoro::Task<bool> scroll = scrollToCurrentChapterAnchor(parts.fragment);
            co_await std::move(scroll);
        }
        if (!screen)
            co_return false;
        logJump(chapter, entry, parts.fragment, !parts.fragment.isEmpty());
        co_return !parts.fragment.isEmpty();
    }
    const int loaded = co_await m_screen.pageWindow().ensureChapterLoaded(chapter, true, true);
    if (!screen || loaded < 0)
        co_return false;
    // The page list is read only after loading, as loading a chapter can change the pages and
    // their indexes.
    const QList<LayoutPage> &pages = m_screen.pageWindow().pages();
    const int anchored = anchoredPageIndex(pages, chapter, parts.fragment);
    // A fragment that matches no page falls back to the chapter's first page, so a stale anchor
    // still opens the right chapter.
    const int target = anchored >= 0 ? anchored : firstPageOfChapter(pages, chapter);
    if (target < 0)
        co_return false;
    m_screen.handlePageChanged(target);
    logJump(chapter, entry, parts.fragment, anchored >= 0);
    co_return anchored >= 0;
}

QCoro::Task<void> EpubTocController::handleInlineLinkTap(QString href)
{
    const std::shared_ptr<const ParsedEpub> book = m_screen.parsedEpub();
    if (!book)
        co_return;
    const int current = m_screen.pageWindow().currentChapterIndex();
    if (href.startsWith(u'#')) {
        const QString anchor = href.mid(1);
        if (isScrolled(m_screen)) {
            QCoro::Task<bool> scroll = scrollToCurrentChapterAnchor(anchor);
            co_await std::move(scroll);
            co_return;
        }
        // Unlike jumpToTocEntry there is no fallback here: an unknown anchor leaves the reader on
        // the page it is on.
        const int page = anchoredPageIndex(m_screen.pageWindow().pages(), current, anchor);
        if (page >= 0)
            m_screen.moveReaderToPageIndex(page);
        co_return;
    }
    const auto &chapters = m_screen.chapters();
    // A relative link is resolved against the href of the chapter it stands in. The base stays
    // empty when there is no current chapter or its slot is null.
    const QString base = current >= 0 && current < chapters.size() && chapters.at(current)
        ? chapters.at(current)->href
        : QString();
    const HrefParts parts = splitLinkHref(href);
    QString resolved = resolveRelativeHref(parts.path, base);
    // jumpToTocEntry splits the href again, so the fragment is put back: "text/b.xhtml" and "n4"
    // become "text/b.xhtml#n4".
    if (!parts.fragment.isEmpty())
        resolved += u'#' + parts.fragment;
    Logger::log(QStringLiteral("[EpubV3][Link] Tapped inline link: raw=") + href
                + QStringLiteral(" resolved=") + resolved);
    // An address of its own (a web page, a mail address) leaves the book: it
    // is never opened from here.
    if (isExternalHref(href))
        co_return;
    const TocEntry target {QString(), resolved, {}};
    QCoro::Task<bool> jump = jumpToTocEntry(target);
    co_await std::move(jump);
}

QCoro::Task<bool> EpubTocController::scrollToCurrentChapterAnchor(QString anchorId)
{
    const int chapter = m_screen.pageWindow().currentChapterIndex();
    const auto &chapters = m_screen.chapters();
    if (chapter < 0 || chapter >= chapters.size())
        co_return false;
    // Compares the anchor of each block in order and scrolls to the start offset of the first
    // match. Nothing but the return follows the await, so no member is touched if the screen
    // closed meanwhile.
    for (const ChapterBlockEntry &entry : chapterBlockEntries(chapter, chapters.at(chapter))) {
        if (entry.block && blockAnchorId(*entry.block) == anchorId) {
            co_await m_screen.scrollToChapterOffset(chapter, entry.startOffset);
            co_return true;
        }
    }
    co_return false;
}
