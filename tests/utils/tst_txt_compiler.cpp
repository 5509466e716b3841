/*
 * Builds text novels in several encodings, runs them through the TXT to EPUB compiler and reads
 * the finished books back to check chapters, text, progress messages and logs. Most tests follow
 * one path: make bytes, write them to a file in a test environment, wait for the compile task,
 * then open the resulting book and compare it with the source. Inputs come in sizes on both sides
 * of `kBackgroundThreshold`, since the compiler takes a different route for large files. The last
 * tests call the streamed writer and the background task directly, or make a step fail, and check
 * errors, logs and leftover files. Log checks rely on the logger being reset before each run.
 */
#include "compiled_book_check.h"
#include "support/test_env.h"
#include "utils/logger.h"
#include "utils/text_utils.h"
#include "utils/txt_compile.h"
#include "utils/unified_epub_compiler.h"

using namespace CompiledBookCheck;

namespace {

// Data rows store this as an int, and the test functions cast it back before they call `novelText`
// and `encode`.
enum class Encoding { Utf8, Gbk, Latin1 };

// A novel of `chapters` headed chapters, padded with filler paragraphs until
// it has at least `minBytes` bytes in its encoding.
QString novelText(Encoding encoding, qint64 minBytes, int chapters)
{
    // The accents matter: in Latin-1 "é" is the single byte 0xE9, which is not valid UTF-8 when a
    // space or an ASCII letter follows, so this novel cannot pass as UTF-8.
    const QString filler = encoding == Encoding::Latin1
        ? QStringLiteral("Le café était chaud, et la pluie tombait encore sur la ville. ")
        : QStringLiteral("雨夜里，他推开那扇旧门，灯光落在青石板上。");
    // Bytes that one Chinese filler character takes in UTF-8 or GBK; in Latin-1 each character is
    // one byte.
    const int perChar = encoding == Encoding::Utf8 ? 3 : (encoding == Encoding::Gbk ? 2 : 1);
    // A target in QChars, not bytes. For 20000 bytes of UTF-8 in 12 chapters: 20000 / 12 = 1666, /
    // 3 = 555, + 1 = 556. The + 1 makes each chapter get at least one paragraph even when the
    // divisions come to 0.
    const qint64 perChapter = minBytes / chapters / perChar + 1;
    // This line stands before the first heading, so the compiler gives it a chapter of its own,
    // titled "正文". That is why the tests expect `chapters + 1` entries.
    QString text = QStringLiteral("序言\n");
    for (int c = 1; c <= chapters; ++c) {
        text += encoding == Encoding::Latin1 ? QStringLiteral("Chapter %1 Début\n").arg(c)
                                             : QStringLiteral("第%1章 开端\n").arg(c);
        qint64 written = 0;
        int line = 0;
        while (written < perChapter) {
            // Each paragraph starts with its chapter and its index from 0, such as "12-3 ", so
            // that a test can look for one exact paragraph and check the order of chapters.
            const QString paragraph = QStringLiteral("%1-%2 ").arg(c).arg(line++) + filler + u'\n';
            text += paragraph;
            written += paragraph.size();
            // `line` has already been raised, so a blank line follows paragraphs 5, 10, 15 and so
            // on. These line breaks are not counted in `written`.
            if (line % 5 == 0)
                text += u'\n';
        }
    }
    return text;
}

// Turns the text into the bytes of the file. The last return is reached only for a value outside
// the enum and gives an empty array.
QByteArray encode(const QString &text, Encoding encoding)
{
    switch (encoding) {
    case Encoding::Utf8:
        return text.toUtf8();
    case Encoding::Gbk:
        return toGbk(text);
    case Encoding::Latin1:
        return text.toLatin1();
    }
    return {};
}

// Runs a whole import and waits for its result. If `progress` is given, it collects the Chinese
// half of each message pair in the order reported; the list has to live until the task is done,
// because the callback keeps only the pointer.
CompiledPublication compile(const QString &path, const QString &title, const QString &author,
                            QStringList *progress = nullptr)
{
    return awaitTask(UnifiedEpubCompiler::compileTxt(
        path, title, author, [progress](const QString &, const QString &chinese) {
            if (progress)
                progress->append(chinese);
        }));
}

} // namespace

// Qt Test runs each private slot as a test, and a slot ending in `_data` supplies the rows for the
// slot of the same name. Each test makes its own `TestEnvironment`, so no test depends on the
// files of another.
class TestTxtCompiler : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls this before every test function and again before every data row, so
    // `sessionLogs()` holds only what the current row logged.
    void init() { Logger::resetForTests(); }

    // Every encoding, below and above the background threshold: the book
    // opens in the reader, has one chapter per heading and keeps the text.
    void compilesAndReadsBack_data()
    {
        QTest::addColumn<int>("encoding");
        QTest::addColumn<qint64>("minBytes");
        QTest::addColumn<bool>("background");
        QTest::newRow("utf8 small") << int(Encoding::Utf8) << qint64(20000) << false;
        QTest::newRow("gbk small") << int(Encoding::Gbk) << qint64(20000) << false;
        QTest::newRow("latin1 small") << int(Encoding::Latin1) << qint64(20000) << false;
        QTest::newRow("utf8 large") << int(Encoding::Utf8) << qint64(1300000) << true;
        QTest::newRow("gbk large") << int(Encoding::Gbk) << qint64(1300000) << true;
        QTest::newRow("latin1 large") << int(Encoding::Latin1) << qint64(1300000) << true;
    }
    void compilesAndReadsBack()
    {
        QFETCH(int, encoding);
        QFETCH(qint64, minBytes);
        QFETCH(bool, background);
        TestEnvironment env;
        PrivateTempDir temp;
        const int chapters = 12;
        const QString text = novelText(Encoding(encoding), minBytes, chapters);
        const QByteArray bytes = encode(text, Encoding(encoding));
        // Guards the rows themselves: if the generated size or the threshold changes so that a row
        // lands on the other side, it fails here instead of quietly testing the wrong route.
        QCOMPARE(bytes.size() >= TxtCompile::kBackgroundThreshold, background);
        const QString source = env.path(QStringLiteral("novel.txt"));
        QVERIFY(writeFile(source, bytes));

        QStringList progress;
        const CompiledPublication result
            = compile(source, QStringLiteral("雨夜.txt"), QStringLiteral("佚名"), &progress);
        QVERIFY(result.sourceImagePaths.isEmpty());
        // The file name drops ".txt" from the given title, while the title stored inside the book,
        // checked further down, keeps it.
        QVERIFY2(QRegularExpression(QStringLiteral("^\\d{13}_雨夜\\.epub$"))
                     .match(result.epubPath)
                     .hasMatch(),
                 qPrintable(result.epubPath));
        // The new book must be the only file in the library, and the work files must be gone from
        // the temp folder by the time the task has finished.
        QCOMPARE(libraryFiles(), QStringList {result.epubPath});
        QCOMPARE(temp.leftovers(), QStringList());
        // The lists are compared whole, so an extra, missing or reordered message fails too. The
        // background route replaces the separate parsing and building messages with a single one.
        if (background)
            QCOMPARE(progress, QStringList({"正在读取文本…", "正在后台编译大文本，时间会稍长…"}));
        else
            QCOMPARE(progress, QStringList({"正在读取文本…", "正在解析章节…", "正在生成 EPUB…"}));

        const Book book = open(result.epubPath);
        QVERIFY(book.allXmlWellFormed());
        QCOMPARE(book.parsed.title, QStringLiteral("雨夜.txt"));
        QCOMPARE(book.parsed.author.value_or(QString()), QStringLiteral("佚名"));
        // Twelve headed chapters plus the one for the text before the first heading make 13, the
        // same number the in-process log line reports below.
        QCOMPARE(book.parsed.chapters.size(), chapters + 1);
        const bool latin = Encoding(encoding) == Encoding::Latin1;
        QCOMPARE(book.tocTitles().first(), QStringLiteral("正文"));
        QCOMPARE(book.tocTitles().at(1),
                 latin ? QStringLiteral("Chapter 1 Début") : QStringLiteral("第1章 开端"));
        QCOMPARE(book.tocTitles().last(),
                 latin ? QStringLiteral("Chapter 12 Début") : QStringLiteral("第12章 开端"));
        // Every source paragraph is in the book, in order.
        QString all;
        for (int i = 0; i <= chapters; ++i)
            all += book.chapterText(i);
        // Paragraph index 3 of the last chapter: finding it shows that the text was carried
        // through to the final chapter, accents or Chinese characters intact.
        const QString probe = latin ? QStringLiteral("12-3 Le café était chaud")
                                    : QStringLiteral("12-3 雨夜里，他推开那扇旧门");
        QVERIFY(all.contains(probe));
        QVERIFY(all.indexOf(QStringLiteral("1-0 ")) < all.indexOf(QStringLiteral("2-0 ")));
        // U+FFFD stands for bytes that could not be decoded; these sources are undamaged, so none
        // may appear.
        QVERIFY(!all.contains(QChar(0xFFFD)));

        const QString log = Logger::sessionLogs().join(u'\n');
        QVERIFY(log.contains(QStringLiteral("[Compiler][TXT->EPUB] Start: path=") + source));
        if (background)
            QVERIFY(log.contains(QStringLiteral("[Compiler][TXT->EPUB] Built ") + result.epubPath
                                 + QStringLiteral(" via background task in ")));
        else
            QVERIFY(log.contains(QStringLiteral("[Compiler][TXT->EPUB] Built ") + result.epubPath
                                 + QStringLiteral(" with 13 chapters in ")));
    }

    // A novel cut short or with a few bad bytes reads in the encoding that
    // fits nearly all of it: its first lines read right, each damaged byte
    // shows as U+FFFD, and the import says how many, in both languages and
    // in the log. Text in neither encoding stays Latin-1.
    void damagedNovelReadsInItsEncoding_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("latin");
        QTest::addColumn<QString>("encoding");
        QTest::addColumn<int>("damaged");
        // Removes the trailing line breaks so that the Chinese novels end in "。", which is 3 bytes
        // in UTF-8 and 2 in GBK. The rows that cut bytes off the end depend on this: with a line
        // break last, a cut of one byte would damage nothing.
        const auto novel = [](Encoding encoding, qint64 minBytes) {
            QString text = novelText(encoding, minBytes, 12);
            while (text.endsWith(u'\n'))
                text.chop(1); // ends in "。"
            return encode(text, encoding);
        };
        const QByteArray utf8 = novel(Encoding::Utf8, 200000);
        // Cutting 1 of the 3 bytes of "。" leaves 2 that form no character, hence 2 damaged bytes.
        // The background row below cuts 2 and leaves 1.
        QTest::newRow("UTF-8 cut inside its last character")
            << utf8.chopped(1) << false << "UTF-8" << 2;
        QByteArray badByte = utf8;
        // Overwrites a line break, which is a single byte, so the characters on both sides stay
        // whole and exactly 1 byte is damaged.
        badByte[badByte.indexOf('\n', badByte.size() / 2)] = '\xFF';
        QTest::newRow("UTF-8 with one bad byte in the middle of 200 KB")
            << badByte << false << "UTF-8" << 1;
        const QByteArray gbk = novel(Encoding::Gbk, 200000);
        QByteArray twoBad = gbk;
        // Finds the first "青石" past the halfway point and ruins both bytes of "青", so the damage
        // is 2 bytes and "石" after it must still read correctly.
        const qsizetype middle = gbk.indexOf(toGbk(QStringLiteral("青石")), gbk.size() / 2);
        twoBad[middle] = '\xFF';
        twoBad[middle + 1] = '\xFF';
        QTest::newRow("GBK with two bad bytes in its middle") << twoBad << false << "GBK" << 2;
        // "。" takes 2 bytes in GBK, so losing one leaves a lone first half: 1 damaged byte.
        QTest::newRow("GBK cut inside a character") << gbk.chopped(1) << false << "GBK" << 1;
        QTest::newRow("Latin-1") << novel(Encoding::Latin1, 200000) << true << "Latin-1" << 0;
        QTest::newRow("UTF-8 cut, background task")
            << novel(Encoding::Utf8, 1300000).chopped(2) << false << "UTF-8" << 1;
    }
    void damagedNovelReadsInItsEncoding()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(bool, latin);
        QFETCH(QString, encoding);
        QFETCH(int, damaged);
        TestEnvironment env;
        const QString source = env.path(QStringLiteral("novel.txt"));
        QVERIFY(writeFile(source, bytes));
        QStringList english;
        QStringList chinese;
        const CompiledPublication result = awaitTask(UnifiedEpubCompiler::compileTxt(
            source, QStringLiteral("雨夜.txt"), QString(),
            [&english, &chinese](const QString &inEnglish, const QString &inChinese) {
                english << inEnglish;
                chinese << inChinese;
            }));
        QCOMPARE(result.damagedBytes, qsizetype(damaged));

        const Book book = open(result.epubPath);
        QVERIFY(book.allXmlWellFormed());
        QCOMPARE(book.tocTitles().first(), QStringLiteral("正文"));
        // The Latin-1 novel starts with "序言" too, but those characters do not exist in Latin-1 and
        // are lost when it is encoded, so this check is for the Chinese rows only.
        if (!latin)
            QVERIFY(book.chapterText(0).contains(QStringLiteral("序言")));
        QCOMPARE(book.tocTitles().at(1),
                 latin ? QStringLiteral("Chapter 1 Début") : QStringLiteral("第1章 开端"));
        QVERIFY(book.chapterText(1).contains(
            latin ? QStringLiteral("1-0 Le café était chaud, et la pluie tombait encore")
                  : QStringLiteral("1-0 雨夜里，他推开那扇旧门，灯光落在青石板上。")));
        QCOMPARE(book.tocTitles().last(),
                 latin ? QStringLiteral("Chapter 12 Début") : QStringLiteral("第12章 开端"));
        // Counts the marks over all chapters, so the number shown to the reader has to equal the
        // number reported in `damagedBytes`: one mark for each byte, not one for each broken
        // character.
        qsizetype marks = 0;
        for (int i = 0; i < book.parsed.chapters.size(); ++i)
            marks += book.chapterText(i).count(QChar(QChar::ReplacementCharacter));
        QCOMPARE(marks, qsizetype(damaged));

        const QString log = Logger::sessionLogs().join(u'\n');
        const QString logged = QStringLiteral("[Compiler][TXT->EPUB] Read as %1; %2 damaged bytes "
                                              "replaced with U+FFFD")
                                   .arg(encoding, QString::number(damaged));
        // The English sentence changes its noun and verb between one byte and several, so both
        // forms are spelled out; the Chinese one below needs a single form.
        const QString saidInEnglish = damaged == 1
            ? QStringLiteral("Read as %1: 1 damaged byte could not be read and shows as “\uFFFD”")
                  .arg(encoding)
            : QStringLiteral("Read as %1: %2 damaged bytes could not be read and show as “\uFFFD”")
                  .arg(encoding, QString::number(damaged));
        const QString saidInChinese
            = QStringLiteral("已按 %1 读取：%2 个损坏的字节无法识别，显示为“\uFFFD”")
                  .arg(encoding, QString::number(damaged));
        // With no damage the import must stay silent about it, in the log as well as in the
        // messages; the strings built above are then not used.
        if (damaged == 0) {
            QVERIFY(!log.contains(QStringLiteral("damaged bytes")));
            QVERIFY(!chinese.join(u'\n').contains(QStringLiteral("损坏")));
        } else {
            QVERIFY2(log.contains(logged), qPrintable(log.right(2000)));
            QVERIFY2(english.contains(saidInEnglish), qPrintable(english.join(u'\n')));
            QVERIFY2(chinese.contains(saidInChinese), qPrintable(chinese.join(u'\n')));
        }
    }

    // A text file in another common encoding, or with broken characters,
    // reads as the text it holds: its book is the book of its clean UTF-8
    // twin but for a U+FFFD for each byte of a broken character, and the
    // import counts those.
    void readsAsTheTextItHolds_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("twin");
        QTest::addColumn<QString>("encoding");
        QTest::addColumn<int>("damaged");
        const QString mark(QChar::ReplacementCharacter);
        const QString chinese = QStringLiteral(
            "第一章 雨夜\n他推开那扇旧门，灯光落在青石板上。院子里很安静，只有雨声。\n"
            "她说：“你来了。”他点点头，没有说话，把伞靠在墙边。\n\n"
            "第二章 归途\n天亮以后，雨停了。他们沿着河走回镇上，街上的人渐渐多了起来。\n");
        // The first half of "青" and of the second "，" gone bad: the second
        // halves left are first halves of other characters in GBK.
        QByteArray gbk = toGbk(chinese);
        const QByteArray comma = toGbk(QStringLiteral("，"));
        // Only the first byte of each two-byte character is overwritten, yet both bytes count as
        // damaged: 2 for "青" and 2 for the second "，" make 4. The twin therefore has two marks in
        // place of each character.
        gbk[gbk.indexOf(toGbk(QStringLiteral("青")))] = '\xFF';
        gbk[gbk.indexOf(comma, gbk.indexOf(comma) + 1)] = '\xFF';
        QString gbkTwin = chinese;
        gbkTwin.replace(gbkTwin.indexOf(u'青'), 1, mark + mark);
        // The position is searched again in the changed string, because the replacement above made
        // it one character longer and moved the comma.
        gbkTwin.replace(gbkTwin.indexOf(u'，', gbkTwin.indexOf(u'，') + 1), 1, mark + mark);
        QTest::newRow("GBK with broken first halves") << gbk << gbkTwin << "GBK" << 4;
        // The detector gives up on what fails in its first few bytes.
        QByteArray gbkBrokenStart = toGbk(chinese);
        gbkBrokenStart[0] = '\xFF';
        // "第" is 2 bytes in GBK and both count as broken, so the twin swaps this one character for
        // two marks.
        QTest::newRow("GBK with its first character broken")
            << gbkBrokenStart << mark + mark + chinese.mid(1) << "GBK" << 2;
        // Dropping the first of the 3 bytes of "第" leaves 2 that cannot start a character, hence
        // two marks and a count of 2.
        QTest::newRow("UTF-8 cut inside its first character")
            << chinese.toUtf8().sliced(1) << mark + mark + chinese.mid(1) << "UTF-8" << 2;

        const QString english = QStringLiteral(
            "Chapter 1\n“Call me Ishmael,” he said, and sat down by the fire.\n"
            "Ahab’s ship sailed from Nantucket at dawn; the café by the harbour was closed.\n\n"
            "Chapter 2\nIt was a long voyage, and the crew grew tired of the sea and of the "
            "captain's moods.\n");
        QByteArray englishBytes = english.toUtf8();
        // Offset 4 in "Nantucket" is the "u". It is one byte in UTF-8, so one byte becomes one
        // mark and the same offset works in the twin.
        englishBytes[englishBytes.indexOf("Nantucket") + 4] = '\xFF';
        QString englishTwin = english;
        englishTwin[englishTwin.indexOf(QStringLiteral("Nantucket")) + 4] = QChar::ReplacementCharacter;
        QTest::newRow("English UTF-8 with a broken letter")
            << englishBytes << englishTwin << "UTF-8" << 1;
        QByteArray brokenQuote = english.toUtf8();
        brokenQuote[brokenQuote.indexOf("Ahab") + 4] = '\xFF'; // the first of "’"'s three bytes
        QString brokenQuoteTwin = english;
        // Once the first byte is broken, the two that follow it cannot stand alone either, so the
        // whole quote turns into 3 marks and the "s" after it survives.
        brokenQuoteTwin.replace(QStringLiteral("Ahab’s"), QStringLiteral("Ahab") + mark.repeated(3) + u's');
        QTest::newRow("English UTF-8 with a broken quote")
            << brokenQuote << brokenQuoteTwin << "UTF-8" << 3;
        const qsizetype quote = english.indexOf(u'“');
        // The slice starts one byte into the opening quote, so the heading line before it is gone
        // and the file begins with the stray bytes 80 9C. The twin starts at the same place, with
        // two marks for them.
        QTest::newRow("English UTF-8 cut inside its first quote")
            << english.toUtf8().sliced(english.toUtf8().indexOf("\xE2\x80\x9C") + 1)
            << mark + mark + english.mid(quote + 1) << "UTF-8" << 2;

        const QString traditional = QStringLiteral(
            "第一章 歸人\n這是一個關於臺灣的故事，他們說話的聲音很輕。雨落在屋頂上，燈光照著窗戶。\n"
            "第二章 舊街\n老街上的鋪子都關了門，只有一家茶館還亮著燈，裡面坐著幾個老人。\n");
        QTest::newRow("Big5") << encodeAs("BIG5", traditional) << traditional << "Big5" << 0;
        // The division rounds down and the + 1 adds one more copy, so the repeated text is always
        // longer than the threshold in Big5 bytes.
        const QString longer = traditional.repeated(
            int(TxtCompile::kBackgroundThreshold / encodeAs("BIG5", traditional).size()) + 1);
        QTest::newRow("Big5 over 1 MiB, background task")
            << encodeAs("BIG5", longer) << longer << "Big5" << 0;
        const QString mixed = QStringLiteral("第一章 Rain\n他说 “hello”，然后走进雨里。\n");
        // The file starts with a byte order mark, which must not show up in the decoded text: the
        // twin has none. Each unit is then written low byte first, so "第" (U+7B2C) becomes 2C 7B;
        // the big-endian row writes 7B 2C.
        QByteArray littleEndian("\xFF\xFE");
        for (const QChar c : mixed)
            littleEndian.append(char(c.unicode() & 0xFF)).append(char(c.unicode() >> 8));
        QTest::newRow("UTF-16, little-endian, with its mark")
            << littleEndian << mixed << "UTF-16" << 0;
        QByteArray bigEndian("\xFE\xFF");
        for (const QChar c : mixed)
            bigEndian.append(char(c.unicode() >> 8)).append(char(c.unicode() & 0xFF));
        QTest::newRow("UTF-16, big-endian, with its mark") << bigEndian << mixed << "UTF-16" << 0;
        const QString japanese = QStringLiteral(
            "第一章 雪国\n国境の長いトンネルを抜けると雪国であった。夜の底が白くなった。\n"
            "信号所に汽車が止まった。向側の座席から娘が立って来て、島村の前のガラス窓を落した。\n");
        QTest::newRow("Shift-JIS")
            << encodeAs("SHIFT_JIS", japanese) << japanese << "Shift_JIS" << 0;
        QTest::newRow("EUC-JP") << encodeAs("EUC-JP", japanese) << japanese << "EUC-JP" << 0;
        const QString korean = QStringLiteral(
            "제1장 비\n나는 오늘 아침에 학교에 갔다. 비가 많이 와서 우산을 썼다.\n"
            "친구들과 이야기를 나누었다. 저녁에는 집에 돌아와서 책을 읽었다.\n");
        QTest::newRow("EUC-KR") << encodeAs("EUC-KR", korean) << korean << "EUC-KR" << 0;
        const QString russian = QStringLiteral(
            "Глава 1\nВсе счастливые семьи похожи друг на друга, каждая несчастливая семья "
            "несчастлива по-своему.\nВсё смешалось в доме Облонских.\n");
        QTest::newRow("Windows-1251")
            << encodeAs("WINDOWS-1251", russian) << russian << "Windows-1251" << 0;
    }
    void readsAsTheTextItHolds()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, twin);
        QFETCH(QString, encoding);
        QFETCH(int, damaged);
        // Decoding is checked by itself first, so a wrong encoding or count shows up here before
        // the longer comparison of whole books.
        const TxtCompile::TextDecoding read = TxtCompile::readText(bytes);
        QCOMPARE(read.text, twin);
        QCOMPARE(read.encoding, encoding);
        QCOMPARE(read.damagedBytes, qsizetype(damaged));

        TestEnvironment env;
        const QString source = env.path(QStringLiteral("book.txt"));
        const QString twinSource = env.path(QStringLiteral("twin.txt"));
        QVERIFY(writeFile(source, bytes));
        // The twin is written as valid UTF-8 in which U+FFFD is an ordinary encoded character. Its
        // book shows what the damaged file should produce once its bytes have been decoded.
        QVERIFY(writeFile(twinSource, twin.toUtf8()));
        QStringList said;
        const CompiledPublication result = awaitTask(UnifiedEpubCompiler::compileTxt(
            source, QStringLiteral("B"), QString(),
            [&said](const QString &english, const QString &) { said << english; }));
        QCOMPARE(result.damagedBytes, qsizetype(damaged));
        const Book book = open(result.epubPath);
        const Book clean = open(compile(twinSource, QStringLiteral("B"), QString()).epubPath);
        QCOMPARE(book.tocTitles(), clean.tocTitles());
        QCOMPARE(book.parsed.chapters.size(), clean.parsed.chapters.size());
        // Compares chapter by chapter after the counts were found equal, so the index is valid in
        // both books.
        for (int i = 0; i < clean.parsed.chapters.size(); ++i)
            QCOMPARE(book.chapterText(i), clean.chapterText(i));
        const QString note = damaged == 1
            ? QStringLiteral("Read as %1: 1 damaged byte could not be read").arg(encoding)
            : QStringLiteral("Read as %1: %2 damaged bytes could not be read")
                  .arg(encoding, QString::number(damaged));
        // Only the start of the sentence is compared, up to where the singular and plural wordings
        // have been told apart. The last check works both ways: a note is required when bytes were
        // damaged and forbidden when none were.
        const bool noted = std::any_of(said.cbegin(), said.cend(),
                                       [&note](const QString &line) { return line.startsWith(note); });
        QCOMPARE(noted, damaged > 0);
    }

    // Nothing of the source is lost: every character that is not white
    // space comes out in the book (chapter headings and bodies, as the
    // reader parses them), in order, and nothing but the made-up titles
    // ("正文", "第 k 章") is added.
    void everyCharacterComesOutInOrder_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("background");
        // The line starting "第四回中既将" opens like a heading but is a sentence of the body. It
        // follows a real heading and a line of wide spaces only, so dropping or misplacing it
        // would show in the comparison.
        const QString hongLou = QStringLiteral(
            "第一回 甄士隐梦幻识通灵\u3000贾雨村风尘怀闺秀\n此开卷第一回也。\n\n"
            "第五回 游幻境指迷十二钗\u3000饮仙醪曲演红楼梦\n\u3000\u3000\n"
            "第四回中既将薛家母子在荣府内寄居等事略已表明，此回则暂不能写矣。\n"
            "如今且说林黛玉自在荣府以来，贾母万般怜爱。\n\n"
            "第六回 "
            "贾宝玉初试云雨情\u3000刘姥姥一进荣国府\n却说秦氏因听见宝玉从梦中唤他的乳名。\n");
        QTest::newRow("body line that looks like a heading") << hongLou << false;
        QTest::newRow("heading, blank lines, heading")
            << QStringLiteral("序\n第一章\n\n\n第二章\n乙\n第三章\n丙") << false;
        QTest::newRow("headings in a row")
            << QStringLiteral("第一章\n\n第二章\n\n第三章\n\n正文\n第四章\n尾") << false;
        QTest::newRow("heading on the last line")
            << QStringLiteral("序\n第一章\n甲\n第二章") << false;
        QTest::newRow("english") << QStringLiteral(
            "Preface\nChapter 1\n\nChapter 2: where it starts\n"
            "It was a dark\nnight.\nChapter 3\nThe end.")
                                 << false;
        QTest::newRow("single heading") << QStringLiteral("第一章\n甲乙\n\n丙") << false;
        QTest::newRow("markup characters")
            << QStringLiteral("序\n第一章 <a>&\n甲 < 乙 & 丙\n第二章\n\"引\" '号'") << false;
        // "后文。" and its line break take 3 * 3 + 1 = 10 bytes in UTF-8, so 160000 copies add
        // 1600000 bytes and push the file over the threshold.
        QTest::newRow("background task")
            << hongLou + QStringLiteral("后文。\n").repeated(160000) << true;
    }
    void everyCharacterComesOutInOrder()
    {
        QFETCH(QString, text);
        QFETCH(bool, background);
        TestEnvironment env;
        const QString source = env.path(QStringLiteral("book.txt"));
        QVERIFY(writeFile(source, text.toUtf8()));
        QCOMPARE(QFileInfo(source).size() >= TxtCompile::kBackgroundThreshold, background);
        const Book book = open(compile(source, QStringLiteral("B"), QString()).epubPath);

        // Drops white space from both sides of the comparison, since the layout of lines and
        // paragraphs may differ between source and book while the visible characters may not.
        const auto visible = [](QStringView from) {
            QString out;
            for (const QChar c : from) {
                if (!TextUtils::isWhiteSpace(c.unicode()))
                    out += c;
            }
            return out;
        };
        // Matches titles the compiler supplies itself, such as "第 1 章" with spaces around the
        // digits. A heading like "第一章" does not match and stays in the output, because it comes
        // from the source.
        const QRegularExpression madeUp(QStringLiteral("^(正文|第 \\d+ 章)$"));
        const QStringList titles = book.tocTitles();
        QCOMPARE(titles.size(), book.parsed.chapters.size());
        QString out;
        for (int i = 0; i < titles.size(); ++i) {
            QString chapter = visible(book.chapterText(i));
            if (madeUp.match(titles.at(i)).hasMatch()) {
                // A made-up title must stand at the start of its chapter; it is cut off there so
                // that only text from the source is joined into `out`.
                QVERIFY(chapter.startsWith(visible(titles.at(i))));
                chapter.remove(0, visible(titles.at(i)).size());
            }
            out += chapter;
        }
        const QString expected = visible(text);
        // On a mismatch, walks to the first character that differs and reports 20 characters from
        // each side, because the strings of the background row are far too long to print whole.
        if (out != expected) {
            qsizetype at = 0;
            while (at < out.size() && at < expected.size() && out[at] == expected[at])
                ++at;
            QFAIL(qPrintable(QStringLiteral("differs at %1: expected \"%2\", got \"%3\"")
                                 .arg(at)
                                 .arg(expected.mid(at, 20), out.mid(at, 20))));
        }
    }

    // 1 MiB exactly goes to the background task, one byte less does not.
    void backgroundThreshold_data()
    {
        QTest::addColumn<qint64>("size");
        QTest::addColumn<bool>("background");
        QTest::newRow("1 MiB - 1") << qint64(1048575) << false;
        QTest::newRow("1 MiB") << qint64(1048576) << true;
    }
    void backgroundThreshold()
    {
        QFETCH(qint64, size);
        QFETCH(bool, background);
        TestEnvironment env;
        // The phrase is 13 bytes long. For 1048576 bytes, 1048576 / 13 + 1 = 80660 copies give
        // 1048580 bytes, which are then cut to the exact size.
        QByteArray bytes = QByteArray("Hello world\n\n").repeated(size / 13 + 1);
        bytes.truncate(size);
        const QString source = env.path(QStringLiteral("a.txt"));
        QVERIFY(writeFile(source, bytes));
        QStringList progress;
        const CompiledPublication result
            = compile(source, QStringLiteral("A"), QString(), &progress);
        QCOMPARE(progress.contains(QStringLiteral("正在后台编译大文本，时间会稍长…")), background);
        const Book book = open(result.epubPath);
        // An empty author is stored in the book as "未知".
        QCOMPARE(book.parsed.author.value_or(QString()), QStringLiteral("未知"));
        QCOMPARE(book.parsed.chapters.size(),
                 TxtCompile::splitTxtIntoChapters(QString::fromUtf8(bytes)).size());
        // Text without headings is split into pieces of 4000 characters, with the last one
        // shorter; all of it is ASCII, so bytes and characters agree. The formula rounds up:
        // 1048575 / 4000 = 262, + 1 = 263 chapters.
        QCOMPARE(book.parsed.chapters.size(), int((size - 1) / 4000) + 1);
        QCOMPARE(book.tocTitles().first(), QStringLiteral("第 1 章"));
        QVERIFY(book.chapterText(0).contains(QStringLiteral("Hello world")));
    }

    // A control character in a heading or the body used to make the chapter
    // and the navigation document invalid XML, and the book never opened.
    void controlCharactersNeverReachTheXml_data()
    {
        QTest::addColumn<qint64>("padding");
        QTest::newRow("in process") << qint64(0);
        QTest::newRow("background") << qint64(1100000);
    }
    void controlCharactersNeverReachTheXml()
    {
        QFETCH(qint64, padding);
        TestEnvironment env;
        // Puts control characters in the preface, in both headings and in the body, next to
        // literal markup. The padding goes last, so with 1100000 letters the file passes the
        // threshold without changing the chapters that are checked.
        const QString text
            = QStringLiteral(
                  "序言\x01\n第一章 风\x0B起\n正文\x0C一 <b>&amp;\n第二章 \x1F云\x7F涌\n正文二\n")
            + QString(padding, u'x');
        const QString source = env.path(QStringLiteral("c.txt"));
        QVERIFY(writeFile(source, text.toUtf8()));
        const CompiledPublication result
            = compile(source, QStringLiteral("书\x02名"), QStringLiteral("作\x03者"));
        const Book book = open(result.epubPath);
        QVERIFY(book.allXmlWellFormed());
        // The title and author come from the caller rather than the file, and they have to lose
        // their control characters as well.
        QCOMPARE(book.parsed.title, QStringLiteral("书名"));
        QCOMPARE(book.parsed.author.value_or(QString()), QStringLiteral("作者"));
        QCOMPARE(book.tocTitles(), QStringList({"正文", "第一章 风起", "第二章 云涌"}));
        // The source holds the five characters "&amp;" literally, and they must read back the
        // same: the text has to be escaped exactly once on its way into the XML.
        QVERIFY(book.chapterText(1).contains(QStringLiteral("正文一 <b>&amp;")));
    }

    void streamedWriterLogsProgressEvery50Chapters()
    {
        TestEnvironment env;
        PrivateTempDir temp;
        QList<EpubChapter> chapters;
        // 120 is not a multiple of 50, so the expected log has two full steps and a final line for
        // the remainder: 50, 100 and 120.
        for (int i = 1; i <= 120; ++i)
            chapters.append({QStringLiteral("C%1").arg(i), EpubPackage::chapterFileName(i),
                             QStringLiteral("<p>x</p>")});
        const QString output = awaitTask(UnifiedEpubCompiler::buildReflowableEpubFile(
            QStringLiteral("T"), QStringLiteral("A"), chapters));
        QVERIFY(QFileInfo(output).fileName() == u"output.epub");
        QVERIFY(QFileInfo(output).absolutePath().startsWith(temp.path()
                                                            + QStringLiteral("/epub_compile_")));
        QStringList progressLines;
        for (const QString &line : Logger::sessionLogs()) {
            const qsizetype at
                = line.indexOf(QStringLiteral("[Compiler][TXT->EPUB] Prepared chapters "));
            // The searched prefix is 40 characters long, so `mid(at + 40)` starts at the numbers
            // and `section` keeps the first word, such as "50/120". The session log lists the
            // newest line first, so prepending restores the order in which the lines were written.
            if (at >= 0)
                progressLines.prepend(line.mid(at + 40).section(u' ', 0, 0));
        }
        QCOMPARE(progressLines, QStringList({"50/120", "100/120", "120/120"}));
        QVERIFY(Logger::sessionLogs().first().contains(
            QStringLiteral("[Compiler][TXT->EPUB] Stream-zipped EPUB in ")));
        // The writer returns a file that is still inside its work folder, so whoever calls it has
        // to move the file away or remove the folder, as is done here.
        QDir(QFileInfo(output).absolutePath()).removeRecursively();
    }

    void streamedWriterFailureIsLogged()
    {
        TestEnvironment env;
        const QByteArray oldTemp = qgetenv("TMPDIR");
        const QString notAFolder = env.path(QStringLiteral("tmp-file"));
        QVERIFY(writeFile(notAFolder, "x"));
        // Points the temp folder at an ordinary file. No work folder can be created inside a file,
        // so the build fails at its first step on disk.
        qputenv("TMPDIR", notAFolder.toLocal8Bit());
        const QList<EpubChapter> chapters {
            {QStringLiteral("C"), EpubPackage::chapterFileName(1), QStringLiteral("<p>x</p>")}};
        QVERIFY_THROWS_EXCEPTION(EpubCompileError,
                                 awaitTask(UnifiedEpubCompiler::buildReflowableEpubFile(
                                     QStringLiteral("T"), QStringLiteral("A"), chapters)));
        // Put back before the log is checked, so that a failure of that check does not leave later
        // tests with the unusable temp path.
        qputenv("TMPDIR", oldTemp);
        QVERIFY(Logger::sessionLogs().first().contains(
            QStringLiteral("[Compiler][TXT->EPUB] Build failed: ")));
    }

    void missingSourceFails()
    {
        TestEnvironment env;
        PrivateTempDir temp;
        const QString source = env.path(QStringLiteral("missing.txt"));
        // Uses try and catch because the message matters too: it has to name the missing path.
        // Afterwards neither the library nor the temp folder may hold anything.
        try {
            compile(source, QStringLiteral("A"), QString());
            QFAIL("no error");
        } catch (const EpubCompileError &error) {
            QVERIFY2(error.message().contains(source), qPrintable(error.message()));
        }
        QCOMPARE(libraryFiles(), QStringList());
        QCOMPARE(temp.leftovers(), QStringList());
    }

    // When the book cannot go into the library, the work folder still goes.
    void failedMoveRemovesTheWorkFolder()
    {
        TestEnvironment env;
        PrivateTempDir temp;
        const QString source = env.path(QStringLiteral("a.txt"));
        QVERIFY(writeFile(source, "第一章\n甲\n第二章\n乙"));
        // An ordinary file takes the place where the library folder belongs, so the finished book
        // has nowhere to go. The documents folder has to exist before that file can be written.
        const QString blocked
            = QDir(env.documentsDir()).filePath(QStringLiteral("brindova_library"));
        QVERIFY(QDir().mkpath(env.documentsDir()));
        QVERIFY(writeFile(blocked, "not a folder"));
        QVERIFY_THROWS_EXCEPTION(EpubCompileError, compile(source, QStringLiteral("A"), QString()));
        QCOMPARE(temp.leftovers(), QStringList());

        // The background task the same way, straight.
        QVERIFY(writeFile(source, QByteArray(TxtCompile::kBackgroundThreshold, 'a')));
        const QMap<QString, QString> input {{QStringLiteral("sourcePath"), source},
                                            {QStringLiteral("title"), QStringLiteral("A")},
                                            {QStringLiteral("author"), QString()},
                                            {QStringLiteral("tempDirPath"), temp.path()},
                                            {QStringLiteral("libraryPath"), blocked}};
        QVERIFY_THROWS_EXCEPTION(AppError, TxtCompile::compileLargeTxtTask(input));
        QCOMPARE(temp.leftovers(), QStringList());
    }

    void largeTaskNeedsAllEntries()
    {
        TestEnvironment env;
        try {
            // Only `sourcePath` is given, and it points to nothing useful. The error must name the
            // absent "title" entry, so the entries have to be checked before the source is read.
            TxtCompile::compileLargeTxtTask({{QStringLiteral("sourcePath"), QStringLiteral("/x")}});
            QFAIL("no error");
        } catch (const EpubCompileError &error) {
            QVERIFY(error.message().contains(QStringLiteral("title")));
        }
    }
};

// Runs the tests with a core application and no GUI, so no display is needed. The .moc file is
// included after it because the `Q_OBJECT` class is defined in this source file and not in a
// header.
QTEST_GUILESS_MAIN(TestTxtCompiler)
#include "tst_txt_compiler.moc"
