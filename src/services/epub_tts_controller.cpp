/*
 * Cuts a chapter's blocks into short spoken units and reads them aloud one after another through a
 * TtsService. extractSentences splits each block's spoken text and ties every piece to its offset
 * in the layout text; findNearestParagraphIndex leads from such an offset back to a unit index,
 * which suits play as its start. The playing methods share m_runGeneration: a run remembers the
 * number it took, and once pause, stop or a later run raises it, the older run gives up when its
 * wait returns.
 */
#include "services/epub_tts_controller.h"

#include "utils/logger.h"

#include <QPointer>
#include <QRegularExpression>

#include <exception>
#include <stdexcept>

namespace {

QString joinRuns(const RunList &runs)
{
    return runsText(runs);
}

QString listSpokenText(const ListBlock &list)
{
    QStringList items;
    for (const ListItem &item : list.items) {
        QStringList paragraphs;
        for (const RunList &paragraph : item) {
            const QString text = joinRuns(paragraph);
            if (!trimText(text).isEmpty())
                paragraphs << text;
        }
        const QString itemText = paragraphs.join(u' ');
        if (!trimText(itemText).isEmpty())
            items << itemText;
    }
    return trimText(items.join(u'\n'));
}

// Empty cells are left out before joining, so a row of "a", "" and "c" is spoken as "a | c", and a
// row without text adds no line.
QString tableSpokenText(const SimpleTable &table)
{
    QStringList rows;
    for (const TableRowBlock &row : table.rows) {
        QStringList cells;
        for (const TableCellBlock &cell : row.cells) {
            const QString text = trimText(joinRuns(cell.runs));
            if (!text.isEmpty())
                cells << text;
        }
        const QString rowText = cells.join(QStringLiteral(" | "));
        if (!trimText(rowText).isEmpty())
            rows << rowText;
    }
    return trimText(rows.join(u'\n'));
}

// Where each character of a block's spoken text sits in its layout text.
// The layout text of lists, tables and quotes leaves out the separators that
// the spoken text puts between items, cells and rows; walking both texts
// side by side maps every spoken character onto the layout character it
// stands for (a separator onto the character after it), so units after a
// table still start where the pages show them.
QList<int> layoutPositions(const QString &spoken, const QString &layout)
{
    // One entry more than there are characters, for the position after the text. Spoken "ab | cd"
    // over layout "abcd" gives 0, 1, 2, 2, 2, 2, 3, 4: the three separator characters share the
    // position of "c".
    QList<int> positions(spoken.size() + 1);
    int j = 0;
    for (int i = 0; i < spoken.size(); ++i) {
        positions[i] = j;
        if (j < layout.size() && spoken.at(i) == layout.at(j))
            ++j;
    }
    positions[spoken.size()] = j;
    return positions;
}

// An empty string tells play to go on with the next unit; any other text ends the run and goes to
// onError.
QString runFailure(TtsSpeakResult result)
{
    switch (result) {
    case TtsSpeakResult::notReady:
        return QStringLiteral("speech service not ready");
    case TtsSpeakResult::refused:
        return QStringLiteral("speech engine refused the text");
    case TtsSpeakResult::failed:
        return QStringLiteral("speech engine failed on the text");
    case TtsSpeakResult::timedOut:
        return QStringLiteral("speech engine did not finish the text in time");
    case TtsSpeakResult::empty:
    case TtsSpeakResult::completed:
    case TtsSpeakResult::cancelled:
        break;
    }
    return QString();
}

} // namespace

EpubTtsController::EpubTtsController(TtsService &tts, QObject *parent)
    : QObject(parent)
    , m_tts(tts)
{
}

QString EpubTtsController::plainTextForBlock(const ContentBlock &block)
{
    switch (block.kind()) {
    case BlockKind::TextParagraph:
        return trimText(joinRuns(blockAs<TextParagraph>(block)->runs));
    case BlockKind::Heading:
        return trimText(joinRuns(blockAs<HeadingBlock>(block)->runs));
    // Quotes can be nested, so children go through this same method; null children and those with
    // nothing to speak leave no empty line.
    case BlockKind::BlockQuote: {
        QStringList parts;
        for (const ContentBlockPtr &child : blockAs<BlockQuoteBlock>(block)->children) {
            if (!child)
                continue;
            const QString text = plainTextForBlock(*child);
            if (!text.isEmpty())
                parts << text;
        }
        return trimText(parts.join(u'\n'));
    }
    case BlockKind::List:
        return listSpokenText(*blockAs<ListBlock>(block));
    case BlockKind::Table:
        return tableSpokenText(*blockAs<SimpleTable>(block));
    case BlockKind::Image:
    case BlockKind::Divider:
        break;
    }
    return QString();
}

// Matches lie end to end and the rest becomes a last piece, so the pieces joined together give
// back exactly the input. extractSentences adds up piece lengths to find offsets and depends on
// this: trimming a piece here would shift the units after it.
QStringList EpubTtsController::splitSentences(const QString &text)
{
    static const QRegularExpression sentence(QStringLiteral("[^。！？…\\.!?]*[。！？…\\.!?]+"));
    QStringList pieces;
    qsizetype end = 0;
    QRegularExpressionMatchIterator matches = sentence.globalMatch(text);
    while (matches.hasNext()) {
        const QRegularExpressionMatch match = matches.next();
        pieces << match.captured(0);
        end = match.capturedEnd(0);
    }
    if (end < text.size())
        pieces << text.mid(end);

    // Short pieces pile up until one is long enough: "3.14 is pi, roughly." first splits into "3."
    // and "14 is pi, roughly.", and the 2 characters go in front of the second piece. A short last
    // piece has no successor and stays.
    for (int i = 0; i + 1 < pieces.size(); ++i) {
        if (pieces.at(i).size() < kMinUnitLength) {
            pieces[i + 1] = pieces.at(i) + pieces.at(i + 1);
            pieces[i].clear();
        }
    }
    pieces.removeAll(QString());
    if (pieces.isEmpty())
        pieces << text;
    return pieces;
}

QList<TtsParagraph> EpubTtsController::extractSentences(const NormalizedChapter &chapter)
{
    QList<TtsParagraph> units;
    int offset = 0;
    for (const ContentBlockPtr &block : chapter.blocks) {
        if (!block)
            continue;
        const QString text = trimText(plainTextForBlock(*block));
        if (text.isEmpty())
            continue;
        const QString layout = trimText(blockLayoutText(*block));
        const bool sameText = text == layout;
        const QList<int> positions = sameText ? QList<int>() : layoutPositions(text, layout);
        int pieceStart = 0;
        for (const QString &piece : splitSentences(text)) {
            const int inBlock = sameText ? pieceStart : positions.at(pieceStart);
            units.append(TtsParagraph {piece, offset + inBlock});
            pieceStart += int(piece.size());
        }
        // Advances by the layout length, not the spoken one: a table spoken as "ab | cd" but laid
        // out as "abcd" moves the next block on by 4, not 7.
        offset += int(layout.size());
    }
    return units;
}

int EpubTtsController::findNearestParagraphIndex(const QList<TtsParagraph> &units, int offset)
{
    if (units.isEmpty())
        return 0;
    for (int i = 0; i < units.size(); ++i) {
        const TtsParagraph &unit = units.at(i);
        // A unit reaches up to the start of the next: with starts 0 and 20, offset 12 gives unit 0
        // and offset 20 gives unit 1. This needs units in ascending order, as extractSentences
        // returns them.
        const int end = i + 1 < units.size() ? units.at(i + 1).startOffset
                                             : unit.startOffset + int(unit.text.size());
        if ((unit.startOffset <= offset && offset < end) || unit.startOffset > offset)
            return i;
    }
    return int(units.size()) - 1;
}

QCoro::Task<TtsState> EpubTtsController::checkStatus()
{
    QCoro::Task<TtsState> check = m_tts.checkStatus();
    const TtsState state = co_await check;
    co_return state;
}

namespace {

// Ends an utterance that ran out of time; a failure to stop changes nothing
// of the error the run ends with.
QCoro::Task<void> stopQuietly(TtsService &tts)
{
    try {
        QCoro::Task<void> stopping = tts.stop();
        co_await stopping;
    } catch (const std::exception &error) {
        Logger::log(QStringLiteral("[TTS] Stop after a cut utterance failed: ")
                    + QString::fromUtf8(error.what()));
    }
}

} // namespace

QCoro::Task<void> EpubTtsController::play(QList<TtsParagraph> units, int startIndex,
                                          std::function<void(int)> onProgress,
                                          std::function<void()> onDone,
                                          std::function<void(const QString &)> onError)
{
    if (units.isEmpty()) {
        onDone();
        co_return;
    }
    // If this run takes 4 and pause() makes it 5, the check after speak() sees the difference and
    // returns without onDone or onError.
    const int generation = ++m_runGeneration;
    QPointer<EpubTtsController> self(this);
    QString failure;
    try {
        QCoro::Task<void> rate = m_tts.setRate(m_speed);
        co_await rate;
        // The controller may be destroyed during a wait, so self has to be tested before any
        // member is read again; the combined checks below keep that order.
        if (!self)
            co_return;
        // A negative start begins at unit 0; a start past the end skips the loop and leads to
        // onDone.
        for (int i = std::max(startIndex, 0); i < units.size(); ++i) {
            if (m_runGeneration != generation)
                co_return;
            onProgress(i);
            QCoro::Task<TtsSpeakResult> speaking = m_tts.speak(units.at(i).text);
            const TtsSpeakResult result = co_await speaking;
            if (!self || m_runGeneration != generation)
                co_return;
            failure = runFailure(result);
            if (!failure.isEmpty()) {
                if (result == TtsSpeakResult::timedOut) {
                    // Asks the service directly: the controller's own stop() would raise
                    // m_runGeneration, and the check after the wait would then drop the error
                    // instead of reporting it.
                    QCoro::Task<void> stopping = stopQuietly(m_tts);
                    co_await stopping;
                    if (!self || m_runGeneration != generation)
                        co_return;
                }
                break;
            }
        }
    } catch (const std::exception &error) {
        failure = QString::fromUtf8(error.what());
        if (failure.isEmpty())
            failure = QStringLiteral("speech failed");
    }
    if (!self || m_runGeneration != generation)
        co_return;
    if (!failure.isEmpty()) {
        Logger::log(QStringLiteral("[TTS] Read-aloud stopped: ") + failure);
        onError(failure);
        co_return;
    }
    onDone();
}

QCoro::Task<void> EpubTtsController::pause()
{
    // Raised before the service is called, so a speak() that returns because of the pause already
    // finds its run outdated. Reading on takes a new play().
    ++m_runGeneration;
    QCoro::Task<void> pausing = m_tts.pause();
    co_await pausing;
}

QCoro::Task<void> EpubTtsController::stop()
{
    ++m_runGeneration;
    QCoro::Task<void> stopping = m_tts.stop();
    co_await stopping;
}

QCoro::Task<void> EpubTtsController::setSpeed(double speed)
{
    // Stored first because play() sets the rate from m_speed when a run starts. The generation
    // stays unchanged, so a current run goes on.
    m_speed = speed;
    QCoro::Task<void> setting = m_tts.setRate(speed);
    co_await setting;
}
