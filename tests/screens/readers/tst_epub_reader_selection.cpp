#include "app/app_container.h"
#include "screens/brindova_app.h"
#include "screens/readers/reader_router_host.h"
#include "screens/readers/v3/epub_annotation_controller.h"
#include "screens/readers/v3/epub_reader_questions.h"
#include "screens/readers/v3/epub_reader_tools.h"
#include "screens/readers/v3/epub_reading_prefs.h"
#include "screens/readers/v3/epub_selection_controller.h"
#include "screens/readers/v3/epub_selection_toolbar.h"
#include "screens/readers/v3/epub_v3_reader_screen.h"
#include "screens/readers/v3/reader_assistant_bridge.h"
#include "screens/readers/v3/scrolled_chapter_view.h"
#include "screens/readers/v3/v3_paged_viewport.h"
#include "screens/readers/v3/v3_scrolled_viewport.h"
#include "storage/data_repository.h"
#include "storage/preference_store.h"
#include "support/await_task.h"
#include "support/epub_fixture.h"
#include "support/epub_reader_session.h"
#include "support/in_memory_secure_key_store.h"
#include "support/test_env.h"
#include "support/test_wait.h"
#include "theme/app_theme.h"
#include "theme/ui/active_theme.h"
#include "utils/unified_epub_compiler.h"
#include "widgets/bottom_sheet.h"
#include "widgets/navigator.h"
#include "widgets/note_capture_sheet.h"
#include "widgets/reader_annotation_style_sheet.h"
#include "widgets/snackbar.h"

#include <QAction>
#include <QApplication>
#include <QBuffer>
#include <QClipboard>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>

using namespace Qt::StringLiterals;

namespace {

// Records what the reader hands to the assistant.
class FakeBridge final : public ReaderAssistantBridge
{
public:
    QStringList prompts;
    QList<QList<AssistantImageInput>> images;
    int chats = 0;
    SendResult result;

    QCoro::Task<SendResult> sendMessage(QString text, QList<AssistantImageInput> inputs) override
    {
        prompts.append(text);
        images.append(inputs);
        co_return result;
    }
    QCoro::Task<void> openChat(QWidget *) override
    {
        ++chats;
        co_return;
    }
};

struct Fixture : EpubReaderSession
{
    explicit Fixture(QSize size = QSize(760, 960), const QString &language = QStringLiteral("en"))
        : EpubReaderSession(language, size)
    {
    }

    Book storedBook(const QString &path, const QString &title)
    {
        Book book;
        book.title = title;
        book.format = QStringLiteral("epub");
        book.filePath = path;
        book.progress = 0.3;
        awaitTask(container.repository().saveBook(book));
        return book;
    }

    template<typename T> T *sheetContent() const { return navigator.window()->findChild<T *>(); }

    void shot(const QString &name)
    {
        const QString dir = qEnvironmentVariable("BRINDOVA_SCREENSHOT_DIR");
        if (dir.isEmpty())
            return;
        QDir().mkpath(dir);
        QTest::qWait(320); // sheets slide in
        navigator.grab().save(QDir(dir).filePath(name + QStringLiteral(".png")));
    }
};

// The first paragraph text of the shown page with at least `minLength`
// characters, as the view draws it.
int longTextIndex(const PageTextSelection &selection, int minLength)
{
    const QList<SelectableText> &texts = selection.texts();
    for (int i = 0; i < texts.size(); ++i) {
        if (texts.at(i).isTextItem && texts.at(i).block->text().size() >= minLength)
            return i;
    }
    return -1;
}

QPoint pointOf(const SelectableText &text, int offset, bool leftEdge)
{
    const QList<QRectF> rects = text.block->rangeRects(offset, offset + 1);
    const QRectF r = rects.first().translated(text.origin);
    return QPointF(leftEdge ? r.left() + 1 : r.right() - 1, r.center().y()).toPoint();
}

// Drags over [start, end) of a text of a view with the mouse.
template<typename View> void dragSelect(View *view, const SelectableText &text, int start, int end)
{
    const QPoint from = pointOf(text, start, true);
    const QPoint to = pointOf(text, end - 1, false);
    QTest::mousePress(view, Qt::LeftButton, {}, from);
    QTest::mouseMove(view, from + QPoint(8, 0));
    QTest::mouseMove(view, (from + to) / 2);
    QTest::mouseMove(view, to);
    QTest::mouseRelease(view, Qt::LeftButton, {}, to);
}

// A passage set justified, as Chinese books set their text: full-width
// punctuation, and lines stretched to the measure, so a line's last glyphs
// lie beyond the width its characters take unstretched.
const QString kChinesePassage = QStringLiteral(
    "石头笑答道：“我师何太痴耶！若云无朝代可考，今我师竟假借汉唐等年纪添缀，又有何难？"
    "但我想，历来野史，皆蹈一辙，莫如我这不借此套者，反倒新奇别致，不过只取其事体情理罢了，"
    "又何必拘拘于朝代年纪哉！再者，市井俗人喜看理治之书者甚少，爱适趣闲文者特多。”");
const QString kEnglishPassage = QStringLiteral(
    "They frequently climb up the masts to see whether they can see a whale, for the first "
    "discoverer has a ducat for his pains. I was told of a whale taken near Shetland.");

Book passageBook(Fixture &f)
{
    const QString path = f.env.path(QStringLiteral("passages.epub"));
    EpubFixture::writeBook(path, QStringLiteral("Passages"),
                           {QStringLiteral("<p style=\"text-align: justify\">") + kChinesePassage
                            + QStringLiteral("</p><p>") + kEnglishPassage
                            + QStringLiteral("</p>")});
    Book book = f.storedBook(path, QStringLiteral("Passages"));
    book.progress = 0;
    return book;
}

// A page of a paragraph, a three-column table in English and Chinese, a
// quote and a list: text side by side and text in boxes.
const QString kHarbour = QStringLiteral("a sheltered place where ships stay");
const QString kHarbourZh = QStringLiteral("船只停泊的港口，风浪吹不进来");
const QString kLantern = QStringLiteral("a light carried on deck at night");
const QString kLanternZh = QStringLiteral("夜里照亮甲板的灯");
const QString kQuote = QStringLiteral("Call the watch when the lantern burns low.");
const QString kListEn = QStringLiteral("Coil the rope before the storm.");
const QString kListZh = QStringLiteral("收帆之前先看风向。");

Book tableBook(Fixture &f)
{
    const QString path = f.env.path(QStringLiteral("harbour-words.epub"));
    const auto row = [](const QString &a, const QString &b, const QString &c) {
        return QStringLiteral("<tr><td>%1</td><td>%2</td><td>%3</td></tr>").arg(a, b, c);
    };
    EpubFixture::writeBook(
        path, QStringLiteral("Harbour words"),
        {QStringLiteral("<p>Words a sailor learns first.</p><table>")
         + row(QStringLiteral("Harbour"), kHarbour, kHarbourZh)
         + row(QStringLiteral("Lantern"), kLantern, kLanternZh)
         + row(QStringLiteral("Compass"), QStringLiteral("it shows which way is north"),
               QStringLiteral("指明北方的罗盘"))
         + QStringLiteral("</table><blockquote><p>") + kQuote
         + QStringLiteral("</p></blockquote><ul><li>") + kListEn + QStringLiteral("</li><li>")
         + kListZh + QStringLiteral("</li></ul>")});
    Book book = f.storedBook(path, QStringLiteral("Harbour words"));
    book.progress = 0;
    return book;
}

bool isTableBookText(const QString &text)
{
    return QStringList {kHarbour, kHarbourZh, kLantern, kLanternZh, kQuote, kListEn, kListZh}
        .contains(text);
}

// The index of the view's text that reads `text`, or -1.
int textIndex(const PageTextSelection &selection, const QString &text)
{
    const QList<SelectableText> &texts = selection.texts();
    for (int i = 0; i < texts.size(); ++i) {
        if (texts.at(i).block && texts.at(i).block->text() == text)
            return i;
    }
    return -1;
}

// The chapter offset of a text of a page view, as the page's layout has it.
int chapterStartOnPage(const V3PageView *view, const SelectableText &text)
{
    const LayoutRangeMap map = LayoutRangeMap::fromPage(view->inputs().page);
    for (const LayoutTextSlice &slice : map.slices()) {
        if (slice.itemIndex == text.itemIndex && slice.text == text.block->text())
            return slice.chapterStart;
    }
    return -1;
}

// The point at `fraction` of the width of a character's glyph.
QPoint glyphPoint(const SelectableText &text, int offset, double fraction)
{
    const QRectF r = text.block->rangeRects(offset, offset + 1).first().translated(text.origin);
    return QPointF(r.left() + r.width() * fraction, r.center().y()).toPoint();
}

// One text's part of a selection: [start, end) of text `index` of a view.
struct Piece
{
    int index = 0;
    int start = 0;
    int end = 0;
};

// Where the pixels of `selected` that differ from `plain` do not match the
// glyph boxes of the pieces of the view's texts: a pixel changed outside
// them, or a box not painted from edge to edge. Empty when they match.
QString paintedMismatch(const QImage &selected, const QImage &plain,
                        const QList<SelectableText> &texts, const QList<Piece> &pieces)
{
    const qreal ratio = selected.devicePixelRatio();
    QList<QRectF> boxes;
    for (const Piece &piece : pieces) {
        const SelectableText &text = texts.at(piece.index);
        for (const QRectF &rect : text.block->rangeRects(piece.start, piece.end))
            boxes.append(
                QRectF(rect.translated(text.origin).topLeft() * ratio, rect.size() * ratio));
    }
    QList<QPair<bool, bool>> edges(boxes.size(), {false, false});
    for (int y = 0; y < selected.height(); ++y) {
        for (int x = 0; x < selected.width(); ++x) {
            if (selected.pixel(x, y) == plain.pixel(x, y))
                continue;
            const QPointF at(x + 0.5, y + 0.5);
            bool inside = false;
            for (int i = 0; i < boxes.size(); ++i) {
                const QRectF &box = boxes.at(i);
                if (!box.adjusted(-1, -1, 1, 1).contains(at))
                    continue;
                inside = true;
                edges[i].first = edges[i].first || at.x() < box.left() + 2;
                edges[i].second = edges[i].second || at.x() > box.right() - 2;
            }
            if (!inside)
                return QStringLiteral("painted at %1,%2").arg(x).arg(y);
        }
    }
    for (int i = 0; i < boxes.size(); ++i) {
        if (!edges.at(i).first || !edges.at(i).second)
            return QStringLiteral("box %1 not painted from edge to edge").arg(i);
    }
    return {};
}

V3PageView *pageView(EpubV3ReaderScreen *screen)
{
    return screen->viewport()->pageViews().first();
}

// Opens `book` and gives the view its text is read in: the first page view,
// or the scrolled column once it shows in scrolled mode.
bool openTextView(Fixture &f, const Book &book, const QString &mode,
                  EpubV3ReaderScreen *&screen, V3TextSurfaceView *&view)
{
    screen = f.open(book);
    if (!screen)
        return false;
    view = pageView(screen);
    if (mode != u"scrolled")
        return true;
    if (!QTest::qWaitFor([&] { return screen->scrolledViewport()->isVisible(); },
                         TestWait::kLimitMs))
        return false;
    view = screen->scrolledViewport()->chapterView();
    return true;
}

// Selects a sentence-long piece of the shown page; the selected text.
QString selectOnPage(EpubV3ReaderScreen *screen, int from = 0, int length = 40)
{
    V3PageView *view = pageView(screen);
    const int index = longTextIndex(view->textSelection(), from + length + 1);
    if (index < 0)
        return {};
    const SelectableText text = view->textSelection().texts().at(index);
    dragSelect(view, text, from, from + length);
    return text.block->text().mid(from, length).trimmed();
}

EpubReaderTools &tools(EpubV3ReaderScreen *screen)
{
    return *screen->tools();
}

// Highlights the selection shown with a style chip; true once stored.
bool highlightWith(Fixture &f, EpubV3ReaderScreen *screen, const QString &chip)
{
    const int before = int(screen->annotations().size());
    QTest::mouseClick(
        tools(screen).selection().toolbar()->button(EpubSelectionToolbar::Item::highlight),
        Qt::LeftButton);
    if (!QTest::qWaitFor([&] { return f.sheetContent<ReaderAnnotationStyleSheet>() != nullptr; },
                         TestWait::kLimitMs))
        return false;
    ReaderAnnotationStyleSheet *sheet = f.sheetContent<ReaderAnnotationStyleSheet>();
    QTest::mouseClick(sheet->styleChip(chip), Qt::LeftButton);
    if (chip == QLatin1String("highlight"))
        f.shot(QStringLiteral("selection-style-sheet"));
    QTest::mouseClick(sheet->submitButton(), Qt::LeftButton);
    return QTest::qWaitFor([&] { return screen->annotations().size() == before + 1; },
                           TestWait::kLimitMs)
        && QTest::qWaitFor([&] { return f.sheetContent<ReaderAnnotationStyleSheet>() == nullptr; },
                           TestWait::kLimitMs);
}

// A chapter written as Chinese books write characters that no font has: a
// 20 px picture for each, six in every paragraph, among words that every
// paragraph shares but its number. Each picture stands for the character
// `alt` (none: it stands for no text). The white space between the
// paragraphs, as books have it, makes the document's text longer than the
// layout's.
constexpr int kCharacterPictureParagraphs = 24;

QStringList characterPictureStretches(int paragraph)
{
    return {QStringLiteral("第%1段春风").arg(paragraph), u"夏雨"_s, u"秋霜"_s, u"冬雪"_s, u"东山"_s,
            u"西水"_s, u"甲乙丙丁戊己庚辛壬癸"_s};
}

Book characterPictureBook(Fixture &f, const QString &name, const QString &body)
{
    QImage picture(20, 20, QImage::Format_RGB32);
    picture.fill(QColor(0x8A, 0x3B, 0x2E));
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    picture.save(&buffer, "PNG");
    const QString path = f.env.path(name + u".epub"_s);
    EpubFixture book = EpubFixture::package(
        u"OEBPS/content.opf"_s,
        EpubFixture::opf(u"<dc:title>%1</dc:title><dc:identifier id=\"uid\">%1</dc:identifier>"_s
                             .arg(name),
                         u"<item id=\"c0\" href=\"c0.xhtml\" media-type=\"application/xhtml+xml\"/>"
                         u"<item id=\"z\" href=\"images/z.png\" media-type=\"image/png\"/>"_s,
                         u"<itemref idref=\"c0\"/>"_s));
    book.add(u"OEBPS/c0.xhtml"_s, EpubFixture::xhtml(body));
    book.add(u"OEBPS/images/z.png"_s, png);
    book.write(path);
    Book stored = f.storedBook(path, name);
    stored.progress = 0;
    return stored;
}

QString characterPicture(const QString &alt = QString())
{
    return u"<img src=\"images/z.png\" width=\"20\" height=\"20\" alt=\"%1\"/>"_s.arg(alt);
}

Book seasonsBook(Fixture &f)
{
    QString body = u"\n<h1>第一章</h1>\n"_s;
    for (int n = 1; n <= kCharacterPictureParagraphs; ++n)
        body += u"<p>"_s + characterPictureStretches(n).join(characterPicture()) + u"</p>\n"_s;
    return characterPictureBook(f, u"seasons"_s, body);
}

// The view's text of each whole paragraph of that chapter, by number.
QMap<int, int> seasonParagraphs(const PageTextSelection &selection)
{
    QMap<int, int> found;
    const QList<SelectableText> &texts = selection.texts();
    for (int i = 0; i < texts.size(); ++i) {
        const QString &text = texts.at(i).block->text();
        for (int n = 1; n <= kCharacterPictureParagraphs; ++n) {
            if (text == characterPictureStretches(n).join(QString()))
                found.insert(n, i);
        }
    }
    return found;
}

// The text a highlight's range covers in a view, or none when no text of
// the view holds it whole.
std::optional<QString> markedText(const PageTextSelection &selection,
                                  const PageAnnotationRange &range)
{
    for (const SelectableText &text : selection.texts()) {
        const int length = int(text.block->text().size());
        if (text.located && text.startOffset <= range.start
            && range.end <= text.startOffset + length)
            return text.block->text().mid(range.start - text.startOffset, range.end - range.start);
    }
    return std::nullopt;
}

} // namespace

class TestEpubReaderSelection : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase()
    {
        BrindovaApp::prepareApplication();
        // The app's own look, as the screenshots show it.
        ActiveTheme::apply(AppTheme::lightThemeFor(AppThemeStyle::cleanMinimal));
    }

    void cleanup() { ReaderAssistantBridge::install(nullptr); }

    // What a drag paints as selected is what the reader gets from it: the
    // passage Pemmo is asked about, the note's quote, the copy and the
    // highlight. A press anywhere inside a glyph selects that glyph, and so
    // does a release: full-width punctuation has its ink in one half of its
    // box, and a justified line's last glyphs lie beyond its natural width.
    // In a table the glyphs under the pointer are the ones taken, in any
    // column; a drag into the next row takes the cells between in reading
    // order.
    void selectionIsWhatIsPainted_data()
    {
        QTest::addColumn<QString>("mode"); // "paged", "spread" or "scrolled"
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("passage"); // the text pressed in
        QTest::addColumn<QString>("from"); // its first character is the first glyph
        QTest::addColumn<double>("fromAt"); // where in the glyph pressed the press lands
        QTest::addColumn<QString>("to"); // its last character is the last glyph
        QTest::addColumn<double>("toAt"); // where in the glyph released the release lands
        QTest::addColumn<QString>("toPassage"); // the text released in; none: the same
        QTest::newRow("left of the first glyph")
            << u"paged"_s << u"en"_s << kEnglishPassage << u"for his"_s << 0.2 << u"pains"_s << 0.5
            << QString();
        QTest::newRow("right of the first glyph")
            << u"paged"_s << u"en"_s << kEnglishPassage << u"for his"_s << 0.85 << u"pains"_s << 0.5
            << QString();
        QTest::newRow("right of the first glyph, two pages side by side")
            << u"spread"_s << u"zh"_s << kEnglishPassage << u"for his"_s << 0.85 << u"pains"_s
            << 0.15 << QString();
        QTest::newRow("full-width punctuation at both ends")
            << u"paged"_s << u"zh"_s << kChinesePassage << u"，历来"_s << 0.3 << u"野史，"_s << 0.3
            << QString();
        QTest::newRow("full-width punctuation at both ends, English interface")
            << u"paged"_s << u"en"_s << kChinesePassage << u"，历来"_s << 0.3 << u"野史，"_s << 0.3
            << QString();
        QTest::newRow("full-width punctuation, scrolled")
            << u"scrolled"_s << u"zh"_s << kChinesePassage << u"“我师"_s << 0.8 << u"太痴耶！"_s
            << 0.3 << QString();
        // Pressed on the last glyph of the passage's first line, released on
        // the fifth before it.
        QTest::newRow("backwards from a justified line's end")
            << u"paged"_s << u"zh"_s << kChinesePassage << QString() << 0.9 << QString() << 0.1
            << QString();
        QTest::newRow("second column of a table")
            << u"paged"_s << u"en"_s << kHarbour << u"sheltered"_s << 0.5 << u"ships"_s << 0.5
            << QString();
        QTest::newRow("third column of a table, Chinese")
            << u"paged"_s << u"zh"_s << kHarbourZh << u"停泊"_s << 0.3 << u"港口"_s << 0.7
            << QString();
        QTest::newRow("second column into the next row")
            << u"paged"_s << u"en"_s << kHarbour << u"ships"_s << 0.5 << u"carried"_s << 0.5
            << kLantern;
        QTest::newRow("third column into the next row, two pages side by side")
            << u"spread"_s << u"zh"_s << kHarbourZh << u"风浪"_s << 0.5 << u"甲板"_s << 0.5
            << kLanternZh;
        QTest::newRow("third column of a table, scrolled")
            << u"scrolled"_s << u"zh"_s << kHarbourZh << u"港口"_s << 0.2 << u"吹不进"_s << 0.8
            << QString();
        QTest::newRow("second column into the next row, scrolled")
            << u"scrolled"_s << u"en"_s << kHarbour << u"place"_s << 0.5 << u"light"_s << 0.5
            << kLantern;
    }

    void selectionIsWhatIsPainted()
    {
        QFETCH(QString, mode);
        QFETCH(QString, language);
        QFETCH(QString, passage);
        QFETCH(QString, from);
        QFETCH(double, fromAt);
        QFETCH(QString, to);
        QFETCH(double, toAt);
        QFETCH(QString, toPassage);
        const QString endPassage = toPassage.isEmpty() ? passage : toPassage;
        Fixture f(mode == u"spread" ? QSize(1400, 960) : QSize(760, 960), language);
        if (mode == u"scrolled")
            f.container.preferences().setString(V3ReadingPrefs::kReaderModeKey, u"scrolled"_s);
        const Book book = isTableBookText(passage) ? tableBook(f) : passageBook(f);
        EpubV3ReaderScreen *screen = f.open(book);
        QVERIFY(screen);
        QCOMPARE(screen->isPaginatedSpread(), mode == u"spread");
        V3TextSurfaceView *view = pageView(screen);
        if (mode == u"scrolled") {
            QTRY_VERIFY(screen->scrolledViewport()->isVisible());
            view = screen->scrolledViewport()->chapterView();
        }
        QTRY_VERIFY(textIndex(view->textSelection(), passage) >= 0
                    && textIndex(view->textSelection(), endPassage) >= 0);
        const int pressIndex = textIndex(view->textSelection(), passage);
        const int releaseIndex = textIndex(view->textSelection(), endPassage);
        const SelectableText text = view->textSelection().texts().at(pressIndex);
        const SelectableText endText = view->textSelection().texts().at(releaseIndex);
        // Where the texts start in the chapter, as the layout has it (taken
        // now: a new highlight lays the view out anew).
        const auto chapterStart = [&](const SelectableText &shown) {
            return mode == u"scrolled" ? shown.startOffset
                                       : chapterStartOnPage(pageView(screen), shown);
        };
        const int pressStart = chapterStart(text);
        const int releaseStart = chapterStart(endText);
        int first = int(passage.indexOf(from));
        int last = int(endPassage.indexOf(to)) + int(to.size()) - 1;
        if (from.isEmpty()) {
            // The first line's last glyph, and five before it.
            const double top = text.block->rangeRects(0, 1).first().top();
            last = 0;
            while (text.block->rangeRects(last + 1, last + 2).first().top() == top)
                ++last;
            first = last - 5;
        }
        // What is selected, text by text in reading order.
        QList<Piece> pieces;
        QStringList parts;
        for (int i = pressIndex; i <= releaseIndex; ++i) {
            const QString &shown = view->textSelection().texts().at(i).block->text();
            const int start = i == pressIndex ? first : 0;
            const int end = i == releaseIndex ? last + 1 : int(shown.size());
            pieces.append({i, start, end});
            parts.append(shown.mid(start, end - start));
        }
        const QString expected = parts.join(QLatin1Char('\n'));
        // Backwards: the press is on the last glyph.
        const bool backwards = from.isEmpty();
        const QPoint press
            = backwards ? glyphPoint(text, last, fromAt) : glyphPoint(text, first, fromAt);
        const QPoint release
            = backwards ? glyphPoint(text, first, toAt) : glyphPoint(endText, last, toAt);
        const QImage plain = view->grab().toImage();
        const auto drag = [&] {
            QTest::mousePress(view, Qt::LeftButton, {}, press);
            QTest::mouseMove(view, press + QPoint(backwards ? -8 : 8, 0));
            QTest::mouseMove(view, (press + release) / 2);
            QTest::mouseMove(view, release);
            QTest::mouseRelease(view, Qt::LeftButton, {}, release);
            return tools(screen).selection().toolbar()->isVisible();
        };
        EpubSelectionController &selection = tools(screen).selection();

        // Painted, and asked about.
        const int pageIndex = screen->pageWindow().currentPageIndex();
        const bool chrome = screen->showChrome();
        QVERIFY(drag());
        QCOMPARE(selection.selectedText().value_or(QString()), expected);
        const QString mismatch
            = paintedMismatch(view->grab().toImage(), plain, view->textSelection().texts(), pieces);
        QVERIFY2(mismatch.isEmpty(), qPrintable(mismatch));
        // A drag in the text turns no page and keeps the bars as they are.
        QCOMPARE(screen->pageWindow().currentPageIndex(), pageIndex);
        QCOMPARE(screen->showChrome(), chrome);
        f.shot(
            QStringLiteral("selection-painted-%1-%2")
                .arg(QString::fromLatin1(QTest::currentDataTag()).replace(u' ', u'-'), language));

        auto bridge = std::make_shared<FakeBridge>();
        ReaderAssistantBridge::install(bridge);
        QTest::mouseClick(selection.toolbar()->button(EpubSelectionToolbar::Item::ask),
                          Qt::LeftButton);
        QTRY_COMPARE(bridge->prompts.size(), 1);
        QVERIFY2(bridge->prompts.first().contains(u"：\n\n"_s + expected + u"\n\n"_s),
                 qPrintable(bridge->prompts.first()));

        // The note's quote.
        QVERIFY(drag());
        QTest::mouseClick(selection.toolbar()->button(EpubSelectionToolbar::Item::note),
                          Qt::LeftButton);
        QTRY_VERIFY(f.sheetContent<NoteCaptureSheet>());
        QCOMPARE(f.sheetContent<NoteCaptureSheet>()->args().initialText, expected);
        BottomSheet::of(f.sheetContent<NoteCaptureSheet>())->pop();
        QTRY_VERIFY(!f.sheetContent<NoteCaptureSheet>());

        // The copy.
        QVERIFY(drag());
        QGuiApplication::clipboard()->clear();
        QTest::mouseClick(selection.toolbar()->button(EpubSelectionToolbar::Item::copy),
                          Qt::LeftButton);
        QCOMPARE(QGuiApplication::clipboard()->text(), expected);

        // The highlight covers the same characters.
        QVERIFY(drag());
        QVERIFY(highlightWith(f, screen, QStringLiteral("highlight")));
        QCOMPARE(screen->annotations().last().textQuote.value_or(QString()), expected);
        const auto ranges = [&] {
            return mode == u"scrolled"
                ? screen->scrolledViewport()->chapterView()->inputs().annotationRanges
                : pageView(screen)->inputs().annotationRanges;
        };
        QTRY_COMPARE(ranges().size(), 1);
        QCOMPARE(ranges().first().start, pressStart + first);
        QCOMPARE(ranges().first().end, releaseStart + last + 1);
    }

    // A drag over the text selects it and shows the toolbar; Ctrl+C copies,
    // Escape clears; a click while it shows only clears it.
    void selectCopyAndClear()
    {
        BRINDOVA_REQUIRE_CORPUS();
        Fixture f;
        EpubV3ReaderScreen *screen = f.open(f.storedBook(
            TestPaths::corpusBook(QStringLiteral("moby-dick.epub")), QStringLiteral("moby-dick")));
        QVERIFY(screen);
        const QString selected = selectOnPage(screen);
        QVERIFY(!selected.isEmpty());
        EpubSelectionController &selection = tools(screen).selection();
        QCOMPARE(selection.selectedText().value_or(QString()), selected);
        QVERIFY(screen->selectionHost().hasSelection());
        QVERIFY(selection.toolbar()->isVisible());
        QVERIFY(!screen->viewport()->swipeEnabled());
        const QStringList labels
            = {QStringLiteral("\u270F\uFE0F Highlight"), QStringLiteral("📝 Note"),
               QStringLiteral("🤖 Ask Pemmo"), QStringLiteral("📋 Copy")};
        for (int i = 0; i < 4; ++i)
            QCOMPARE(selection.toolbar()->button(EpubSelectionToolbar::Item(i))->text(),
                     labels.at(i));
        f.shot(QStringLiteral("selection-toolbar"));

        QGuiApplication::clipboard()->clear();
        QTest::keyClick(screen->viewport(), Qt::Key_C, Qt::ControlModifier);
        QCOMPARE(QGuiApplication::clipboard()->text().trimmed(), selected);
        QVERIFY(!screen->selectionHost().hasSelection());
        QVERIFY(!selection.toolbar()->isVisible());

        QVERIFY(!selectOnPage(screen).isEmpty());
        QTest::keyClick(screen->viewport(), Qt::Key_Escape);
        QVERIFY(!screen->selectionHost().hasSelection());
        QVERIFY(!pageView(screen)->textSelection().hasSelection());
        QCOMPARE(f.navigator.currentScreen(), screen); // Escape did not leave the book

        // A click while a selection shows only clears it.
        QVERIFY(!selectOnPage(screen).isEmpty());
        const int page = screen->pageWindow().currentPageIndex();
        const QPoint right(pageView(screen)->width() - 30, pageView(screen)->height() / 2);
        QTest::mouseClick(pageView(screen), Qt::LeftButton, {}, right);
        QVERIFY(!screen->selectionHost().hasSelection());
        QCOMPARE(screen->pageWindow().currentPageIndex(), page);
        QVERIFY(screen->showChrome());

        // A double click on a word in the middle selects that word.
        const int index = longTextIndex(pageView(screen)->textSelection(), 30);
        const SelectableText text = pageView(screen)->textSelection().texts().at(index);
        const QPoint word = pointOf(text, 1, true);
        QTest::mouseDClick(pageView(screen), Qt::LeftButton, {}, word);
        QTRY_VERIFY(pageView(screen)->textSelection().hasSelection());
        QVERIFY(!pageView(screen)->textSelection().selectedText().contains(QLatin1Char(' ')));
    }

    // Highlights in the three styles are stored, painted, and painted again
    // after reopening; a highlight's sheet restyles, notes and deletes it.
    void highlightLifecycle()
    {
        BRINDOVA_REQUIRE_CORPUS();
        Fixture f;
        const Book book = f.storedBook(TestPaths::corpusBook(QStringLiteral("moby-dick.epub")),
                                       QStringLiteral("moby-dick"));
        EpubV3ReaderScreen *screen = f.open(book);
        QVERIFY(screen);
        const QStringList chips
            = {QStringLiteral("solid"), QStringLiteral("dashed"), QStringLiteral("highlight")};
        for (int i = 0; i < chips.size(); ++i) {
            QVERIFY(!selectOnPage(screen, i * 45, 40).isEmpty());
            QVERIFY2(highlightWith(f, screen, chips.at(i)), qPrintable(chips.at(i)));
            QCOMPARE(Snackbar::current(screen)->text(), QStringLiteral("Highlight saved"));
        }
        const QList<ReadingAnnotation> stored
            = awaitTask(f.container.repository().getAnnotationsByBook(book.id));
        QCOMPARE(stored.size(), 3);
        QCOMPARE(stored.at(0).annotationType, QStringLiteral("underline"));
        QCOMPARE(stored.at(1).lineStyle, QStringLiteral("dashed"));
        QCOMPARE(stored.at(2).annotationType, QStringLiteral("highlight"));
        QCOMPARE(pageView(screen)->inputs().annotationRanges.size(), 3);
        f.shot(QStringLiteral("highlights-paged"));

        // Reopened: the same three are painted.
        QVERIFY(f.close());
        screen = f.open(book);
        QVERIFY(screen);
        QTRY_COMPARE(screen->annotations().size(), 3);
        QTRY_COMPARE(pageView(screen)->inputs().annotationRanges.size(), 3);

        // Tap the marker highlight: restyle to dashed.
        const PageAnnotationRange marker = pageView(screen)->inputs().annotationRanges.at(2);
        const SelectableText *markedText = nullptr;
        for (const SelectableText &text : pageView(screen)->textSelection().texts()) {
            if (text.isTextItem && text.startOffset <= marker.start)
                markedText = &text;
        }
        Q_UNUSED(markedText);
        EpubAnnotationController &annotations = tools(screen).annotations();
        annotations.handleAnnotationTap(marker.annotation);
        QTRY_VERIFY(annotations.tapSheet());
        QVERIFY(annotations.tapSheet()->showsQuote());
        f.shot(QStringLiteral("highlight-tap-sheet"));
        QTest::mouseClick(
            annotations.tapSheet()->button(EpubAnnotationTapSheet::Choice::adjustStyle),
            Qt::LeftButton);
        QTRY_VERIFY(f.sheetContent<ReaderAnnotationStyleSheet>());
        ReaderAnnotationStyleSheet *sheet = f.sheetContent<ReaderAnnotationStyleSheet>();
        QCOMPARE(sheet->style(), QStringLiteral("highlight"));
        QCOMPARE(sheet->submitButton()->text(), QStringLiteral("Save Style"));
        QTest::mouseClick(sheet->styleChip(QStringLiteral("dashed")), Qt::LeftButton);
        QTest::mouseClick(sheet->submitButton(), Qt::LeftButton);
        QTRY_COMPARE(screen->annotations().at(2).lineStyle, QStringLiteral("dashed"));
        QCOMPARE(screen->annotations().at(2).annotationType, QStringLiteral("underline"));
        QTRY_COMPARE(pageView(screen)->inputs().annotationRanges.at(2).annotationType,
                     QStringLiteral("underline"));
        QCOMPARE(awaitTask(f.container.repository().getAnnotationsByBook(book.id)).at(2).lineStyle,
                 QStringLiteral("dashed"));

        // Add a note from it: the note sheet opens at its place.
        QTRY_VERIFY(!f.sheetContent<ReaderAnnotationStyleSheet>());
        const ReadingAnnotation noted = screen->annotations().at(1);
        annotations.handleAnnotationTap(noted);
        QTRY_VERIFY(annotations.tapSheet());
        QTest::mouseClick(annotations.tapSheet()->button(EpubAnnotationTapSheet::Choice::addNote),
                          Qt::LeftButton);
        QTRY_VERIFY(f.sheetContent<NoteCaptureSheet>());
        NoteCaptureSheet *note = f.sheetContent<NoteCaptureSheet>();
        QCOMPARE(note->args().initialText, noted.textQuote);
        QCOMPARE(note->args().cfi, noted.sourceStartCfi);
        QCOMPARE(note->args().progress, noted.sourceProgress);
        BottomSheet::of(note)->pop();
        QTRY_VERIFY(!f.sheetContent<NoteCaptureSheet>());

        // Delete the first.
        const qint64 deleted = screen->annotations().at(0).id;
        annotations.handleAnnotationTap(screen->annotations().at(0));
        QTRY_VERIFY(annotations.tapSheet());
        QTest::mouseClick(annotations.tapSheet()->button(EpubAnnotationTapSheet::Choice::remove),
                          Qt::LeftButton);
        QTRY_COMPARE(screen->annotations().size(), 2);
        QVERIFY(screen->annotations().at(0).id != deleted);
        QTRY_COMPARE(pageView(screen)->inputs().annotationRanges.size(), 2);
        QCOMPARE(awaitTask(f.container.repository().getAnnotationsByBook(book.id)).size(), 2);
        QCOMPARE(Snackbar::current(screen)->text(), QStringLiteral("Highlight deleted"));
    }

    // A restyle whose save fails keeps the stored style in memory and on
    // the page, and says so.
    void failedRestyleKeepsTheStoredStyle()
    {
        BRINDOVA_REQUIRE_CORPUS();
        Fixture f;
        const Book book = f.storedBook(TestPaths::corpusBook(QStringLiteral("moby-dick.epub")),
                                       QStringLiteral("moby-dick"));
        EpubV3ReaderScreen *screen = f.open(book);
        QVERIFY(screen);
        QVERIFY(!selectOnPage(screen).isEmpty());
        QVERIFY(highlightWith(f, screen, QStringLiteral("highlight")));
        // A record the store cannot read makes every later write fail.
        const QString file
            = QDir(f.env.documentsDir()).filePath(QStringLiteral("reading_annotations.json"));
        QFile read(file);
        QVERIFY(read.open(QIODevice::ReadOnly));
        QJsonArray records = QJsonDocument::fromJson(read.readAll()).array();
        read.close();
        records.append(QJsonObject {{QStringLiteral("id"), QStringLiteral("not a number")}});
        QFile write(file);
        QVERIFY(write.open(QIODevice::WriteOnly | QIODevice::Truncate));
        write.write(QJsonDocument(records).toJson());
        write.close();

        const ReadingAnnotation before = screen->annotations().at(0);
        tools(screen).annotations().editAnnotationStyle(before);
        QTRY_VERIFY(f.sheetContent<ReaderAnnotationStyleSheet>());
        ReaderAnnotationStyleSheet *sheet = f.sheetContent<ReaderAnnotationStyleSheet>();
        QTest::mouseClick(sheet->styleChip(QStringLiteral("dashed")), Qt::LeftButton);
        QTest::mouseClick(sheet->submitButton(), Qt::LeftButton);
        QTRY_COMPARE(Snackbar::current(screen) ? Snackbar::current(screen)->text() : QString(),
                     QStringLiteral("Failed to update highlight style"));
        QCOMPARE(screen->annotations().at(0), before);
        QCOMPARE(pageView(screen)->inputs().annotationRanges.at(0).annotationType,
                 QStringLiteral("highlight"));
    }

    // Note and question from a selection: the note sheet opens with the text
    // and its place; Pemmo gets the passage with its chapter and range, and
    // the chat opens. A picture goes as a data URI.
    void noteAndQuestionsFromTheReader()
    {
        BRINDOVA_REQUIRE_CORPUS();
        Fixture f;
        const Book book = f.storedBook(TestPaths::corpusBook(QStringLiteral("moby-dick.epub")),
                                       QStringLiteral("moby-dick"));
        EpubV3ReaderScreen *screen = f.open(book);
        QVERIFY(screen);
        const QString selected = selectOnPage(screen);
        QVERIFY(!selected.isEmpty());
        const auto context = tools(screen).selection().resolveCurrentSelectionContext(selected);
        QVERIFY(context);
        QTest::mouseClick(
            tools(screen).selection().toolbar()->button(EpubSelectionToolbar::Item::note),
            Qt::LeftButton);
        QTRY_VERIFY(f.sheetContent<NoteCaptureSheet>());
        NoteCaptureSheet *note = f.sheetContent<NoteCaptureSheet>();
        QCOMPARE(note->args().initialText, selected);
        QCOMPARE(note->args().cfi, context->cfiRange.startCfi);
        QVERIFY(!note->args().autoPickImage);
        BottomSheet::of(note)->pop();
        QTRY_VERIFY(!f.sheetContent<NoteCaptureSheet>());

        // The note's place opens the book on the page of the passage.
        QVERIFY(f.close());
        screen = f.open(book, context->cfiRange.startCfi);
        QVERIFY(screen);
        const LayoutPage &page
            = screen->pageWindow().pages().at(screen->pageWindow().currentPageIndex());
        QCOMPARE(page.chapterIndex, context->range.chapterIndex);
        QVERIFY(page.startOffset <= context->range.start && context->range.start < page.endOffset);

        auto bridge = std::make_shared<FakeBridge>();
        ReaderAssistantBridge::install(bridge);
        const QString again = selectOnPage(screen);
        QVERIFY(!again.isEmpty());
        QTest::mouseClick(
            tools(screen).selection().toolbar()->button(EpubSelectionToolbar::Item::ask),
            Qt::LeftButton);
        QTRY_COMPARE(bridge->chats, 1);
        QCOMPARE(bridge->prompts.size(), 1);
        QVERIFY(bridge->prompts.at(0).startsWith(
            QStringLiteral("请结合我当前在《moby-dick》中的阅读上下文")));
        QVERIFY(bridge->prompts.at(0).contains(again));
        QVERIFY(bridge->prompts.at(0).contains(QStringLiteral("补充上下文：这段内容来自第 %1 章")
                                                   .arg(context->range.chapterIndex + 1)));
        QVERIFY(bridge->images.at(0).isEmpty());

        LayoutImageItem item;
        item.src = QStringLiteral("images/whale.PNG");
        item.alt = QStringLiteral(" A whale ");
        awaitTask(
            tools(screen).questions().askPemmoAboutImage(QByteArray("png-bytes"), false, item));
        QCOMPARE(bridge->chats, 2);
        QVERIFY(bridge->prompts.at(1).contains(QStringLiteral("图片说明：A whale")));
        QCOMPARE(bridge->images.at(1).size(), 1);
        QCOMPARE(bridge->images.at(1).at(0).mimeType, QStringLiteral("image/png"));
        QCOMPARE(bridge->images.at(1).at(0).dataUri,
                 QStringLiteral("data:image/png;base64,")
                     + QString::fromLatin1(QByteArray("png-bytes").toBase64()));

        // Pictures the configured model cannot take: the notice says so.
        bridge->result = {false, true, QStringLiteral("unsupported")};
        awaitTask(tools(screen).questions().askPemmoAboutImage(QByteArray("x"), true, item));
        QTRY_COMPARE(
            Snackbar::current(screen) ? Snackbar::current(screen)->text() : QString(),
            QStringLiteral("Image question is currently available only with a custom model"));
    }

    // In the scrolled mode the chapter's text is selected and highlighted
    // the same way.
    void scrolledSelectionAndHighlights()
    {
        BRINDOVA_REQUIRE_CORPUS();
        Fixture f;
        f.container.preferences().setString(V3ReadingPrefs::kReaderModeKey,
                                            QStringLiteral("scrolled"));
        EpubV3ReaderScreen *screen = f.open(f.storedBook(
            TestPaths::corpusBook(QStringLiteral("moby-dick.epub")), QStringLiteral("moby-dick")));
        QVERIFY(screen);
        QTRY_VERIFY(screen->scrolledViewport()->isVisible());
        ScrolledChapterView *view = screen->scrolledViewport()->chapterView();
        QTest::qWait(100);
        // A paragraph in sight.
        const QList<SelectableText> &texts = view->textSelection().texts();
        const int top = screen->scrolledViewport()->verticalScrollBar()->value();
        int index = -1;
        for (int i = 0; i < texts.size(); ++i) {
            if (texts.at(i).isTextItem && texts.at(i).block->text().size() > 60
                && texts.at(i).origin.y() > top + 80 && texts.at(i).origin.y() < top + 500) {
                index = i;
                break;
            }
        }
        QVERIFY(index >= 0);
        dragSelect(view, texts.at(index), 5, 45);
        QVERIFY(screen->selectionHost().hasSelection());
        QVERIFY(tools(screen).selection().toolbar()->isVisible());
        QVERIFY(highlightWith(f, screen, QStringLiteral("highlight")));
        QTRY_COMPARE(view->inputs().annotationRanges.size(), 1);
        QCOMPARE(view->inputs().annotationRanges.at(0).start, texts.at(index).startOffset + 5);
        f.shot(QStringLiteral("highlights-scrolled"));
    }

    // A highlight made in a quote, a list item or a table cell is saved
    // (never "Unable to locate this text") and, with the book opened again
    // and laid out anew, painted over the same glyphs.
    void highlightInQuoteListOrCellIsFoundAgain_data()
    {
        QTest::addColumn<QString>("mode"); // "paged" or "scrolled"
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("passage");
        QTest::addColumn<QString>("from"); // first and last words of the selection
        QTest::addColumn<QString>("to");
        QTest::newRow("quote") << u"paged"_s << u"en"_s << kQuote << u"watch"_s << u"lantern"_s;
        QTest::newRow("list item") << u"paged"_s << u"zh"_s << kListZh << u"之前"_s << u"风向"_s;
        QTest::newRow("second column")
            << u"paged"_s << u"en"_s << kLantern << u"carried"_s << u"deck"_s;
        QTest::newRow("third column")
            << u"paged"_s << u"zh"_s << kLanternZh << u"照亮"_s << u"甲板"_s;
        QTest::newRow("quote, scrolled")
            << u"scrolled"_s << u"en"_s << kQuote << u"when"_s << u"burns"_s;
        QTest::newRow("list item, scrolled")
            << u"scrolled"_s << u"en"_s << kListEn << u"rope"_s << u"storm"_s;
        QTest::newRow("third column, scrolled")
            << u"scrolled"_s << u"zh"_s << kHarbourZh << u"港口"_s << u"风浪"_s;
    }

    void highlightInQuoteListOrCellIsFoundAgain()
    {
        QFETCH(QString, mode);
        QFETCH(QString, language);
        QFETCH(QString, passage);
        QFETCH(QString, from);
        QFETCH(QString, to);
        Fixture f(QSize(760, 960), language);
        if (mode == u"scrolled")
            f.container.preferences().setString(V3ReadingPrefs::kReaderModeKey, u"scrolled"_s);
        const Book book = tableBook(f);
        const int first = int(passage.indexOf(from));
        const int last = int(passage.indexOf(to)) + int(to.size()) - 1;
        const QString expected = passage.mid(first, last - first + 1);

        EpubV3ReaderScreen *screen = nullptr;
        V3TextSurfaceView *view = nullptr;
        const auto openBook = [&] {
            if (!openTextView(f, book, mode, screen, view))
                return false;
            return QTest::qWaitFor([&] { return textIndex(view->textSelection(), passage) >= 0; },
                                   TestWait::kLimitMs);
        };
        const auto shown = [&] {
            return view->textSelection().texts().at(textIndex(view->textSelection(), passage));
        };
        QVERIFY(openBook());
        const QPoint press = glyphPoint(shown(), first, 0.5);
        const QPoint release = glyphPoint(shown(), last, 0.5);
        QTest::mousePress(view, Qt::LeftButton, {}, press);
        QTest::mouseMove(view, press + QPoint(8, 0));
        QTest::mouseMove(view, release);
        QTest::mouseRelease(view, Qt::LeftButton, {}, release);
        QVERIFY(tools(screen).selection().toolbar()->isVisible());
        QCOMPARE(tools(screen).selection().selectedText().value_or(QString()), expected);
        QVERIFY(highlightWith(f, screen, QStringLiteral("highlight")));
        QCOMPARE(Snackbar::current(screen)->text(),
                 language == u"zh" ? u"标记已保存"_s : u"Highlight saved"_s);
        QCOMPARE(screen->annotations().last().textQuote.value_or(QString()), expected);
        f.shot(
            QStringLiteral("highlight-in-%1-%2")
                .arg(QString::fromLatin1(QTest::currentDataTag()).replace(u' ', u'-').remove(u','),
                     language));

        // Opened again: the stored place is found in the new layout and the
        // highlight lies on the selected glyphs, and on nothing beside them.
        QVERIFY(f.close());
        QVERIFY(openBook());
        QTRY_COMPARE(screen->annotations().size(), 1);
        const auto annotationAt = [&](int offset) {
            const QPoint point = glyphPoint(shown(), offset, 0.5);
            const std::optional<TextHit> hit = mode == u"scrolled"
                ? screen->scrolledViewport()->chapterView()->hitAt(point)
                : pageView(screen)->hitAt(point);
            return hit ? hit->annotation : -1;
        };
        QTRY_COMPARE(annotationAt(first), 0);
        for (int k = first; k <= last; ++k)
            QVERIFY2(annotationAt(k) == 0, qPrintable(passage.mid(k, 1)));
        if (first > 0)
            QCOMPARE(annotationAt(first - 1), -1);
        if (last + 1 < passage.size())
            QCOMPARE(annotationAt(last + 1), -1);
    }

    // Words on both sides of a picture standing for a character: over every
    // gap between two pictures of every paragraph shown, the selection is
    // found where it was made (every paragraph holds the same words, and in
    // the scrolled view a paragraph may run over the end of a page of the
    // layout). Highlights made over the gaps of one paragraph are saved,
    // and with the book opened again each marks the words it quotes.
    void highlightBesidePicturesLiesOnItsWords_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::newRow("paged") << u"paged"_s;
        QTest::newRow("scrolled") << u"scrolled"_s;
    }

    void highlightBesidePicturesLiesOnItsWords()
    {
        QFETCH(QString, mode);
        Fixture f(QSize(760, 960), u"zh"_s);
        if (mode == u"scrolled")
            f.container.preferences().setString(V3ReadingPrefs::kReaderModeKey, u"scrolled"_s);
        const Book book = seasonsBook(f);
        EpubV3ReaderScreen *screen = nullptr;
        V3TextSurfaceView *view = nullptr;
        const auto openBook = [&] {
            if (!openTextView(f, book, mode, screen, view))
                return false;
            return QTest::qWaitFor([&] { return seasonParagraphs(view->textSelection()).size() > 2; },
                                   TestWait::kLimitMs);
        };
        QVERIFY(openBook());
        EpubSelectionController &selection = tools(screen).selection();
        const auto drag = [&](const SelectableText &text, int first, int last) {
            const QPoint press = glyphPoint(text, first, 0.5);
            const QPoint release = glyphPoint(text, last, 0.5);
            QTest::mousePress(view, Qt::LeftButton, {}, press);
            QTest::mouseMove(view, press + QPoint(8, 0));
            QTest::mouseMove(view, release);
            QTest::mouseRelease(view, Qt::LeftButton, {}, release);
            return selection.toolbar()->isVisible();
        };
        // The stretch of words before and after the gap: [first, end).
        const auto gap = [](int paragraph, int k) {
            const QStringList stretches = characterPictureStretches(paragraph);
            int first = 0;
            for (int i = 0; i < k; ++i)
                first += int(stretches.at(i).size());
            // the first stretch from its words, past the paragraph's number
            const int from = k == 0 ? first + int(stretches.at(0).size()) - 2 : first;
            const int end = first + int(stretches.at(k).size() + stretches.at(k + 1).size());
            return std::pair {from, end};
        };

        const QMap<int, int> shown = seasonParagraphs(view->textSelection());
        QStringList misplaced;
        for (auto it = shown.cbegin(); it != shown.cend(); ++it) {
            for (int k = 0; k + 1 < characterPictureStretches(it.key()).size(); ++k) {
                const SelectableText text = view->textSelection().texts().at(it.value());
                const auto [from, end] = gap(it.key(), k);
                QVERIFY(drag(text, from, end - 1));
                const QString expected = text.block->text().mid(from, end - from);
                QCOMPARE(selection.selectedText().value_or(QString()), expected);
                const std::optional<EpubSelection::Context> context
                    = selection.resolveCurrentSelectionContext(expected, selection.origin());
                if (!context || context->range.start != text.startOffset + from
                    || context->range.end != text.startOffset + end)
                    misplaced << u"paragraph %1, gap %2: %3-%4 for %5-%6"_s.arg(it.key())
                                     .arg(k + 1)
                                     .arg(context ? context->range.start : -1)
                                     .arg(context ? context->range.end : -1)
                                     .arg(text.startOffset + from)
                                     .arg(text.startOffset + end);
            }
        }
        QVERIFY2(misplaced.isEmpty(), qPrintable(misplaced.join(u'\n')));

        // Highlights over every gap of one paragraph: in the scrolled view
        // one that runs over the end of a page of the layout.
        int paragraph = shown.lastKey();
        for (auto it = shown.cbegin(); it != shown.cend(); ++it) {
            const SelectableText &text = view->textSelection().texts().at(it.value());
            for (const LayoutPage &page : screen->pageWindow().pages()) {
                if (page.startOffset > text.startOffset
                    && page.startOffset < text.startOffset + text.block->text().size())
                    paragraph = it.key();
            }
        }
        QStringList quotes;
        for (int k = 0; k + 1 < characterPictureStretches(paragraph).size(); ++k) {
            const int index = seasonParagraphs(view->textSelection()).value(paragraph, -1);
            QVERIFY(index >= 0);
            const SelectableText text = view->textSelection().texts().at(index);
            const auto [from, end] = gap(paragraph, k);
            const QString expected = text.block->text().mid(from, end - from);
            QVERIFY(drag(text, from, end - 1));
            QVERIFY(highlightWith(f, screen, QStringLiteral("highlight")));
            quotes << screen->annotations().last().textQuote.value_or(QString());
            QCOMPARE(quotes.last(), expected);
        }
        if (mode == u"scrolled") {
            const SelectableText &marked = view->textSelection().texts().at(
                seasonParagraphs(view->textSelection()).value(paragraph));
            screen->scrolledViewport()->verticalScrollBar()->setValue(int(marked.origin.y()) - 300);
        }
        f.shot(u"highlights-beside-pictures-%1"_s.arg(mode));

        // Opened again: each highlight marks what it quotes.
        QVERIFY(f.close());
        QVERIFY(openBook());
        QTRY_COMPARE(screen->annotations().size(), quotes.size());
        const auto ranges = [&] {
            return mode == u"scrolled"
                ? screen->scrolledViewport()->chapterView()->inputs().annotationRanges
                : pageView(screen)->inputs().annotationRanges;
        };
        QTRY_COMPARE(ranges().size(), quotes.size());
        for (const PageAnnotationRange &range : ranges()) {
            const QString quote = range.annotation.textQuote.value_or(QString());
            QVERIFY(quotes.contains(quote));
            QCOMPARE(markedText(view->textSelection(), range).value_or(u"(nothing)"_s), quote);
        }
    }

    // Pictures standing for characters are copied, quoted in notes and
    // highlights and asked about as the characters their alt texts name;
    // the highlight still lies on the words selected.
    void copiesKeepTheCharactersPicturesStandFor_data()
    {
        highlightBesidePicturesLiesOnItsWords_data();
    }

    void copiesKeepTheCharactersPicturesStandFor()
    {
        QFETCH(QString, mode);
        Fixture f(QSize(760, 960), u"zh"_s);
        if (mode == u"scrolled")
            f.container.preferences().setString(V3ReadingPrefs::kReaderModeKey, u"scrolled"_s);
        const Book book = characterPictureBook(
            f, u"letters"_s,
            u"<p>中文行里"_s + characterPicture(u"𠀀"_s) + u"有两个"_s + characterPicture(u"㐂"_s)
                + u"图片字</p><p>"_s + characterPicture(u"丅"_s) + u"一段开头的图片字。</p>"_s);
        EpubV3ReaderScreen *screen = f.open(book);
        QVERIFY(screen);
        V3TextSurfaceView *view = pageView(screen);
        if (mode == u"scrolled") {
            QTRY_VERIFY(screen->scrolledViewport()->isVisible());
            view = screen->scrolledViewport()->chapterView();
        }
        const QString words = u"中文行里有两个图片字"_s;
        QTRY_VERIFY(textIndex(view->textSelection(), words) >= 0);
        const SelectableText text = view->textSelection().texts().at(
            textIndex(view->textSelection(), words));
        EpubSelectionController &selection = tools(screen).selection();
        // From the first word to the last, and from the second to the one
        // before the second picture (which stands after it).
        struct Case
        {
            int first;
            int last;
            QString shown;
        };
        for (const Case &c : {Case {0, 9, u"中文行里𠀀有两个㐂图片字"_s},
                              Case {1, 6, u"文行里𠀀有两个㐂"_s}, Case {4, 5, u"有两"_s}}) {
            const auto drag = [&] {
                const QPoint press = glyphPoint(text, c.first, 0.5);
                const QPoint release = glyphPoint(text, c.last, 0.5);
                QTest::mousePress(view, Qt::LeftButton, {}, press);
                QTest::mouseMove(view, press + QPoint(8, 0));
                QTest::mouseMove(view, release);
                QTest::mouseRelease(view, Qt::LeftButton, {}, release);
                return selection.toolbar()->isVisible();
            };
            QVERIFY(drag());
            QCOMPARE(selection.selectedText().value_or(QString()), c.shown);
            QGuiApplication::clipboard()->clear();
            QTest::mouseClick(selection.toolbar()->button(EpubSelectionToolbar::Item::copy),
                              Qt::LeftButton);
            QCOMPARE(QGuiApplication::clipboard()->text(), c.shown);

            QVERIFY(drag());
            QTest::mouseClick(selection.toolbar()->button(EpubSelectionToolbar::Item::note),
                              Qt::LeftButton);
            QTRY_VERIFY(f.sheetContent<NoteCaptureSheet>());
            QCOMPARE(f.sheetContent<NoteCaptureSheet>()->args().initialText, c.shown);
            BottomSheet::of(f.sheetContent<NoteCaptureSheet>())->pop();
            QTRY_VERIFY(!f.sheetContent<NoteCaptureSheet>());
        }

        // The highlight quotes the characters and lies on the words.
        dragSelect(view, text, 0, 10);
        QVERIFY(selection.toolbar()->isVisible());
        QVERIFY(highlightWith(f, screen, QStringLiteral("highlight")));
        QCOMPARE(screen->annotations().last().textQuote.value_or(QString()),
                 u"中文行里𠀀有两个㐂图片字"_s);
        const auto ranges = [&] {
            return mode == u"scrolled"
                ? screen->scrolledViewport()->chapterView()->inputs().annotationRanges
                : pageView(screen)->inputs().annotationRanges;
        };
        QTRY_COMPARE(ranges().size(), 1);
        QCOMPARE(markedText(view->textSelection(), ranges().first()).value_or(QString()), words);
        f.shot(u"characters-pictures-stand-for-%1"_s.arg(mode));
    }

    // Pictures standing for letters between words, a space on each side
    // ("before <img/> mike"): a copy keeps both spaces. A selection
    // released on the character before a picture stops there; one released
    // on the picture takes it.
    void copiesKeepTheSpacesAroundPictures_data() { highlightBesidePicturesLiesOnItsWords_data(); }

    void copiesKeepTheSpacesAroundPictures()
    {
        QFETCH(QString, mode);
        Fixture f(QSize(760, 960), u"en"_s);
        if (mode == u"scrolled")
            f.container.preferences().setString(V3ReadingPrefs::kReaderModeKey, u"scrolled"_s);
        const Book book = characterPictureBook(
            f, u"alphabet"_s,
            u"<p>Lima words before "_s + characterPicture(u"L"_s) + u" mike words between "_s
                + characterPicture(u"M"_s) + u" november words.</p>"_s);
        EpubV3ReaderScreen *screen = f.open(book);
        QVERIFY(screen);
        V3TextSurfaceView *view = pageView(screen);
        if (mode == u"scrolled") {
            QTRY_VERIFY(screen->scrolledViewport()->isVisible());
            view = screen->scrolledViewport()->chapterView();
        }
        const QString words = u"Lima words before mike words between november words."_s;
        QTRY_VERIFY(textIndex(view->textSelection(), words) >= 0);
        const SelectableText text
            = view->textSelection().texts().at(textIndex(view->textSelection(), words));
        const QList<QRectF> pictures = text.block->inlineObjectRects();
        QCOMPARE(pictures.size(), 2);
        EpubSelectionController &selection = tools(screen).selection();
        const int first = int(words.indexOf(u"mike"_s)); // where the first picture stands
        const auto dragTo = [&](QPoint release) {
            const QPoint press = pointOf(text, 0, true);
            QTest::mousePress(view, Qt::LeftButton, {}, press);
            QTest::mouseMove(view, press + QPoint(8, 0));
            QTest::mouseMove(view, release);
            QTest::mouseRelease(view, Qt::LeftButton, {}, release);
            return selection.toolbar()->isVisible();
        };

        // The whole paragraph.
        QVERIFY(dragTo(pointOf(text, int(words.size()) - 1, false)));
        QGuiApplication::clipboard()->clear();
        QTest::mouseClick(selection.toolbar()->button(EpubSelectionToolbar::Item::copy),
                          Qt::LeftButton);
        QCOMPARE(QGuiApplication::clipboard()->text(),
                 u"Lima words before L mike words between M november words."_s);

        // Released on the space before the first picture (beside the room
        // the picture takes after it): not the picture.
        const QRectF space = text.block->rangeRects(first - 1, first).first();
        QVERIFY(pictures.first().left() > space.left() + 2);
        QVERIFY(dragTo(
            QPointF((space.left() + pictures.first().left()) / 2, space.center().y()).toPoint()
            + text.origin.toPoint()));
        QCOMPARE(selection.selectedText().value_or(QString()).trimmed(), u"Lima words before"_s);
        // Released on the picture itself: the letter it stands for.
        QVERIFY(dragTo(pictures.first().translated(text.origin).center().toPoint()));
        QCOMPARE(selection.selectedText().value_or(QString()).trimmed(), u"Lima words before L"_s);
        f.shot(u"spaces-around-pictures-%1"_s.arg(mode));
    }

    // Chinese text from the project's own TXT compiler: a selected phrase
    // resolves to its place and becomes a highlight.
    void chineseText()
    {
        Fixture f;
        const QString txt = f.env.path(QStringLiteral("月下.txt"));
        QFile file(txt);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QString body = QStringLiteral("第一章 月下\n\n");
        for (int i = 0; i < 12; ++i)
            body += QStringLiteral(
                "月光照在湖面上，微风吹过，远处传来悠扬的笛声。她停下脚步，静静地听着，"
                "仿佛回到了很多年以前的那个夏天。\n\n");
        file.write(body.toUtf8());
        file.close();
        const CompiledPublication compiled = awaitTask(
            UnifiedEpubCompiler::compileTxt(txt, QStringLiteral("月下"), QStringLiteral("作者")));
        Book book = f.storedBook(compiled.epubPath, QStringLiteral("月下"));
        book.progress = 0;
        EpubV3ReaderScreen *screen = f.open(book);
        QVERIFY(screen);
        const QString selected = selectOnPage(screen, 2, 12);
        QVERIFY(!selected.isEmpty());
        QVERIFY(selected.startsWith(QStringLiteral("照在湖面上"))
                || selected.contains(QStringLiteral("湖面")));
        const auto context = tools(screen).selection().resolveCurrentSelectionContext(selected);
        QVERIFY(context);
        QCOMPARE(context->range.end - context->range.start, selected.size());
        QVERIFY(highlightWith(f, screen, QStringLiteral("highlight")));
        QCOMPARE(screen->annotations().at(0).textQuote, selected);

        // The same words stand in every paragraph: the one selected (the
        // third) is the one located, not the first on the page.
        V3PageView *view = pageView(screen);
        QList<int> paragraphs;
        for (int i = 0; i < view->textSelection().texts().size(); ++i) {
            if (view->textSelection().texts().at(i).isTextItem
                && view->textSelection().texts().at(i).block->text().startsWith(
                    QStringLiteral("月光")))
                paragraphs.append(i);
        }
        QVERIFY(paragraphs.size() >= 3);
        const SelectableText third = view->textSelection().texts().at(paragraphs.at(2));
        dragSelect(view, third, 2, 14);
        const QString same = tools(screen).selection().selectedText().value_or(QString());
        QCOMPARE(same, selected);
        const auto located = tools(screen).selection().resolveCurrentSelectionContext(same);
        QVERIFY(located);
        const auto &item = std::get<LayoutTextItem>(view->inputs().page.items.at(third.itemIndex));
        QCOMPARE(located->range.start, item.startOffset + 2);
        QVERIFY(located->range.start > context->range.start);
        QTest::keyClick(screen->viewport(), Qt::Key_Escape);
        f.shot(QStringLiteral("highlights-chinese"));
    }
};

QTEST_MAIN(TestEpubReaderSelection)
#include "tst_epub_reader_selection.moc"
