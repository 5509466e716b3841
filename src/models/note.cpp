/*
 * Keeps a note's JSON body and the texts derived from it in step. Changes run one way: setComment
 * builds a block list, setBlocks wraps it in a body, and setBody writes the JSON and then
 * refreshes the derived texts and the update time. Reads decode the JSON into blocks and pass them
 * to the static variants, which take the first block that fits.
 */
#include "models/note.h"

#include "utils/text_utils.h"

namespace {

// Stored texts are nearly always trimmed already: such a text is kept as it
// is, sharing its characters, rather than copied. Loading a large collection
// derives the texts of every note, and each copy would take fresh memory.
QString trimmedShared(const QString &text)
{
    // The empty test must come first, since front and back need at least one character.
    if (text.isEmpty()
        || (!TextUtils::isWhiteSpace(text.front().unicode())
            && !TextUtils::isWhiteSpace(text.back().unicode())))
        return text;
    return TextUtils::trimmed(text);
}

} // namespace

void Note::setBody(const NoteBody &body)
{
    // The JSON has to be stored before the refresh, because upsertTextSummary reads the blocks
    // back from bodyJson.
    bodyJson = body.toJsonString();
    upsertTextSummary();
}

void Note::setBlocks(const QList<NoteBlock> &blocks)
{
    NoteBody body;
    body.version = 1;
    body.blocks = blocks;
    setBody(body);
}

std::optional<QString> Note::content() const
{
    return contentOf(blocks());
}

std::optional<QString> Note::contentOf(const QList<NoteBlock> &blocks)
{
    // The first block that is not an image decides, even when its text is empty: an image, an
    // empty text and then a comment "x" give none, not "x".
    for (const NoteBlock &block : blocks) {
        if (block.kind == NoteBlockKind::image)
            continue;
        const QString text = TextUtils::trimmed(block.text.value_or(QString()));
        if (text.isEmpty())
            return std::nullopt;
        return text;
    }
    return std::nullopt;
}

std::optional<QString> Note::comment() const
{
    return commentOf(blocks());
}

std::optional<QString> Note::commentOf(const QList<NoteBlock> &blocks)
{
    // Later comment blocks are not consulted when the first one is empty.
    for (const NoteBlock &block : blocks) {
        if (block.kind != NoteBlockKind::comment)
            continue;
        const QString text = TextUtils::trimmed(block.text.value_or(QString()));
        if (text.isEmpty())
            return std::nullopt;
        return text;
    }
    return std::nullopt;
}

void Note::setComment(const std::optional<QString> &text)
{
    const QString trimmed = TextUtils::trimmed(text.value_or(QString()));
    QList<NoteBlock> kept;
    // The other blocks keep their order and ids, while the comment is made anew with a fresh id.
    // Going through setBlocks also sets the body version to 1.
    for (const NoteBlock &block : blocks()) {
        if (block.kind != NoteBlockKind::comment)
            kept.append(block);
    }
    if (!trimmed.isEmpty())
        kept.append(NoteBlock::makeComment(trimmed));
    setBlocks(kept);
}

std::optional<QByteArray> Note::imageData() const
{
    return imageDataOf(blocks());
}

std::optional<QByteArray> Note::imageDataOf(const QList<NoteBlock> &blocks)
{
    for (const NoteBlock &block : blocks) {
        // The first image block decides: if its data does not decode, the result is none even when
        // a later image would.
        if (block.kind == NoteBlockKind::image)
            return block.bytes();
    }
    return std::nullopt;
}

bool Note::hasImageBlock() const
{
    return hasImageBlockIn(blocks());
}

bool Note::hasImageBlockIn(const QList<NoteBlock> &blocks)
{
    for (const NoteBlock &block : blocks) {
        // Only the kind counts, so a note whose picture does not decode still has the type
        // "image".
        if (block.kind == NoteBlockKind::image)
            return true;
    }
    return false;
}

void Note::upsertTextSummary(const std::optional<QString> &preferredTitle,
                             const std::optional<QString> &preferredSummary)
{
    QStringList texts;
    // Blocks of every kind contribute here, so a comment, or a text held by an image block, also
    // ends up in plainText.
    for (const NoteBlock &block : blocks()) {
        QString text = trimmedShared(block.text.value_or(QString()));
        if (!text.isEmpty())
            texts.append(std::move(text));
    }
    // Every part is trimmed and not empty, so the joined text needs no
    // trimming of its own; a single part is the text itself.
    plainText = texts.size() == 1 ? texts.first() : texts.join(QStringLiteral("\n\n"));
    const QString titleSource = texts.isEmpty() ? QString() : texts.first();

    // With no preferred title the current one is kept, so a title once derived does not follow
    // later changes of the body. Passing an empty preferred title forces a new one from the first
    // text, or from the book title when there is no text.
    title = trimmedShared(preferredTitle.value_or(title));
    if (title.isEmpty()) {
        const QString fallback = bookTitle.isEmpty() ? QStringLiteral("笔记") : bookTitle;
        title = truncate(titleSource, titleLimit, fallback);
    }

    // The same rule as for the title, but an empty plainText leaves the summary empty.
    summary = trimmedShared(preferredSummary.value_or(summary));
    if (summary.isEmpty())
        summary = truncate(plainText, summaryLimit);

    touch();
}

QString Note::truncate(const QString &text, int limit, const QString &emptyText)
{
    const QString collapsed = TextUtils::collapseWhiteSpace(text);
    if (collapsed.isEmpty())
        return emptyText;
    // The limit does not count the dots: with limit 32, a text of 40 units becomes 32 units plus
    // "...", 35 in all.
    if (collapsed.size() > limit)
        return collapsed.left(limit) + QStringLiteral("...");
    return collapsed;
}
