/*
 * Drives ReaderRouter through opening books and converting PDFs, with a fake screen and a fake
 * compiler around it. A Fixture supplies preferences, an event log and the compile function, while
 * a FakeHost answers dialogs and records what it was asked to show. Two stored values per book, an
 * open mode and a converted path, decide whether a PDF opens at once or asks first. Tests seed
 * these values, run a coroutine to its end with awaitTask, then compare the host's calls, the
 * stored values and the events.
 */
#include "l10n/app_localizations.h"
#include "repositories/assistant_event_logger.h"
#include "services/reader_router.h"
#include "storage/preference_store.h"
#include "support/await_task.h"
#include "support/in_memory_secure_key_store.h"
#include "support/test_env.h"
#include "utils/epub_package.h"
#include "utils/storage_helper.h"

#include <QDir>
#include <QFile>
#include <QJsonObject>

#include <qcoro/qcorotimer.h>

// Records what the router asks of its screen and answers the dialogs.
class FakeHost final : public ReaderRouterHost
{
public:
    // Switched off in the middle of a compile to play a screen that has gone away while the router
    // was waiting.
    bool mounted = true;
    // Left empty, this and epubMode stand for a dialog the user dismissed, so a test must set them
    // before the router asks.
    std::optional<PdfOpenChoice> openChoice;
    std::optional<PdfToEpubMode> epubMode;
    // Dialogs, progress and pushes share one list, so a test can check their order as well as
    // their presence. Notices are kept apart and do not show up here.
    QStringList calls;
    QList<EpubOpenRequest> epubRequests;
    QStringList notices;
    // Follows the last show or close call; it must be false once a conversion has ended, whichever
    // way it ended.
    bool progressShown = false;

    bool isMounted() const override { return mounted; }
    // Fixed to English because the tests compare notices with literal English text.
    const AppLocalizations &localizations() const override { return lookupAppLocalizations(u"en"); }
    QCoro::Task<std::optional<PdfOpenChoice>> showPdfOpenChoiceDialog() override
    {
        calls.append(QStringLiteral("choiceDialog"));
        std::optional<PdfOpenChoice> choice = openChoice;
        co_return choice;
    }
    QCoro::Task<std::optional<PdfToEpubMode>> showPdfEpubModeDialog() override
    {
        calls.append(QStringLiteral("modeDialog"));
        std::optional<PdfToEpubMode> mode = epubMode;
        co_return mode;
    }
    void showBlockingLoadingDialog(const QString &message) override
    {
        // The message is part of the entry, so tests that reach this point look at the entries
        // after it instead of comparing the whole list.
        calls.append(QStringLiteral("progress:") + message);
        progressShown = true;
    }
    void closeBlockingLoadingDialog() override
    {
        calls.append(QStringLiteral("closeProgress"));
        progressShown = false;
    }
    void showNotice(const QString &text) override { notices.append(text); }
    QCoro::Task<void> pushEpubReader(EpubOpenRequest request) override
    {
        calls.append(QStringLiteral("epub"));
        epubRequests.append(request);
        // Without a co_return the function would not be a coroutine and would have to build a Task
        // to return.
        co_return;
    }
    // The book and the progress are dropped here, so only the EPUB path can be checked for the
    // position it was given.
    QCoro::Task<void> pushPdfReader(Book, std::optional<double>) override
    {
        calls.append(QStringLiteral("pdf"));
        co_return;
    }
    QCoro::Task<void> pushImageReader(Book, std::optional<double>) override
    {
        calls.append(QStringLiteral("image"));
        co_return;
    }
    // Leaves out dialogs and progress, for tests that care only about which reader opened and how
    // often.
    QStringList pushes() const
    {
        QStringList result;
        for (const QString &call : calls) {
            if (call == QLatin1String("epub") || call == QLatin1String("pdf") || call == QLatin1String("image"))
                result.append(call);
        }
        return result;
    }
};

class TestReaderRouter : public QObject
{
    Q_OBJECT

private:
    // Member order matters. The store needs env, the event logger needs the store and the keys,
    // and the router is built last from the store and the logger; destruction runs the other way
    // round. The compile function captures this, so a Fixture must stay where it was created.
    struct Fixture
    {
        TestEnvironment env;
        PreferenceStore prefs{env.preferencesFile()};
        InMemorySecureKeyStore keys;
        AssistantEventLogger events{prefs, keys};
        QStringList compiled; // absolute paths handed to the compiler
        std::optional<QString> compileError;
        // Called once the compiler has resumed and before it fails or succeeds, so one hook serves
        // both outcomes.
        std::function<void()> duringCompile;
        ReaderRouter router{prefs, events,
                            [this](QString path, QString, QString, PdfToEpubMode mode)
                                -> QCoro::Task<CompiledPublication> {
                                compiled.append(path);
                                // Suspends for real, so the router has to carry on from the event
                                // loop. A compiler that finished at once would not exercise what
                                // happens while a caller waits.
                                co_await QCoro::sleepFor(std::chrono::milliseconds(5));
                                if (duringCompile)
                                    duringCompile();
                                if (compileError)
                                    throw EpubCompileError(*compileError);
                                CompiledPublication publication;
                                // The name tells which mode reached the compiler. No file is
                                // written, so the tests look at the path that is stored and
                                // pushed, not at any content.
                                publication.epubPath = mode == PdfToEpubMode::pageImages
                                                           ? QStringLiteral("new_images.epub")
                                                           : QStringLiteral("new_text.epub");
                                co_return publication;
                            }};

        // An absent key and an empty value both read as an empty string here, which the tests take
        // to mean that nothing is stored.
        QString mode(const Book &book) const
        {
            return prefs.getString(ReaderRouter::kPdfOpenModePrefix + ReaderRouter::pdfPreferenceSuffix(book))
                .value_or(QString());
        }
        QString converted(const Book &book) const
        {
            return prefs
                .getString(ReaderRouter::kPdfConvertedEpubPrefix + ReaderRouter::pdfPreferenceSuffix(book))
                .value_or(QString());
        }
        // An empty argument leaves its key alone, which lets a test build half-filled states, such
        // as a converted path without a mode.
        void store(const Book &book, const QString &mode, const QString &path)
        {
            const QString suffix = ReaderRouter::pdfPreferenceSuffix(book);
            if (!mode.isEmpty())
                prefs.setString(ReaderRouter::kPdfOpenModePrefix + suffix, mode);
            if (!path.isEmpty())
                prefs.setString(ReaderRouter::kPdfConvertedEpubPrefix + suffix, path);
        }
        QStringList eventTypes()
        {
            QStringList types;
            // Events come back oldest first while the limit keeps the newest: the tests below find
            // "book.opened" ahead of later events, yet a limit of 1 returns the later one.
            for (const AssistantEvent &event : events.store().loadRecentEvents(50))
                types.append(event.eventType);
            return types;
        }
    };

    // The default id makes separate calls describe the same book, so a test may call pdfBook()
    // again to read what was stored under "id_5". An id of 0 plays a book without a usable id.
    static Book pdfBook(qint64 id = 5)
    {
        Book book;
        book.id = id;
        book.title = QStringLiteral("Manual");
        book.author = QStringLiteral("Someone");
        book.format = QStringLiteral("pdf");
        book.filePath = QStringLiteral("123_manual.pdf");
        return book;
    }

    // One byte is enough, since the tests only need the file to exist. A failed QVERIFY marks the
    // test as failed but returns from this helper only, so the calling test runs on.
    static void createLibraryFile(const QString &name)
    {
        QDir().mkpath(StorageHelper::getLibraryPath());
        QFile file(StorageHelper::getLibraryPath() + QLatin1Char('/') + name);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("x");
    }

private slots:
    // The rows mix upper and lower case because the format must be matched regardless of case.
    // Formats without a reader must push nothing at all.
    void routesByFormat_data()
    {
        QTest::addColumn<QString>("format");
        QTest::addColumn<QStringList>("pushes");
        QTest::newRow("EPUB") << QStringLiteral("EPUB") << QStringList{QStringLiteral("epub")};
        QTest::newRow("epub") << QStringLiteral("epub") << QStringList{QStringLiteral("epub")};
        QTest::newRow("JPEG") << QStringLiteral("JPEG") << QStringList{QStringLiteral("image")};
        QTest::newRow("png") << QStringLiteral("png") << QStringList{QStringLiteral("image")};
        QTest::newRow("jpg") << QStringLiteral("jpg") << QStringList{QStringLiteral("image")};
        QTest::newRow("gallery") << QStringLiteral("Gallery") << QStringList{QStringLiteral("image")};
        QTest::newRow("txt") << QStringLiteral("txt") << QStringList{};
        QTest::newRow("docx") << QStringLiteral("docx") << QStringList{};
        QTest::newRow("empty") << QString() << QStringList{};
    }

    void routesByFormat()
    {
        QFETCH(QString, format);
        QFETCH(QStringList, pushes);
        Fixture f;
        FakeHost host;
        Book book = pdfBook(9);
        // The file path still ends in ".pdf", so a row passes only if the router goes by the
        // format and not by the extension.
        book.format = format;
        awaitTask(f.router.openBook(host, book, QStringLiteral("epubcfi(/6/2!/4/2:0)"), 0.5));
        QCOMPARE(host.pushes(), pushes);
        const QList<AssistantEvent> events = f.events.store().loadRecentEvents(50);
        // One event is expected even for "txt" or an empty format: opening is logged whether or
        // not a reader follows.
        QCOMPARE(events.size(), 1);
        const AssistantEvent &opened = events.first();
        QCOMPARE(opened.eventType, QStringLiteral("book.opened"));
        QCOMPARE(opened.bookId, std::optional<qint64>(9));
        // Three of the four keys are checked below; the count makes a key added to the event fail
        // here.
        QCOMPARE(opened.metadata.keys().size(), 4);
        // The event keeps the book's own spelling, so the "EPUB" row must log "EPUB" even though
        // routing ignores case.
        QCOMPARE(opened.metadata.value(QStringLiteral("format")).toString(), format);
        QCOMPARE(opened.metadata.value(QStringLiteral("jump_to_progress")).toDouble(), 0.5);
        QCOMPARE(opened.metadata.value(QStringLiteral("has_jump_to_cfi")).toBool(), true);
        if (pushes == QStringList{QStringLiteral("epub")}) {
            QCOMPARE(host.epubRequests.first().jumpToCfi, std::optional<QString>(QStringLiteral("epubcfi(/6/2!/4/2:0)")));
            // The override names a converted file. A book that is an EPUB already must open from
            // its own path.
            QVERIFY(!host.epubRequests.first().bookFilePathOverride);
        }
    }

    void openedEventWithoutTargetsOrId()
    {
        Fixture f;
        FakeHost host;
        Book book = pdfBook(0);
        book.format = QStringLiteral("epub");
        // The empty string stands for a jump target that was passed but says nothing; it has to
        // count as no target, just like an absent one.
        awaitTask(f.router.openBook(host, book, QString(), std::nullopt));
        const AssistantEvent opened = f.events.store().loadRecentEvents(1).first();
        QVERIFY(!opened.bookId);
        QVERIFY(opened.metadata.value(QStringLiteral("jump_to_progress")).isNull());
        QCOMPARE(opened.metadata.value(QStringLiteral("has_jump_to_cfi")).toBool(), false);
    }

    void preferenceSuffix()
    {
        QCOMPARE(ReaderRouter::pdfPreferenceSuffix(pdfBook(12)), QStringLiteral("id_12"));
        Book unsaved = pdfBook(0);
        unsaved.filePath = QStringLiteral("/tmp/Ä?x.pdf"); // bytes that need "-", "_" and padding
        const QString suffix = ReaderRouter::pdfPreferenceSuffix(unsaved);
        // The path is 13 bytes in UTF-8, four groups of three and one left over, so the result has
        // 20 characters and ends in "==". The group 70 2F C3 holds the six bits 111111, which
        // standard Base64 writes as "/" and this alphabet as "_".
        QCOMPARE(suffix, QString::fromLatin1(unsaved.filePath.toUtf8().toBase64(QByteArray::Base64UrlEncoding)));
        QVERIFY(suffix.endsWith(QLatin1Char('=')));
        QVERIFY(!suffix.contains(QLatin1Char('+')) && !suffix.contains(QLatin1Char('/')));
    }

    void storedPdfModeOpensThePdfReader()
    {
        Fixture f;
        createLibraryFile(QStringLiteral("conv.epub"));
        FakeHost host;
        const Book book = pdfBook();
        // The converted file exists as well, so this shows that the stored mode wins over an
        // available conversion.
        f.store(book, QStringLiteral("pdf"), QStringLiteral("conv.epub"));
        awaitTask(f.router.openBook(host, book));
        // Compares the whole list, which also proves that no dialog was shown.
        QCOMPARE(host.calls, QStringList{QStringLiteral("pdf")});
    }

    void storedEpubModeOpensTheConversion()
    {
        Fixture f;
        createLibraryFile(QStringLiteral("conv.epub"));
        FakeHost host;
        const Book book = pdfBook();
        f.store(book, QStringLiteral("epubImages"), QStringLiteral("conv.epub"));
        awaitTask(f.router.openBook(host, book, QStringLiteral("cfi"), 0.25));
        QCOMPARE(host.calls, QStringList{QStringLiteral("epub")});
        const ReaderRouterHost::EpubOpenRequest request = host.epubRequests.first();
        // The override is the stored library name, handed on as it is and not made absolute.
        QCOMPARE(request.bookFilePathOverride, std::optional<QString>(QStringLiteral("conv.epub")));
        QCOMPARE(request.jumpToCfi, std::optional<QString>(QStringLiteral("cfi")));
        QCOMPARE(request.jumpToProgress, std::optional<double>(0.25));
    }

    void missingConversionIsForgotten()
    {
        Fixture f;
        FakeHost host;
        const Book book = pdfBook();
        // The mode asks for the EPUB but its file was never created. Both values have to go, and
        // the book is then treated like one opened for the first time, hence the dialog.
        // Dismissing it stores nothing new, so the empty values below come from the clean-up.
        f.store(book, QStringLiteral("epubText"), QStringLiteral("gone.epub"));
        awaitTask(f.router.openBook(host, book)); // dialog dismissed
        QCOMPARE(host.calls, QStringList{QStringLiteral("choiceDialog")});
        QVERIFY(f.mode(book).isEmpty());
        QVERIFY(f.converted(book).isEmpty());
    }

    void firstOpenDialogOutcomes()
    {
        {
            Fixture f; // dismissed: nothing stored, nothing opened
            FakeHost host;
            awaitTask(f.router.openBook(host, pdfBook()));
            QVERIFY(host.pushes().isEmpty());
            QVERIFY(f.mode(pdfBook()).isEmpty());
            // The opening is logged even though the user backed out and no reader appeared.
            QCOMPARE(f.eventTypes(), QStringList{QStringLiteral("book.opened")});
        }
        {
            Fixture f; // keep using PDF
            FakeHost host;
            host.openChoice = ReaderRouterHost::PdfOpenChoice::keepPdf;
            awaitTask(f.router.openBook(host, pdfBook()));
            QCOMPARE(host.pushes(), QStringList{QStringLiteral("pdf")});
            QCOMPARE(f.mode(pdfBook()), QStringLiteral("pdf"));
            QCOMPARE(f.eventTypes(), (QStringList{QStringLiteral("book.opened"),
                                                  QStringLiteral("pdf.open_mode_selected")}));
            const AssistantEvent selected = f.events.store().loadRecentEvents(1).first();
            QCOMPARE(selected.metadata.value(QStringLiteral("mode")).toString(), QStringLiteral("pdf"));
        }
        {
            Fixture f; // convert, page images
            FakeHost host;
            host.openChoice = ReaderRouterHost::PdfOpenChoice::convertToEpub;
            host.epubMode = PdfToEpubMode::pageImages;
            awaitTask(f.router.openBook(host, pdfBook(), std::nullopt, 0.4));
            // The book holds a bare library name, while the compiler must receive the full path.
            QCOMPARE(f.compiled, QStringList{StorageHelper::getAbsolutePath(QStringLiteral("123_manual.pdf"))});
            QCOMPARE(f.mode(pdfBook()), QStringLiteral("epubImages"));
            // What the compiler returned is stored unchanged, under the same name that the reader
            // is given below.
            QCOMPARE(f.converted(pdfBook()), QStringLiteral("new_images.epub"));
            QVERIFY(!host.progressShown);
            QCOMPARE(host.calls.last(), QStringLiteral("epub"));
            // The progress dialog must close before the reader is pushed; the other order would
            // leave it to be closed with the reader already on top.
            QCOMPARE(host.calls.at(host.calls.size() - 2), QStringLiteral("closeProgress"));
            QCOMPARE(host.epubRequests.first().bookFilePathOverride,
                     std::optional<QString>(QStringLiteral("new_images.epub")));
            QCOMPARE(host.epubRequests.first().jumpToProgress, std::optional<double>(0.4));
            const AssistantEvent converted = f.events.store().loadRecentEvents(1).first();
            QCOMPARE(converted.eventType, QStringLiteral("pdf.converted"));
            QCOMPARE(converted.metadata.value(QStringLiteral("generated_epub_path")).toString(),
                     QStringLiteral("new_images.epub"));
            QCOMPARE(converted.metadata.value(QStringLiteral("mode")).toString(), QStringLiteral("epubImages"));
        }
    }

    void modeDialogDismissedStoresNothing()
    {
        Fixture f;
        FakeHost host;
        // Calling the conversion directly skips the choice between PDF and EPUB, so the mode
        // dialog is the only call expected.
        QCOMPARE(awaitTask(f.router.convertPdfBookToEpub(host, pdfBook())), false);
        QCOMPARE(host.calls, QStringList{QStringLiteral("modeDialog")});
        QVERIFY(f.compiled.isEmpty());
        QVERIFY(f.mode(pdfBook()).isEmpty());
    }

    void conversionFailureClosesTheDialogAndTells()
    {
        Fixture f;
        FakeHost host;
        host.epubMode = PdfToEpubMode::reflowableText;
        // Seeds an earlier choice, so the test can show that a failed conversion leaves it as it
        // was.
        f.store(pdfBook(), QStringLiteral("pdf"), QString());
        f.compileError = QStringLiteral("未能从 PDF 提取到可重排文本，建议改用整页图片模式。");
        QCOMPARE(awaitTask(f.router.convertPdfBookToEpub(host, pdfBook())), false);
        QVERIFY(!host.progressShown);
        // The compiler's message is passed on word for word behind the translated prefix.
        QCOMPARE(host.notices,
                 QStringList{QStringLiteral("Failed to convert PDF to EPUB: ") + *f.compileError});
        QCOMPARE(f.mode(pdfBook()), QStringLiteral("pdf"));
        QVERIFY(f.converted(pdfBook()).isEmpty());
    }

    void vanishedCallerStillGetsTheRealOutcome()
    {
        Fixture f;
        FakeHost host;
        host.epubMode = PdfToEpubMode::reflowableText;
        // The host turns unmounted while the router is waiting for the compiler. The result must
        // still be stored and returned as true, but nothing more may be shown apart from closing
        // the dialog.
        f.duringCompile = [&host] { host.mounted = false; };
        QCOMPARE(awaitTask(f.router.convertPdfBookToEpub(host, pdfBook(), std::nullopt, std::nullopt, true)),
                 true);
        QVERIFY(!host.progressShown); // the dialog is gone even though the caller is
        QVERIFY(host.pushes().isEmpty());
        QVERIFY(host.notices.isEmpty());
        QCOMPARE(f.mode(pdfBook()), QStringLiteral("epubText"));
        QCOMPARE(f.converted(pdfBook()), QStringLiteral("new_text.epub"));

        // A failure while the caller is gone: dialog closed, no notice, false.
        Fixture g;
        FakeHost gone;
        gone.epubMode = PdfToEpubMode::pageImages;
        g.compileError = QStringLiteral("PDF 没有可转换页面");
        // The hook runs before the error is thrown, so the router finds the screen gone at the
        // moment it handles the failure.
        g.duringCompile = [&gone] { gone.mounted = false; };
        QCOMPARE(awaitTask(g.router.convertPdfBookToEpub(gone, pdfBook())), false);
        QVERIFY(!gone.progressShown);
        QVERIFY(gone.notices.isEmpty());
    }

    void existingConversionIsReused()
    {
        Fixture f;
        createLibraryFile(QStringLiteral("old.epub"));
        FakeHost host;
        // Only a path is stored, with no mode. Since the file exists, the router returns true
        // without compiling and records "epubText", although no mode dialog was answered.
        f.store(pdfBook(), QString(), QStringLiteral("old.epub"));
        QCOMPARE(awaitTask(f.router.convertPdfBookToEpub(host, pdfBook())), true);
        QVERIFY(f.compiled.isEmpty());
        QCOMPARE(f.mode(pdfBook()), QStringLiteral("epubText"));
        QCOMPARE(host.notices, QStringList{QStringLiteral("Will open as EPUB from now on")});
        // Opening now goes straight to the EPUB reader.
        awaitTask(f.router.openBook(host, pdfBook()));
        // The list covers both calls, so a single entry also shows that the conversion call opened
        // no reader by itself.
        QCOMPARE(host.pushes(), QStringList{QStringLiteral("epub")});
    }

    void convertedCheck()
    {
        Fixture f;
        Book epub = pdfBook();
        epub.format = QStringLiteral("epub");
        // Both books in this test have id 5 and so share their keys. What is stored here for the
        // EPUB book is what the PDF book finds further down.
        f.store(epub, QStringLiteral("epubText"), QStringLiteral("gone.epub"));
        QVERIFY(!f.router.hasConvertedPdfEpub(epub));
        QCOMPARE(f.converted(epub), QStringLiteral("gone.epub")); // untouched for an EPUB book

        Book pdf = pdfBook();
        pdf.format = QStringLiteral("PDF");
        // This question has a side effect: for a PDF whose converted file is absent it also
        // removes both stored values.
        QVERIFY(!f.router.hasConvertedPdfEpub(pdf)); // keys present, file missing
        QVERIFY(f.mode(pdf).isEmpty());
        QVERIFY(f.converted(pdf).isEmpty());

        createLibraryFile(QStringLiteral("here.epub"));
        // The check above cleared the values, so they have to be stored again before the file can
        // be found.
        f.store(pdf, QStringLiteral("epubText"), QStringLiteral("here.epub"));
        QVERIFY(f.router.hasConvertedPdfEpub(pdf));
    }
};

// Creates a QCoreApplication, whose event loop the timer in the fake compiler needs; no window
// system is required.
QTEST_GUILESS_MAIN(TestReaderRouter)
#include "tst_reader_router.moc"
