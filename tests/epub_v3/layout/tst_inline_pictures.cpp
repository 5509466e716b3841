/*
 * Checks the line breaking and picture placing of InlinePictures against slow reference versions
 * written here. A data row gives a text, pictures with their offsets and sizes, and the line
 * settings. The test turns the pictures into rooms, puts the rooms' letter spacing on two equal
 * layouts, breaks one with layOutLines and the other with plainLayOutLines, and compares the lines
 * before it compares the picture rectangles. The reference versions call isLeading too, and both
 * layouts get their spacing from InlinePictures, so a mistake in those shared parts would show on
 * both sides alike and not as a difference.
 */
#include "epub_v3/layout/inline_pictures.h"
#include "epub_v3/layout/text_measurer.h"

#include <QTextLayout>
#include <QtTest/QtTest>

#include <memory>

// The lines and places of pictures standing in lines, compared with the
// plain way of finding them: every room looked at for every line, and every
// line and every other room for every room.
namespace {

using InlinePictures::Room;
using Pictures = QList<std::pair<int, QSizeF>>;

constexpr double kFontSize = 17;
// The height from one line's top to the next, 25.5 here. Lines and pictures are both centred in
// it.
constexpr double kPitch = kFontSize * 1.5;

// Sums width and gap of the rooms that isLeading accepts for a line starting at lineStart, and
// gives 0 when there are none. It looks at the whole list, so it relies on no order of the rooms.
double plainLeadingRoom(const QString &text, const QList<Room> &rooms, int lineStart)
{
    double total = 0;
    for (const Room &room : rooms) {
        if (InlinePictures::isLeading(text, room, lineStart))
            total += room.width + room.gap;
    }
    return total;
}

// Breaks the text line by line and returns the number of lines. With empty columns the width
// decides the breaks; otherwise line n takes columns[n] characters and the text after the last
// entry gets no line.
int plainLayOutLines(QTextLayout &layout, const QString &text, const QList<Room> &rooms,
                     double width, double firstIndent, double pitch, const QList<int> &columns)
{
    int count = 0;
    layout.beginLayout();
    for (;;) {
        // This stands before createLine, so that no extra line is begun once the given columns are
        // used up.
        if (!columns.isEmpty() && count >= columns.size())
            break;
        QTextLine line = layout.createLine();
        if (!line.isValid())
            break;
        // A new line knows its start before it has a width, so the room of the pictures leading it
        // can be taken off the width first. The first-line indent comes on top of that room.
        const double indent
            = (count == 0 ? firstIndent : 0) + plainLeadingRoom(text, rooms, line.textStart());
        // Pictures wider than the line would make the remaining width negative, so at least 1 is
        // kept: a leading picture of 400.7 in a line of 100 leaves a width of 1.
        if (columns.isEmpty())
            line.setLineWidth(std::max(width - indent, 1.0));
        else
            line.setNumColumns(columns.at(count), std::max(width - indent, 1.0));
        line.setPosition(QPointF(indent, count * pitch + (pitch - line.height()) / 2));
        ++count;
    }
    layout.endLayout();
    return count;
}

// Gives one rectangle per room, in the order of the rooms. The x comes from the text of the line
// the room belongs to, the y from the line number and the pitch alone. A layout without lines
// gives null rectangles.
QList<QRectF> plainPlacedRects(const QTextLayout &layout, const QString &text,
                               const QList<Room> &rooms, const QList<double> &heights, double pitch)
{
    QList<QRectF> rects;
    for (qsizetype i = 0; i < rooms.size(); ++i) {
        const Room &room = rooms.at(i);
        // A room without a height of its own is as high as the pitch, which puts its top exactly
        // on the line's top.
        const double height = i < heights.size() ? heights.at(i) : pitch;
        QTextLine line;
        // The first line the room leads wins. If it leads none, the line stays invalid and the
        // room is looked up by its text position below.
        for (int l = 0; l < layout.lineCount(); ++l) {
            const QTextLine candidate = layout.lineAt(l);
            if (InlinePictures::isLeading(text, room, candidate.textStart())) {
                line = candidate;
                break;
            }
        }
        double right = 0;
        if (line.isValid()) {
            // Leading pictures stand left of the line's first character. The right edge starts at
            // that character and moves left past the later rooms leading the same line, so the
            // last of them ends up nearest the text.
            right = line.cursorToX(line.textStart());
            for (qsizetype k = rooms.size() - 1; k > i; --k) {
                if (InlinePictures::isLeading(text, rooms.at(k), line.textStart()))
                    right -= rooms.at(k).width + rooms.at(k).gap;
            }
        } else {
            // A room that leads no line belongs to the character before it. With offset 11 in
            // "last words " that is the space at 10; offset 0 has no character before it and uses
            // 0 itself.
            line = layout.lineForTextPosition(std::max(room.offset - 1, 0));
            // Given columns can end before the text does. A room beyond them goes to the last
            // line.
            if (!line.isValid() && layout.lineCount() > 0)
                line = layout.lineAt(layout.lineCount() - 1);
            if (!line.isValid()) {
                rects.append(QRectF());
                continue;
            }
            // Rooms at one offset share the space before this position, the last one nearest to
            // it. The loop stops at the first other offset, so it needs rooms with equal offsets
            // to be neighbours in the list.
            right = line.cursorToX(room.offset);
            for (qsizetype k = i + 1; k < rooms.size() && rooms.at(k).offset == room.offset; ++k)
                right -= rooms.at(k).width + rooms.at(k).gap;
        }
        // The gap lies to the right of the picture, between it and whatever follows.
        right -= room.gap;
        const double top = line.lineNumber() * pitch + (pitch - height) / 2;
        rects.append(QRectF(right - room.width, top, room.width, height));
    }
    return rects;
}

// A layout of `text` with the rooms' letter spacing set, as the measurer
// and the reading views make it.
std::unique_ptr<QTextLayout> layoutWithRoom(const QString &text, const QList<Room> &rooms)
{
    auto layout = std::make_unique<QTextLayout>(text, QtTextMeasurer::font(kFontSize));
    QTextOption option;
    // A word too long for the line may be broken inside, so narrow lines still make progress
    // through the text.
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    // The placing above steps from right to left through the pictures before a character, which
    // holds for left-to-right text.
    option.setTextDirection(Qt::LeftToRight);
    layout->setTextOption(option);
    QList<QTextLayout::FormatRange> formats;
    for (const InlinePictures::Spacing &spacing : InlinePictures::spacings(text, rooms)) {
        QTextCharFormat format;
        // The spacing is an absolute amount, not a percentage of the letter widths.
        format.setFontLetterSpacingType(QFont::AbsoluteSpacing);
        format.setFontLetterSpacing(spacing.width);
        formats.append({spacing.start, spacing.length, format});
    }
    // The formats must be set before the lines are made, since the extra spacing changes where
    // they break.
    layout->setFormats(formats);
    return layout;
}

// Pictures `width` wide after every `every`th word of `words` words, `count`
// of them side by side; `lead` more before the first word.
struct Paragraph
{
    QString text;
    Pictures pictures;
};
// Offsets are the text length at the moment a picture is added, so they never go down. With every
// = 3 and count = 3 the first word has three pictures at offset 0, and the second one has a
// picture after it at offset 11, the length of "word0 word1". `every` must not be 0.
Paragraph wordsWithPictures(int words, int every, int count, int lead, double width)
{
    Paragraph out;
    for (int k = 0; k < lead; ++k)
        out.pictures.append({0, QSizeF(width + k * 0.3, kFontSize)});
    for (int w = 0; w < words; ++w) {
        if (w > 0)
            out.text += QLatin1Char(' ');
        // Some pictures before the word (after the space), some after it.
        if (w % every == 0) {
            // Neighbouring pictures differ in width and height, so two that change places give
            // different rectangles.
            for (int k = 0; k < count; ++k)
                out.pictures.append(
                    {int(out.text.size()), QSizeF(width + (w + k) % 7 * 1.1, kFontSize - k)});
        }
        out.text += QStringLiteral("word%1").arg(w % 13);
        if (w % every == every / 2)
            out.pictures.append({int(out.text.size()), QSizeF(width / 3 + w % 5, kFontSize / 2)});
    }
    return out;
}

void compareRects(const QList<QRectF> &actual, const QList<QRectF> &expected)
{
    // The sizes are compared first, so the index below is valid in both lists.
    QCOMPARE(actual.size(), expected.size());
    for (qsizetype i = 0; i < actual.size(); ++i) {
        // Several pictures after one character take their room in another
        // order of sums: the same to a rounding.
        QVERIFY2(actual.at(i) == expected.at(i),
                 qPrintable(QStringLiteral("picture %1: (%2, %3, %4 × %5), expected (%6, %7, %8 × "
                                           "%9)")
                                .arg(i)
                                .arg(actual.at(i).x())
                                .arg(actual.at(i).y())
                                .arg(actual.at(i).width())
                                .arg(actual.at(i).height())
                                .arg(expected.at(i).x())
                                .arg(expected.at(i).y())
                                .arg(expected.at(i).width())
                                .arg(expected.at(i).height())));
    }
}

} // namespace

class TestInlinePictures : public QObject
{
    Q_OBJECT

private slots:
    // The same lines and the same places as the plain way finds, in
    // paragraphs of the odd cases.
    void sameLinesAndPlaces_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<Pictures>("pictures");
        QTest::addColumn<double>("width");
        QTest::addColumn<double>("indentRoom"); // a first-line indent kept as a room
        QTest::addColumn<double>("firstIndent"); // a first-line indent laid out as such
        // Characters per line; an empty list lets the width decide.
        QTest::addColumn<QList<int>>("columns");
        QTest::addColumn<bool>("leading"); // some picture leads a line
        QTest::addColumn<bool>("pastTheEnd"); // some picture stands past the last line

        const QString words = QStringLiteral("alpha beta gamma delta epsilon zeta eta theta iota "
                                             "kappa lambda mu nu xi omicron pi rho sigma tau");
        QTest::newRow("several after one word")
            << words << Pictures {{5, {10.3, 9}}, {5, {7.7, 12}}, {5, {12.1, 15}}, {5, {3.3, 4}}}
            << 120.0 << 0.0 << 0.0 << QList<int>() << false << false;
        // Offsets 6, 11, 17, 23 and 31 follow a space and can begin a line; 35, 39 and 45 directly
        // follow a word.
        QTest::newRow("several leading lines after spaces")
            << words
            << Pictures {{6, {33.3, 9}},  {6, {21.7, 12}}, {11, {40.1, 15}}, {17, {9.9, 9}},
                         {17, {9.9, 9}},  {17, {14.2, 9}}, {23, {60.6, 16}}, {31, {25.5, 9}},
                         {35, {25.5, 9}}, {39, {44.4, 9}}, {45, {18.8, 9}},  {45, {18.8, 3}}}
            << 110.0 << 0.0 << 0.0 << QList<int>() << true << false;
        QTest::newRow("at offset 0")
            << words << Pictures {{0, {21.3, 9}}, {0, {13.9, 12}}, {5, {8.1, 15}}} << 140.0 << 0.0
            << 0.0 << QList<int>() << true << false;
        QTest::newRow("first-line indent room and pictures at 0")
            << words << Pictures {{0, {21.3, 9}}, {0, {13.9, 12}}, {11, {8.1, 15}}} << 140.0 << 24.5
            << 0.0 << QList<int>() << true << false;
        QTest::newRow("first-line indent laid out")
            << words << Pictures {{0, {21.3, 9}}, {6, {13.9, 12}}, {11, {8.1, 15}}} << 140.0 << 0.0
            << 17.25 << QList<int>() << true << false;
        QTest::newRow("at the end after a space")
            << QStringLiteral("last words ") << Pictures {{11, {30.1, 9}}, {11, {7.3, 9}}} << 200.0
            << 0.0 << 0.0 << QList<int>() << false << false;
        QTest::newRow("at the end after a word")
            << QStringLiteral("last words") << Pictures {{10, {30.1, 9}}, {10, {7.3, 9}}} << 200.0
            << 0.0 << 0.0 << QList<int>() << false << false;
        // Two lines of 6 and 11 characters cover the first 17. The picture at 17 still belongs to
        // the last line through the character at 16, while those from 45 on have no line of their
        // own.
        QTest::newRow("past the last line")
            << words << Pictures {{6, {12.5, 9}}, {17, {12.5, 9}}, {45, {9.1, 9}},
                                  {45, {9.2, 9}}, {60, {11.3, 9}}, {int(words.size()), {4.4, 9}}}
            << 150.0 << 0.0 << 0.0 << QList<int> {6, 11} << true << true;
        // The pictures stand inside a run of spaces (4, 5), at the tab (10), at the start of a
        // word (6, 12, 21) and right after one (17).
        QTest::newRow("runs of white space")
            << QStringLiteral("one   two \t three    four  five   six")
            << Pictures {{4, {31.3, 9}},  {5, {31.3, 9}},  {6, {17.1, 9}}, {10, {40.2, 9}},
                         {12, {40.2, 9}}, {17, {22.2, 9}}, {21, {22.2, 9}}}
            << 90.0 << 0.0 << 0.0 << QList<int>() << true << false;
        QTest::newRow("empty text") << QString() << Pictures {{0, {12.0, 9}}, {0, {5.5, 9}}}
                                    << 100.0 << 0.0 << 0.0 << QList<int>() << true << false;
        QTest::newRow("wider than the line")
            << words << Pictures {{6, {400.7, 9}}, {6, {3.1, 9}}, {11, {250.3, 9}}} << 100.0 << 0.0
            << 0.0 << QList<int>() << true << false;
        // This makes 3 + 1250 * 2 + 1250 = 3753 pictures.
        const Paragraph many = wordsWithPictures(2500, 2, 2, 3, 11.7);
        QTest::newRow("thousands")
            << many.text << many.pictures << 260.0 << 13.3 << 0.0 << QList<int>() << true << false;
        const Paragraph held = wordsWithPictures(400, 3, 3, 0, 9.4);
        // The 120 lines take 9 to 19 characters, 1675 in sum, of a text of 2489, so many pictures
        // stand past the last line.
        QList<int> columns;
        for (int k = 0; k < 120; ++k)
            columns.append(9 + k % 11);
        QTest::newRow("engine breaks kept")
            << held.text << held.pictures << 200.0 << 0.0 << 0.0 << columns << true << true;
    }
    void sameLinesAndPlaces()
    {
        QFETCH(QString, text);
        QFETCH(Pictures, pictures);
        QFETCH(double, width);
        QFETCH(double, indentRoom);
        QFETCH(double, firstIndent);
        QFETCH(QList<int>, columns);
        QFETCH(bool, leading);
        QFETCH(bool, pastTheEnd);

        const QList<Room> rooms = InlinePictures::withFirstLineIndent(
            InlinePictures::rooms(text, pictures, kFontSize), indentRoom);
        QList<double> heights;
        for (const auto &picture : std::as_const(pictures))
            heights.append(picture.second.height());

        // The end of the text counts as a line start too, so an empty text is still checked once.
        for (int start = 0; start <= text.size(); ++start)
            QCOMPARE(InlinePictures::leadingRoom(text, rooms, start),
                     plainLeadingRoom(text, rooms, start));

        // Breaking lines changes the layout, so the two ways need one each.
        const auto laidOut = layoutWithRoom(text, rooms);
        const auto plain = layoutWithRoom(text, rooms);
        const int count = InlinePictures::layOutLines(*laidOut, text, rooms, width, firstIndent,
                                                      kPitch, columns);
        // Equal counts come first; the loop below reads the same line numbers from both layouts.
        QCOMPARE(count, plainLayOutLines(*plain, text, rooms, width, firstIndent, kPitch, columns));
        QCOMPARE(laidOut->lineCount(), count);
        for (int l = 0; l < count; ++l) {
            const QTextLine line = laidOut->lineAt(l);
            const QTextLine expected = plain->lineAt(l);
            QCOMPARE(line.textStart(), expected.textStart());
            QCOMPARE(line.textLength(), expected.textLength());
            QCOMPARE(line.position(), expected.position());
            QCOMPARE(line.width(), expected.width());
        }

        const QList<QRectF> placed
            = InlinePictures::placedRects(*laidOut, text, rooms, heights, kPitch);
        // The row holds the case it is named for.
        bool leads = false;
        // Set when the lookup by the character before a room finds no line, the case in which
        // plainPlacedRects falls back to the last line.
        bool past = false;
        for (const Room &room : rooms) {
            for (int l = 0; l < count; ++l)
                leads = leads
                    || InlinePictures::isLeading(text, room, laidOut->lineAt(l).textStart());
            past = past
                || (count > 0
                    && !laidOut->lineForTextPosition(std::max(room.offset - 1, 0)).isValid());
        }
        // A change of font or widths could move the breaks and leave a row without its case; the
        // row then fails here.
        QCOMPARE(leads, leading);
        QCOMPARE(past, pastTheEnd);
        compareRects(placed, plainPlacedRects(*plain, text, rooms, heights, kPitch));
        // Fewer heights than rooms: the rest are a line high.
        compareRects(InlinePictures::placedRects(*laidOut, text, rooms, {}, kPitch),
                     plainPlacedRects(*plain, text, rooms, {}, kPitch));
        // Not laid out: no line, no place.
        QTextLayout none(text, QtTextMeasurer::font(kFontSize));
        compareRects(InlinePictures::placedRects(none, text, rooms, heights, kPitch),
                     QList<QRectF>(rooms.size()));
    }
};

// Fonts and text layout need a GUI application object, which this main function creates.
QTEST_MAIN(TestInlinePictures)
#include "tst_inline_pictures.moc"
