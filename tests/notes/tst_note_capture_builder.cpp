/*
 * Checks how a capture draft, made of a picture, text, a comment and perhaps a book, becomes a
 * Note and then the metadata of its creation event. NoteCaptureBuilder::buildNote() takes the
 * draft and a set of localised texts, and createdEventMetadata() works from the finished note. The
 * first test is a table of block lists and source types; the others check book fields, titles and
 * event keys. The notes are built in memory and not stored.
 */
#include "l10n/app_localizations.h"
#include "notes/note_capture_builder.h"

#include <QJsonDocument>
#include <QtTest/QtTest>

// Both types are used as test columns, which Qt passes around as metatypes.
Q_DECLARE_METATYPE(NoteImageSaveMode)
Q_DECLARE_METATYPE(std::optional<NoteImageSource>)

namespace {

// Reduces the blocks to their kind names in note order, so a row checks order and number as well
// as presence.
QStringList kinds(const QList<NoteBlock> &blocks)
{
    QStringList out;
    for (const NoteBlock &block : blocks)
        out << noteBlockKindName(block.kind);
    return out;
}

// Has its own progress and position, so the tests can tell values taken from the book from those
// set on the draft.
Book book()
{
    Book b;
    b.id = 42;
    b.title = QStringLiteral("Walden");
    b.progress = 0.25;
    b.epubCfi = QStringLiteral("epubcfi(/6/4!/4/2)");
    return b;
}

} // namespace

class TestNoteCaptureBuilder : public QObject
{
    Q_OBJECT

private slots:
    void blocksAndSource_data()
    {
        QTest::addColumn<bool>("withBook");
        QTest::addColumn<bool>("withPicture");
        QTest::addColumn<NoteImageSaveMode>("mode");
        QTest::addColumn<std::optional<NoteImageSource>>("source");
        QTest::addColumn<QString>("body");
        QTest::addColumn<QString>("comment");
        QTest::addColumn<QString>("recognised");
        QTest::addColumn<QStringList>("expectedKinds");
        QTest::addColumn<QString>("expectedSource");
        // An unset source is a case of its own: the builder then has to derive the source type
        // from the rest of the draft.
        const std::optional<NoteImageSource> none;
        const std::optional<NoteImageSource> gallery = NoteImageSource::gallery;
        const std::optional<NoteImageSource> camera = NoteImageSource::camera;
        using M = NoteImageSaveMode;
        QTest::newRow("free note, comment only") << false << false << M::imageOnly << none << ""
                                                 << " thought "
                                                 << "" << QStringList {"comment"} << "free";
        // A book without a picture makes the note a reader selection. The quoted text comes before
        // the comment.
        QTest::newRow("reader selection with comment")
            << true << false << M::imageOnly << none << "quote"
            << "mine"
            << "" << QStringList {"text", "comment"} << "reader_selection";
        // A body of one space counts as empty, so the note has no blocks, even in rich mode.
        QTest::newRow("nothing at all") << false << false << M::rich << none << " "
                                        << ""
                                        << "" << QStringList {} << "free";
        // The comparison ignores outer spaces: "  Hello OCR " still equals the recognised text, so
        // the block counts as recognised and follows the picture.
        QTest::newRow("gallery picture, recognised text unchanged")
            << false << true << M::rich << gallery << "  Hello OCR "
            << ""
            << "Hello OCR" << QStringList {"image", "ocr_text"} << "gallery";
        // One added character is enough to make the text the user's own, so the block is plain
        // text and no longer ocr_text.
        QTest::newRow("edited recognition is plain text")
            << false << true << M::rich << camera << "Hello OCR!"
            << ""
            << "Hello OCR" << QStringList {"image", "text"} << "camera";
        // The source type follows the draft and not the remaining blocks: it stays "gallery"
        // although the picture is gone, and a picture source outranks the book.
        QTest::newRow("text only drops the picture")
            << true << true << M::textOnly << gallery << "words"
            << "c"
            << "words" << QStringList {"ocr_text", "comment"} << "gallery";
        // Dropping the picture here would leave an empty note, so it is kept in spite of the mode.
        QTest::newRow("text only with nothing else keeps the picture")
            << true << true << M::textOnly << none << ""
            << ""
            << "" << QStringList {"image"} << "camera";
        // Despite its name this mode keeps the text as well. With no recognised text to match, the
        // body becomes a plain text block.
        QTest::newRow("image only keeps the same blocks as rich")
            << false << true << M::imageOnly << gallery << "x"
            << ""
            << "" << QStringList {"image", "text"} << "gallery";
        QTest::newRow("caller's picture without a source is a camera note")
            << true << true << M::rich << none << ""
            << ""
            << "" << QStringList {"image"} << "camera";
    }
    void blocksAndSource()
    {
        QFETCH(bool, withBook);
        QFETCH(bool, withPicture);
        QFETCH(NoteImageSaveMode, mode);
        QFETCH(std::optional<NoteImageSource>, source);
        QFETCH(QString, body);
        QFETCH(QString, comment);
        QFETCH(QString, recognised);
        QFETCH(QStringList, expectedKinds);
        QFETCH(QString, expectedSource);

        NoteCaptureDraft draft;
        if (withBook)
            draft.book = book();
        if (withPicture)
            draft.imageBytes = QByteArrayLiteral("\x89PNG fake");
        draft.saveMode = mode;
        draft.imageSource = source;
        draft.bodyText = body;
        draft.commentText = comment;
        // Rows without recognised text leave these fields at their defaults, as if no recognition
        // had taken place.
        if (!recognised.isEmpty()) {
            draft.recognisedText = recognised;
            draft.recognitionEngine = QStringLiteral("tesseract");
        }
        const AppLocalizationsEn en;
        const Note note = NoteCaptureBuilder::buildNote(draft, en);
        QCOMPARE(kinds(note.blocks()), expectedKinds);
        QCOMPARE(note.sourceType, expectedSource);
        QCOMPARE(note.documentType, QStringLiteral("note"));
        // Building a note does not save it; storing it is left to the caller.
        QVERIFY(!note.isStored());
        for (const NoteBlock &block : note.blocks()) {
            // The engine name has to reach the block that holds its text, so that the origin stays
            // known after the draft is gone.
            if (block.kind == NoteBlockKind::ocrText)
                QCOMPARE(block.engine, std::optional<QString>(QStringLiteral("tesseract")));
            if (block.kind == NoteBlockKind::image) {
                // The picture has to come back from the block byte for byte.
                QCOMPARE(block.bytes(), std::optional<QByteArray>(draft.imageBytes));
                QCOMPARE(block.mimeType, std::optional<QString>(QStringLiteral("image/jpeg")));
            }
            // The condition also protects the dereference below, since an image block need not
            // have any text. For the other kinds, the stored text must already be trimmed, as with
            // " thought ".
            if (block.kind != NoteBlockKind::image)
                QCOMPARE(block.text, std::optional<QString>(block.text->trimmed()));
        }
    }

    void bookFieldsAndFreeNotes()
    {
        const AppLocalizationsEn en;
        const AppLocalizationsZh zh;
        NoteCaptureDraft draft;
        // An empty draft still makes a note: book id -1 stands for no book, and the localised name
        // serves as both book title and note title.
        Note free = NoteCaptureBuilder::buildNote(draft, zh);
        QCOMPARE(free.bookId, -1);
        QCOMPARE(free.bookTitle, QStringLiteral("自由笔记"));
        QCOMPARE(NoteCaptureBuilder::buildNote(draft, en).bookTitle, QStringLiteral("Free Note"));
        QVERIFY(!free.sourceProgress);
        QVERIFY(!free.sourceCfi);
        QCOMPARE(free.title, QStringLiteral("自由笔记")); // nothing to derive a title from

        // The draft has no progress or position of its own yet, so both come from the book.
        draft.book = book();
        Note fromBook = NoteCaptureBuilder::buildNote(draft, en);
        QCOMPARE(fromBook.bookId, 42);
        QCOMPARE(fromBook.bookTitle, QStringLiteral("Walden"));
        QCOMPARE(fromBook.sourceProgress, std::optional<double>(0.25));
        QCOMPARE(fromBook.sourceCfi, book().epubCfi);

        // Values set on the draft take precedence: 0.5 replaces the 0.25 of the book, and the
        // position changes likewise.
        draft.progress = 0.5;
        draft.cfi = QStringLiteral("epubcfi(/6/8)");
        draft.bodyText = QStringLiteral("  A line   worth keeping  ");
        Note given = NoteCaptureBuilder::buildNote(draft, en);
        QCOMPARE(given.sourceProgress, std::optional<double>(0.5));
        QCOMPARE(given.sourceCfi, std::optional<QString>(QStringLiteral("epubcfi(/6/8)")));
        // The title also shrinks inner runs of spaces to one, while the plain text below loses
        // just the outer ones and keeps its three spaces.
        QCOMPARE(given.title, QStringLiteral("A line worth keeping"));
        QCOMPARE(given.plainText, QStringLiteral("A line   worth keeping"));
    }

    void createdEventMetadata()
    {
        // A draft with a picture but no words, so that the two has_ flags have to differ.
        NoteCaptureDraft draft;
        draft.book = book();
        draft.imageBytes = QByteArrayLiteral("jpg");
        draft.imageSource = NoteImageSource::gallery;
        const AppLocalizationsEn en;
        Note note = NoteCaptureBuilder::buildNote(draft, en);
        QJsonObject metadata
            = NoteCaptureBuilder::createdEventMetadata(note, QStringLiteral("tesseract"));
        QCOMPARE(metadata.value(QStringLiteral("book_title")).toString(), QStringLiteral("Walden"));
        QCOMPARE(metadata.value(QStringLiteral("document_type")).toString(),
                 QStringLiteral("note"));
        QCOMPARE(metadata.value(QStringLiteral("source_type")).toString(),
                 QStringLiteral("gallery"));
        QCOMPARE(metadata.value(QStringLiteral("has_image")).toBool(), true);
        QCOMPARE(metadata.value(QStringLiteral("has_plain_text")).toBool(), false);
        QCOMPARE(metadata.value(QStringLiteral("ocr_engine")).toString(),
                 QStringLiteral("tesseract"));
        // Exactly the six keys checked above, so a key added to the event has to be added here
        // too.
        QCOMPARE(metadata.size(), 6);

        // Resets the book, picture and source together; anything left over would change the source
        // type from "free".
        draft = {};
        draft.commentText = QStringLiteral("only a thought");
        note = NoteCaptureBuilder::buildNote(draft, en);
        metadata = NoteCaptureBuilder::createdEventMetadata(note, std::nullopt);
        QCOMPARE(metadata.value(QStringLiteral("has_image")).toBool(), false);
        // A comment alone counts as plain text, even without a body.
        QCOMPARE(metadata.value(QStringLiteral("has_plain_text")).toBool(), true);
        // The key has to be present with a null value. A missing key would give an undefined
        // value, for which isNull() returns false.
        QVERIFY(metadata.value(QStringLiteral("ocr_engine")).isNull());
        QCOMPARE(metadata.value(QStringLiteral("source_type")).toString(), QStringLiteral("free"));
    }
};

QTEST_GUILESS_MAIN(TestNoteCaptureBuilder)
#include "tst_note_capture_builder.moc"
