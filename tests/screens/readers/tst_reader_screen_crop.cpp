#include "providers/app_container.h"
#include "repositories/data_repository.h"
#include "screens/brindova_app.h"
#include "screens/readers/image_reader_screen.h"
#include "screens/readers/pdf_reader_screen.h"
#include "support/await_task.h"
#include "support/reader_fixtures.h"
#include "theme/app_theme.h"
#include "theme/ui/active_theme.h"
#include "utils/storage_helper.h"
#include "widgets/bottom_sheet.h"
#include "widgets/global_cropper.h"
#include "widgets/image_crop_dialog.h"
#include "widgets/note_capture_sheet.h"
#include "widgets/reader_screenshot_wrapper.h"
#include "widgets/snackbar.h"

#include <QFile>
#include <QImageReader>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

namespace {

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

    void init() { m_session = std::make_unique<ReaderFixtures::Session>(); }

    void cleanup()
    {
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
        left->setAutoFillBackground(true);
        QPalette palette = left->palette();
        palette.setColor(QPalette::Window, Qt::blue);
        left->setPalette(palette);
        const QImage image = GlobalCropper::capture(&content, Qt::red);
        QCOMPARE(image.size(), QSize(1600, 1200));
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
        std::unique_ptr<QWidget> screen;
        ReaderScreenshotController *controller = nullptr;
        QString prefix;
        if (pdf) {
            ReaderFixtures::writePdf(StorageHelper::getLibraryPath() + QStringLiteral("/book.pdf"),
                                     3);
            Book book;
            book.title = QStringLiteral("Paper");
            book.format = QStringLiteral("pdf");
            book.filePath = QStringLiteral("book.pdf");
            awaitTask(m_session->container().repository().saveBook(book));
            auto *reader = new PdfReaderScreen(m_session->container(), book);
            screen.reset(reader);
            screen->resize(600, 800);
            screen->show();
            QSignalSpy ready(reader, &PdfReaderScreen::documentReady);
            QVERIFY(ready.wait(10000));
            controller = reader->screenshotController();
            prefix = QStringLiteral("pdf");
        } else {
            const QString dir = m_session->env().path(QStringLiteral("pictures"));
            QDir().mkpath(dir);
            Book book;
            book.title = QStringLiteral("Trip");
            book.format = QStringLiteral("gallery");
            book.filePath = StorageHelper::copyToSandboxSync(
                ReaderFixtures::drawImage(dir, QStringLiteral("a.png"), 1));
            book.filePaths = {book.filePath};
            awaitTask(m_session->container().repository().saveBook(book));
            auto *reader = new ImageReaderScreen(m_session->container(), book);
            screen.reset(reader);
            screen->resize(600, 800);
            screen->show();
            QSignalSpy loaded(reader, &ImageReaderScreen::pagesLoaded);
            QVERIFY(loaded.wait(10000));
            controller = reader->screenshotController();
            prefix = QStringLiteral("image");
        }
        QVERIFY(controller);
        QTest::qWait(100);

        int calls = 0;
        QString capturePath;
        QString croppedPath;
        bool croppingDuringRun = false;
        GlobalCropper::setCropperOverride([&](QString path) -> QCoro::Task<std::optional<QString>> {
            ++calls;
            capturePath = path;
            croppingDuringRun = controller->isCropping();
            QImage capture(path);
            croppedPath = path + QStringLiteral(".jpg");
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
        QCOMPARE(QImage(capturePath).size(), controller->captureTarget()->size() * 2);
        QTRY_VERIFY(!controller->isCropping());
        QWidget *preview = nullptr;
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
        QCOMPARE(note->args().initialImageBytes, cropped.readAll());
        cropped.close();
        QVERIFY(!note->args().autoPickImage);
        QVERIFY(note->args().book && note->args().book->isStored());
        QVERIFY(QFile::exists(croppedPath));
        BottomSheet::of(note)->pop();
        QTRY_VERIFY(!QFile::exists(croppedPath));
        QTRY_VERIFY(!QFile::exists(capturePath));
        QCOMPARE(calls, 1);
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
        ReaderScreenshotController controller(m_session->container(), &screen);
        controller.setCaptureTarget(content);
        QString capturePath;
        GlobalCropper::setCropperOverride([&](QString path) -> QCoro::Task<std::optional<QString>> {
            capturePath = path;
            co_return std::nullopt;
        });
        awaitTask(controller.captureAndCrop(Book {}));
        QVERIFY(!controller.isCropping());
        QVERIFY(!capturePath.isEmpty());
        QVERIFY(!QFile::exists(capturePath));
        QVERIFY(!Snackbar::current(&screen));
        QVERIFY(!screen.findChild<QWidget *>(QStringLiteral("cropPreviewSheet")));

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
        const QString source
            = ReaderFixtures::drawImage(dir, QStringLiteral("page.png"), 7, QSize(600, 400));
        ImageCropDialog dialog(source, m_session->container().l10n());
        QCOMPARE(dialog.windowTitle(), QStringLiteral("框选提取内容"));
        dialog.show();
        QVERIFY(dialog.presetButton(0)->isChecked());
        QCOMPARE(dialog.canvas()->cropRect(), QRectF(0, 0, 600, 400));
        dialog.presetButton(1)->click();
        QCOMPARE(dialog.canvas()->cropRect(), QRectF(100, 0, 400, 400));
        dialog.presetButton(4)->click();
        QCOMPARE(dialog.canvas()->cropRect().width() / dialog.canvas()->cropRect().height(),
                 16.0 / 9.0);
        dialog.presetButton(5)->click();
        QVERIFY(!dialog.canvas()->aspectRatio());
        // Drag the top-left corner inwards.
        const QRectF area = dialog.canvas()->imageArea();
        const QPoint corner = area.topLeft().toPoint() + QPoint(2, 2);
        QTest::mousePress(dialog.canvas(), Qt::LeftButton, {}, corner);
        QTest::mouseMove(dialog.canvas(), corner + QPoint(60, 40));
        QTest::mouseRelease(dialog.canvas(), Qt::LeftButton, {}, corner + QPoint(60, 40));
        QVERIFY(dialog.canvas()->cropRect().left() > 20);
        QVERIFY(dialog.canvas()->cropRect().top() > 20);
        if (!shotsDir().isEmpty()) {
            QDir().mkpath(shotsDir());
            dialog.grab().save(QDir(shotsDir()).filePath(QStringLiteral("crop-dialog.png")));
        }
        const QRect frame = dialog.canvas()->cropRect().toAlignedRect();
        const std::optional<QString> written = dialog.writeResult();
        QVERIFY(written);
        QImageReader reader(*written);
        QCOMPARE(reader.format(), QByteArray("jpeg"));
        QCOMPARE(reader.size(), frame.size());
        QFile::remove(*written);
        dialog.rotate();
        QCOMPARE(dialog.canvas()->image().size(), QSize(400, 600));
        dialog.reset();
        QCOMPARE(dialog.canvas()->image().size(), QSize(600, 400));
        QCOMPARE(dialog.canvas()->cropRect(), QRectF(0, 0, 600, 400));
    }

private:
    std::unique_ptr<ReaderFixtures::Session> m_session;
};

QTEST_MAIN(TestReaderScreenCrop)
#include "tst_reader_screen_crop.moc"
