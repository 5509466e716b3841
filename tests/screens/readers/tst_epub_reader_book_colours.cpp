// A book's own text colours in the real reading screen of every style, paged
// and scrolled: the black a book converted from a word processor sets
// inline, a dark red, a gold, a near-white, and a marker background of its
// own. Each is painted where it reads on what it lies on (a contrast of at
// least 4.5:1), as the book gives it where it already does, else of its
// own hue made lighter on a dark page, darker on a light one.

#include "epub_v3/cfi/epub_cfi_codec.h"
#include "epub_v3/parser/chapter_block_model.h"
#include "screens/brindova_app.h"
#include "screens/readers/v3/epub_annotation_ranges.h"
#include "screens/readers/v3/epub_reading_prefs.h"
#include "screens/readers/v3/page_text_block.h"
#include "screens/readers/v3/scrolled_chapter_view.h"
#include "screens/readers/v3/v3_page_view.h"
#include "screens/readers/v3/v3_paged_viewport.h"
#include "screens/readers/v3/v3_scrolled_viewport.h"
#include "storage/preference_store.h"
#include "support/epub_fixture.h"
#include "support/epub_reader_session.h"
#include "support/ui_test_helpers.h"
#include "theme/app_theme.h"
#include "theme/tonal_palette.h"
#include "theme/ui/active_theme.h"

#include <QHash>
#include <QImage>

#include <algorithm>
#include <cmath>

using namespace Qt::StringLiterals;

Q_DECLARE_METATYPE(AppThemeStyle)

namespace {

// One coloured text of the chapter: its first word, the element it stands
// in and its inline style. Its words are all stems, so whole pixels of its
// colour are painted.
struct Sample
{
    QString word;
    QString element; // "p", "h2", "blockquote"
    QString style;
    QColor color; // the book's text colour; invalid: none
    QColor background; // the book's background colour; invalid: none
};

const QList<Sample> &samples()
{
    static const QList<Sample> list {
        {u"Ink"_s, u"p"_s, u"color:#000"_s, QColor(0, 0, 0), {}},
        {u"Charcoal"_s, u"p"_s, u"color:#222222"_s, QColor(0x22, 0x22, 0x22), {}},
        {u"Soot"_s, u"p"_s, u"color: rgb(10, 10, 10)"_s, QColor(10, 10, 10), {}},
        {u"Headline"_s, u"h2"_s, u"color:#111"_s, QColor(0x11, 0x11, 0x11), {}},
        {u"Quoted"_s, u"blockquote"_s, u"color:#000000"_s, QColor(0, 0, 0), {}},
        {u"Maroon"_s, u"p"_s, u"color:#400000"_s, QColor(0x40, 0, 0), {}},
        {u"Gold"_s, u"p"_s, u"color:#ffd700"_s, QColor(0xff, 0xd7, 0), {}},
        {u"Pale"_s, u"p"_s, u"color:#eeeeee"_s, QColor(0xee, 0xee, 0xee), {}},
        {u"Marked"_s, u"p"_s, u"background-color:#ffff99"_s, {}, QColor(0xff, 0xff, 0x99)},
    };
    return list;
}

QString chapterBody()
{
    QString body;
    for (const Sample &sample : samples()) {
        const QString text = sample.word + u": Ill hill lilt mill HILL"_s;
        if (sample.element == u"blockquote")
            body += u"<blockquote><p style=\"%1\">%2</p></blockquote>"_s.arg(sample.style, text);
        else if (sample.element == u"p" && sample.background.isValid())
            body += u"<p><span style=\"%1\">%2</span></p>"_s.arg(sample.style, text);
        else
            body += u"<%1 style=\"%2\">%3</%1>"_s.arg(sample.element, sample.style, text);
    }
    return body;
}

// What a text was painted in: what it lies on, and the colour of its
// glyphs (the pixel farthest from that in contrast).
struct Painted
{
    QColor ground;
    QColor ink;
};

// The pixels of the text starting with `word` in `view` (none when no such
// text is drawn). What it lies on is `ground` when given (a background of
// the book's), else the colour most of its lines' room shows; the glyphs
// are looked for on the rows that show it, off the edges.
std::optional<Painted> paintedText(V3TextSurfaceView *view, const QString &word, QColor ground)
{
    for (const SelectableText &text : view->textSelection().texts()) {
        if (!text.block->text().startsWith(word + u':'))
            continue;
        QRectF room;
        for (const QRectF &line : text.block->rangeRects(0, int(text.block->text().size())))
            room |= line.translated(text.origin);
        const QImage image = view->grab(room.toAlignedRect())
                                 .toImage()
                                 .convertToFormat(QImage::Format_RGB32);
        if (image.isNull())
            return std::nullopt;
        if (!ground.isValid()) {
            QHash<QRgb, int> counts;
            for (int y = 0; y < image.height(); ++y)
                for (int x = 0; x < image.width(); ++x)
                    ++counts[image.pixel(x, y)];
            const auto most = std::max_element(counts.cbegin(), counts.cend());
            ground = QColor::fromRgb(most.key());
        }
        Painted painted {ground, ground};
        double farthest = 1;
        for (int y = 0; y < image.height(); ++y) {
            int onGround = 0;
            for (int x = 0; x < image.width(); ++x)
                onGround += image.pixel(x, y) == ground.rgb();
            if (onGround * 5 < image.width())
                continue;
            for (int x = 2; x + 2 < image.width(); ++x) {
                const QColor pixel = QColor::fromRgb(image.pixel(x, y));
                const double contrast = ColorMath::contrastRatio(pixel, ground);
                if (contrast > farthest) {
                    farthest = contrast;
                    painted.ink = pixel;
                }
            }
        }
        return painted;
    }
    return std::nullopt;
}

bool near(const QColor &a, const QColor &b)
{
    return std::abs(a.red() - b.red()) <= 3 && std::abs(a.green() - b.green()) <= 3
        && std::abs(a.blue() - b.blue()) <= 3;
}

double hueDistance(const QColor &a, const QColor &b)
{
    const double d = std::abs(a.hsvHueF() - b.hsvHueF()) * 360;
    return std::min(d, 360 - d);
}

// The view showing the chapter once it is laid out and drawn; null before.
V3TextSurfaceView *settledView(EpubV3ReaderScreen *screen, bool scrolled)
{
    if (!screen->allChaptersReady() || screen->pageWindow().isRebuilding())
        return nullptr;
    if (scrolled) {
        V3ScrolledViewport *view = screen->scrolledViewport();
        const bool settled = view->isVisible() && view->extentsKnown() && view->chapterIndex() == 0
            && !view->isAnimating() && !view->isTransitionInProgress()
            && view->chapterView()->layoutWidth() > 0;
        return settled ? view->chapterView() : nullptr;
    }
    if (screen->bodyState() != EpubV3ReaderScreen::BodyState::pages
        || !screen->viewport()->arePagesDrawn())
        return nullptr;
    for (V3PageView *view : screen->viewport()->pageViews()) {
        if (view->isVisible() && view->inputs().page.chapterIndex == 0)
            return view;
    }
    return nullptr;
}

// What is wrong with the colours the samples are painted in, on a dark
// page or a light one: each in words.
QStringList faultsIn(V3TextSurfaceView *view, bool dark)
{
    QStringList faults;
    for (const Sample &sample : samples()) {
        const std::optional<Painted> painted = paintedText(view, sample.word, sample.background);
        if (!painted) {
            faults.append(sample.word + u": not drawn"_s);
            continue;
        }
        const double contrast = ColorMath::contrastRatio(painted->ink, painted->ground);
        const QString seen = u"%1: %2 on %3 (%4:1)"_s.arg(sample.word, painted->ink.name(),
                                                          painted->ground.name(),
                                                          QString::number(contrast, 'f', 2));
        if (contrast < ColorMath::kReadableContrast) {
            faults.append(seen + u", unreadable"_s);
            continue;
        }
        if (!sample.color.isValid())
            continue;
        const bool readsAsGiven
            = ColorMath::contrastRatio(sample.color, painted->ground) >= ColorMath::kReadableContrast;
        if (readsAsGiven && !near(painted->ink, sample.color))
            faults.append(seen + u", not as the book gives it, "_s + sample.color.name());
        if (!readsAsGiven && sample.color.hsvSaturation() > 0
            && hueDistance(painted->ink, sample.color) > 12)
            faults.append(seen + u", of another hue than "_s + sample.color.name());
        // Made lighter on a dark page, darker on a light one.
        if (!readsAsGiven
            && (ColorMath::relativeLuminance(painted->ink)
                > ColorMath::relativeLuminance(painted->ground))
                != dark)
            faults.append(seen + (dark ? u", not lighter"_s : u", not darker"_s));
    }
    return faults;
}

// The book of the samples opened in a mode (its text at 24 px) and shown;
// null when it does not get there.
EpubV3ReaderScreen *openSamples(EpubReaderSession &session, const QString &mode)
{
    PreferenceStore &preferences = session.container.preferences();
    preferences.setString(V3ReadingPrefs::kPageTurnAnimationKey, u"off"_s);
    preferences.setString(V3ReadingPrefs::kReaderModeKey, mode);
    preferences.setDouble(V3ReadingPrefs::kFontSizeKey, 24);
    session.start();
    Book book;
    book.title = u"Colours"_s;
    book.format = u"epub"_s;
    book.filePath = session.env.path(u"colours.epub"_s);
    if (!EpubFixture::writeBook(book.filePath, book.title, {chapterBody()}))
        return nullptr;
    awaitTask(session.container.repository().saveBook(book));
    return book.id > 0 ? session.openScreen<EpubV3ReaderScreen>(book) : nullptr;
}

} // namespace

class TestEpubReaderBookColours : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { BrindovaApp::prepareApplication(); }
    void cleanup() { ActiveTheme::apply(AppTheme::lightThemeFor(AppThemeStyle::cleanMinimal)); }

    void bookColoursReadOnEveryStylesPage_data()
    {
        QTest::addColumn<AppThemeStyle>("style");
        QTest::addColumn<bool>("dark");
        QTest::addColumn<QString>("mode");
        for (const QString &mode : {u"paginated"_s, u"scrolled"_s}) {
            for (const AppThemeStyle style : AppThemeStyles::all) {
                const QString name = AppThemeStyles::name(style);
                QTest::addRow("%s, dark, %s", qPrintable(name), qPrintable(mode))
                    << style << true << mode;
                if (style == AppThemeStyle::cleanMinimal || style == AppThemeStyle::warmScholarly)
                    QTest::addRow("%s, light, %s", qPrintable(name), qPrintable(mode))
                        << style << false << mode;
            }
        }
    }

    // Each coloured text is painted with a contrast of at least 4.5:1 on
    // what it lies on. A colour that has that contrast there is painted as
    // the book gives it; one made readable keeps its hue.
    void bookColoursReadOnEveryStylesPage()
    {
        QFETCH(AppThemeStyle, style);
        QFETCH(bool, dark);
        QFETCH(QString, mode);
        const AppThemeData theme
            = dark ? AppTheme::darkThemeFor(style) : AppTheme::lightThemeFor(style);
        QCOMPARE(theme.isDark(), dark);
        ActiveTheme::apply(theme);

        EpubReaderSession session(u"en"_s, QSize(700, 1000), false);
        EpubV3ReaderScreen *screen = openSamples(session, mode);
        QVERIFY(screen);
        V3TextSurfaceView *view = nullptr;
        QVERIFY(QTest::qWaitFor(
            [&] { return (view = settledView(screen, mode == u"scrolled")); }, TestWait::kLimitMs));
        if (style == AppThemeStyle::darkElegant)
            grabTo(*screen, u"book-colours-%1-%2.png"_s.arg(AppThemeStyles::name(style), mode));
        const QStringList faults = faultsIn(view, dark);
        QVERIFY2(faults.isEmpty(), qPrintable(faults.join(u"; "_s)));
    }

    void styleChosenWhileReadingRedrawsThem_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::newRow("paged") << u"paginated"_s;
        QTest::newRow("scrolled") << u"scrolled"_s;
    }

    // The book open in a light style, the reader picks "Dark Elegant" and
    // back: the page shown takes the new style's colours readable at once.
    void styleChosenWhileReadingRedrawsThem()
    {
        QFETCH(QString, mode);
        ActiveTheme::apply(AppTheme::lightThemeFor(AppThemeStyle::cleanMinimal));
        EpubReaderSession session(u"en"_s, QSize(700, 1000), false);
        EpubV3ReaderScreen *screen = openSamples(session, mode);
        QVERIFY(screen);
        const bool scrolled = mode == u"scrolled";
        for (const AppThemeStyle style : {AppThemeStyle::darkElegant, AppThemeStyle::cleanMinimal}) {
            const AppThemeData &theme = AppTheme::lightThemeFor(style);
            ActiveTheme::apply(theme);
            // Once the page shows the style's own page colour.
            V3TextSurfaceView *view = nullptr;
            QVERIFY(QTest::qWaitFor(
                [&] {
                    view = settledView(screen, scrolled);
                    const std::optional<Painted> painted
                        = view ? paintedText(view, samples().first().word, {}) : std::nullopt;
                    return painted && painted->ground == theme.scheme.surface;
                },
                TestWait::kLimitMs));
            const QStringList faults = faultsIn(view, theme.isDark());
            QVERIFY2(faults.isEmpty(), qPrintable(faults.join(u"; "_s)));
        }
    }


    void bookColoursReadInAHighlight_data()
    {
        QTest::addColumn<AppThemeStyle>("style");
        QTest::addColumn<bool>("dark");
        QTest::addColumn<QString>("mode");
        for (const QString &mode : {u"paginated"_s, u"scrolled"_s}) {
            QTest::addRow("Dark Elegant, %s", qPrintable(mode))
                << AppThemeStyle::darkElegant << true << mode;
            QTest::addRow("Clean Minimal, dark, %s", qPrintable(mode))
                << AppThemeStyle::cleanMinimal << true << mode;
            QTest::addRow("Clean Minimal, light, %s", qPrintable(mode))
                << AppThemeStyle::cleanMinimal << false << mode;
        }
    }

    // The whole chapter highlighted in the reader's yellow marker: each
    // coloured text still reads on the highlight it lies in, not only on the
    // page around it.
    void bookColoursReadInAHighlight()
    {
        QFETCH(AppThemeStyle, style);
        QFETCH(bool, dark);
        QFETCH(QString, mode);
        ActiveTheme::apply(dark ? AppTheme::darkThemeFor(style) : AppTheme::lightThemeFor(style));
        EpubReaderSession session(u"en"_s, QSize(700, 1000), false);
        EpubV3ReaderScreen *screen = openSamples(session, mode);
        QVERIFY(screen);
        QVERIFY(QTest::qWaitFor([&] { return settledView(screen, mode == u"scrolled"); },
                                TestWait::kLimitMs));
        const QString text = chapterLayoutText(screen->chapters().at(0)->blocks);
        const ReadingSelectionCfiRange range = EpubCfiCodec::generateRange(
            *screen->parsedEpub(), *screen->textIndexes().at(0),
            ReadingSelectionRange {0, 0, int(text.size())});
        const ReaderAnnotationStyleDraft marker {u"highlight"_s, ReadingAnnotation::defaultColorValue,
                                                 u"solid"_s, u"normal"_s, u"marker"_s, 0.45};
        screen->setAnnotations(
            {EpubAnnotations::buildRecord(screen->book(), text, range, 0, marker)});
        QStringList faults;
        V3TextSurfaceView *view = nullptr;
        const auto readable = [&] {
            view = settledView(screen, mode == u"scrolled");
            if (!view)
                return false;
            faults.clear();
            for (const Sample &sample : samples()) {
                const std::optional<Painted> painted = paintedText(view, sample.word, {});
                if (!painted) {
                    faults.append(sample.word + u": not drawn"_s);
                    continue;
                }
                // Painted on the marker, not on the page.
                if (painted->ground == ActiveTheme::scheme().surface)
                    faults.append(sample.word + u": not highlighted"_s);
                const double contrast = ColorMath::contrastRatio(painted->ink, painted->ground);
                if (contrast < ColorMath::kReadableContrast)
                    faults.append(u"%1: %2 on %3 (%4:1)"_s.arg(sample.word, painted->ink.name(),
                                                               painted->ground.name(),
                                                               QString::number(contrast, 'f', 2)));
            }
            return faults.isEmpty();
        };
        const bool read = QTest::qWaitFor(readable, TestWait::kLimitMs);
        grabTo(*screen, u"book-colours-highlighted-%1-%2-%3.png"_s.arg(
                            AppThemeStyles::name(style), dark ? u"dark"_s : u"light"_s, mode));
        QVERIFY2(read, qPrintable(faults.join(u"; "_s)));
    }
};

QTEST_MAIN(TestEpubReaderBookColours)
#include "tst_epub_reader_book_colours.moc"
