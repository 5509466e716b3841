// Reading positions, highlights and notes are stored as offsets into each
// chapter's layout text, so a change to how chapters are cut into blocks must
// leave that text alone. Every chapter of every sample book is compared with
// the checksum of its layout text kept in tests/fixtures.
//
// To take the checksums anew after a deliberate change of the text, run with
// BRINDOVA_WRITE_LAYOUT_CHECKSUMS=<file> and replace the fixture with it.

#include "epub_v3/parser/chapter_xhtml_parser.h"
#include "epub_v3/parser/epub_asset_resolver.h"
#include "epub_v3/parser/epub_parser.h"
#include "support/test_env.h"

#include <QCryptographicHash>
#include <QtTest/QtTest>

namespace {

const char *const kFixture = "corpus_layout_text_sha1.txt";

// "book<TAB>chapter href<TAB>sha1" per chapter, books and chapters in order.
QStringList checksumLines(const QString &path)
{
    QStringList lines;
    const QString name = QFileInfo(path).fileName();
    const ParsedEpub book = EpubParser::parseSync(QStringLiteral("corpus"), path, QString());
    for (const SpineChapter &spine : book.chapters) {
        const std::optional<QByteArray> bytes = EpubAssetResolver::loadBytesSync(book, spine.href);
        if (!bytes)
            continue;
        QString digest;
        try {
            const NormalizedChapter chapter = ChapterXhtmlParser::parse(spine.href, *bytes);
            digest = QString::fromLatin1(
                QCryptographicHash::hash(chapterLayoutText(chapter.blocks).toUtf8(),
                                         QCryptographicHash::Sha1)
                    .toHex());
        } catch (const std::exception &) {
            digest = QStringLiteral("unreadable");
        }
        lines << QStringLiteral("%1\t%2\t%3").arg(name, spine.href, digest);
    }
    EpubAssetResolver::clearBook(path);
    return lines;
}

QStringList fixtureLines(const QString &bookName)
{
    QFile file(TestPaths::fixture(QString::fromLatin1(kFixture)));
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return {};
    QStringList lines;
    const QString prefix = bookName + QLatin1Char('\t');
    for (const QString &line : QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'))) {
        if (line.startsWith(prefix))
            lines << line;
    }
    return lines;
}

} // namespace

class TestChapterLayoutTextCorpus : public QObject
{
    Q_OBJECT

private slots:
    void writeChecksumsWhenAsked()
    {
        const QString target = qEnvironmentVariable("BRINDOVA_WRITE_LAYOUT_CHECKSUMS");
        if (target.isEmpty())
            QSKIP("BRINDOVA_WRITE_LAYOUT_CHECKSUMS is not set");
        BRINDOVA_REQUIRE_CORPUS();
        QStringList lines;
        for (const QString &path : TestPaths::corpusBooks())
            lines += checksumLines(path);
        QFile file(target);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text));
        file.write((lines.join(QLatin1Char('\n')) + QLatin1Char('\n')).toUtf8());
    }

    void layoutTextIsUnchanged_data()
    {
        QTest::addColumn<QString>("path");
        const QStringList books = TestPaths::corpusBooks();
        if (books.isEmpty())
            QTest::newRow("no corpus") << QString();
        for (const QString &path : books)
            QTest::newRow(qPrintable(QFileInfo(path).completeBaseName())) << path;
    }
    void layoutTextIsUnchanged()
    {
        BRINDOVA_REQUIRE_CORPUS();
        QFETCH(QString, path);
        const QStringList expected = fixtureLines(QFileInfo(path).fileName());
        if (expected.isEmpty())
            QSKIP("No checksums kept for this book");
        const QStringList actual = checksumLines(path);
        QStringList changed;
        for (const QString &line : actual) {
            if (!expected.contains(line))
                changed << line.section(QLatin1Char('\t'), 1, 1);
        }
        QVERIFY2(changed.isEmpty(),
                 qPrintable(QStringLiteral("layout text changed: ") + changed.join(u", ")));
        QCOMPARE(actual.size(), expected.size());
    }
};

QTEST_MAIN(TestChapterLayoutTextCorpus)
#include "tst_chapter_layout_text_corpus.moc"
