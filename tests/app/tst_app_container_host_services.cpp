/*
 * Checks that each service accessor of one container gives back the same object on every call,
 * then sends a generated page picture through recognition and reads the stored outcome back. The
 * identity checks come first because the recognition half is skipped when English data for
 * Tesseract is absent. A book goes in carrying a bare file name, and its pages come out by book
 * id.
 */
#include "app/app_container.h"
#include "platform/tesseract_ocr_service.h"
#include "services/image_ocr_service.h"
#include "services/native_ocr_platform.h"
#include "services/tts_service.h"
#include "support/await_task.h"
#include "support/test_env.h"
#include "support/text_image.h"
#include "utils/storage_helper.h"

#include <QtTest/QtTest>

// The container's speech and text recognition members: one instance each,
// wired to the container's repository and the in-process Tesseract host.
class TestAppContainerHostServices : public QObject
{
    Q_OBJECT

private slots:
    void singleInstancesWiredTogether()
    {
        TestEnvironment env;
        AppContainer container({env.documentsDir(), env.preferencesFile()});
        QCOMPARE(&container.ttsService(), &container.ttsService());
        QCOMPARE(&container.nativeOcrPlatform(), &container.nativeOcrPlatform());
        QCOMPARE(&container.imageOcrService(), &container.imageOcrService());
        QCOMPARE(container.nativeOcrChannel().name(), QStringLiteral("brindova/native_ocr"));

        // Start-up's call: not awaited, never failing.
        container.ttsService().init();

        if (!TesseractOcrService::installedLanguageCodes(TesseractOcrService::defaultTessdataDir())
                 .contains(QStringLiteral("eng")))
            QSKIP("Tesseract's English language data is not installed");
        const QString name = QStringLiteral("page.png");
        // The picture is written to the absolute path made from the bare name, while the book
        // lists only the name.
        QVERIFY(TextImage::save(StorageHelper::getAbsolutePath(name), {QStringLiteral("Chapter one")}));
        Book book;
        book.id = 3;
        book.format = QStringLiteral("epub");
        book.filePaths = {name};
        ImageOcrService &service = container.imageOcrService();
        // Awaited before the pages are loaded; this call's own outcome is not looked at, so the
        // stored status is the evidence.
        awaitTask(service.recognizeBookBestEffort(book));
        const QList<ImageOcrPage> pages = awaitTask(service.loadBookOcrPages(3));
        QCOMPARE(pages.size(), 1);
        QCOMPARE(pages[0].status, QStringLiteral("succeeded"));
        QCOMPARE(pages[0].engine, QStringLiteral("tesseract"));
        // One word in either case is enough, which leaves room for small misreadings.
        QVERIFY2(pages[0].text.contains(QStringLiteral("Chapter"), Qt::CaseInsensitive),
                 qPrintable(pages[0].text));
    }
};

QTEST_MAIN(TestAppContainerHostServices)
#include "tst_app_container_host_services.moc"
