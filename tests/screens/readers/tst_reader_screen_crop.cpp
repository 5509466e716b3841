/*
 * Drives the crop control of the PDF and image readers from the click to the finished picture, and
 * tests the cropping dialog and the screenshot controller on their own as well. Most reader tests
 * go through openReader(), which hands back a shown screen with its controller, and then press the
 * button whose name starts with the reader's prefix. The cropping step is either replaced by a
 * coroutine set through GlobalCropper::setCropperOverride() or left to the real dialog. That
 * override outlives a single test, so cleanup() clears it before the session goes. main() prepares
 * the screen size before the application exists.
 */
#include "app/app_container.h"
#include "screens/brindova_app.h"
#include "screens/readers/image_page_view.h"
#include "screens/readers/image_reader_screen.h"
#include "screens/readers/pdf_reader_screen.h"
#include "storage/data_repository.h"
#include "support/await_task.h"
#include "support/reader_fixtures.h"
#include "support/test_wait.h"
#include "theme/app_theme.h"
#include "theme/ui/active_theme.h"
#include "utils/storage_helper.h"
#include "widgets/bottom_sheet.h"
#include "widgets/global_cropper.h"
#include "widgets/image_crop_dialog.h"
#include "widgets/note_capture_sheet.h"
#include "widgets/reader_screenshot_wrapper.h"
#include "widgets/snackbar.h"

#include <QApplication>
#include <QFile>
#include <QImageReader>
#include <QPdfView>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

namespace {

// Empty when the variable is unset, and the tests then skip writing pictures; their checks run
// either way.
QString shotsDir()
{
    return qEnvironmentVariable("BRINDOVA_SCREENSHOT_DIR");
}

} // namespace

class TestReaderScreenCrop : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase()
    {
        BrindovaApp::prepareApplication();
        // The app's own look, as the screenshots show it.
        ActiveTheme::apply(AppTheme::lightThemeFor(AppThemeStyle::cleanMinimal));
    }

    // Qt Test calls init() and cleanup() around each data row too, so the "pdf" and "image" rows
    // of one test start from separate sessions.
    void init() { m_session = std::make_unique<ReaderFixtures::Session>(); }

    void cleanup()
    {
        // The overrides capture locals of the test by reference, and those are gone by now.
        // Leaving one installed would let the next test call into them, and would also keep the
        // real dialog from opening where it is wanted.
        GlobalCropper::setCropperOverride({});
        m_session.reset();
    }

    // Twice the size on screen; where the content draws nothing the
    // background shows.
    void captureAtPixelRatioTwo()
    {
        QWidget content;
        content.resize(800, 600);
        auto *left = new QWidget(&content);
        left->setGeometry(0, 0, 400, 600);
        // A plain child widget paints no background of its own; without this the blue half would
        // come out in the red passed to capture().
        left->setAutoFillBackground(true);
        QPalette palette = left->palette();
        palette.setColor(QPalette::Window, Qt::blue);
        left->setPalette(palette);
        const QImage image = GlobalCropper::capture(&content, Qt::red);
        QCOMPARE(image.size(), QSize(1600, 1200));
        // Picture pixels are twice the widget's coordinates: (100, 100) is the point (50, 50) in
        // the blue left half, and (1500, 1100) is (750, 550) in the right half, which no child
        // covers.
        QCOMPARE(image.pixelColor(100, 100), QColor(Qt::blue));
        QCOMPARE(image.pixelColor(1500, 1100), QColor(Qt::red));
        QVERIFY(GlobalCropper::capture(nullptr, Qt::red).isNull());
    }

    // In a PDF and an image book: the crop control captures the content,
    // the cropper frames it, the preview offers a picture note, and the note
    // sheet gets the cropped picture. A second press during the run starts
    // nothing; the temporary files go once the note sheet has closed.
    void cropIntoPictureNote_data()
    {
        QTest::addColumn<bool>("pdf");
        QTest::newRow("pdf") << true;
        QTest::newRow("image") << false;
    }
    void cropIntoPictureNote()
    {
        QFETCH(bool, pdf);
        const Reader reader = openReader(pdf);
        // openReader() reports a timeout by leaving the controller null, so this check has to come
        // before anything else in the reader is used.
        QVERIFY(reader.controller);
        const std::unique_ptr<QWidget> &screen = reader.screen;
        ReaderScreenshotController *controller = reader.controller;
        const QString &prefix = reader.prefix;

        int calls = 0;
        QString capturePath;
        QString croppedPath;
        bool croppingDuringRun = false;
        // Stands in for the user: it answers with a path, as a finished crop would. It runs during
        // the controller's run, so what it records in the locals above is the state in the middle
        // of that run.
        GlobalCropper::setCropperOverride([&](QString path) -> QCoro::Task<std::optional<QString>> {
            ++calls;
            capturePath = path;
            croppingDuringRun = controller->isCropping();
            QImage capture(path);
            croppedPath = path + QStringLiteral(".jpg");
            // Keeps the top left quarter, so a capture of 1200 x 1600 gives a picture of 600 x
            // 800. The result differs from the capture in both size and format, and a mix-up of
            // the two files would show in the byte comparison below.
            capture.copy(0, 0, capture.width() / 2, capture.height() / 2)
                .save(croppedPath, "JPEG", 90);
            co_return QString(croppedPath); // a copy: the return must not move the captured string
        });
        auto *crop = screen->findChild<QToolButton *>(prefix + QStringLiteral("Crop"));
        QVERIFY(crop);
        crop->click();
        crop->click(); // while the run waits: ignored
        QTRY_COMPARE(calls, 1);
        QVERIFY(croppingDuringRun);
        QVERIFY(QFile::exists(capturePath));
        QCOMPARE(QImage(capturePath).size(), pagesOf(reader)->viewport()->size() * 2);
        QTRY_VERIFY(!controller->isCropping());
        QWidget *preview = nullptr;
        // The macro evaluates its expression again on each try, so the assignment inside it leaves
        // the found widget in `preview` once the sheet exists. The inner parentheses mark the
        // assignment as intended.
        QTRY_VERIFY(
            (preview = screen->window()->findChild<QWidget *>(QStringLiteral("cropPreviewSheet"))));
        auto *entry = preview->findChild<QPushButton *>(QStringLiteral("cropSaveAsNote"));
        QCOMPARE(entry->text(), QStringLiteral("保存为带批注图片笔记"));
        QTest::qWait(350);
        entry->click();
        NoteCaptureSheet *note = nullptr;
        QTRY_VERIFY((note = screen->window()->findChild<NoteCaptureSheet *>()));
        QFile cropped(croppedPath);
        QVERIFY(cropped.open(QIODevice::ReadOnly));
        // Compares bytes rather than pixels: the note has to receive the cropped file as it was
        // written, not decoded and encoded again.
        QCOMPARE(note->args().initialImageBytes, cropped.readAll());
        cropped.close();
        QVERIFY(!note->args().autoPickImage);
        QVERIFY(note->args().book && note->args().book->isStored());
        // The file must still be there while the note sheet is open; only then do the checks after
        // the pop show that closing the sheet is what removes it.
        QVERIFY(QFile::exists(croppedPath));
        BottomSheet::of(note)->pop();
        // The removal follows the closing through the event loop, so both files are polled for
        // instead of being checked once.
        QTRY_VERIFY(!QFile::exists(croppedPath));
        QTRY_VERIFY(!QFile::exists(capturePath));
        // Counted again at the very end, because a second press that was merely queued would have
        // started its run after the first had finished.
        QCOMPARE(calls, 1);
    }

    // The real cropper, as a reader meets it: it fits the screen, its frame
    // starts on the whole picture and resizes freely, Done leads to the
    // preview, and afterwards the crop control and the wheel work again.
    void cropThroughTheRealDialog_data() { cropIntoPictureNote_data(); }
    // No override is set here, so the controller opens ImageCropDialog itself. The test finds it
    // through ImageCropDialog::current().
    void cropThroughTheRealDialog()
    {
        QFETCH(bool, pdf);
        const Reader reader = openReader(pdf);
        QVERIFY(reader.controller);
        auto *crop
            = reader.screen->findChild<QToolButton *>(reader.prefix + QStringLiteral("Crop"));
        QVERIFY(crop);
        crop->click();
        // Guarded, because the dialog is destroyed while the test still holds it; the pointer
        // turning null is how the test sees that it has gone.
        QPointer<ImageCropDialog> dialog;
        QTRY_VERIFY((dialog = ImageCropDialog::current()) && dialog->isVisible());
        const QSize available = dialog->screen()->availableGeometry().size();
        // The exact size holds just for the offscreen platform, where main() configures the
        // screen. On a real desktop the dialog is measured against whatever space there is.
        if (QGuiApplication::platformName() == QLatin1String("offscreen"))
            QCOMPARE(available, QSize(1024, 600));
        QVERIFY(dialog->frameGeometry().width() <= available.width());
        QVERIFY(dialog->frameGeometry().height() <= available.height());
        auto *done = dialog->findChild<QToolButton *>(QStringLiteral("imageCropDone"));
        QVERIFY(done && done->isVisible());

        ImageCropCanvas *canvas = dialog->canvas();
        // Two coordinate systems meet below: cropRect() is in pixels of the captured picture,
        // while imageArea() is where the canvas draws that picture, in widget coordinates. Mouse
        // positions need the second, expectations about the frame the first.
        const QSize captured = canvas->image().size();
        QCOMPARE(captured, pagesOf(reader)->viewport()->size() * 2);
        QVERIFY(!canvas->aspectRatio());
        QCOMPARE(canvas->cropRect(), QRectF(QPointF(0, 0), QSizeF(captured)));
        // Pull the right edge in: only the width changes.
        const QRectF area = canvas->imageArea();
        // Two pixels inside the right edge and halfway down, far from the corners, so the drag
        // takes hold of the edge alone. With an area from x = 0 to 400 it goes from 398 to 198.
        const QPoint edge(qRound(area.right()) - 2, qRound(area.center().y()));
        const QPoint inwards = edge - QPoint(qRound(area.width() / 2), 0);
        QTest::mousePress(canvas, Qt::LeftButton, {}, edge);
        QTest::mouseMove(canvas, inwards);
        QTest::mouseRelease(canvas, Qt::LeftButton, {}, inwards);
        const QRect frame = canvas->cropRect().toAlignedRect();
        // The drag leaves about half the width. The bound of three quarters allows for rounding
        // and for where in the edge the grip was taken.
        QVERIFY(frame.width() < captured.width() * 3 / 4);
        QCOMPARE(frame.height(), captured.height());

        if (!shotsDir().isEmpty()) {
            QDir().mkpath(shotsDir());
            dialog->grab().save(
                QDir(shotsDir()).filePath(QStringLiteral("crop-dialog-%1.png").arg(reader.prefix)));
        }
        QTest::mouseClick(done, Qt::LeftButton);
        QWidget *preview = nullptr;
        QTRY_VERIFY(
            (preview = reader.screen->findChild<QWidget *>(QStringLiteral("cropPreviewSheet"))));
        QTRY_VERIFY(!reader.controller->isCropping());
        QTRY_VERIFY(dialog.isNull());
        // The first preview has to be gone before the second run, since the last check of that run
        // is that no preview sheet exists.
        BottomSheet::of(preview)->pop();
        QTRY_VERIFY(!reader.screen->findChild<QWidget *>(QStringLiteral("cropPreviewSheet")));

        // The control starts a new run; cancelling it ends the run.
        crop->click();
        QTRY_VERIFY((dialog = ImageCropDialog::current()) && dialog->isVisible());
        QVERIFY(reader.controller->isCropping());
        QTest::mouseClick(dialog->findChild<QToolButton *>(QStringLiteral("imageCropCancel")),
                          Qt::LeftButton);
        QTRY_VERIFY(!reader.controller->isCropping());
        QTRY_VERIFY(dialog.isNull());
        QVERIFY(!reader.screen->findChild<QWidget *>(QStringLiteral("cropPreviewSheet")));

        if (pdf) {
            // The pages scroll with the wheel again.
            auto *view = static_cast<PdfReaderScreen *>(reader.screen.get())->view();
            QScrollBar *bar = view->verticalScrollBar();
            // Without room to scroll the wheel could not move the bar, and the check below would
            // fail for the wrong reason.
            QVERIFY(bar->maximum() > 0);
            const int before = bar->value();
            const QPoint at = view->viewport()->rect().center();
            // An angle delta of -240 is two notches of 120 towards the user, which scrolls down
            // and raises the bar's value. The event goes straight to the viewport, so it does not
            // depend on where the real pointer is.
            QWheelEvent wheel(at, view->viewport()->mapToGlobal(at), QPoint(), QPoint(0, -240),
                              Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
            QApplication::sendEvent(view->viewport(), &wheel);
            QTRY_VERIFY(bar->value() > before);
        }
    }

    // The crop takes the pages, not the reader's scroll bar beside them:
    // the captured picture is the pages' view at twice its size, and its
    // right edge shows what the view shows there.
    void captureLeavesOutTheScrollBar_data() { cropIntoPictureNote_data(); }
    void captureLeavesOutTheScrollBar()
    {
        QFETCH(bool, pdf);
        const Reader reader = openReader(pdf);
        QVERIFY(reader.controller);
        QAbstractScrollArea *pages = pagesOf(reader);
        // A precondition of the whole test: with no scroll bar showing, a capture that wrongly
        // included it would look the same.
        QTRY_VERIFY(pages->verticalScrollBar()->isVisible());
        QImage captured;
        GlobalCropper::setCropperOverride([&](QString path) -> QCoro::Task<std::optional<QString>> {
            // Loaded into memory at once, because returning no path counts as cancelling, and a
            // cancelled run deletes its capture.
            captured = QImage(path);
            co_return std::nullopt;
        });
        reader.screen->findChild<QToolButton *>(reader.prefix + QStringLiteral("Crop"))->click();
        QTRY_VERIFY(!captured.isNull());
        QWidget *viewport = pages->viewport();
        QCOMPARE(captured.size(), viewport->size() * 2);
        const QImage shown = viewport->grab().toImage();
        for (const int row : {viewport->height() / 4, viewport->height() / 2}) {
            // Two pixels in from the right edge, where a scroll bar would appear if it were
            // captured. The same point lies at twice the coordinates in the capture: x = 588 in
            // the view is x = 1176 there.
            const QPoint edge(viewport->width() - 2, row);
            QCOMPARE(captured.pixelColor(edge * 2), shown.pixelColor(edge));
        }
        // The run must end before the test returns, as the reader and the locals the override
        // refers to go out of scope here.
        QTRY_VERIFY(!reader.controller->isCropping());
    }

    // Cancelling the cropper ends the run silently and drops the capture; a
    // reader without content to capture says so.
    void cancelAndFailure()
    {
        QWidget screen;
        screen.resize(400, 300);
        auto *content = new QWidget(&screen);
        content->resize(400, 300);
        screen.show();
        // The controller works without a reader: it needs a container, a screen to show its
        // messages and sheets on, and a widget to capture.
        ReaderScreenshotController controller(m_session->container(), &screen);
        controller.setCaptureTarget(content);
        QString capturePath;
        GlobalCropper::setCropperOverride([&](QString path) -> QCoro::Task<std::optional<QString>> {
            capturePath = path;
            co_return std::nullopt;
        });
        // Runs the task to its end, so the checks that follow can look once instead of polling.
        awaitTask(controller.captureAndCrop(Book {}));
        QVERIFY(!controller.isCropping());
        // Shows that the cropper was reached and had a file. Otherwise the next check would also
        // pass if nothing had ever been captured.
        QVERIFY(!capturePath.isEmpty());
        QVERIFY(!QFile::exists(capturePath));
        QVERIFY(!Snackbar::current(&screen));
        QVERIFY(!screen.findChild<QWidget *>(QStringLiteral("cropPreviewSheet")));

        // With no target the run fails before there is a picture. It still has to clear
        // isCropping(), or the control would stay blocked.
        controller.setCaptureTarget(nullptr);
        awaitTask(controller.captureAndCrop(Book {}));
        QVERIFY(Snackbar::current(&screen));
        QCOMPARE(Snackbar::current(&screen)->text(),
                 QStringLiteral("截取失败: Exception: RenderRepaintBoundary not found"));
        QVERIFY(!controller.isCropping());
    }

    // Our cropper: starts on the picture's own proportions, presets, free
    // resizing, rotate and reset; Done writes a JPEG of the frame.
    void cropDialog()
    {
        const QString dir = m_session->env().path(QStringLiteral("crop"));
        QDir().mkpath(dir);
        // A picture of 600 x 400, wider than high; the frames expected below are worked out from
        // these numbers.
        const QString source
            = ReaderFixtures::drawImage(dir, QStringLiteral("page.png"), 7, QSize(600, 400));
        ImageCropDialog dialog(source, m_session->container().l10n());
        QCOMPARE(dialog.windowTitle(), QStringLiteral("框选提取内容"));
        dialog.show();
        QVERIFY(dialog.presetButton(0)->isChecked());
        QCOMPARE(dialog.canvas()->cropRect(), QRectF(0, 0, 600, 400));
        dialog.presetButton(1)->click();
        // Preset 1 is the square: the largest that fits is 400 x 400, centred at x = (600 - 400) /
        // 2 = 100.
        QCOMPARE(dialog.canvas()->cropRect(), QRectF(100, 0, 400, 400));
        dialog.presetButton(4)->click();
        QCOMPARE(dialog.canvas()->cropRect().width() / dialog.canvas()->cropRect().height(),
                 16.0 / 9.0);
        dialog.presetButton(5)->click();
        // Preset 5 lifts the fixed proportions. The corner drag below depends on it, since it
        // changes the width and the height independently.
        QVERIFY(!dialog.canvas()->aspectRatio());
        // Drag the top-left corner inwards.
        const QRectF area = dialog.canvas()->imageArea();
        const QPoint corner = area.topLeft().toPoint() + QPoint(2, 2);
        QTest::mousePress(dialog.canvas(), Qt::LeftButton, {}, corner);
        QTest::mouseMove(dialog.canvas(), corner + QPoint(60, 40));
        QTest::mouseRelease(dialog.canvas(), Qt::LeftButton, {}, corner + QPoint(60, 40));
        // The drag is 60 by 40 in canvas pixels, the result is in picture pixels. 20 is a loose
        // bound that holds as long as the picture is drawn at less than twice its size.
        QVERIFY(dialog.canvas()->cropRect().left() > 20);
        QVERIFY(dialog.canvas()->cropRect().top() > 20);
        if (!shotsDir().isEmpty()) {
            QDir().mkpath(shotsDir());
            dialog.grab().save(QDir(shotsDir()).filePath(QStringLiteral("crop-dialog.png")));
        }
        // Rounded outwards to whole pixels and taken before writing: the size of the written file
        // is compared with exactly this rectangle.
        const QRect frame = dialog.canvas()->cropRect().toAlignedRect();
        const std::optional<QString> written = dialog.writeResult();
        QVERIFY(written);
        QImageReader reader(*written);
        QCOMPARE(reader.format(), QByteArray("jpeg"));
        QCOMPARE(reader.size(), frame.size());
        QFile::remove(*written);
        // A quarter turn swaps the sides of the whole picture. reset() then has to undo the turn
        // and the frame, not just one of them.
        dialog.rotate();
        QCOMPARE(dialog.canvas()->image().size(), QSize(400, 600));
        dialog.reset();
        QCOMPARE(dialog.canvas()->image().size(), QSize(600, 400));
        QCOMPARE(dialog.canvas()->cropRect(), QRectF(0, 0, 600, 400));
    }

private:
    // Owns its screen, so it can be moved but not copied. The controller is borrowed from that
    // screen and must not be used after it.
    struct Reader
    {
        std::unique_ptr<QWidget> screen;
        ReaderScreenshotController *controller = nullptr;
        // Put before "Crop" it gives the button's object name, as in "pdfCrop". pagesOf() also
        // goes by it to tell which screen class this is.
        QString prefix; // of its controls' names
    };

    // A PDF or an image book open in its reader, ready to crop.
    Reader openReader(bool pdf)
    {
        Reader opened;
        if (pdf) {
            const Book book
                = ReaderFixtures::storedPdf(m_session->container(), QStringLiteral("book.pdf"), 3);
            auto *reader = new PdfReaderScreen(m_session->container(), book);
            // Owned before the wait begins, so the early return on a timeout still frees the
            // screen.
            opened.screen.reset(reader);
            opened.screen->resize(600, 800);
            opened.screen->show();
            QSignalSpy ready(reader, &PdfReaderScreen::documentReady);
            if (!ready.wait(TestWait::kLimitMs))
                return opened;
            opened.controller = reader->screenshotController();
            opened.prefix = QStringLiteral("pdf");
        } else {
            const Book book = ReaderFixtures::storedGallery(
                m_session->container(), m_session->env(), {QStringLiteral("a.png")});
            auto *reader = new ImageReaderScreen(m_session->container(), book);
            opened.screen.reset(reader);
            opened.screen->resize(600, 800);
            opened.screen->show();
            QSignalSpy loaded(reader, &ImageReaderScreen::pagesLoaded);
            if (!loaded.wait(TestWait::kLimitMs))
                return opened;
            opened.controller = reader->screenshotController();
            opened.prefix = QStringLiteral("image");
        }
        QTest::qWait(100);
        return opened;
    }

    // The scrolled view of a reader's pages.
    static QAbstractScrollArea *pagesOf(const Reader &reader)
    {
        // The prefix decides the cast, and it is empty after a timeout, which would take the image
        // branch even for a PDF. Callers therefore check the controller first.
        if (reader.prefix == QLatin1String("pdf"))
            return static_cast<PdfReaderScreen *>(reader.screen.get())->view();
        return static_cast<ImageReaderScreen *>(reader.screen.get())->pageView();
    }

    // Rebuilt by init(). The reader screens are locals of the tests and refer to its container, so
    // they are destroyed before cleanup() resets it.
    std::unique_ptr<ReaderFixtures::Session> m_session;
};

// The cropper has to fit a netbook's screen of 1024 × 600: on the offscreen
// platform these tests run on one of that size.
int main(int argc, char **argv)
{
    // Declared ahead of the application so that the folder and its configuration file exist for as
    // long as the application does.
    QTemporaryDir configDir;
    if (qgetenv("QT_QPA_PLATFORM") == "offscreen" && configDir.isValid()) {
        QFile config(configDir.filePath(QStringLiteral("screen.json")));
        if (config.open(QIODevice::WriteOnly)) {
            config.write(R"({"screens": [{"name": "netbook", "x": 0, "y": 0, "width": 1024,)"
                         R"( "height": 600, "logicalDpi": 96, "logicalBaseDpi": 96,)"
                         R"( "dpr": 1}]})");
            config.close();
            // The platform plugin and its parameters are read when QApplication is constructed, so
            // setting this any later would have no effect. QTEST_MAIN constructs the application
            // itself and leaves no place for it.
            qputenv("QT_QPA_PLATFORM", "offscreen:configfile=" + config.fileName().toLocal8Bit());
        }
    }
    QApplication app(argc, argv);
    app.setAttribute(Qt::AA_Use96Dpi, true);
    TestReaderScreenCrop test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "tst_reader_screen_crop.moc"
