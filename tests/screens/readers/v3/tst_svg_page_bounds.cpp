// SVG pages that name many pictures, and what the reader says of a page it
// does not draw: a page naming twenty thousand pictures of the book is
// answered within its bound, and its preparation stops once the page is no
// longer wanted; the folders pages are drawn in are the program's own, held
// by a lock while it draws (programs in other process namespaces sharing
// the temporary folder draw beside it), only a drawing's own files are
// removed from one left behind, and they are made in a folder that
// exists; each reason a page is not drawn is said in the interface
// language, and the picture viewer shows what the page drew.
#include "app/app_container.h"
#include "epub_v3/parser/epub_archive.h"
#include "epub_v3/parser/epub_asset_resolver.h"
#include "epub_v3/parser/epub_parser.h"
#include "epub_v3/parser/picture_page.h"
#include "l10n/app_localizations.h"
#include "screens/readers/v3/epub_reading_prefs.h"
#include "screens/readers/v3/epub_v3_reader_screen.h"
#include "screens/readers/v3/image_decoding.h"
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
#include "svg_page_fixture.h"
#include "widgets/navigator.h"

#include <QBuffer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtConcurrent/QtConcurrentRun>
#include <QtTest/QtTest>

#include <csignal>
#include <sys/resource.h>
#include <unistd.h>

namespace {

QByteArray filled(QColor colour, QSize size = QSize(40, 40))
{
    QImage image(size, QImage::Format_RGB32);
    image.fill(colour);
    return encoded(image);
}

// A page showing a red picture of the book, "red.png" beside it, under a
// frame of its own (a page framing a picture alone shows as that picture).
QByteArray redPicturePage()
{
    return svgPage(QStringLiteral("<image width='400' height='400' href='red.png'/>"
                                  "<rect width='400' height='400' fill='none' stroke='black'/>"));
}

// A page showing the picture `name` of the book, framed.
QByteArray picturePage(const QString &name)
{
    return svgPage(QStringLiteral("<image width='400' height='400' href='%1'/>"
                                  "<rect width='400' height='400' fill='none' stroke='black'/>")
                       .arg(name));
}

// A page that takes the helper many seconds of CPU time: a page-sized blur
// on each of three hundred shapes.
QByteArray costlyPage()
{
    return svgPage(QStringLiteral("<defs><filter id='f'><feGaussianBlur stdDeviation='60'/>"
                                  "</filter></defs><style>rect { filter: url(#f) }</style>")
                   + QStringLiteral("<rect width='400' height='400' fill='red'/>").repeated(300));
}

// A stand-in that writes the request it is given to `folder`/request, waits
// for `folder`/go, and then has the helper at `helper` draw it.
QString gatedHelper(const QString &folder, const QString &helper)
{
    const QByteArray dir = QFile::encodeName(folder);
    return standIn(folder,
                   "read -r request\nprintf '%s\\n' \"$request\" > '" + dir + "/request.new'\nmv '"
                       + dir + "/request.new' '" + dir + "/request'\nwhile [ ! -e '" + dir
                       + "/go' ]; do sleep 0.05; done\nprintf '%s\\n' \"$request\" | exec '"
                       + QFile::encodeName(helper) + "'\n");
}

QString readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()).trimmed() : QString();
}

bool touch(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly);
}

// The command that runs a program in process and mount namespaces of its
// own (as the root of a user namespace of its own), or none where they
// cannot be made.
QStringList namespaceCommand()
{
    const QStringList command {QStringLiteral("unshare"),         QStringLiteral("--user"),
                               QStringLiteral("--map-root-user"), QStringLiteral("--pid"),
                               QStringLiteral("--fork"),          QStringLiteral("--mount-proc")};
    QProcess probe;
    probe.start(command.first(), command.mid(1) + QStringList {QStringLiteral("true")});
    if (!probe.waitForFinished(TestWait::kLimitMs) || probe.exitStatus() != QProcess::NormalExit
        || probe.exitCode() != 0)
        return {};
    return command;
}

// This test program, run in namespaces of its own as `role` (see
// childInItsOwnNamespaces()), with `folder` to talk through; its exit code.
int runChild(const QStringList &command, const QString &role, const QString &folder)
{
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("BRINDOVA_SVG_CHILD"), role);
    env.insert(QStringLiteral("BRINDOVA_SVG_CHILD_FOLDER"), folder);
    env.insert(QStringLiteral("BRINDOVA_SVG_HELPER"), SvgDrawing::drawerPath());
    // The leak check stops the program's threads to look at them, which a
    // process of a namespace of its own may not be allowed to do.
    env.insert(QStringLiteral("ASAN_OPTIONS"),
               env.value(QStringLiteral("ASAN_OPTIONS")) + QStringLiteral(":detect_leaks=0"));
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::ForwardedChannels);
    child.start(command.first(),
                command.mid(1)
                    + QStringList {QCoreApplication::applicationFilePath(),
                                   QStringLiteral("childInItsOwnNamespaces")});
    if (!child.waitForFinished(TestWait::kLimitMs) || child.exitStatus() != QProcess::NormalExit)
        return -1;
    return child.exitCode();
}

// `image` shows the red picture: most of it is red.
bool showsRed(const QImage &image)
{
    return !image.isNull() && pixelsNear(image, Qt::red, 40) > image.width() * image.height() / 2;
}

// An environment variable set for a while, put back after.
class EnvironmentSet
{
public:
    EnvironmentSet(const char *name, const QByteArray &value, bool unset = false)
        : m_name(name)
        , m_had(qEnvironmentVariableIsSet(name))
        , m_old(qgetenv(name))
    {
        if (unset)
            qunsetenv(name);
        else
            qputenv(name, value);
    }
    ~EnvironmentSet()
    {
        if (m_had)
            qputenv(m_name, m_old);
        else
            qunsetenv(m_name);
    }

private:
    const char *m_name;
    bool m_had;
    QByteArray m_old;
};

} // namespace

class TestSvgPageBounds : public QObject
{
    Q_OBJECT

    using Fixture = SvgPageReader;

private slots:
    void cleanup() { SvgDrawing::setDrawerStandIn({}); }

    // A page naming twenty thousand pictures of the book, each of 2 x 2
    // pixels and all different, is answered (here: refused, past the
    // pictures one page may hand over) within a bound, in the reading
    // screen; its pictures are looked up by their paths, and no more are
    // read once the page cannot take them. (A cost, measured in the build
    // users run: see the "memory" tests.)
    void hostilePageOfManyPicturesIsAnsweredWithinItsBound()
    {
#if defined(__SANITIZE_ADDRESS__)
        QSKIP("costs are measured in the build users run");
#endif
        if (!QCoreApplication::arguments().contains(
                QStringLiteral("hostilePageOfManyPicturesIsAnsweredWithinItsBound")))
            QSKIP("measured where it is named, in a process of its own");
        constexpr int kPictures = 20000;
        QList<EpubFixture::Picture> pictures;
        QString body;
        for (int i = 0; i < kPictures; ++i) {
            QImage image(2, 2, QImage::Format_RGB32);
            image.fill(QColor::fromRgb(QRgb(0xff000000u | quint32(i) * 97u)));
            const QString name = QStringLiteral("images/t%1.png").arg(i);
            pictures.append({name, QStringLiteral("image/png"), encoded(image), false});
            body += QStringLiteral("<image x='%1' y='%2' width='2' height='2' href='t%3.png'/>")
                        .arg(i % 200 * 2)
                        .arg(i / 200 * 2)
                        .arg(i);
        }
        pictures.append(
            {QStringLiteral("images/page.svg"), QStringLiteral("image/svg+xml"), svgPage(body)});
        Fixture f;
        const QString path = f.write(pictures);
        QVERIFY(!path.isEmpty());
        QElapsedTimer clock;
        clock.start();
        EpubV3ReaderScreen *screen = f.openFile(path);
        QVERIFY(screen);
        const qint64 opened = clock.elapsed();
        V3ImageBlock *block = settledBlock(screen);
        QVERIFY(block);
        const qint64 answered = clock.elapsed();
        qInfo("%d pictures: the book open after %lld ms, the page answered after %lld ms",
              kPictures, opened, answered);
        const bool failed = block->decodeFailed();
        const QString said = block->placeholderLines().value(0);
        f.navigator.pop();
        // Once more, going back as soon as the page is there: what its work
        // still takes after that (printed, not checked: whether the work
        // stops is checked by the flag, preparationStopsWhenNoLongerWanted).
        QSignalSpy givenBack(ImageDecoding::closedBooks(),
                             &ImageDecoding::ClosedBooks::memoryGivenBack);
        QVERIFY(givenBack.wait(TestWait::kLimitMs) || !givenBack.isEmpty());
        givenBack.clear();
        auto *again = new EpubV3ReaderScreen(f.container, {fixtureBook(path), {}, {}, {}});
        f.navigator.push(again);
        QTRY_VERIFY(!again->findChildren<V3ImageBlock *>().isEmpty());
        const auto cpuMs = [] {
            rusage used {};
            ::getrusage(RUSAGE_SELF, &used);
            return qint64(used.ru_utime.tv_sec + used.ru_stime.tv_sec) * 1000
                + (used.ru_utime.tv_usec + used.ru_stime.tv_usec) / 1000;
        };
        const qint64 cpuAtBack = cpuMs();
        clock.restart();
        f.navigator.pop();
        QVERIFY(givenBack.wait(TestWait::kLimitMs) || !givenBack.isEmpty());
        qInfo("after Back: %lld ms of CPU time over %lld ms until its work ended",
              cpuMs() - cpuAtBack, clock.elapsed());
        QVERIFY(failed);
        // Refused for their number, not their size.
        QCOMPARE(said, QStringLiteral("Not shown: it names more pictures than a page can draw"));
        // Some 0.4 s, opening the book included, where it took 4.8 s (and
        // 10 to 19 s on slower machines).
        QVERIFY2(answered < 3000, qPrintable(QString::number(answered)));
    }

    // The pages of a book look their pictures up in one index of its
    // manifest, made once for the book: a page does not cost in proportion
    // to the files the book lists (some 640 ms a page for a book listing
    // 100,000 files, where it takes 1 ms: the pictures benchmark).
    void manifestIsIndexedOncePerBook()
    {
        QTemporaryDir folder;
        const QString path = folder.filePath(QStringLiteral("pages.epub"));
        QList<EpubFixture::Picture> pictures {{QStringLiteral("images/red.png"),
                                               QStringLiteral("image/png"), filled(Qt::red),
                                               false}};
        for (int i = 1; i <= 3; ++i)
            pictures.append({QStringLiteral("images/p%1.svg").arg(i),
                             QStringLiteral("image/svg+xml"), redPicturePage()});
        QVERIFY(EpubFixture::pictureBook(QStringLiteral("Pages"), pictures, false).write(path));
        const auto book = std::make_shared<const ParsedEpub>(
            EpubParser::parseArchive(*EpubArchive::fromFile(path), path, path));
        QObject owner;
        const int before = ImageDecoding::manifestIndexesMade();
        for (int i = 1; i <= 3; ++i) {
            const std::optional<PicturePage::PreparedSvg> prepared
                = awaitTask(ImageDecoding::preparedBookSvgInBackground(
                    &owner, book, QStringLiteral("OEBPS/images/p%1.svg").arg(i), redPicturePage()));
            QVERIFY(prepared);
            QCOMPARE(prepared->missingPictures, 0);
            QCOMPARE(prepared->pictures.size(), 1);
        }
        QCOMPARE(ImageDecoding::manifestIndexesMade() - before, 1);
        // Its screen closed, the index goes with what else was read of it.
        QSignalSpy givenBack(ImageDecoding::closedBooks(),
                             &ImageDecoding::ClosedBooks::memoryGivenBack);
        ImageDecoding::closedBooks()->bookClosed(path);
        QVERIFY(givenBack.wait(TestWait::kLimitMs) || !givenBack.isEmpty());
        QVERIFY(awaitTask(ImageDecoding::preparedBookSvgInBackground(
            &owner, book, QStringLiteral("OEBPS/images/p1.svg"), redPicturePage())));
        QCOMPARE(ImageDecoding::manifestIndexesMade() - before, 2);
        EpubAssetResolver::clearBook(path);
    }

    // A manifest path through a million folders costs the pages' index of
    // the manifest its length, not its length for each folder (minutes:
    // every end of it after a "/" was a key of its own).
    void deepManifestPathCostsItsLength()
    {
        QTemporaryDir folder;
        const QString path = folder.filePath(QStringLiteral("deep.epub"));
        QVERIFY(EpubFixture::pictureBook(QStringLiteral("Deep"),
                                         {{QStringLiteral("images/red.png"),
                                           QStringLiteral("image/png"), filled(Qt::red), false},
                                          {QStringLiteral("images/p1.svg"),
                                           QStringLiteral("image/svg+xml"), redPicturePage()}},
                                         false)
                    .write(path));
        ParsedEpub parsed = EpubParser::parseArchive(*EpubArchive::fromFile(path), path, path);
        // Listed after the others, and not in the archive.
        const QString deep
            = QStringLiteral("OEBPS/") + QStringLiteral("d/").repeated(1000000) + "red.png";
        parsed.manifest.append(
            EpubAssetRef {QStringLiteral("deep"), deep, deep, QStringLiteral("image/png"), {}});
        parsed.indexManifest();
        const auto book = std::make_shared<const ParsedEpub>(parsed);
        QObject owner;
        const std::optional<PicturePage::PreparedSvg> prepared
            = awaitTask(ImageDecoding::preparedBookSvgInBackground(
                &owner, book, QStringLiteral("OEBPS/images/p1.svg"), redPicturePage()));
        EpubAssetResolver::clearBook(path);
        QVERIFY(prepared);
        QCOMPARE(prepared->missingPictures, 0);
        QCOMPARE(prepared->pictures.size(), 1);
    }

    void referencesFindTheBooksPictures_data()
    {
        QTest::addColumn<QString>("href");
        QTest::addColumn<bool>("found");
        QTest::newRow("beside") << QStringLiteral("red.png") << true;
        QTest::newRow("climbing above the book")
            << QStringLiteral("../../../images/red.png") << true;
        QTest::newRow("from the root of the book")
            << QStringLiteral("/OEBPS/images/red.png") << true;
        QTest::newRow("from the root, below it") << QStringLiteral("/images/red.png") << true;
        QTest::newRow("as an address") << QStringLiteral("%72ed.png#frag") << true;
        QTest::newRow("file address") << QStringLiteral("file:///OEBPS/images/red.png") << false;
        QTest::newRow("web address")
            << QStringLiteral("http://example.org/images/red.png") << false;
        QTest::newRow("climbing, encoded") << QStringLiteral("%2e%2e%2f%2e%2e%2fred.png") << false;
        QTest::newRow("other case") << QStringLiteral("Red.png") << false;
    }

    // A reference to a picture of the book finds it as the chapters' own
    // references do, however far it climbs; one that names an address, or
    // another file, finds none, and the page then hands over no file.
    void referencesFindTheBooksPictures()
    {
        QFETCH(QString, href);
        QFETCH(bool, found);
        QTemporaryDir folder;
        const QString path = folder.filePath(QStringLiteral("refs.epub"));
        const QByteArray page = picturePage(href);
        QVERIFY(EpubFixture::pictureBook(
                    QStringLiteral("References"),
                    {{QStringLiteral("images/red.png"), QStringLiteral("image/png"),
                      filled(Qt::red), false},
                     {QStringLiteral("images/p1.svg"), QStringLiteral("image/svg+xml"), page}},
                    false)
                    .write(path));
        const auto book = std::make_shared<const ParsedEpub>(
            EpubParser::parseArchive(*EpubArchive::fromFile(path), path, path));
        QObject owner;
        const std::optional<PicturePage::PreparedSvg> prepared
            = awaitTask(ImageDecoding::preparedBookSvgInBackground(
                &owner, book, QStringLiteral("OEBPS/images/p1.svg"), page));
        EpubAssetResolver::clearBook(path);
        QVERIFY(prepared);
        QCOMPARE(prepared->pictures.size(), found ? 1 : 0);
        QCOMPARE(prepared->missingPictures, found ? 0 : 1);
        QCOMPARE(prepared->bytes.contains("picture-1.png"), found);
        QVERIFY(!prepared->bytes.contains("red.png"));
    }

    // Once a page is no longer wanted (the reader went back, or turned
    // away), the preparation reads no more of its pictures and gives no
    // page.
    void preparationStopsWhenNoLongerWanted()
    {
        QString body;
        for (int i = 0; i < 50; ++i)
            body += QStringLiteral("<image width='2' height='2' href='t%1.png'/>").arg(i);
        std::atomic_bool stop {false};
        int asked = 0;
        const QByteArray tiny = filled(Qt::red, QSize(2, 2));
        const std::optional<PicturePage::PreparedSvg> prepared = PicturePage::preparedSvg(
            svgPage(body), QStringLiteral("OPS/page.svg"),
            [&](const QString &) {
                // The reader goes back while the fifth picture is read.
                if (++asked == 5)
                    stop.store(true);
                return ImageDecoding::pagePicture(tiny);
            },
            nullptr, &stop);
        QVERIFY(!prepared);
        QCOMPARE(asked, 5);
    }

    // A filter's picture of the book is handed over and drawn as an
    // <image>'s is; one naming an element of the page is left as it is.
    void filterPicturesAreHandedOver()
    {
        const QByteArray red = filled(Qt::red);
        const QByteArray page = svgPage(
            QStringLiteral("<defs><filter id='f' x='0' y='0' width='1' height='1'>"
                           "<feImage href='red.png' preserveAspectRatio='none'/></filter>"
                           "<filter id='g'><feImage href='#shape'/></filter>"
                           "<rect id='shape' width='10' height='10'/></defs>"
                           "<rect width='400' height='400' fill='blue' filter='url(#f)'/>"));
        const std::optional<PicturePage::PreparedSvg> prepared = PicturePage::preparedSvg(
            page, QStringLiteral("OPS/page.svg"), [&red](const QString &path) {
                return path == QLatin1String("OPS/red.png") ? ImageDecoding::pagePicture(red)
                                                            : std::nullopt;
            });
        QVERIFY(prepared);
        QCOMPARE(prepared->missingPictures, 0);
        QCOMPARE(prepared->pictures.size(), 1);
        QVERIFY(prepared->bytes.contains("href=\"#shape\""));
        const ImageDecoding::Decoded drawn
            = ImageDecoding::decode(prepared->bytes, true, 400, {}, prepared->pictures);
        QVERIFY2(showsRed(drawn.image), qPrintable(drawn.error));
    }

    void pageSaysWhyItIsNotDrawn_data()
    {
        const QList<std::tuple<QString, QString, QString>> reasons {
            {QStringLiteral("too large"),
             QStringLiteral("Not shown: pictures it names are too large to draw"),
             QStringLiteral("未显示：其中的图片过大，无法绘制")},
            {QStringLiteral("kind not drawn"),
             QStringLiteral("Not shown: pictures it names are of a kind that is not drawn"),
             QStringLiteral("未显示：其中的图片类型无法绘制")},
            {QStringLiteral("took too long"),
             QStringLiteral("Not shown: the page takes too long to draw"),
             QStringLiteral("未显示：此页绘制耗时过长")},
            {QStringLiteral("too much memory"),
             QStringLiteral("Not shown: the page needs too much memory to draw"),
             QStringLiteral("未显示：此页绘制所需内存过多")},
            {QStringLiteral("stopped"),
             QStringLiteral("Not shown: its drawing was stopped before it finished"),
             QStringLiteral("未显示：绘制在完成前被中止")},
            {QStringLiteral("no folder"),
             QStringLiteral("SVG pictures cannot be drawn: the temporary folder is missing"),
             QStringLiteral("无法绘制 SVG 图片：临时文件夹不存在")},
        };
        addReasonRows(reasons);
    }

    // A page the reader does not draw says why on its placeholder, in the
    // interface language: pictures of the book it names too large or of a
    // kind not drawn, the page past its bound on time or memory, its
    // drawing ended from outside, no folder to draw in.
    void pageSaysWhyItIsNotDrawn()
    {
        QFETCH(QString, language);
        QFETCH(QString, why);
        QFETCH(QString, line);
        QList<EpubFixture::Picture> pictures;
        const auto page = [&pictures](const QByteArray &svg) {
            pictures.append(
                {QStringLiteral("images/p1.svg"), QStringLiteral("image/svg+xml"), svg});
        };
        std::optional<DrawingBound> bound;
        std::optional<EnvironmentSet> temp;
        std::optional<EnvironmentSet> runtime;
        if (why == QLatin1String("too large")) {
            pictures.append({QStringLiteral("images/huge.png"), QStringLiteral("image/png"),
                             claimedPng(9000), false});
            page(picturePage(QStringLiteral("huge.png")));
        } else if (why == QLatin1String("kind not drawn")) {
            // A photo of a kind the reader does not read (HEIC).
            pictures.append({QStringLiteral("images/photo.heic"), QStringLiteral("image/heic"),
                             QByteArray("\0\0\0\x18" "ftypheic\0\0\0\0mif1heic", 24)
                                 + QByteArray(64, '\0'),
                             false});
            page(picturePage(QStringLiteral("photo.heic")));
        } else if (why == QLatin1String("took too long")) {
            bound.emplace(1);
            page(costlyPage());
        } else if (why == QLatin1String("too much memory")) {
            // Groups with an opacity each draw on a surface of their own,
            // the page's size: two hundred nested need over a gigabyte.
            bound.emplace(8);
            page(svgPage(QStringLiteral("<g opacity='0.9'>").repeated(200)
                             + QStringLiteral("<rect width='400' height='400' fill='red'/>")
                             + QStringLiteral("</g>").repeated(200),
                         QStringLiteral("width='400' height='1600'")));
        } else if (why == QLatin1String("stopped")) {
            bound.emplace(60);
            page(costlyPage());
        } else {
            page(redPicturePage());
            pictures.append({QStringLiteral("images/red.png"), QStringLiteral("image/png"),
                             filled(Qt::red), false});
        }
        Fixture f(language);
        if (why == QLatin1String("no folder")) {
            // Made once the book is written: the folder the temporary
            // folder names is missing, and there is no runtime folder.
            temp.emplace("TMPDIR", QFile::encodeName(f.env.path(QStringLiteral("gone"))));
            runtime.emplace("XDG_RUNTIME_DIR", QByteArray(), true);
        }
        EpubV3ReaderScreen *screen = f.open(pictures);
        QVERIFY(screen);
        if (why == QLatin1String("stopped")) {
            // Ended from outside while it draws.
            QList<qint64> drawing;
            QTRY_VERIFY((drawing = busyHelpers()).size() == 1);
            QCOMPARE(::kill(pid_t(drawing.first()), SIGKILL), 0);
        }
        V3ImageBlock *block = settledBlock(screen);
        QVERIFY(block);
        QVERIFY(block->decodeFailed());
        QCOMPARE(block->placeholderLines().value(0), line);
        grabTo(
            f.navigator,
            QStringLiteral("svg-page-not-drawn-%1-%2.png")
                .arg(QString(why).replace(QLatin1Char(' '), QLatin1Char('-')), language.left(2)));
        f.navigator.pop();
    }

    void loadingIsSaidFromTheStart_data()
    {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("line");
        QTest::newRow("English") << QStringLiteral("en") << QStringLiteral("Loading vector image");
        QTest::newRow("Chinese") << QStringLiteral("zh") << QStringLiteral("正在加载矢量图片");
    }

    // An SVG page says it is loading from the start, before its bytes are
    // read and while it is made ready, not only once its drawing starts.
    void loadingIsSaidFromTheStart()
    {
        QFETCH(QString, language);
        QFETCH(QString, line);
        LayoutImageItem item;
        item.src = QStringLiteral("images/p1.svg");
        // Without a book the block stays as it starts.
        V3ImageBlock block(lookupAppLocalizations(language), item, nullptr, 200, false);
        QCOMPARE(block.placeholderLines().value(0), line);
    }

    // The viewer opened on a page the reader has drawn shows that drawing
    // at once, and keeps it when its own larger drawing fails (which the
    // log says).
    void viewerShowsWhatThePageDrew()
    {
        Fixture f;
        EpubV3ReaderScreen *screen = f.open(
            {{QStringLiteral("images/p1.svg"), QStringLiteral("image/svg+xml"), redPicturePage()},
             {QStringLiteral("images/red.png"), QStringLiteral("image/png"), filled(Qt::red),
              false}});
        QVERIFY(screen);
        V3ImageBlock *block = settledBlock(screen);
        QVERIFY(block);
        QVERIFY(showsRed(block->decodedImage()));
        QTemporaryDir folder;
        SvgDrawing::setDrawerStandIn(standIn(folder.path(), "read -r request\nexit 1\n"));
        block->openZoom();
        auto *viewer = f.navigator.findChild<FullScreenImageViewer *>();
        QVERIFY(viewer);
        QSignalSpy ended(viewer, &FullScreenImageViewer::drawingEnded);
        QVERIFY(viewer->hasImage());
        QVERIFY(viewer->statusLine().isEmpty());
        QVERIFY(ended.wait(TestWait::kLimitMs));
        QVERIFY(showsRed(viewer->image()));
        QVERIFY(viewer->statusLine().isEmpty());
        grabTo(f.navigator, QStringLiteral("svg-page-viewer-keeps-drawing.png"));
        f.navigator.pop();
        f.navigator.pop();
    }

    // What the programs in other process namespaces run (named on their
    // command line, with BRINDOVA_SVG_CHILD set; skipped otherwise):
    // "draw" draws a page showing a picture of its own; "die" ends while
    // its page is drawn, leaving its folder.
    void childInItsOwnNamespaces()
    {
        const QString role = qEnvironmentVariable("BRINDOVA_SVG_CHILD");
        if (role.isEmpty())
            QSKIP("run by the namespace tests");
        const QString folder = qEnvironmentVariable("BRINDOVA_SVG_CHILD_FOLDER");
        const QList<PicturePage::PictureFile> red {{QStringLiteral("red.png"), filled(Qt::red)}};
        if (role == QLatin1String("draw")) {
            const ImageDecoding::Decoded drawn
                = ImageDecoding::decode(redPicturePage(), true, 400, {}, red);
            QVERIFY2(showsRed(drawn.image), qPrintable(drawn.error));
            QVERIFY(touch(folder + QStringLiteral("/drawn")));
            return;
        }
        SvgDrawing::setDrawerStandIn(
            gatedHelper(folder, qEnvironmentVariable("BRINDOVA_SVG_HELPER")));
        // Its picture named as those of a book's page are.
        const QString name = QStringLiteral("picture-1.png");
        QFuture<ImageDecoding::Decoded> drawing = QtConcurrent::run([name] {
            return ImageDecoding::decode(picturePage(name), true, 400, {},
                                         {{name, filled(Qt::red)}});
        });
        QTRY_VERIFY(QFile::exists(folder + QStringLiteral("/request")));
        ::_exit(0); // as if killed: its folder stays
    }

    // Two programs drawing side by side in process namespaces of their own,
    // sharing the temporary folder: each page is drawn with its picture.
    // The other program finds no process with this one's id: it must not
    // take this one's folder for one left behind.
    void programsInOtherNamespacesDrawSideBySide()
    {
        const QStringList command = namespaceCommand();
        if (command.isEmpty())
            QSKIP("process namespaces cannot be made here");
        QTemporaryDir folder;
        const QString helper = SvgDrawing::drawerPath();
        SvgDrawing::setDrawerStandIn(gatedHelper(folder.path(), helper));
        const QList<PicturePage::PictureFile> red {{QStringLiteral("red.png"), filled(Qt::red)}};
        QFuture<ImageDecoding::Decoded> drawing = QtConcurrent::run(
            [red] { return ImageDecoding::decode(redPicturePage(), true, 400, {}, red); });
        // This page's folder is made and handed over; the other program
        // draws (and starts its helper) meanwhile.
        QTRY_VERIFY(QFile::exists(folder.filePath(QStringLiteral("request"))));
        QTemporaryDir other;
        QCOMPARE(runChild(command, QStringLiteral("draw"), other.path()), 0);
        QVERIFY(QFile::exists(other.filePath(QStringLiteral("drawn"))));
        QVERIFY(touch(folder.filePath(QStringLiteral("go"))));
        drawing.waitForFinished();
        QVERIFY2(showsRed(drawing.result().image), qPrintable(drawing.result().error));
    }

    // A program that ended while it drew leaves its folder; the next
    // program to start a helper removes it, even though a process (here
    // the first of this namespace) has the id that program had.
    void foldersOfEndedProgramsAreRemoved()
    {
        const QStringList command = namespaceCommand();
        if (command.isEmpty())
            QSKIP("process namespaces cannot be made here");
        QTemporaryDir temp;
        const EnvironmentSet tmpdir("TMPDIR", QFile::encodeName(temp.path()));
        QTemporaryDir other;
        QCOMPARE(runChild(command, QStringLiteral("die"), other.path()), 0);
        const QString request = readAll(other.filePath(QStringLiteral("request")));
        const QString left = QFileInfo(request.section(QLatin1Char(' '), 2)).absolutePath();
        QVERIFY2(left.startsWith(temp.path() + QStringLiteral("/brindova-svg-")), qPrintable(left));
        QVERIFY(QFileInfo(left).isDir());
        SvgDrawing::setDrawerStandIn({}); // the next page starts a helper
        QVERIFY(showsRed(ImageDecoding::decode(redPicturePage(), true, 400, {},
                                               {{QStringLiteral("red.png"), filled(Qt::red)}})
                             .image));
        QVERIFY2(!QFileInfo::exists(left), qPrintable(QDir(temp.path()).entryList().join(' ')));
    }

    // Folders it cannot tell are its own drawings' are left alone, however
    // they are named: ones of another program, and ones whose owner still
    // draws in them.
    void foldersNotOursAreLeftAlone()
    {
        QTemporaryDir temp;
        const EnvironmentSet tmpdir("TMPDIR", QFile::encodeName(temp.path()));
        QProcess ended;
        ended.start(QStringLiteral("true"), {});
        QVERIFY(ended.waitForStarted(TestWait::kLimitMs));
        const qint64 gone = ended.processId();
        QVERIFY(ended.waitForFinished(TestWait::kLimitMs));
        QVERIFY(gone > 0);
        QDir here(temp.path());
        const QStringList names {QStringLiteral("brindova-svg-%1-Mine01").arg(gone),
                                 QStringLiteral("brindova-svg-Other1")};
        for (const QString &name : names) {
            QVERIFY(here.mkpath(name));
            QVERIFY(touch(here.filePath(name + QStringLiteral("/picture-1.png"))));
        }
        SvgDrawing::setDrawerStandIn({}); // the next page starts a helper
        QVERIFY(showsRed(ImageDecoding::decode(redPicturePage(), true, 400, {},
                                               {{QStringLiteral("red.png"), filled(Qt::red)}})
                             .image));
        for (const QString &name : names)
            QVERIFY2(QFile::exists(here.filePath(name + QStringLiteral("/picture-1.png"))),
                     qPrintable(name));
    }

    // From a folder a program left as it ended, only the files a drawing
    // writes are removed (its page and its pictures, by the names it gives
    // them): any other file in it stays, and with it the folder.
    void onlyDrawingFilesAreRemovedFromAFolderLeft()
    {
        QTemporaryDir temp;
        const EnvironmentSet tmpdir("TMPDIR", QFile::encodeName(temp.path()));
        const QDir left(temp.filePath(QStringLiteral("brindova-svg-Left01")));
        QVERIFY(left.mkpath(QStringLiteral(".")));
        const QStringList drawn {QStringLiteral("page-0123456789abcdef.svg"),
                                 QStringLiteral("picture-1.png"), QStringLiteral("picture-12.jpg"),
                                 QStringLiteral("picture-2.svg")};
        QStringList planted {QStringLiteral("thesis.docx"),    QStringLiteral("notes.png"),
                             QStringLiteral("picture-1.gif"),  QStringLiteral("picture-01.png"),
                             QStringLiteral("page-1.svg"),     QStringLiteral("Picture-2.png"),
                             QStringLiteral("picture-3.png.1")};
        for (const QString &name : drawn + planted)
            QVERIFY(touch(left.filePath(name)));
        QFile lock(left.filePath(QStringLiteral(".brindova-svg-drawing")));
        QVERIFY(lock.open(QIODevice::WriteOnly));
        lock.write("brindova-svg drawing folder\n");
        lock.close();
        SvgDrawing::setDrawerStandIn({}); // the next page starts a helper
        QVERIFY(showsRed(ImageDecoding::decode(redPicturePage(), true, 400, {},
                                               {{QStringLiteral("red.png"), filled(Qt::red)}})
                             .image));
        QStringList after = left.entryList(QDir::Files | QDir::Hidden);
        after.sort();
        planted.sort();
        QCOMPARE(after, planted);
    }

    // With the temporary folder missing (TMPDIR naming a folder that does
    // not exist), pages are drawn in this user's runtime folder, not at the
    // root of the file system.
    void missingTemporaryFolderIsNotDrawnIn()
    {
        QTemporaryDir runtime;
        QVERIFY(QFile::setPermissions(runtime.path(),
                                      QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        const EnvironmentSet tmpdir("TMPDIR",
                                    QFile::encodeName(runtime.filePath(QStringLiteral("gone"))));
        const EnvironmentSet xdg("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));
        QTemporaryDir folder(runtime.filePath(QStringLiteral("gate-XXXXXX")));
        QVERIFY(touch(folder.filePath(QStringLiteral("go"))));
        SvgDrawing::setDrawerStandIn(gatedHelper(folder.path(), SvgDrawing::drawerPath()));
        const ImageDecoding::Decoded drawn = ImageDecoding::decode(
            redPicturePage(), true, 400, {}, {{QStringLiteral("red.png"), filled(Qt::red)}});
        QVERIFY2(showsRed(drawn.image), qPrintable(drawn.error));
        const QString request = readAll(folder.filePath(QStringLiteral("request")));
        QVERIFY2(request.section(QLatin1Char(' '), 2)
                     .startsWith(runtime.path() + QStringLiteral("/brindova-svg-")),
                 qPrintable(request));
    }
};

QTEST_MAIN(TestSvgPageBounds)
#include "tst_svg_page_bounds.moc"
