/*
 * Drives the sheet that captures a note from a picture or from selected text, with the recogniser
 * and the image picker replaced by fakes. A test installs the fakes it needs in the session's
 * container, builds the sheet from its arguments, waits for `initialized`, then reads the fields
 * or saves and loads the notes back. The fakes have to be in place before the sheet exists, and
 * its state is compared only after `initialized`, which arrives once the event loop runs. The
 * stored note is the final evidence: the kinds and order of its blocks, its source type and its
 * book.
 */
#include "repositories/assistant_event_logger.h"
#include "support/await_task.h"
#include "support/fake_method_channel.h"
#include "support/reader_fixtures.h"
#include "support/test_wait.h"
#include "support/ui_test_helpers.h"
#include "widgets/bottom_sheet.h"
#include "widgets/note_capture_sheet.h"

#include <QClipboard>
#include <QLabel>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QtTest/QtTest>

namespace {

// Recognition that answers at once with `text` and remembers the paths it
// was given (and whether each still existed then).
struct FakeOcr
{
    // The spaces on either side matter: the gallery test expects "Hello OCR" in the field, which
    // shows that the sheet trims what the recogniser returns.
    QString text = QStringLiteral("  Hello OCR  ");
    bool available = true;
    QStringList paths;
    // Runs parallel to `paths`: entry i tells whether the file at `paths[i]` was there when the
    // request came in.
    QList<bool> existed;

    // The handler keeps a pointer to this object, so the object has to stay where it is, neither
    // moved nor destroyed, for as long as the sheet may still ask for recognition.
    std::unique_ptr<FakeMethodChannel> channel()
    {
        return std::make_unique<FakeMethodChannel>([this](const QString &method,
                                                          const QVariant &arguments) -> QVariant {
            // Only the availability query is told apart by name. A call by any other name is taken
            // as a request to recognise the file in `absolutePath`.
            if (method == QLatin1String("getAvailability"))
                return QVariantMap {{QStringLiteral("available"), available},
                                    {QStringLiteral("engine"), QStringLiteral("tesseract")}};
            const QString path = arguments.toMap().value(QStringLiteral("absolutePath")).toString();
            paths << path;
            // This has to be looked up during the call. A temporary picture is gone once the sheet
            // has initialised, so a check made later by the test could not tell a deleted file
            // from one that never existed.
            existed << QFile::exists(path);
            return QVariantMap {{QStringLiteral("text"), text}};
        });
    }
};

// Saves a book and returns the same local object that was handed to `saveBook`, not one read back
// from the store. Tests pass it to the sheet and later compare its id with the note's `bookId`.
Book storeBook(AppContainer &container)
{
    Book book;
    book.title = QStringLiteral("Walden");
    book.author = QStringLiteral("Thoreau");
    book.format = QStringLiteral("epub");
    book.filePath = QStringLiteral("walden.epub");
    book.lastReadAt = Timestamp::now();
    awaitTask(container.repository().saveBook(book));
    return book;
}

// Reduces a note to its block kinds in stored order, so one comparison covers the number of
// blocks, their kinds and their sequence.
QStringList kinds(const Note &note)
{
    QStringList out;
    for (const NoteBlock &block : note.blocks())
        out << noteBlockKindName(block.kind);
    return out;
}

} // namespace

// Qt Test runs each private slot as a test of its own. Each opens its own session, and the checks
// for exactly one stored note rely on that session starting with none.
class TestNoteCaptureSheet : public QObject
{
    Q_OBJECT

private slots:
    // Follows the whole path through the static `show`: pick a file, recognise it, save by the
    // button, and receive the answer. The stored note, the refresh signals and the logged event
    // are then compared.
    void galleryNoteIsRecognisedAndSaved()
    {
        ReaderFixtures::Session session;
        AppContainer &container = session.container();
        FakeOcr ocr;
        container.setNativeOcrChannel(ocr.channel());
        auto picker = std::make_unique<FakeImagePicker>();
        const QString picked = ReaderFixtures::drawImage(session.env().documentsDir(),
                                                         QStringLiteral("page.png"), 1);
        picker->files = {picked};
        // The container takes over the picker below, so this plain pointer is the only way left to
        // read its call count. It stays valid while the container keeps that picker.
        FakeImagePicker *fakePicker = picker.get();
        container.setImagePicker(std::move(picker));
        QSignalSpy notesChanged(&container.notesRefresh(), &RefreshSignal::changed);
        QSignalSpy homeChanged(&container.assistantHomeRefresh(), &RefreshSignal::changed);

        QWidget window;
        window.resize(500, 900);
        window.show();
        // Empty means that the sheet is still open; a value of false would mean that it closed
        // without saving. A plain bool could not tell the two apart.
        std::optional<bool> result;
        NoteCaptureSheetArgs args;
        args.imageSource = NoteImageSource::gallery;
        // Everything comes in as a parameter, not as a capture: parameters are kept in the
        // coroutine's frame, while the lambda object dies at the end of this statement and its
        // captures would dangle after the first suspension. The pointers refer to locals that
        // outlive the wait.
        auto task = [](QWidget *parent, AppContainer *c, NoteCaptureSheetArgs a,
                       std::optional<bool> *out) -> QCoro::Task<void> {
            *out = co_await NoteCaptureSheet::show(parent, *c, a);
        }(&window, &container, args, &result);
        // The coroutine starts running at once, so the sheet is already a child of the window when
        // the call returns.
        auto *sheet = window.findChild<NoteCaptureSheet *>();
        QVERIFY(sheet);
        // The spy can only be attached after `show` has made the sheet. This works because
        // `initialized` is emitted later, from the event loop; a signal sent during construction
        // would be missed and the wait would time out.
        QSignalSpy initialized(sheet, &NoteCaptureSheet::initialized);
        QVERIFY(initialized.wait(TestWait::kLimitMs));
        QCOMPARE(fakePicker->fileCalls, 1);
        QVERIFY(sheet->hasImage());
        QCOMPARE(sheet->bodyField()->toPlainText(), QStringLiteral("Hello OCR"));
        QCOMPARE(sheet->recognisedText(), std::optional<QString>(QStringLiteral("Hello OCR")));
        QVERIFY(sheet->showOcrModes());
        QVERIFY(sheet->modeSegments()->isVisible());
        QCOMPARE(sheet->saveMode(), NoteImageSaveMode::rich);
        QCOMPARE(sheet->engineLabel()->text(), QStringLiteral("设备识别 · tesseract"));
        QVERIFY(!sheet->cameraButton()->isVisible());
        QCOMPARE(ocr.paths, QStringList {picked}); // the picked file itself, no copy
        grabTo(window, QStringLiteral("capture_sheet_recognised.png"));

        sheet->saveButton()->click();
        // The click only starts the save. The result is set when `show` finishes in the event
        // loop, so it has to be polled for.
        QTRY_VERIFY(result.has_value());
        QVERIFY(*result);
        const QList<Note> notes = awaitTask(container.repository().getAllNotes());
        QCOMPARE(notes.size(), 1);
        // The body was left as recognised, so it is stored as `ocr_text`. Text typed by the user
        // becomes a `text` block instead, as the next test shows.
        QCOMPARE(kinds(notes.first()), (QStringList {"image", "ocr_text"}));
        QCOMPARE(notes.first().sourceType, QStringLiteral("gallery"));
        QCOMPARE(notes.first().bookId, -1);
        QCOMPARE(notes.first().bookTitle, QStringLiteral("Free Note"));
        QCOMPARE(notesChanged.count(), 1);
        QCOMPARE(homeChanged.count(), 1);

        // The limit of 10 is well above the one event expected, so a second event logged by
        // mistake would show up in the count.
        const QList<AssistantEvent> events
            = container.assistantEventLogger().store().loadRecentEvents(10);
        QCOMPARE(events.size(), 1);
        const AssistantEvent &event = events.first();
        QCOMPARE(event.eventType, QStringLiteral("note.created"));
        QCOMPARE(event.noteId, std::optional<qint64>(notes.first().id));
        QVERIFY(!event.bookId); // a free note has no book
        QCOMPARE(event.metadata.value(QStringLiteral("source_type")).toString(),
                 QStringLiteral("gallery"));
        QCOMPARE(event.metadata.value(QStringLiteral("ocr_engine")).toString(),
                 QStringLiteral("tesseract"));
        QCOMPARE(event.metadata.value(QStringLiteral("has_image")).toBool(), true);
        QCOMPARE(event.metadata.value(QStringLiteral("has_plain_text")).toBool(), true);
    }

    // Hands the sheet raw bytes instead of a path. The recogniser needs a file, so the sheet has
    // to write one, and the fake's records show that it existed during the call and was gone
    // afterwards.
    void callersPictureIsRecognisedFromATemporaryFileThatGoesAway()
    {
        ReaderFixtures::Session session;
        AppContainer &container = session.container();
        FakeOcr ocr;
        container.setNativeOcrChannel(ocr.channel());
        QFile file(
            ReaderFixtures::drawImage(session.env().documentsDir(), QStringLiteral("c.jpg"), 2));
        QVERIFY(file.open(QIODevice::ReadOnly));
        NoteCaptureSheetArgs args;
        args.book = storeBook(container);
        args.initialImageBytes = file.readAll();
        NoteCaptureSheet sheet(container, args);
        // Typed before recognition ends: not replaced by the result.
        sheet.bodyField()->setPlainText(QStringLiteral("my own words"));
        QSignalSpy initialized(&sheet, &NoteCaptureSheet::initialized);
        QVERIFY(initialized.wait(TestWait::kLimitMs));
        QCOMPARE(ocr.paths.size(), 1);
        QVERIFY(ocr.paths.first().contains(QStringLiteral("note_capture_")));
        QCOMPARE(ocr.existed, QList<bool> {true});
        QVERIFY(!QFile::exists(ocr.paths.first()));
        QCOMPARE(sheet.bodyField()->toPlainText(), QStringLiteral("my own words"));
        // Bytes from the caller carry no image source in the draft, yet the saved note below gets
        // the source type `camera`.
        QCOMPARE(sheet.draft().imageSource, std::optional<NoteImageSource>());
        awaitTask(sheet.saveNote());
        const QList<Note> notes = awaitTask(container.repository().getAllNotes());
        QCOMPARE(notes.size(), 1);
        QCOMPARE(notes.first().sourceType, QStringLiteral("camera"));
        QCOMPARE(kinds(notes.first()), (QStringList {"image", "text"}));
        QCOMPARE(notes.first().bookId, args.book->id);
    }

    // A note made from a passage keeps its place in the book: progress and CFI have to come back
    // from the store unchanged, and the recogniser must not be asked at all.
    void selectedTextOffersNoPictureAndSavesOneTextBlock()
    {
        ReaderFixtures::Session session;
        AppContainer &container = session.container();
        FakeOcr ocr;
        container.setNativeOcrChannel(ocr.channel());
        NoteCaptureSheetArgs args;
        args.book = storeBook(container);
        args.initialText = QStringLiteral("Selected passage");
        args.progress = 0.4;
        args.cfi = QStringLiteral("epubcfi(/6/2!/4/1:0)");
        args.initialComment = QStringLiteral("why it matters");
        QWidget window;
        window.resize(500, 800);
        // The window owns the sheet. It is declared after the session and so destroyed before it,
        // which keeps the sheet from outliving the container it was given.
        auto *sheet = new NoteCaptureSheet(container, args, &window);
        window.show();
        QSignalSpy initialized(sheet, &NoteCaptureSheet::initialized);
        QVERIFY(initialized.wait(TestWait::kLimitMs));
        QVERIFY(!sheet->cameraButton()->isVisible());
        QVERIFY(!sheet->galleryButton()->isVisible());
        // The mode only governs notes with a picture. Here it stands at `imageOnly`, and the
        // passage and the comment are still both saved.
        QCOMPARE(sheet->saveMode(), NoteImageSaveMode::imageOnly);
        QCOMPARE(sheet->bodyField()->placeholderText(), QStringLiteral("Note"));
        awaitTask(sheet->saveNote());
        const Note note = awaitTask(container.repository().getAllNotes()).first();
        QCOMPARE(kinds(note), (QStringList {"text", "comment"}));
        QCOMPARE(note.sourceType, QStringLiteral("reader_selection"));
        QCOMPARE(note.sourceProgress, std::optional<double>(0.4));
        QCOMPARE(note.sourceCfi, args.cfi);
        QVERIFY(ocr.paths.isEmpty());
    }

    // Ctrl+V with nothing on the clipboard (no owner, or data without a
    // single format) leaves the unwritten note as it is; a real text still
    // pastes.
    void pasteWithAnEmptyClipboard_data()
    {
        QTest::addColumn<bool>("comment");
        QTest::addColumn<bool>("cleared"); // else: data without formats
        QTest::newRow("comment, formatless data") << true << false;
        QTest::newRow("comment, cleared") << true << true;
        QTest::newRow("body, formatless data") << false << false;
    }
    void pasteWithAnEmptyClipboard()
    {
        QFETCH(bool, comment);
        QFETCH(bool, cleared);
        ReaderFixtures::Session session;
        AppContainer &container = session.container();
        FakeOcr ocr;
        container.setNativeOcrChannel(ocr.channel());
        NoteCaptureSheetArgs args;
        args.initialText = QStringLiteral("Selected passage");
        QWidget window;
        window.resize(500, 800);
        auto *sheet = new NoteCaptureSheet(container, args, &window);
        window.show();
        QSignalSpy initialized(sheet, &NoteCaptureSheet::initialized);
        QVERIFY(initialized.wait(TestWait::kLimitMs));
        QPlainTextEdit *field = comment ? sheet->commentField() : sheet->bodyField();
        field->setFocus();
        field->setPlainText(QStringLiteral("unwritten"));
        // `setPlainText` leaves the cursor at the start. Without this move the second paste would
        // give " thoughtunwritten" instead of "unwritten thought".
        field->moveCursor(QTextCursor::End);
        QClipboard *clipboard = QGuiApplication::clipboard();
        // Two ways to have nothing to paste: no data at all, or a data object that lists no
        // formats. The clipboard takes ownership of the new `QMimeData`.
        if (cleared)
            clipboard->clear();
        else
            clipboard->setMimeData(new QMimeData);
        QTest::keyClick(field, Qt::Key_V, Qt::ControlModifier);
        QCOMPARE(field->toPlainText(), QStringLiteral("unwritten"));

        // The second paste also proves that the shortcut reaches the field, so the unchanged text
        // above was not merely a lost key press.
        clipboard->setText(QStringLiteral(" thought"));
        QTest::keyClick(field, Qt::Key_V, Qt::ControlModifier);
        QCOMPARE(field->toPlainText(), QStringLiteral("unwritten thought"));
    }

    // The fake answers with white space only, which counts as a failed recognition, not as an
    // empty success. The picture is kept and can still be saved.
    void blankRecognitionShowsTheFailureLine()
    {
        ReaderFixtures::Session session;
        AppContainer &container = session.container();
        FakeOcr ocr;
        ocr.text = QStringLiteral(" \n ");
        container.setNativeOcrChannel(ocr.channel());
        auto picker = std::make_unique<FakeImagePicker>();
        picker->files = {ReaderFixtures::drawImage(session.env().documentsDir(),
                                                   QStringLiteral("blank.png"), 3)};
        container.setImagePicker(std::move(picker));
        QWidget window;
        window.resize(500, 800);
        NoteCaptureSheetArgs args;
        args.autoPickImage = true; // no camera: the file picker stands in
        auto *sheet = new NoteCaptureSheet(container, args, &window);
        window.show();
        QSignalSpy initialized(sheet, &NoteCaptureSheet::initialized);
        QVERIFY(initialized.wait(TestWait::kLimitMs));
        QVERIFY(sheet->hasImage());
        QVERIFY(sheet->recognitionFailed());
        QVERIFY(sheet->failedLabel()->isVisible());
        // No result is an empty optional, not an empty string.
        QVERIFY(!sheet->recognisedText());
        QVERIFY(sheet->bodyField()->toPlainText().isEmpty());
        // Text only with nothing typed still keeps the picture.
        sheet->setSaveMode(NoteImageSaveMode::textOnly);
        awaitTask(sheet->saveNote());
        const Note note = awaitTask(container.repository().getAllNotes()).first();
        QCOMPARE(kinds(note), QStringList {"image"});
        QCOMPARE(note.sourceType, QStringLiteral("camera"));
    }

    // The first save stores the note and then fails on its tag; the second has to finish that same
    // note. The sheet remembers the id in `storedNoteId`, and this is what keeps the retry from
    // adding a second note.
    void aFailedSaveIsRetriedOnTheStoredNote()
    {
        ReaderFixtures::Session session;
        AppContainer &container = session.container();
        FakeOcr ocr;
        ocr.available = false;
        container.setNativeOcrChannel(ocr.channel());
        NoteCaptureSheet sheet(container, {});
        QSignalSpy initialized(&sheet, &NoteCaptureSheet::initialized);
        QVERIFY(initialized.wait(TestWait::kLimitMs));
        sheet.commentField()->setPlainText(QStringLiteral("keep me once"));
        // A tag that is not stored: attaching it fails after the note is stored.
        Tag ghost;
        ghost.id = 999999;
        ghost.name = QStringLiteral("ghost");
        sheet.setChosenTags({ghost});
        QSignalSpy failed(&sheet, &NoteCaptureSheet::saveFailed);
        QSignalSpy saved(&sheet, &NoteCaptureSheet::saved);
        // The task itself ends normally. The failure is told by `saveFailed`, after which the
        // sheet must be ready for another attempt.
        awaitTask(sheet.saveNote());
        QCOMPARE(failed.count(), 1);
        QCOMPARE(saved.count(), 0);
        QVERIFY(!sheet.isSaving());
        QVERIFY(sheet.saveButton()->isEnabled());
        QVERIFY(sheet.storedNoteId());
        QCOMPARE(awaitTask(container.repository().getAllNotes()).size(), 1);

        const Tag real = awaitTask(container.repository().getOrCreateTag(QStringLiteral("real")));
        sheet.setChosenTags({real});
        awaitTask(sheet.saveNote());
        QCOMPARE(saved.count(), 1);
        const QList<Note> notes = awaitTask(container.repository().getAllNotes());
        // Still one note with one `comment` block: the retry neither inserted a second note nor
        // repeated the block already written.
        QCOMPARE(notes.size(), 1);
        QCOMPARE(notes.first().id, *sheet.storedNoteId());
        QCOMPARE(notes.first().tags.size(), 1);
        QCOMPARE(notes.first().tags.first().name, QStringLiteral("real"));
        QCOMPARE(kinds(notes.first()), QStringList {"comment"});
    }
};

// The class is declared in this source file, so the moc output has to be included below it for the
// slots to be found.
QTEST_MAIN(TestNoteCaptureSheet)
#include "tst_note_capture_sheet.moc"
