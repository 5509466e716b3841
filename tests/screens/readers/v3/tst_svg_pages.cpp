// SVG pages as the reader prepares and draws them: pages built to exhaust
// the renderer are refused quickly and cheaply, or end within the bound on
// the process that draws them; the sample books' pages draw as they did in
// the program's own process; a picture named many times is carried once,
// document types that declare entities are read safely, empty pages stay
// empty, pictures with transparency stay visible in dark themes, a costly
// page never holds up the book and a page not shown gives way to its
// fallback or the placeholder in the interface language.
#include "app/app_container.h"
#include "epub_v3/parser/chapter_block_model.h"
#include "epub_v3/parser/epub_asset_resolver.h"
#include "epub_v3/parser/epub_parser.h"
#include "epub_v3/parser/picture_page.h"
#include "l10n/app_localizations.h"
#include "screens/readers/v3/epub_reading_prefs.h"
#include "screens/readers/v3/epub_v3_reader_screen.h"
#include "screens/readers/v3/image_decoding.h"
#include "screens/readers/v3/reader_assistant_bridge.h"
#include "screens/readers/v3/svg_drawing.h"
#include "screens/readers/v3/v3_image_block.h"
#include "support/await_task.h"
#include "support/child_processes.h"
#include "support/epub_fixture.h"
#include "support/in_memory_secure_key_store.h"
#include "support/pixel_counts.h"
#include "support/test_env.h"
#include "support/test_wait.h"
#include "support/ui_test_helpers.h"
#include "svg_drawer/svg_pixels.h"
#include "svg_page_fixture.h"
#include "theme/ui/active_theme.h"
#include "widgets/navigator.h"
#include "widgets/snackbar.h"

#include <QBuffer>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QPushButton>
#include <QRandomGenerator>
#include <QScopeGuard>
#include <QSet>
#include <QSignalSpy>
#include <QtConcurrent/QtConcurrentRun>
#include <QtTest/QtTest>

#include <cmath>
#include <sys/file.h>

// The program draws SVG pages in a process of its own; the library is linked
// here only to draw them as the program once did, in its own process.
#pragma push_macro("signals")
#undef signals
#include <cairo.h>
#include <librsvg/rsvg.h>
#pragma pop_macro("signals")

Q_DECLARE_METATYPE(QList<PicturePage::PictureFile>)

namespace {

// `svg` drawn `targetWidth` pixels wide by librsvg in this process, exactly
// as the program drew every SVG page before it drew them in a process of
// their own.
QImage drawnInProcess(const QByteArray &svg, int targetWidth)
{
    GError *error = nullptr;
    RsvgHandle *handle = rsvg_handle_new_from_data(
        reinterpret_cast<const guint8 *>(svg.constData()), gsize(svg.size()), &error);
    if (!handle) {
        g_clear_error(&error);
        return {};
    }
    rsvg_handle_set_dpi(handle, 96);
    double width = 0;
    double height = 0;
    QSizeF size(300, 150);
    gboolean hasViewBox = false;
    RsvgRectangle viewBox {};
    if (rsvg_handle_get_intrinsic_size_in_pixels(handle, &width, &height) && width > 0
        && height > 0) {
        size = QSizeF(width, height);
    } else {
        rsvg_handle_get_intrinsic_dimensions(handle, nullptr, nullptr, nullptr, nullptr,
                                             &hasViewBox, &viewBox);
        if (hasViewBox && viewBox.width > 0 && viewBox.height > 0)
            size = QSizeF(viewBox.width, viewBox.height);
    }
    double scale = targetWidth / size.width();
    scale = std::min(scale, ImageDecoding::kMaxSvgSide / size.height());
    scale = std::min(scale, ImageDecoding::kMaxSvgSide / size.width());
    const QSize pixels(
        std::clamp(int(std::round(size.width() * scale)), 1, ImageDecoding::kMaxSvgSide),
        std::clamp(int(std::round(size.height() * scale)), 1, ImageDecoding::kMaxSvgSide));
    QImage image(pixels, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    cairo_surface_t *surface
        = cairo_image_surface_create_for_data(image.bits(), CAIRO_FORMAT_ARGB32, pixels.width(),
                                              pixels.height(), int(image.bytesPerLine()));
    cairo_t *cairo = cairo_create(surface);
    const RsvgRectangle viewport {0, 0, double(pixels.width()), double(pixels.height())};
    const bool drawn = rsvg_handle_render_document(handle, cairo, &viewport, &error);
    cairo_destroy(cairo);
    cairo_surface_finish(surface);
    cairo_surface_destroy(surface);
    g_clear_error(&error);
    g_object_unref(handle);
    return drawn ? image : QImage();
}

// The largest difference of any channel between two pictures of one size,
// and how many pixels differ by more than `tolerance`.
std::pair<int, qsizetype> difference(const QImage &a, const QImage &b, int tolerance)
{
    int largest = 0;
    qsizetype beyond = 0;
    for (int y = 0; y < a.height(); ++y) {
        for (int x = 0; x < a.width(); ++x) {
            const QRgb p = a.pixel(x, y);
            const QRgb q = b.pixel(x, y);
            const int most
                = std::max({std::abs(qRed(p) - qRed(q)), std::abs(qGreen(p) - qGreen(q)),
                            std::abs(qBlue(p) - qBlue(q)), std::abs(qAlpha(p) - qAlpha(q))});
            largest = std::max(largest, most);
            beyond += most > tolerance;
        }
    }
    return {largest, beyond};
}

// Records the questions the reader hands to the assistant.
class RecordingBridge final : public ReaderAssistantBridge
{
public:
    QList<QList<AssistantImageInput>> images;

    QCoro::Task<SendResult> sendMessage(QString, QList<AssistantImageInput> inputs) override
    {
        images.append(inputs);
        co_return SendResult {};
    }
    QCoro::Task<void> openChat(QWidget *) override { co_return; }
};

// The drawing helper looked for where there is none, for as long as it lives.
class HelperMissing
{
public:
    explicit HelperMissing(bool missing)
        : m_missing(missing)
    {
        if (m_missing)
            SvgDrawing::setDrawerStandIn(m_folder.filePath(QStringLiteral("gone/brindova-svg")));
    }
    ~HelperMissing()
    {
        if (m_missing)
            SvgDrawing::setDrawerStandIn({});
    }

private:
    bool m_missing;
    QTemporaryDir m_folder;
};

QList<qint64> drawingProcesses()
{
    return childProcesses(QStringLiteral("brindova-svg"));
}

// A PNG of about `side`² × 3 bytes that does not compress: random pixels.
QByteArray noisePng(int side, quint32 seed = 7)
{
    QImage image(side, side, QImage::Format_RGB32);
    QRandomGenerator random(seed);
    for (int y = 0; y < side; ++y) {
        auto *line = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 0; x < side; ++x)
            line[x] = 0xff000000u | (random.generate() & 0xffffffu);
    }
    return encoded(image, "PNG");
}

// `levels` groups of `fan` references each to the one below: fan^levels
// copies of one rectangle as large as the page, written in about a
// kilobyte. `reference` makes one reference ("%1" the id referred to).
QByteArray fanOut(int levels, int fan, const QString &reference)
{
    QString defs = QStringLiteral("<rect id='l0' width='400' height='400' fill='red'/>");
    for (int level = 1; level <= levels; ++level) {
        QString group = QStringLiteral("<g id='l%1'>").arg(level);
        for (int i = 0; i < fan; ++i)
            group += reference.arg(QStringLiteral("l%1").arg(level - 1));
        defs += group + QStringLiteral("</g>");
    }
    return svgPage(QStringLiteral("<defs>%1</defs>").arg(defs)
                   + reference.arg(QStringLiteral("l%1").arg(levels)));
}

qint64 statusKilobytes(const char *field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(field))
            return line.mid(qsizetype(std::strlen(field))).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

// The peak resident size starts again from the current one.
bool resetPeak()
{
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    return clear.open(QIODevice::WriteOnly) && clear.write("5") == 1;
}

// `svg` with the pictures handed over beside it written in as data: URIs,
// as the program drew them in its own process.
QByteArray withPicturesInline(QByteArray svg, const QList<PicturePage::PictureFile> &pictures)
{
    for (const PicturePage::PictureFile &picture : pictures) {
        const QByteArray type
            = picture.name.endsWith(QLatin1String(".jpg")) ? "image/jpeg" : "image/png";
        svg.replace("\"" + picture.name.toUtf8() + '"',
                    "\"data:" + type + ";base64," + picture.bytes.toBase64() + '"');
    }
    return svg;
}

bool processGone(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return true;
    const QByteArray line = stat.readAll();
    const qsizetype close = line.lastIndexOf(')');
    return close < 0 || line.mid(close + 2, 1) == "Z";
}

// A picture as the helper might answer it: 20 x 10 pixels, opaque, every
// one different.
QImage helperPicture()
{
    QImage image(20, 10, QImage::Format_ARGB32_Premultiplied);
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x)
            image.setPixel(x, y, qRgb(x * 12, y * 25, 200));
    }
    return image;
}

// Black writing on nothing, as drawing programs save a page of text.
const QByteArray kBlackTextPage
    = "<svg xmlns='http://www.w3.org/2000/svg' width='300' height='400' viewBox='0 0 300 400'>"
      "<rect x='20' y='40' width='260' height='60' fill='#000000'/>"
      "<text x='20' y='200' font-size='40' fill='#000000'>Harbour</text></svg>";

} // namespace

class TestSvgPages : public QObject
{
    Q_OBJECT

    using Fixture = SvgPageReader;

private slots:
    // The in-process drawing (samplePagesDrawAsBefore) sets Pango up on
    // fontconfig before the reading screens add their fonts to it: set up
    // after them, it replaces fontconfig's configuration under Qt, whose
    // fonts are then lost (and reported as leaks).
    void initTestCase() { QVERIFY(!drawnInProcess(kBlackTextPage, 300).isNull()); }

    void cleanup()
    {
        ActiveTheme::apply(AppTheme::lightThemeFor(AppThemeStyle::cleanMinimal));
        ReaderAssistantBridge::install(nullptr);
    }

    void hostilePagesFailQuickly_data()
    {
        QTest::addColumn<QByteArray>("svg");
        QTest::newRow("uses fanning out") << fanOut(8, 10, QStringLiteral("<use href='#%1'/>"));
        QTest::newRow("uses fanning out, xlink")
            << fanOut(9, 8, QStringLiteral("<use xlink:href='#%1' x='1'/>"));
        QTest::newRow("a blur on every one of many shapes")
            << svgPage(QStringLiteral("<defs><filter id='f'>")
                       + QStringLiteral("<feGaussianBlur stdDeviation='40'/>").repeated(40)
                       + QStringLiteral("</filter></defs>")
                       + QStringLiteral("<rect width='400' height='400' filter='url(#f)'/>").repeated(60));
        const QString laughs = [] {
            QString entities = QStringLiteral("<!ENTITY e0 'laugh'>");
            for (int i = 1; i <= 12; ++i)
                entities += QStringLiteral("<!ENTITY e%1 '%2'>")
                                .arg(i)
                                .arg(QStringLiteral("&e%1;").arg(i - 1).repeated(10));
            return entities;
        }();
        QTest::newRow("entities expanding a billion times")
            << (QStringLiteral("<?xml version='1.0'?><!DOCTYPE svg [%1]>").arg(laughs)
                + QString::fromUtf8(svgPage(QStringLiteral("<text y='20'>&e12;</text>"))))
                   .toUtf8();
        // Each level ten references to the one below, all of them empty:
        // nothing grows, but ten million references are expanded.
        const QString empties = [] {
            QString entities = QStringLiteral("<!ENTITY n0 ''>");
            for (int i = 1; i <= 7; ++i)
                entities += QStringLiteral("<!ENTITY n%1 '%2'>")
                                .arg(i)
                                .arg(QStringLiteral("&n%1;").arg(i - 1).repeated(10));
            return entities;
        }();
        QTest::newRow("entities expanding to nothing, ten references a level")
            << (QStringLiteral("<!DOCTYPE svg [%1]>").arg(empties)
                + QString::fromUtf8(svgPage(QStringLiteral("<rect width='9' height='9'/>"
                                                           "<text y='20'>&n7;</text>"))))
                   .toUtf8();
        QTest::newRow("an entity naming itself")
            << QByteArray("<!DOCTYPE svg [<!ENTITY a '&b;'><!ENTITY b '&a;'>]>")
                + svgPage(QStringLiteral("<text y='20'>&a;</text>"));
    }

    // A small page written to make the renderer work without end is refused
    // before the renderer sees it: it fails (to the page's fallback or the
    // placeholder) in a moment, not after tens of seconds.
    void hostilePagesFailQuickly()
    {
        QFETCH(QByteArray, svg);
        QVERIFY(svg.size() < 8192); // a small page
        QElapsedTimer clock;
        clock.start();
        const ImageDecoding::Decoded decoded = ImageDecoding::decode(svg, true, 2048);
        const qint64 elapsed = clock.elapsed();
        qInfo("%s: failed after %lld ms (%s)", QTest::currentDataTag(), elapsed,
              qPrintable(decoded.error));
        QVERIFY(decoded.image.isNull());
        QVERIFY2(decoded.error.contains(QLatin1String("not drawn")), qPrintable(decoded.error));
        // Refused before drawing: drawing them took minutes here. The time
        // itself is only reported (a busy machine, and this build's full
        // unwinding of every allocation, can make a moment seconds long).
        QVERIFY(!PicturePage::preparedSvg(svg, QStringLiteral("OPS/p.svg")));
    }

    // What a page within the bounds asks for is drawn as before: references
    // fanning out a little, and a detailed drawing of many shapes.
    void pagesWithinTheBoundsAreDrawn_data()
    {
        QTest::addColumn<QByteArray>("svg");
        QTest::newRow("uses fanning out a little")
            << fanOut(3, 10, QStringLiteral("<use href='#%1' x='4'/>"));
        QString shapes;
        for (int i = 0; i < 20000; ++i)
            shapes += QStringLiteral("<path d='M%1 %2h2v2z' fill='red'/>").arg(i % 200 * 2).arg(i / 200 * 2);
        QTest::newRow("twenty thousand shapes") << svgPage(shapes);
    }

    void pagesWithinTheBoundsAreDrawn()
    {
        QFETCH(QByteArray, svg);
        const ImageDecoding::Decoded decoded = ImageDecoding::decode(svg, true, 400);
        QVERIFY2(!decoded.image.isNull(), qPrintable(decoded.error));
        QVERIFY(pixelsNear(decoded.image, Qt::red, 40) > 0);
    }

    // However often a page names one picture of the book, the picture is
    // read and carried once: a page of a hundred (or ten thousand) <image>
    // elements naming one picture of a megabyte stays about a megabyte.
    void pictureNamedManyTimesIsCarriedOnce_data()
    {
        QTest::addColumn<int>("count");
        QTest::newRow("a hundred") << 100;
        QTest::newRow("ten thousand") << 10000;
    }

    void pictureNamedManyTimesIsCarriedOnce()
    {
        QFETCH(int, count);
        const QByteArray picture = noisePng(600);
        QVERIFY(picture.size() > 1000000);
        int asked = 0;
        const auto book = [&](const QString &path) -> std::optional<PicturePage::Picture> {
            ++asked;
            if (path != QLatin1String("OPS/Images/map.png"))
                return std::nullopt;
            return ImageDecoding::pagePicture(picture);
        };
        QString body;
        for (int i = 0; i < count; ++i)
            body += QStringLiteral("<image x='%1' y='%2' width='4' height='4' href='map.png'/>")
                        .arg(i % 100 * 4)
                        .arg(i / 100 % 100 * 4);
        const QByteArray svg = svgPage(body);
        const std::optional<PicturePage::PreparedSvg> prepared
            = PicturePage::preparedSvg(svg, QStringLiteral("OPS/Images/page.svg"), book);
        QVERIFY(prepared);
        QCOMPARE(asked, 1);
        QCOMPARE(prepared->missingPictures, 0);
        const qsizetype limit = svg.size() * 4;
        qInfo("%d images of a %lld-byte picture: %lld bytes prepared", count,
              qint64(picture.size()), qint64(prepared->bytes.size()));
        QVERIFY2(prepared->bytes.size() < limit, qPrintable(QString::number(prepared->bytes.size())));
        QCOMPARE(prepared->pictures.size(), 1);
        QCOMPARE(prepared->pictures.at(0).bytes, picture);
        QCOMPARE(prepared->bytes.count(prepared->pictures.at(0).name.toUtf8()), count);
    }

    // A picture carried once is drawn wherever it is named exactly as the
    // <image> elements naming it would draw it: place, size, fitting,
    // transform and opacity.
    void pictureCarriedOnceIsDrawnAsNamed()
    {
        QImage halves(40, 20, QImage::Format_RGB32);
        halves.fill(Qt::red);
        for (int y = 0; y < 20; ++y)
            for (int x = 20; x < 40; ++x)
                halves.setPixel(x, y, qRgb(0, 0, 255));
        const QByteArray bytes = encoded(halves, "PNG");
        const std::optional<PicturePage::Picture> picture = ImageDecoding::pagePicture(bytes);
        QVERIFY(picture);
        QCOMPARE(picture->size, QSize(40, 20));
        const QString dataUri
            = QStringLiteral("data:image/png;base64,") + QString::fromLatin1(bytes.toBase64());
        const QString images
            = QStringLiteral("<image %1 x='10' y='10' width='120' height='60'/>"
                             "<image %1 x='150' y='10' width='100' height='100'/>"
                             "<image %1 x='10' y='150' width='100' height='100' "
                             "preserveAspectRatio='xMinYMin slice' opacity='0.5'/>"
                             "<image %1 transform='translate(200 200) rotate(30)' width='80' "
                             "height='40' preserveAspectRatio='none'/>"
                             "<image %1 x='300' y='300'/>"
                             "<image %1 x='1' y='1' style='x:260px; y:20px; width:120px; "
                             "height:120px'/>");
        const QByteArray named = svgPage(images.arg(QStringLiteral("xlink:href='p.png'")));
        const QByteArray inline_
            = svgPage(images.arg(QStringLiteral("href='") + dataUri + QLatin1Char('\'')));
        const std::optional<PicturePage::PreparedSvg> prepared = PicturePage::preparedSvg(
            named, QStringLiteral("p.svg"),
            [&picture](const QString &) -> std::optional<PicturePage::Picture> { return picture; });
        QVERIFY(prepared);
        QCOMPARE(prepared->pictures.size(), 1);
        const QImage once
            = ImageDecoding::decode(prepared->bytes, true, 400, {}, prepared->pictures).image;
        const QImage each = ImageDecoding::decode(inline_, true, 400).image;
        QVERIFY(!once.isNull() && !each.isNull());
        QCOMPARE(once.size(), each.size());
        int different = 0;
        for (int y = 0; y < once.height(); ++y) {
            for (int x = 0; x < once.width(); ++x) {
                const QRgb a = once.pixel(x, y);
                const QRgb b = each.pixel(x, y);
                different += std::abs(qRed(a) - qRed(b)) > 8 || std::abs(qGreen(a) - qGreen(b)) > 8
                    || std::abs(qBlue(a) - qBlue(b)) > 8 || std::abs(qAlpha(a) - qAlpha(b)) > 8;
            }
        }
        QVERIFY2(different < 40, qPrintable(QString::number(different)));
        QVERIFY(pixelsNear(once, Qt::red) > 1000);
        QVERIFY(pixelsNear(once, Qt::blue) > 1000);
    }

    // The entities a document type declares (as drawing programs write
    // namespaces and names) are expanded: the page is prepared, its pictures
    // carried or reported missing; an external entity is never read.
    void entityDeclaringPagesArePrepared()
    {
        QTemporaryDir folder;
        const QString secretPath = folder.filePath(QStringLiteral("secret.txt"));
        QFile secret(secretPath);
        QVERIFY(secret.open(QIODevice::WriteOnly));
        secret.write("TOPSECRET");
        secret.close();
        const QByteArray svg
            = QStringLiteral(
                  "<?xml version='1.0' encoding='UTF-8'?>\n"
                  "<!DOCTYPE svg PUBLIC '-//W3C//DTD SVG 1.1//EN' "
                  "'http://www.w3.org/Graphics/SVG/1.1/DTD/svg11.dtd' [\n"
                  "  <!ENTITY ns_svg 'http://www.w3.org/2000/svg'>\n"
                  "  <!ENTITY ns_xlink \"http://www.w3.org/1999/xlink\">\n"
                  "  <!-- a comment ]> with brackets -->\n"
                  "  <!ENTITY scan 'scan.png'>\n"
                  "  <!ENTITY title 'Harbour &amp; &quot;Bay&quot;'>\n"
                  "  <!ENTITY secret SYSTEM 'file://%1'>\n"
                  "  <!ATTLIST svg version CDATA '1.1'>\n"
                  "]>\n"
                  "<svg xmlns='&ns_svg;' xmlns:xlink='&ns_xlink;' width='300' height='400'>"
                  "<title>&title;</title>"
                  "<image width='300' height='200' xlink:href='&scan;'/>"
                  "<text x='10' y='300'>&secret;&title;</text></svg>")
                  .arg(secretPath)
                  .toUtf8();
        QStringList asked;
        QImage red(30, 20, QImage::Format_RGB32);
        red.fill(Qt::red);
        const QByteArray redBytes = encoded(red, "PNG");
        const auto withScan = [&](const QString &path) -> std::optional<PicturePage::Picture> {
            asked.append(path);
            return ImageDecoding::pagePicture(redBytes);
        };
        const std::optional<PicturePage::PreparedSvg> prepared
            = PicturePage::preparedSvg(svg, QStringLiteral("OPS/Images/page.svg"), withScan);
        QVERIFY(prepared);
        QCOMPARE(asked, QStringList {QStringLiteral("OPS/Images/scan.png")});
        QCOMPARE(prepared->missingPictures, 0);
        QVERIFY(!prepared->bytes.contains("DOCTYPE"));
        QVERIFY(!prepared->bytes.contains("TOPSECRET"));
        QVERIFY(!prepared->bytes.contains("secret"));
        QVERIFY(prepared->bytes.contains("Harbour &amp; &quot;Bay&quot;")
                || prepared->bytes.contains("Harbour &amp; \"Bay\""));
        const ImageDecoding::Decoded decoded
            = ImageDecoding::decode(prepared->bytes, true, 300, {}, prepared->pictures);
        QVERIFY2(!decoded.image.isNull(), qPrintable(decoded.error));
        QVERIFY(pixelsNear(decoded.image, Qt::red) > 10000);
        // The picture missing from the book is reported, so the page falls
        // back instead of silently showing less.
        const std::optional<PicturePage::PreparedSvg> without = PicturePage::preparedSvg(
            svg, QStringLiteral("OPS/Images/page.svg"),
            [](const QString &) -> std::optional<PicturePage::Picture> { return std::nullopt; });
        QVERIFY(without);
        QCOMPARE(without->missingPictures, 1);
        // A page that only frames a picture is found through its entities too.
        const QByteArray framing
            = "<!DOCTYPE svg [<!ENTITY p 'scan.png'>]><svg xmlns='http://www.w3.org/2000/svg'>"
              "<image href='&p;'/></svg>";
        QCOMPARE(PicturePage::framedPicture(framing, QStringLiteral("OPS/Images/page.svg")),
                 std::optional<QString>(QStringLiteral("OPS/Images/scan.png")));
    }

    // XML allows one document type; a page that writes a harmless one and
    // then one declaring entities is refused like any page whose entities
    // are not read, instead of coming out prepared with the second still in
    // it (which the next preparation refuses).
    void secondDocumentTypeIsReadToo()
    {
        const QByteArray page
            = "<!DOCTYPE svg PUBLIC '-//W3C//DTD SVG 1.1//EN' 'svg11.dtd'>\n"
              "<!DOCTYPE svg [<!ENTITY p 'scan.png'>]>\n"
              "<svg xmlns='http://www.w3.org/2000/svg' width='20' height='10'>"
              "<image href='&p;'/><text x='1'>a</text></svg>";
        QString refusal;
        QVERIFY(!PicturePage::preparedSvg(page, QStringLiteral("OPS/p.svg"), {}, &refusal));
        QVERIFY2(refusal.contains(QLatin1String("entity declarations")), qPrintable(refusal));
        // Two harmless ones are both dropped.
        const QByteArray twice
            = "<!DOCTYPE svg PUBLIC '-//W3C//DTD SVG 1.1//EN' 'svg11.dtd'>\n<!DOCTYPE svg>\n"
              "<svg xmlns='http://www.w3.org/2000/svg' width='20' height='10'><text>a</text></svg>";
        const std::optional<PicturePage::PreparedSvg> prepared
            = PicturePage::preparedSvg(twice, QStringLiteral("OPS/p.svg"));
        QVERIFY(prepared);
        QVERIFY2(!prepared->bytes.contains("<!DOCTYPE"), prepared->bytes.constData());
        QVERIFY(PicturePage::preparedSvg(prepared->bytes, QStringLiteral("OPS/p.svg")));
    }

    // An SVG page of a book whose document type declares entities and names
    // a picture the book lacks gives way to the page's fallback.
    void entityDeclaringPageNamingAMissingPictureFallsBack()
    {
        Fixture f;
        const QByteArray page
            = "<!DOCTYPE svg [<!ENTITY ns 'http://www.w3.org/2000/svg'>]>"
              "<svg xmlns='&ns;' width='300' height='400'><rect width='300' height='40'/>"
              "<image width='300' height='400' href='not-in-the-book.png'/></svg>";
        EpubV3ReaderScreen *screen = f.open(
            {{QStringLiteral("images/p1.jpg"), QStringLiteral("image/jpeg"),
              encoded(QImage(30, 40, QImage::Format_RGB32), "JPEG")},
             {QStringLiteral("images/p2.svg"), QStringLiteral("image/svg+xml"), page}},
            true);
        QVERIFY(screen);
        QCOMPARE(screen->chapters().size(), 2);
        const auto hasPicture = [screen] {
            bool found = false;
            for (const ContentBlockPtr &block : screen->chapters().at(1)->blocks)
                found = found || blockAs<ImageBlock>(block);
            return found;
        };
        // Judged when it is shown, not while the book opens.
        QTRY_VERIFY(screen->bodyState() == EpubV3ReaderScreen::BodyState::pages
                    && !screen->pageWindow().isRebuilding());
        QTest::keyClick(screen, Qt::Key_Right);
        QTRY_VERIFY(!hasPicture()); // the contents it falls back on
        f.navigator.pop();
    }

    void askingAboutAPageSendsWhatIsShown_data()
    {
        QTest::addColumn<QByteArray>("page");
        QTest::addColumn<bool>("helperMissing");
        QTest::addColumn<QString>("sent"); // "png" (then of `colour`), "svg" or "" (refused)
        QTest::addColumn<QColor>("colour");
        // Each with a line drawn over: a page that is one picture alone is
        // shown as that picture, not drawn.
        const QByteArray scan = "<svg xmlns='http://www.w3.org/2000/svg' width='300' height='400'>"
                                "<image width='300' height='400' href='scan.png'/>"
                                "<rect width='300' height='8'/></svg>";
        const QByteArray shapes = "<svg xmlns='http://www.w3.org/2000/svg' width='300' "
                                  "height='400'><rect width='300' height='400' fill='#2040c0'/></svg>";
        const QByteArray lacking = "<svg xmlns='http://www.w3.org/2000/svg' width='300' "
                                   "height='400'><image width='300' height='400' "
                                   "href='not-in-the-book.png'/><rect width='300' "
                                   "height='8'/></svg>";
        QTest::newRow("naming a picture of the book")
            << scan << false << QStringLiteral("png") << QColor(0xC0, 0x20, 0x20);
        QTest::newRow("shapes only") << shapes << false << QStringLiteral("png")
                                     << QColor(0x20, 0x40, 0xC0);
        QTest::newRow("naming a picture of the book, not drawn")
            << scan << true << QString() << QColor();
        QTest::newRow("naming a picture the book lacks") << lacking << false << QString() << QColor();
        QTest::newRow("shapes only, not drawn")
            << shapes << true << QStringLiteral("svg") << QColor();
    }

    // "Ask Pemmo About This Image" on an SVG page sends the assistant the
    // page as the reader sees it: drawn at the size shown, as a PNG, with
    // the picture it names in place. Not drawn, a page naming no picture
    // goes as its markup; one naming pictures is refused, not sent without
    // them.
    void askingAboutAPageSendsWhatIsShown()
    {
        QFETCH(QByteArray, page);
        QFETCH(bool, helperMissing);
        QFETCH(QString, sent);
        QFETCH(QColor, colour);
        QImage scan(30, 40, QImage::Format_RGB32);
        scan.fill(QColor(0xC0, 0x20, 0x20));
        const HelperMissing helper(helperMissing);
        Fixture f;
        EpubV3ReaderScreen *screen = f.open(
            {{QStringLiteral("images/p1.svg"), QStringLiteral("image/svg+xml"), page},
             {QStringLiteral("images/scan.png"), QStringLiteral("image/png"), encoded(scan, "PNG"),
              false}},
            false);
        QVERIFY(screen);
        V3ImageBlock *block = settledBlock(screen);
        QVERIFY(block);
        QCOMPARE(block->decodeFailed(), sent != QLatin1String("png"));
        auto bridge = std::make_shared<RecordingBridge>();
        ReaderAssistantBridge::install(bridge);

        block->showImageActions();
        QPushButton *ask = nullptr;
        QTRY_VERIFY((ask = f.navigator.findChild<QPushButton *>(QStringLiteral("askAboutImage"))));
        ask->click();
        const auto notice = [screen] {
            return Snackbar::current(screen) ? Snackbar::current(screen)->text() : QString();
        };
        if (sent.isEmpty()) {
            // Refused, or (wrongly) sent: either settles the question.
            QTRY_VERIFY(!notice().isEmpty() || !bridge->images.isEmpty());
            QVERIFY(bridge->images.isEmpty());
            QCOMPARE(notice(), QStringLiteral("Image question failed: the picture is not shown"));
            f.navigator.pop();
            return;
        }
        QTRY_COMPARE(bridge->images.size(), 1);
        QCOMPARE(bridge->images.first().size(), 1);
        const AssistantImageInput input = bridge->images.first().first();
        QCOMPARE(input.assetHref, block->item().src);
        QCOMPARE(input.altText, block->item().alt);
        const QString prefix = QStringLiteral("data:image/%1;base64,")
                                   .arg(sent == QLatin1String("png") ? QStringLiteral("png")
                                                                     : QStringLiteral("svg+xml"));
        QVERIFY2(input.dataUri.startsWith(prefix), qPrintable(input.dataUri.left(40)));
        const QByteArray bytes
            = QByteArray::fromBase64(input.dataUri.mid(prefix.size()).toLatin1());
        if (sent == QLatin1String("svg")) {
            QCOMPARE(input.mimeType, QStringLiteral("image/svg+xml"));
            QVERIFY(bytes.contains("<rect"));
        } else {
            QCOMPARE(input.mimeType, QStringLiteral("image/png"));
            const QImage drawn = QImage::fromData(bytes, "PNG");
            QVERIFY(!drawn.isNull());
            QCOMPARE(drawn.size(), block->decodedImage().size());
            QVERIFY2(pixelsNear(drawn, colour, 8) > drawn.width() * drawn.height() * 9 / 10,
                     qPrintable(drawn.pixelColor(drawn.width() / 2, drawn.height() / 2).name()));
        }
        f.navigator.pop();
    }

    // A page with nothing to draw by design is an empty page, not a failure.
    void blankPageIsEmpty()
    {
        Fixture f;
        const QByteArray blank
            = "<svg xmlns='http://www.w3.org/2000/svg' width='300' height='400' viewBox='0 0 300 "
              "400'><title>Page 12</title><desc>Une page blanche.</desc><g/></svg>";
        EpubV3ReaderScreen *screen
            = f.open({{QStringLiteral("images/p1.svg"), QStringLiteral("image/svg+xml"), blank}},
                     false);
        QVERIFY(screen);
        V3ImageBlock *block = settledBlock(screen);
        QVERIFY(block);
        QVERIFY(!block->decodeFailed());
        QVERIFY(block->isBlank());
        QVERIFY(block->placeholderLines().isEmpty());
        // Nothing but the page: no placeholder box, no backing, no mark.
        const QImage shot = block->grab().toImage();
        QCOMPARE(pixelsNear(shot, shot.pixelColor(shot.width() / 2, shot.height() / 2), 4),
                 qsizetype(shot.width()) * shot.height());
        grabTo(f.navigator, QStringLiteral("svg-pages-blank.png"));
        f.navigator.pop();
    }

    void transparentPicturesStayVisibleInDarkThemes_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("type");
        QTest::newRow("SVG page of black text") << kBlackTextPage << QStringLiteral("image/svg+xml");
        QImage png(300, 400, QImage::Format_ARGB32);
        png.fill(Qt::transparent);
        QPainter painter(&png);
        painter.fillRect(QRect(20, 40, 260, 60), Qt::black);
        painter.fillRect(QRect(20, 160, 200, 40), Qt::black);
        painter.end();
        QTest::newRow("PNG with transparency") << encoded(png, "PNG") << QStringLiteral("image/png");
    }

    // In a dark theme a picture with transparency lies on a light backing,
    // on the page and in the viewer, so black in it stays black on light.
    void transparentPicturesStayVisibleInDarkThemes()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, type);
        ActiveTheme::apply(AppTheme::darkThemeFor(AppThemeStyle::darkElegant));
        const QColor page = ActiveTheme::scheme().surface;
        QVERIFY(page.lightness() < 60);
        Fixture f;
        EpubV3ReaderScreen *screen = f.open(
            {{QStringLiteral("images/p1.")
                 + type.section(QLatin1Char('/'), 1).section(QLatin1Char('+'), 0, 0),
              type, bytes}},
            false);
        QVERIFY(screen);
        V3ImageBlock *block = settledBlock(screen);
        QVERIFY(block);
        QVERIFY2(!block->decodedImage().isNull(), qPrintable(block->placeholderLines().join(QLatin1Char('|'))));
        const auto readable = [](const QImage &shot) {
            // The black bar stays; around it, where the picture is
            // transparent, a light backing, not the dark page.
            return pixelsNear(shot, Qt::black, 30) > 5000
                && pixelsNear(shot, QColor(0xF2, 0xF2, 0xEF), 16) > 20000;
        };
        QImage shot;
        QVERIFY2(QTest::qWaitFor(
                     [&] {
                         shot = block->grab().toImage();
                         return readable(shot);
                     },
                     TestWait::kLimitMs),
                 qPrintable(QStringLiteral("%1 black, %2 light, %3 page")
                                .arg(pixelsNear(shot, Qt::black, 30))
                                .arg(pixelsNear(shot, QColor(0xF2, 0xF2, 0xEF), 16))
                                .arg(pixelsNear(shot, page, 8))));
        grabTo(f.navigator, QStringLiteral("svg-pages-dark-%1.png").arg(type.section(QLatin1Char('/'), 1).left(3)));

        FullScreenImageViewer viewer(f.container.l10n(), bytes, type.contains(QLatin1String("svg")));
        viewer.resize(600, 800);
        viewer.show();
        QVERIFY(QTest::qWaitForWindowExposed(&viewer));
        QTRY_VERIFY(viewer.hasImage());
        const QImage viewed = viewer.grab().toImage();
        QVERIFY(readable(viewed));
        // Outside the picture the viewer stays black.
        QCOMPARE(viewed.pixelColor(2, viewed.height() - 3), QColor(Qt::black));
        f.navigator.pop();
    }

    void placeholderSpeaksTheInterfaceLanguage_data()
    {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("label");
        QTest::newRow("English") << QStringLiteral("en") << QStringLiteral("Image: images/p1.png");
        QTest::newRow("Chinese") << QStringLiteral("zh") << QStringLiteral("图片：images/p1.png");
    }

    void placeholderSpeaksTheInterfaceLanguage()
    {
        QFETCH(QString, language);
        QFETCH(QString, label);
        LayoutImageItem item;
        item.src = QStringLiteral("images/p1.png");
        item.alt = QStringLiteral("A map");
        // Without a book the block keeps its loading placeholder.
        V3ImageBlock block(lookupAppLocalizations(language), item, nullptr, 200, false);
        QCOMPARE(block.placeholderLines(), (QStringList {QStringLiteral("A map"), label}));
    }

    void hostilePageShowsThePlaceholder_data()
    {
        QTest::addColumn<QString>("language");
        QTest::addColumn<bool>("dark");
        QTest::addColumn<QStringList>("lines");
        QTest::newRow("English, light")
            << QStringLiteral("en-US") << false
            << QStringList {QStringLiteral("Not shown: the page is too large or complex to draw"),
                            QStringLiteral("Image: OEBPS/images/p1.svg")};
        QTest::newRow("Chinese, dark")
            << QStringLiteral("zh-CN") << true
            << QStringList {QStringLiteral("未显示：此页过大或过于复杂，无法绘制"),
                            QStringLiteral("图片：OEBPS/images/p1.svg")};
    }

    // In the reading screen a page built to exhaust the renderer, with no
    // fallback, shows the placeholder saying it is refused in the interface
    // language.
    void hostilePageShowsThePlaceholder()
    {
        QFETCH(QString, language);
        QFETCH(bool, dark);
        QFETCH(QStringList, lines);
        if (dark)
            ActiveTheme::apply(AppTheme::darkThemeFor(AppThemeStyle::darkElegant));
        Fixture f(language);
        EpubV3ReaderScreen *screen = f.open(
            {{QStringLiteral("images/p1.svg"), QStringLiteral("image/svg+xml"),
              fanOut(8, 10, QStringLiteral("<use href='#%1'/>"))}},
            false);
        QVERIFY(screen);
        V3ImageBlock *block = settledBlock(screen);
        QVERIFY(block);
        QVERIFY(block->decodeFailed());
        QCOMPARE(block->placeholderLines(), lines);
        grabTo(f.navigator, QStringLiteral("svg-pages-refused-%1-%2.png")
                                .arg(language.left(2), dark ? QStringLiteral("dark") : QStringLiteral("light")));
        f.navigator.pop();
    }

    void helperAnswersOnlyThePictureAsked_data()
    {
        QTest::addColumn<QByteArray>("answer");
        // Zeros written after the answer, for as long as it is read.
        QTest::addColumn<bool>("endless");
        QTest::addColumn<QString>("error"); // none: the picture is shown
        const auto header = [](quint32 width, quint32 height, quint32 stride) {
            SvgPixels::Header header {};
            std::memcpy(header.magic, SvgPixels::kMagic, sizeof header.magic);
            header.width = width;
            header.height = height;
            header.stride = stride;
            return QByteArray(reinterpret_cast<const char *>(&header), sizeof header);
        };
        const QImage picture = helperPicture();
        // Its rows end to end, as the helper writes them.
        const QByteArray pixels(reinterpret_cast<const char *>(picture.constBits()),
                                picture.sizeInBytes());
        const QByteArray whole = header(20, 10, 80) + pixels;
        QTest::newRow("the picture asked for") << whole << false << QString();
        QTest::newRow("nothing") << QByteArray() << false
                                 << QStringLiteral("it ended without a picture");
        QTest::newRow("half a header")
            << whole.left(12) << false << QStringLiteral("it ended without a picture");
        QTest::newRow("rows cut short")
            << whole.chopped(1) << false
            << QStringLiteral("its picture ended after 799 of 800 bytes");
        QTest::newRow("a byte too many")
            << whole + '\0' << false << QStringLiteral("it drew more than its picture");
        QTest::newRow("rows without end")
            << whole << true << QStringLiteral("it drew more than its picture");
        QTest::newRow("another size")
            << header(10, 20, 40) + pixels << false
            << QStringLiteral("it drew 10 x 20 pixels, not the 20 x 10 asked for");
        QTest::newRow("rows with padding")
            << header(20, 10, 88) + pixels + QByteArray(80, '\0') << false
            << QStringLiteral("its rows are 88 bytes, not 80");
        QTest::newRow("a PNG") << encoded(picture, "PNG") << false
                               << QStringLiteral("its answer is not a picture");
    }

    // The helper's answer is shown only when it is the whole picture asked
    // for: one cut short, going on past the picture, of another size or
    // another form fails with its reason (the page then gives way to its
    // fallback or the placeholder), never shows as a picture drawn in part,
    // and a helper that writes without end is ended. A script stands in for
    // the helper here, to answer what the helper itself never does.
    void helperAnswersOnlyThePictureAsked()
    {
        QFETCH(QByteArray, answer);
        QFETCH(bool, endless);
        QFETCH(QString, error);
        QTemporaryDir folder;
        QFile answerFile(folder.filePath(QStringLiteral("answer")));
        QVERIFY(answerFile.open(QIODevice::WriteOnly));
        // Without end: the zeros begin in the same write as the answer.
        answerFile.write(endless ? answer + QByteArray(4096, '\0') : answer);
        answerFile.close();
        // It answers its first request, and then writes on or ends.
        const QString script
            = standIn(folder.path(),
                      "read -r request\nexec cat '" + answerFile.fileName().toUtf8() + "'"
                          + (endless ? " /dev/zero\n" : "\n"));
        QVERIFY(!script.isEmpty());
        SvgDrawing::setDrawerStandIn(script);
        const ImageDecoding::Decoded decoded
            = ImageDecoding::decode(svgPage(QStringLiteral("<rect width='20' height='10'/>"),
                                            QStringLiteral("width='20' height='10'")),
                                    true, 20);
        SvgDrawing::setDrawerStandIn({});
        if (error.isEmpty()) {
            QVERIFY2(!decoded.image.isNull(), qPrintable(decoded.error));
            QCOMPARE(decoded.image.format(), QImage::Format_ARGB32_Premultiplied);
            QCOMPARE(decoded.image, helperPicture());
        } else {
            QVERIFY(decoded.image.isNull());
            QCOMPARE(decoded.error, QStringLiteral("the SVG is not drawn: ") + error);
        }
        QVERIFY(childProcesses(QStringLiteral("cat")).isEmpty());
    }

    // The helper reads its page and nothing else: a picture the page names
    // by a file's path or address is not drawn (the program writes the
    // book's pictures into the page), one carried in the page is.
    void helperReadsNoOtherFile()
    {
        QTemporaryDir folder;
        QImage red(8, 8, QImage::Format_RGB32);
        red.fill(Qt::red);
        const QString path = folder.filePath(QStringLiteral("red.png"));
        QVERIFY(red.save(path));
        const auto drawn = [](const QString &href) {
            return SvgDrawing::draw(
                svgPage(QStringLiteral("<image width='8' height='8' href='%1'/>").arg(href),
                        QStringLiteral("width='8' height='8'")),
                QSize(8, 8));
        };
        for (const QString &href : {path, QUrl::fromLocalFile(path).toString()}) {
            const SvgDrawing::Result named = drawn(href);
            QVERIFY2(!named.image.isNull(), qPrintable(named.error));
            QCOMPARE(pixelsNear(named.image, Qt::red), 0);
        }
        const SvgDrawing::Result carried
            = drawn(QStringLiteral("data:image/png;base64,")
                    + QString::fromLatin1(encoded(red, "PNG").toBase64()));
        QVERIFY2(!carried.image.isNull(), qPrintable(carried.error));
        QCOMPARE(pixelsNear(carried.image, Qt::red), 64);
        // A picture handed over beside the page is drawn; the folder's
        // parent, or a file named as if beside it that is not, is not.
        const QList<PicturePage::PictureFile> beside {{QStringLiteral("picture-1.png"),
                                                       encoded(red, "PNG")}};
        for (const QString &href : {QStringLiteral("picture-1.png"), QStringLiteral("../red.png"),
                                    QStringLiteral("red.png"), QStringLiteral("./picture-2.png")}) {
            const SvgDrawing::Result named = SvgDrawing::draw(
                svgPage(QStringLiteral("<image width='8' height='8' href='%1'/>").arg(href),
                        QStringLiteral("width='8' height='8'")),
                QSize(8, 8), beside);
            QVERIFY2(!named.image.isNull(), qPrintable(named.error));
            QCOMPARE(pixelsNear(named.image, Qt::red), href == QLatin1String("picture-1.png") ? 64 : 0);
        }
    }

    // The helper itself says why it fails, and the page shows it.
    void helperSaysWhyItFails()
    {
        const SvgDrawing::Result drawn = SvgDrawing::draw("<svg", QSize(20, 10));
        QVERIFY(drawn.image.isNull());
        QVERIFY2(drawn.error.startsWith(QLatin1String("the page could not be read: ")),
                 qPrintable(drawn.error));
        QVERIFY(!drawn.outOfBounds);
    }

    void costlyPagesEndWithinTheirBound_data()
    {
        QTest::addColumn<QByteArray>("svg");
        QTest::addColumn<QString>("outcome"); // "drawn", "bound" or "either"
        QTest::addColumn<QList<PicturePage::PictureFile>>("pictures");
        const QString blur
            = QStringLiteral("<defs><filter id='f'><feGaussianBlur stdDeviation='60'/>"
                             "</filter></defs>");
        const QString pageRect = QStringLiteral("<rect width='400' height='400' fill='red'/>");
        QTest::newRow("a page-sized blur given to every shape by a style sheet")
            << svgPage(QStringLiteral("<style>rect { filter: url(#f) }</style>") + blur
                       + pageRect.repeated(300))
            << QStringLiteral("bound") << QList<PicturePage::PictureFile>();
        // Pages that need no rewriting otherwise (their text size is given).
        const QString asItIs = QStringLiteral("width='400' height='400' font-size='16'");
        QTest::newRow("a page-sized blur as an attribute default of the document type")
            << QByteArray("<!DOCTYPE svg [<!ATTLIST rect filter CDATA 'url(#f)'>]>")
                + svgPage(blur + pageRect.repeated(300), asItIs)
            << QStringLiteral("drawn") << QList<PicturePage::PictureFile>();
        QTest::newRow("a default reference on a thousand uses")
            << QByteArray("<!DOCTYPE svg [<!ATTLIST use href CDATA '#big'>]>")
                + svgPage(blur + QStringLiteral("<defs><g id='big'>")
                              + QStringLiteral("<rect width='400' height='400' filter='url(#f)'/>")
                                    .repeated(20)
                              + QStringLiteral("</g></defs>") + pageRect
                              + QStringLiteral("<use/>").repeated(1000),
                          asItIs)
            << QStringLiteral("drawn") << QList<PicturePage::PictureFile>();
        QString vertices;
        for (int i = 0; i < 20000; ++i)
            vertices += QStringLiteral(" L%1 %2").arg(i % 400).arg(i / 50 % 400);
        QTest::newRow("markers at each of twenty thousand vertices") << svgPage(
            blur
            + QStringLiteral("<defs><marker id='m' markerWidth='400' markerHeight='400' "
                             "markerUnits='userSpaceOnUse'><rect width='400' height='400' "
                             "filter='url(#f)'/></marker></defs><path d='M0 0%1' "
                             "marker-mid='url(#m)' stroke='red'/>")
                  .arg(vertices)) << QStringLiteral("bound") << QList<PicturePage::PictureFile>();
        QString patterns
            = QStringLiteral("<pattern id='p0' width='2' height='2' "
                             "patternUnits='userSpaceOnUse'><rect width='1' height='1' "
                             "fill='red'/></pattern>");
        for (int level = 1; level <= 7; ++level)
            patterns += QStringLiteral("<pattern id='p%1' width='%2' height='%2' "
                                       "patternUnits='userSpaceOnUse'><rect width='%2' height='%2' "
                                       "fill='url(#p%3)'/></pattern>")
                            .arg(level)
                            .arg(2 << level)
                            .arg(level - 1);
        QTest::newRow("patterns filling patterns") << svgPage(
            QStringLiteral("<defs>%1</defs><rect width='400' height='400' fill='url(#p7)'/>")
                .arg(patterns)) << QStringLiteral("either") << QList<PicturePage::PictureFile>();
        QTest::newRow("a hundred page-sized blurs within the count") << svgPage(
            blur
            + QStringLiteral("<rect width='400' height='400' filter='url(#f)'/>").repeated(100))
                                                                     << QStringLiteral("bound") << QList<PicturePage::PictureFile>();
        // Each group with an opacity is drawn on a surface of its own, the
        // page's size, and these are nested: memory, not time, runs out.
        QTest::newRow("groups nested to need gigabytes")
            << svgPage(QStringLiteral("<g opacity='0.9'>").repeated(80) + pageRect
                           + QStringLiteral("</g>").repeated(80),
                       QStringLiteral("width='400' height='800'"))
            << QStringLiteral("bound") << QList<PicturePage::PictureFile>();
        const QByteArray picture = noisePng(600);
        QString images;
        for (int i = 0; i < 10000; ++i)
            images += QStringLiteral("<image x='%1' y='%2' width='40' height='40' href='map.png'/>")
                          .arg(i % 10 * 40)
                          .arg(i / 10 % 10 * 40);
        const std::optional<PicturePage::PreparedSvg> named = PicturePage::preparedSvg(
            svgPage(images), QStringLiteral("OPS/page.svg"),
            [&picture](const QString &) { return ImageDecoding::pagePicture(picture); });
        QTest::newRow("ten thousand pictures naming one big picture")
            << (named ? named->bytes : QByteArray()) << QStringLiteral("either")
            << (named ? named->pictures : QList<PicturePage::PictureFile>());
    }

    // Pages that the preparation does not refuse, each a few kilobytes, that
    // made the library work for tens of seconds to minutes: drawn in a
    // process of their own, each is drawn or ends within the bound of that
    // process (its CPU time, its memory), not at a limit of the library's
    // own. A document type's attribute defaults never reach the renderer.
    // The bound here is two seconds of CPU time, to keep the suite quick.
    void costlyPagesEndWithinTheirBound()
    {
        QFETCH(QByteArray, svg);
        QFETCH(QString, outcome);
        QFETCH(QList<PicturePage::PictureFile>, pictures);
        QVERIFY(!svg.isEmpty());
        const DrawingBound bound(2);
        // Made ready, with no document type left, also as the page views
        // keep it before they size it.
        for (const std::optional<PicturePage::PreparedSvg> &prepared :
             {PicturePage::preparedSvg(svg, QStringLiteral("OPS/p.svg")),
              PicturePage::preparedForDrawing(svg, 2048)}) {
            QVERIFY(prepared);
            QVERIFY(!prepared->bytes.contains("<!DOCTYPE"));
            QVERIFY(!prepared->bytes.contains("ATTLIST"));
        }
        QElapsedTimer clock;
        clock.start();
        const ImageDecoding::Decoded decoded = ImageDecoding::decode(svg, true, 2048, {}, pictures);
        qInfo("%s: %s after %lld ms (%s)", QTest::currentDataTag(),
              decoded.image.isNull() ? "failed" : "drawn", clock.elapsed(),
              qPrintable(decoded.error));
        const bool ranOut = decoded.error.contains(QLatin1String("needs more than"));
        if (outcome == QLatin1String("drawn"))
            QVERIFY2(!decoded.image.isNull(), qPrintable(decoded.error));
        else if (outcome == QLatin1String("bound"))
            QVERIFY2(decoded.image.isNull() && ranOut, qPrintable(decoded.error));
        else
            QVERIFY2(!decoded.image.isNull() || ranOut, qPrintable(decoded.error));
        // One that ran out was ended: none draws on.
        QVERIFY(busyHelpers().isEmpty());
    }

    void samplePagesDrawAsBefore_data()
    {
        QTest::addColumn<QByteArray>("svg");
        QTest::addColumn<int>("width");
        QTest::addColumn<QList<PicturePage::PictureFile>>("pictures");
        const QString sample = TestPaths::corpusBook(QStringLiteral("svg-in-spine.epub"));
        if (QFileInfo::exists(sample)) {
            const ParsedEpub book = awaitTask(
                EpubParser::parse(QStringLiteral("1"), sample, QStringLiteral("SVG in Spine")));
            for (const SpineChapter &chapter : book.chapters) {
                if (!PicturePage::isSvgType(chapter.mediaType))
                    continue;
                const std::optional<QByteArray> bytes
                    = EpubAssetResolver::readBytesSync(book, chapter.fullPath);
                if (!bytes)
                    continue;
                // As the page shows it: the book's pictures beside it.
                const PicturePage::PreparedSvg prepared
                    = ImageDecoding::preparedBookSvg(book, chapter.fullPath, *bytes);
                for (const int width : {420, 1333})
                    QTest::addRow("%s at %d", qPrintable(chapter.fullPath), width)
                        << prepared.bytes << width << prepared.pictures;
            }
            EpubAssetResolver::clearBook(sample);
        }
        // Every way a page gives its size.
        const QString drawing = QStringLiteral(
            "<rect x='5' y='5' width='50' height='30' fill='#3060c0'/>"
            "<circle cx='70' cy='60' r='25' fill='none' stroke='#c03030' stroke-width='3'/>"
            "<text x='10' y='90' font-size='14'>Harbour</text>");
        const QList<std::pair<const char *, QString>> sizes {
            {"pixels, no view box", QStringLiteral("width='120' height='100'")},
            {"centimetres and millimetres", QStringLiteral("width='3cm' height='25mm'")},
            {"ems", QStringLiteral("width='8em' height='6em'")},
            {"percentages and a view box",
             QStringLiteral("width='100%' height='100%' viewBox='0 0 120 100'")},
            {"a view box alone", QStringLiteral("viewBox='0 0 120 100'")},
            {"a view box cut",
             QStringLiteral("width='240' height='100' viewBox='0 0 120 100' "
                            "preserveAspectRatio='xMinYMid slice'")},
            {"a percentage, no view box", QStringLiteral("width='50%' height='100'")},
            {"no size at all", QString()},
        };
        for (const auto &[name, size] : sizes)
            QTest::newRow(name) << svgPage(drawing, size) << 333 << QList<PicturePage::PictureFile>();
    }

    // The sample books' SVG pages (and pages sized every way a page can be)
    // draw as the program drew them in its own process: same size, every
    // pixel the same (the helper hands back the very pixels cairo drew).
    void samplePagesDrawAsBefore()
    {
        QFETCH(QByteArray, svg);
        QFETCH(int, width);
        QFETCH(QList<PicturePage::PictureFile>, pictures);
        const std::optional<PicturePage::PreparedSvg> prepared
            = PicturePage::preparedSvg(svg, QStringLiteral("p.svg"));
        QVERIFY(prepared);
        const QImage before = drawnInProcess(withPicturesInline(prepared->bytes, pictures), width);
        QVERIFY(!before.isNull());
        const ImageDecoding::Decoded now = ImageDecoding::decode(svg, true, width, {}, pictures);
        QVERIFY2(!now.image.isNull(), qPrintable(now.error));
        QCOMPARE(now.image.size(), before.size());
        const auto [largest, beyond] = difference(now.image, before, 0);
        qInfo("%s: %dx%d, largest difference %d", QTest::currentDataTag(), before.width(),
              before.height(), largest);
        QVERIFY2(beyond == 0,
                 qPrintable(
                     QStringLiteral("%1 pixels differ (by at most %2)").arg(beyond).arg(largest)));
    }

    // A book whose first page is costly to draw shows that page at once,
    // drawing (its placeholder up while the process draws it); turning the
    // page ends the drawing, and so does closing the book.
    void costlyFirstPageShowsAtOnce()
    {
        // Long enough that only closing the book can end it here.
        const DrawingBound bound(600);
        Fixture f;
        const QByteArray costly = svgPage(
            QStringLiteral("<style>rect { filter: url(#f) }</style><defs><filter id='f'>"
                           "<feGaussianBlur stdDeviation='60'/></filter></defs>")
            + QStringLiteral("<rect width='400' height='400' fill='red'/>").repeated(3000));
        EpubV3ReaderScreen *screen = f.open(
            {{QStringLiteral("images/p1.svg"), QStringLiteral("image/svg+xml"), costly},
             {QStringLiteral("images/p2.svg"), QStringLiteral("image/svg+xml"), kBlackTextPage}},
            false);
        QVERIFY(screen);
        QList<qint64> drawing;
        QTRY_VERIFY(!(drawing = busyHelpers()).isEmpty());
        V3ImageBlock *block = nullptr;
        for (V3ImageBlock *candidate : screen->findChildren<V3ImageBlock *>()) {
            if (candidate->isVisible() && candidate->isSvg())
                block = candidate;
        }
        QVERIFY(block);
        QCOMPARE(block->placeholderLines().value(0), QStringLiteral("Loading vector image"));
        QVERIFY(!block->decodeFailed());
        grabTo(f.navigator, QStringLiteral("svg-pages-costly-first-page.png"));
        // The next page: the costly one is no longer wanted.
        QTest::keyClick(screen, Qt::Key_Right);
        for (const qint64 pid : std::as_const(drawing))
            QTRY_VERIFY(processGone(pid));
        QTRY_VERIFY(busyHelpers().isEmpty());
        // Back to it, and away by closing the book.
        QTest::keyClick(screen, Qt::Key_Left);
        QTRY_VERIFY(!(drawing = busyHelpers()).isEmpty());
        f.navigator.pop();
        for (const qint64 pid : std::as_const(drawing))
            QTRY_VERIFY(processGone(pid));
        QTRY_VERIFY(busyHelpers().isEmpty());
        // The book closed: no helper is kept ready for it.
        QTRY_VERIFY(SvgDrawing::readyHelpers().isEmpty());
        QTRY_VERIFY(drawingProcesses().isEmpty());
    }

    // A page that runs out of its bound gives way to the document its book
    // names as its fallback, once it is shown; the book opened without
    // waiting for it.
    void pageOutOfItsBoundShowsItsFallback()
    {
        const DrawingBound bound(1);
        Fixture f;
        const QByteArray costly = svgPage(
            QStringLiteral("<style>rect { filter: url(#f) }</style><defs><filter id='f'>"
                           "<feGaussianBlur stdDeviation='60'/></filter></defs>")
            + QStringLiteral("<rect width='400' height='400' fill='red'/>").repeated(3000));
        QVERIFY(PicturePage::preparedSvg(costly, QStringLiteral("OEBPS/images/p1.svg")));
        EpubV3ReaderScreen *screen = f.open(
            {{QStringLiteral("images/p1.svg"), QStringLiteral("image/svg+xml"), costly}}, true);
        QVERIFY(screen);
        const auto showsFallback = [screen] {
            const std::optional<NormalizedChapter> &chapter = screen->chapters().value(0);
            if (!chapter)
                return false;
            for (const ContentBlockPtr &block : chapter->blocks) {
                if (blockAs<ImageBlock>(block))
                    return false;
            }
            return !chapter->blocks.isEmpty();
        };
        QVERIFY(!showsFallback()); // opened as its picture
        QTRY_VERIFY(showsFallback());
        QTRY_VERIFY(screen->bodyState() == EpubV3ReaderScreen::BodyState::pages
                    && !screen->pageWindow().isRebuilding()
                    && screen->findChildren<V3ImageBlock *>().isEmpty());
        grabTo(f.navigator, QStringLiteral("svg-pages-fallback.png"));
        f.navigator.pop();
    }

    // Characters placed one by one keep a letter with its combining marks:
    // "é" written as e and a combining acute accent takes one place.
    void placedCharactersKeepTheirMarks()
    {
        const QByteArray svg = svgPage(QStringLiteral("<text x='10 60 110' y='50'>e\u0301a\u0308o</text>"));
        const std::optional<PicturePage::PreparedSvg> prepared
            = PicturePage::preparedSvg(svg, QStringLiteral("p.svg"));
        QVERIFY(prepared);
        const QString text = QString::fromUtf8(prepared->bytes);
        QVERIFY2(text.contains(QStringLiteral("y=\"50\">e\u0301</tspan>")), qPrintable(text));
        QVERIFY2(text.contains(QStringLiteral("x=\"60\">a\u0308</tspan>")), qPrintable(text));
        QVERIFY2(text.contains(QStringLiteral("x=\"110\">o</tspan>")), qPrintable(text));
        QCOMPARE(text.count(QStringLiteral("<tspan")), 3);
    }

    void samplePagesShowInTheReader_data()
    {
        QTest::addColumn<bool>("dark");
        QTest::newRow("light") << false;
        QTest::newRow("dark") << true;
    }

    // The sample book of SVG pages, read page by page in the reading screen,
    // light and dark: every page is drawn whole (pictures included), none
    // shows a placeholder. (Its screenshots show how they look.)
    void samplePagesShowInTheReader()
    {
        QFETCH(bool, dark);
        const QString sample = TestPaths::corpusBook(QStringLiteral("svg-in-spine.epub"));
        if (!QFileInfo::exists(sample))
            QSKIP("the sample books are not here");
        if (dark)
            ActiveTheme::apply(AppTheme::darkThemeFor(AppThemeStyle::darkElegant));
        Fixture f;
        EpubV3ReaderScreen *screen = f.openFile(sample);
        QVERIFY(screen);
        QSet<qint64> shown;
        for (int page = 0; page < 6; ++page) {
            if (page > 0)
                QTest::keyClick(screen, Qt::Key_Right);
            V3ImageBlock *block = nullptr;
            QVERIFY2(QTest::qWaitFor(
                         [&] {
                             for (V3ImageBlock *candidate : screen->findChildren<V3ImageBlock *>()) {
                                 if (!candidate->isVisible())
                                     continue;
                                 if (candidate->decodeFailed() || candidate->missesPictures()
                                     || (!candidate->decodedImage().isNull()
                                         && !shown.contains(candidate->decodedImage().cacheKey())))
                                     block = candidate;
                             }
                             return block != nullptr;
                         },
                         TestWait::kLimitMs),
                     qPrintable(QStringLiteral("page %1").arg(page + 1)));
            QVERIFY2(!block->decodedImage().isNull(),
                     qPrintable(block->item().src + QLatin1Char(' ')
                                + block->placeholderLines().join(QLatin1Char('|'))));
            shown.insert(block->decodedImage().cacheKey());
            grabTo(f.navigator, QStringLiteral("svg-in-spine-%1-%2.png")
                                    .arg(dark ? QStringLiteral("dark") : QStringLiteral("light"))
                                    .arg(page + 1));
        }
        f.navigator.pop();
    }

    // A comic page of two scans of 4 MB and a caption: the pictures are
    // handed to the helper beside the page (not written into it), so the
    // page stays the size of its markup and draws, both scans and the
    // caption. So does a page naming forty pictures of a megabyte, each
    // read once and handed over as it is, not copied.
    void largePagesDraw()
    {
        const QByteArray left = noisePng(1200, 1);
        const QByteArray right = noisePng(1200, 2);
        QVERIFY(left.size() > 4000000 && right.size() > 4000000);
        const auto book = [&](const QString &path) -> std::optional<PicturePage::Picture> {
            if (path == QLatin1String("OPS/Images/left.png"))
                return ImageDecoding::pagePicture(left);
            if (path == QLatin1String("OPS/Images/right.png"))
                return ImageDecoding::pagePicture(right);
            return std::nullopt;
        };
        const QByteArray comic
            = svgPage(QStringLiteral("<image x='0' y='0' width='400' height='400' href='left.png'/>"
                                     "<image x='400' y='0' width='400' height='400' "
                                     "xlink:href='right.png'/>"
                                     "<rect x='0' y='400' width='800' height='100' fill='#2040c0'/>"
                                     "<text x='20' y='465' font-size='40' fill='white'>The harbour "
                                     "at night</text>"),
                      QStringLiteral("width='800' height='500'"));
        const std::optional<PicturePage::PreparedSvg> prepared
            = PicturePage::preparedSvg(comic, QStringLiteral("OPS/Images/page.svg"), book);
        QVERIFY(prepared);
        QCOMPARE(prepared->missingPictures, 0);
        QCOMPARE(prepared->pictures.size(), 2);
        QVERIFY2(prepared->bytes.size() < 4096, qPrintable(QString::number(prepared->bytes.size())));
        const ImageDecoding::Decoded decoded
            = ImageDecoding::decode(prepared->bytes, true, 800, {}, prepared->pictures);
        QVERIFY2(!decoded.image.isNull(), qPrintable(decoded.error));
        QCOMPARE(decoded.image.size(), QSize(800, 500));
        const QImage leftShown = decoded.image.copy(0, 0, 400, 400);
        const QImage rightShown = decoded.image.copy(400, 0, 400, 400);
        for (const QImage &shown : {leftShown, rightShown}) {
            QCOMPARE(qAlpha(shown.pixel(0, 0)), 255);
            QCOMPARE(qAlpha(shown.pixel(399, 399)), 255);
        }
        QVERIFY(leftShown != rightShown);
        // The caption's bar, and white writing on it.
        QVERIFY(pixelsNear(decoded.image, QColor(0x20, 0x40, 0xc0), 8) > 40000);
        QVERIFY(pixelsNear(decoded.image.copy(0, 400, 800, 100), Qt::white, 40) > 200);

        const QByteArray mega = noisePng(600, 3);
        QVERIFY(mega.size() > 1000000);
        QString body;
        for (int i = 0; i < 40; ++i)
            body += QStringLiteral("<image x='%1' y='%2' width='50' height='50' href='p%3.png'/>")
                        .arg(i % 8 * 50)
                        .arg(i / 8 * 50)
                        .arg(i);
        int asked = 0;
        const std::optional<PicturePage::PreparedSvg> forty = PicturePage::preparedSvg(
            svgPage(body), QStringLiteral("OPS/page.svg"),
            [&](const QString &) -> std::optional<PicturePage::Picture> {
                ++asked;
                return ImageDecoding::pagePicture(mega);
            });
        QVERIFY(forty);
        QCOMPARE(asked, 40);
        QCOMPARE(forty->missingPictures, 0);
        QCOMPARE(forty->pictures.size(), 40);
        QVERIFY(forty->bytes.size() < 8192);
        for (const PicturePage::PictureFile &picture : forty->pictures)
            QVERIFY(picture.bytes.isSharedWith(mega));
        const ImageDecoding::Decoded all
            = ImageDecoding::decode(forty->bytes, true, 400, {}, forty->pictures);
        QVERIFY2(!all.image.isNull(), qPrintable(all.error));
        QCOMPARE(qAlpha(all.image.pixel(375, 225)), 255); // the last picture's place
    }

    // How deeply elements may nest is one bound, the program's and the
    // helper's: a page at the bound is prepared and drawn, one past it is
    // refused by the program, and by the helper too.
    void nestingHasOneBound()
    {
        const auto nested = [](int depth) {
            return svgPage(QStringLiteral("<g>").repeated(depth - 2)
                           + QStringLiteral("<rect width='400' height='400' fill='red'/>")
                           + QStringLiteral("</g>").repeated(depth - 2));
        };
        const QByteArray deepest = nested(PicturePage::kMaxNestingDepth);
        QVERIFY(PicturePage::preparedSvg(deepest, QStringLiteral("OPS/p.svg")));
        const ImageDecoding::Decoded drawn = ImageDecoding::decode(deepest, true, 400);
        QVERIFY2(!drawn.image.isNull(), qPrintable(drawn.error));
        QVERIFY(pixelsNear(drawn.image, Qt::red) > 100000);

        const QByteArray deeper = nested(PicturePage::kMaxNestingDepth + 1);
        QString refusal;
        QVERIFY(!PicturePage::preparedSvg(deeper, QStringLiteral("OPS/p.svg"), {}, &refusal));
        QCOMPARE(refusal, QStringLiteral("it nests elements deeper than %1 levels")
                              .arg(PicturePage::kMaxNestingDepth));
        // Characters placed one by one at the deepest level would go one
        // deeper once split: refused too, as the page it would be.
        const QByteArray placed = svgPage(QStringLiteral("<g>").repeated(PicturePage::kMaxNestingDepth - 2)
                                          + QStringLiteral("<text x='1 9' y='20'>ab</text>")
                                          + QStringLiteral("</g>").repeated(PicturePage::kMaxNestingDepth - 2));
        QVERIFY(!PicturePage::preparedSvg(placed, QStringLiteral("OPS/p.svg")));
        const SvgDrawing::Result helper = SvgDrawing::draw(deeper, QSize(400, 400));
        QVERIFY(helper.image.isNull());
        QCOMPARE(helper.error, QStringLiteral("the page nests elements deeper than %1 levels")
                                   .arg(PicturePage::kMaxNestingDepth));
    }

    // A helper is kept ready and draws page after page; one whose page runs
    // over its bound is ended, and the next page is drawn by another.
    void helperDrawsPageAfterPage()
    {
        SvgDrawing::setDrawerStandIn({}); // those kept ready by the cases before end
        QVERIFY(!ImageDecoding::decode(kBlackTextPage, true, 300).image.isNull());
        const QList<qint64> ready = SvgDrawing::readyHelpers();
        QCOMPARE(ready.size(), 1);
        for (int page = 0; page < 3; ++page) {
            const ImageDecoding::Decoded decoded
                = ImageDecoding::decode(svgPage(QStringLiteral("<rect width='%1' height='40' "
                                                               "fill='red'/>")
                                                    .arg(100 + page * 100)),
                                        true, 400);
            QVERIFY2(!decoded.image.isNull(), qPrintable(decoded.error));
            QCOMPARE(pixelsNear(decoded.image, Qt::red), qsizetype(40) * (100 + page * 100));
            QCOMPARE(SvgDrawing::readyHelpers(), ready);
        }
        {
            const DrawingBound bound(1);
            const ImageDecoding::Decoded costly = ImageDecoding::decode(
                svgPage(QStringLiteral("<defs><filter id='f'><feGaussianBlur stdDeviation='60'/>"
                                       "</filter></defs>")
                        + QStringLiteral("<rect width='400' height='400' fill='red' "
                                         "filter='url(#f)'/>")
                              .repeated(100)),
                true, 2048);
            QVERIFY2(costly.error.contains(QLatin1String("needs more than 1 s of CPU time")),
                     qPrintable(costly.error));
        }
        QTRY_VERIFY(processGone(ready.value(0)));
        QVERIFY(!ImageDecoding::decode(kBlackTextPage, true, 300).image.isNull());
        QCOMPARE(SvgDrawing::readyHelpers().size(), 1);
        QVERIFY(SvgDrawing::readyHelpers() != ready);
        QVERIFY(busyHelpers().isEmpty());
    }

    // Each drawing's folder (the page and its pictures) is removed after it;
    // those a killed program left behind are removed when a helper next
    // starts, those of a program still running (which holds its lock) are
    // not.
    void drawingFoldersAreRemoved()
    {
        // A temporary folder of this test's own: tests running beside it
        // draw pages too, and their folders come and go in the shared one.
        QTemporaryDir own;
        QVERIFY(own.isValid());
        const QByteArray sharedTemp = qgetenv("TMPDIR");
        qputenv("TMPDIR", QFile::encodeName(own.path()));
        const auto restore = qScopeGuard([&sharedTemp] {
            if (sharedTemp.isNull())
                qunsetenv("TMPDIR");
            else
                qputenv("TMPDIR", sharedTemp);
        });
        QDir temp(QDir::tempPath());
        QCOMPARE(temp.canonicalPath(), QDir(own.path()).canonicalPath());
        const QString stale = QStringLiteral("brindova-svg-Left01");
        const QString kept = QStringLiteral("brindova-svg-Kept01");
        // Each as its program leaves it: its lock file saying what it is,
        // locked while that program lives (here, for the kept one).
        QFile keptLock(temp.filePath(kept + QStringLiteral("/.brindova-svg-drawing")));
        for (const QString &name : {stale, kept}) {
            QVERIFY(temp.mkpath(name));
            QFile picture(temp.filePath(name + QStringLiteral("/picture-1.png")));
            QVERIFY(picture.open(QIODevice::WriteOnly));
            QFile lock(temp.filePath(name + QStringLiteral("/.brindova-svg-drawing")));
            QVERIFY(lock.open(QIODevice::WriteOnly));
            lock.write("brindova-svg drawing folder\n");
        }
        QVERIFY(keptLock.open(QIODevice::ReadOnly));
        QCOMPARE(::flock(keptLock.handle(), LOCK_EX | LOCK_NB), 0);
        const QStringList before = temp.entryList({QStringLiteral("brindova-svg-*")}, QDir::Dirs);
        SvgDrawing::setDrawerStandIn({}); // the next page starts a helper
        QVERIFY(!ImageDecoding::decode(kBlackTextPage, true, 300).image.isNull());
        const QStringList after = temp.entryList({QStringLiteral("brindova-svg-*")}, QDir::Dirs);
        keptLock.close();
        QVERIFY(QDir(temp.filePath(kept)).removeRecursively());
        QVERIFY2(!after.contains(stale) && after.contains(kept), qPrintable(after.join(' ')));
        for (const QString &name : after)
            QVERIFY2(before.contains(name), qPrintable(name)); // its own folder removed
    }

    // What a helper says on its error output while it draws well (the
    // library's warnings, here after its answer) does not end it: the next
    // page is drawn by it.
    void helperWarningsDoNotEndIt()
    {
        QTemporaryDir folder;
        SvgPixels::Header header {};
        std::memcpy(header.magic, SvgPixels::kMagic, sizeof header.magic);
        header.width = 20;
        header.height = 10;
        header.stride = 80;
        const QImage picture = helperPicture();
        QFile answer(folder.filePath(QStringLiteral("answer")));
        QVERIFY(answer.open(QIODevice::WriteOnly));
        answer.write(reinterpret_cast<const char *>(&header), sizeof header);
        answer.write(reinterpret_cast<const char *>(picture.constBits()), picture.sizeInBytes());
        answer.close();
        SvgDrawing::setDrawerStandIn(standIn(folder.path(),
                                             "while read -r request; do\ncat '"
                                                 + answer.fileName().toUtf8()
                                                 + "'\necho 'warning: no such font' >&2\ndone\n"));
        const QByteArray page = svgPage(QStringLiteral("<rect width='20' height='10'/>"),
                                        QStringLiteral("width='20' height='10'"));
        QList<qint64> ready;
        for (int i = 0; i < 3; ++i) {
            const SvgDrawing::Result drawn = SvgDrawing::draw(page, QSize(20, 10));
            QVERIFY2(!drawn.image.isNull(), qPrintable(drawn.error));
            if (i == 0)
                ready = SvgDrawing::readyHelpers();
            QCOMPARE(SvgDrawing::readyHelpers(), ready);
        }
        SvgDrawing::setDrawerStandIn({});
        QCOMPARE(ready.size(), 1);
    }

    // A helper whose page is no longer wanted is ended with everything it
    // started: it has a process group of its own.
    void helperEndsWithAllItStarted()
    {
        QTemporaryDir folder;
        const QString pidFile = folder.filePath(QStringLiteral("child.pid"));
        const QString script = standIn(folder.path(),
                                       "read -r request\nsleep 600 &\necho $! > '"
                                           + pidFile.toUtf8() + ".new'\nmv '" + pidFile.toUtf8()
                                           + ".new' '" + pidFile.toUtf8() + "'\nexec sleep 600\n");
        QVERIFY(!script.isEmpty());
        SvgDrawing::setDrawerStandIn(script);
        const auto cancelled = std::make_shared<std::atomic_bool>(false);
        QFuture<SvgDrawing::Result> drawing = QtConcurrent::run([cancelled] {
            return SvgDrawing::draw(svgPage(QStringLiteral("<rect width='20' height='10'/>"),
                                            QStringLiteral("width='20' height='10'")),
                                    QSize(20, 10), {}, cancelled);
        });
        // Once it has started a process of its own, its page is no longer
        // wanted.
        QTRY_VERIFY(QFile::exists(pidFile));
        cancelled->store(true);
        drawing.waitForFinished();
        SvgDrawing::setDrawerStandIn({});
        const SvgDrawing::Result drawn = drawing.result();
        QVERIFY(drawn.image.isNull());
        QCOMPARE(drawn.error, QStringLiteral("the drawing is no longer wanted"));
        QFile child(pidFile);
        QVERIFY(child.open(QIODevice::ReadOnly));
        const qint64 pid = child.readAll().trimmed().toLongLong();
        QVERIFY(pid > 0);
        QTRY_VERIFY(processGone(pid));
    }

    void helperSaysWhatHappened_data()
    {
        QTest::addColumn<QByteArray>("script");
        QTest::addColumn<QString>("error");
        QTest::newRow("control characters in what it says")
            << QByteArray("read -r request\nprintf 'bad\\033[31m page\\a\\001 here\\n' >&2\nexit 1\n")
            << QStringLiteral("bad[31m page here");
        QTest::newRow("ended from outside")
            << QByteArray("read -r request\nkill -9 $$\n")
            << QStringLiteral("brindova-svg was ended from outside (signal 9)");
    }

    // What the helper says reaches the log without control characters; a
    // helper killed from outside is said to be, not to have run out of time.
    void helperSaysWhatHappened()
    {
        QFETCH(QByteArray, script);
        QFETCH(QString, error);
        QTemporaryDir folder;
        SvgDrawing::setDrawerStandIn(standIn(folder.path(), script));
        const SvgDrawing::Result drawn = SvgDrawing::draw(
            svgPage(QStringLiteral("<rect width='20' height='10'/>"),
                    QStringLiteral("width='20' height='10'")),
            QSize(20, 10));
        SvgDrawing::setDrawerStandIn({});
        QVERIFY(drawn.image.isNull());
        QVERIFY2(drawn.error.startsWith(error), qPrintable(drawn.error));
        QVERIFY(!drawn.outOfBounds);
    }

    // A helper that floods its error output is read in bounded steps: the
    // program keeps the head of what it said, not all of it.
    void helperErrorFloodIsBounded()
    {
#if defined(__SANITIZE_ADDRESS__)
        QSKIP("memory is measured in the build users run: the sanitizers' allocator holds freed "
              "memory back");
#endif
        QTemporaryDir folder;
        SvgDrawing::setDrawerStandIn(
            standIn(folder.path(),
                    "read -r request\nhead -c 200000000 /dev/zero | tr '\\0' x >&2\nexit 1\n"));
        const qint64 baseline = statusKilobytes("VmRSS:");
        QVERIFY(baseline > 0);
        if (!resetPeak())
            QSKIP("the peak resident size cannot be reset here");
        const SvgDrawing::Result drawn = SvgDrawing::draw(
            svgPage(QStringLiteral("<rect width='20' height='10'/>"),
                    QStringLiteral("width='20' height='10'")),
            QSize(20, 10));
        const qint64 peak = statusKilobytes("VmHWM:") - baseline;
        SvgDrawing::setDrawerStandIn({});
        qInfo("200 MB said: peak +%lld KB", peak);
        QVERIFY(drawn.image.isNull());
        QCOMPARE(drawn.error, QString(300, QLatin1Char('x')));
        QVERIFY2(peak < 16 * 1024, qPrintable(QString::number(peak)));
    }

    void pageSaysWhyItIsNotDrawn_data()
    {
        QTest::addColumn<QString>("helper"); // "missing", "not executable" or "" (ours)
        QTest::addColumn<QByteArray>("page");
        QTest::addColumn<QString>("line");
        QTest::newRow("helper missing")
            << QStringLiteral("missing") << kBlackTextPage
            << QStringLiteral("SVG pictures cannot be drawn: their drawing helper, brindova-svg, "
                              "is missing beside the program");
        QTest::newRow("helper not executable")
            << QStringLiteral("not executable") << kBlackTextPage
            << QStringLiteral("SVG pictures cannot be drawn: their drawing helper, brindova-svg, "
                              "is not executable");
        QTest::newRow("pictures not in the book")
            << QString()
            << svgPage(QStringLiteral("<rect width='400' height='40' fill='red'/>"
                                      "<image y='50' width='400' height='300' href='absent.png'/>"))
            << QStringLiteral("Not shown: pictures it names are missing from the book");
    }

    // A page that cannot be drawn as it is says why on its placeholder: its
    // drawing helper missing or not executable (and the log says which),
    // or pictures it names missing from the book (rather than showing
    // empty places where they would be).
    void pageSaysWhyItIsNotDrawn()
    {
        QFETCH(QString, helper);
        QFETCH(QByteArray, page);
        QFETCH(QString, line);
        QTemporaryDir folder;
        if (helper == QLatin1String("missing")) {
            SvgDrawing::setDrawerStandIn(folder.filePath(QStringLiteral("gone/brindova-svg")));
        } else if (!helper.isEmpty()) {
            QFile plain(folder.filePath(QStringLiteral("brindova-svg")));
            QVERIFY(plain.open(QIODevice::WriteOnly));
            plain.write("#!/bin/sh\nexit 0\n");
            plain.close();
            QVERIFY(plain.setPermissions(QFile::ReadOwner | QFile::WriteOwner));
            SvgDrawing::setDrawerStandIn(plain.fileName());
        }
        if (!helper.isEmpty()) {
            const QString error = ImageDecoding::decode(page, true, 300).error;
            QVERIFY2(error.contains(helper), qPrintable(error));
        }
        Fixture f;
        EpubV3ReaderScreen *screen = f.open(
            {{QStringLiteral("images/p1.svg"), QStringLiteral("image/svg+xml"), page}}, false);
        QVERIFY(screen);
        const bool said = QTest::qWaitFor(
            [&] {
                for (V3ImageBlock *block : screen->findChildren<V3ImageBlock *>()) {
                    if (block->isVisible() && block->placeholderLines().value(0) == line)
                        return true;
                }
                return false;
            },
            TestWait::kLimitMs);
        SvgDrawing::setDrawerStandIn({});
        QVERIFY(said);
        // Settled: nothing (a page turn, say) waits for it to be drawn.
        for (V3ImageBlock *block : screen->findChildren<V3ImageBlock *>()) {
            if (block->isVisible())
                QVERIFY(block->decodeFailed());
        }
        grabTo(f.navigator, QStringLiteral("svg-pages-not-drawn-%1.png")
                                .arg(helper.isEmpty() ? QStringLiteral("pictures")
                                                      : helper.left(3)));
        f.navigator.pop();
    }

    // The picture viewer says it is loading while an SVG draws, as the page
    // does, rather than showing only black.
    void viewerSaysItIsLoading()
    {
        FullScreenImageViewer viewer(lookupAppLocalizations(QStringLiteral("en")), kBlackTextPage,
                                     true);
        viewer.resize(600, 800);
        QCOMPARE(viewer.statusLine(), QStringLiteral("Loading vector image"));
        const QImage loading = viewer.grab().toImage();
        QVERIFY(pixelsNear(loading, Qt::white, 60) > 20);
        QTRY_VERIFY(viewer.hasImage());
        QVERIFY(viewer.statusLine().isEmpty());
    }

    // Pages built to exhaust the renderer, and a page naming one big picture
    // a hundred times, drawn over and over on the worker threads the reader
    // uses: memory grows little while they are drawn and goes back after.
    // (Measured in the build users run; see the "memory" tests.)
    // Closing the reading screen gives back what a book of heavy pages
    // held: its pictures, their prepared pages and the renderer's work
    // memory, once the work on the book has ended.
    void closedBookGivesItsMemoryBack()
    {
#if defined(__SANITIZE_ADDRESS__)
        QSKIP("memory is measured in the build users run: the sanitizers' allocator holds freed "
              "memory back");
#endif
        if (!QCoreApplication::arguments().contains(QStringLiteral("closedBookGivesItsMemoryBack")))
            QSKIP("measured where it is named, first in a process of its own: the other cases "
                  "leave their own memory behind");
        Fixture f;
        const auto readAndClose = [&f](const QList<EpubFixture::Picture> &pictures, int pages) {
            EpubV3ReaderScreen *screen = f.open(pictures, false);
            if (!screen)
                return false;
            QSet<qint64> drawn; // the pictures shown
            for (int page = 0; page < pages; ++page) {
                if (page > 0)
                    QTest::keyClick(screen, Qt::Key_Right);
                const bool shown = QTest::qWaitFor(
                    [&] {
                        for (V3ImageBlock *block : screen->findChildren<V3ImageBlock *>()) {
                            if (block->isVisible() && !block->decodedImage().isNull())
                                drawn.insert(block->decodedImage().cacheKey());
                        }
                        return drawn.size() > page;
                    },
                    TestWait::kLimitMs);
                if (!shown)
                    return false;
            }
            QSignalSpy closed(screen, &QObject::destroyed);
            QSignalSpy givenBack(ImageDecoding::closedBooks(), &ImageDecoding::ClosedBooks::memoryGivenBack);
            f.navigator.pop();
            return closed.wait(TestWait::kLimitMs)
                && (!givenBack.isEmpty() || givenBack.wait(TestWait::kLimitMs));
        };
        // Libraries, fonts and the screen's own furniture loaded once,
        // before the baseline.
        QVERIFY(readAndClose({{QStringLiteral("images/p1.svg"), QStringLiteral("image/svg+xml"),
                               kBlackTextPage}},
                             1));
        const qint64 baseline = statusKilobytes("VmRSS:");
        QVERIFY(baseline > 0);
        if (!resetPeak())
            QSKIP("the peak resident size cannot be reset here");

        // Pages within every bound, each framing a large picture of its own.
        const QByteArray picture = noisePng(1400);
        constexpr int kPages = 8;
        QList<EpubFixture::Picture> pictures;
        for (int i = 1; i <= kPages; ++i) {
            const QString name = QStringLiteral("images/map%1.png").arg(i);
            pictures.append({name, QStringLiteral("image/png"), picture, false});
            pictures.append(
                {QStringLiteral("images/p%1.svg").arg(i), QStringLiteral("image/svg+xml"),
                 svgPage(QStringLiteral("<image width='1400' height='1400' href='%1'/>"
                                        "<rect x='100' y='100' width='1200' height='1200' "
                                        "fill='none' stroke='black' stroke-width='40'/>")
                             .arg(name.section(QLatin1Char('/'), 1)),
                         QStringLiteral("width='1400' height='1400'"))});
        }
        QVERIFY(readAndClose(pictures, kPages));
        const qint64 peak = statusKilobytes("VmHWM:") - baseline;
        const qint64 after = statusKilobytes("VmRSS:") - baseline;
        qInfo("%d pages read and closed: peak +%lld MB, after closing +%lld MB", kPages,
              peak / 1024, after / 1024);
        // The book did take memory while it was open, well over what stayed:
        // its pictures and prepared pages (the drawing itself takes the
        // memory of a process of its own): about 60 MB, with two cores or
        // eight.
        constexpr qint64 kMayStayKiB = 32 * 1024;
        QVERIFY2(peak > after + kMayStayKiB / 2, qPrintable(QString::number(peak / 1024)));
        QVERIFY2(after < kMayStayKiB, qPrintable(QString::number(after / 1024)));
    }

    void hostilePagesGiveTheirMemoryBack()
    {
#if defined(__SANITIZE_ADDRESS__)
        QSKIP("memory is measured in the build users run: the sanitizers' allocator holds freed "
              "memory back");
#endif
        // A page that draws, well within its bound of CPU time however busy
        // the machine: each copy of the picture scaled down takes some 30 ms
        // (a hundred took 3.6 s, and past 4 s on a loaded machine).
        const QByteArray picture = noisePng(600);
        QString body;
        for (int i = 0; i < 25; ++i)
            body += QStringLiteral("<image x='%1' y='%2' width='80' height='80' href='map.png'/>")
                        .arg(i % 5 * 80)
                        .arg(i / 5 * 80);
        const std::optional<PicturePage::PreparedSvg> named = PicturePage::preparedSvg(
            svgPage(body), QStringLiteral("OPS/page.svg"),
            [&picture](const QString &) { return ImageDecoding::pagePicture(picture); });
        QVERIFY(named);
        const QList<std::pair<QByteArray, QList<PicturePage::PictureFile>>> pages {
            {fanOut(8, 10, QStringLiteral("<use href='#%1'/>")), {}},
            {fanOut(6, 12, QStringLiteral("<use href='#%1' x='1'/>")), {}},
            {named->bytes, named->pictures}};
        // Libraries and fonts loaded once, before the baseline.
        QVERIFY(!ImageDecoding::decode(kBlackTextPage, true, 2048).image.isNull());
        const qint64 baseline = statusKilobytes("VmRSS:");
        QVERIFY(baseline > 0);
        if (!resetPeak())
            QSKIP("the peak resident size cannot be reset here");
        QElapsedTimer clock;
        clock.start();
        QList<QFuture<ImageDecoding::Decoded>> running;
        for (int round = 0; round < 4; ++round) {
            for (const auto &page : pages) {
                running.append(QtConcurrent::run([page] {
                    return ImageDecoding::decode(page.first, true, 2048, {}, page.second);
                }));
            }
        }
        int drawn = 0;
        for (QFuture<ImageDecoding::Decoded> &work : running) {
            work.waitForFinished();
            drawn += !work.result().image.isNull();
        }
        running.clear();
        const qint64 elapsed = clock.elapsed();
        const qint64 peak = statusKilobytes("VmHWM:") - baseline;
        const qint64 after = statusKilobytes("VmRSS:") - baseline;
        qInfo("%lld pages in %lld ms, %d drawn: peak +%lld MB, after +%lld MB", qint64(pages.size() * 4),
              elapsed, drawn, peak / 1024, after / 1024);
        QCOMPARE(drawn, 4); // the page of pictures, each time
        QVERIFY2(peak < 400 * 1024, qPrintable(QString::number(peak / 1024)));
        QVERIFY2(after < 96 * 1024, qPrintable(QString::number(after / 1024)));
    }

};

QTEST_MAIN(TestSvgPages)
#include "tst_svg_pages.moc"
