/*
 * Turns a note into the plain strings, HTML and preview entries that its card and detail view
 * show. Blocks come from the note's body, lose their comments and are then cut to the first three
 * for the preview. Search marking has two steps: matchRanges finds positions in the raw text, and
 * highlightHtml cuts the text at them and escapes each piece. No function keeps state, so they can
 * be called in any order.
 */
#include "notes/note_presentation.h"

#include "l10n/app_localizations.h"
#include "utils/text_utils.h"

namespace NotePresentation {

QList<NoteBlock> visibleBlocks(const Note &note)
{
    QList<NoteBlock> blocks;
    for (const NoteBlock &block : note.blocks()) {
        if (block.kind != NoteBlockKind::comment)
            blocks.append(block);
    }
    return blocks;
}

QList<PreviewItem> previewItems(const Note &note)
{
    QList<PreviewItem> items;
    const QList<NoteBlock> blocks = visibleBlocks(note);
    for (qsizetype i = 0; i < blocks.size() && i < 3; ++i) {
        const NoteBlock &block = blocks.at(i);
        if (block.kind == NoteBlockKind::image) {
            // Without bytes the block falls through to the text branch, where it is listed as
            // Kind::text.
            if (const std::optional<QByteArray> bytes = block.bytes()) {
                items.append({PreviewItem::Kind::image, QString(), *bytes});
                continue;
            }
        }
        const QString text = TextUtils::trimmed(block.text.value_or(QString()));
        // A blank block still uses up one of the three places: blank, "a", "b", "c" previews "a"
        // and "b".
        if (text.isEmpty())
            continue;
        items.append({block.kind == NoteBlockKind::ocrText ? PreviewItem::Kind::ocrText
                                                           : PreviewItem::Kind::text,
                      text, QByteArray()});
    }
    return items;
}

namespace {

QString escaped(QStringView text)
{
    return text.toString().toHtmlEscaped();
}

} // namespace

QList<QPair<qsizetype, qsizetype>> matchRanges(const QString &text, const QString &query)
{
    QList<QPair<qsizetype, qsizetype>> ranges;
    // An empty query would match at each position with length 0, so the loop below would never
    // advance.
    if (query.isEmpty())
        return ranges;
    qsizetype from = 0;
    while (from < text.size()) {
        const qsizetype at = text.indexOf(query, from, Qt::CaseInsensitive);
        if (at < 0)
            break;
        ranges.append({at, query.size()});
        // Searching "aaa" for "aa" gives only (0, 2), because the search resumes at 2.
        from = at + query.size();
    }
    return ranges;
}

QString highlightHtml(const QString &text, const QString &query)
{
    const QString open
        = QStringLiteral("<span style=\"background-color:%1; color:%2;\">")
              .arg(QLatin1String(kHighlightBackground), QLatin1String(kHighlightText));
    QString html;
    qsizetype from = 0;
    for (const auto &[at, length] : matchRanges(text, query)) {
        // Cut first, then escape: the positions belong to the raw text, and turning "&" into
        // "&amp;" would shift them.
        html += escaped(QStringView(text).mid(from, at - from));
        html += open + escaped(QStringView(text).mid(at, length)) + QStringLiteral("</span>");
        from = at + length;
    }
    html += escaped(QStringView(text).mid(from));
    // Done after escaping, which would otherwise turn the inserted tags into visible text.
    html.replace(QLatin1Char('\n'), QStringLiteral("<br>"));
    return html;
}

QString cardDateText(const Timestamp &createdAt)
{
    const QDateTime local = createdAt.toLocal().toDateTime().toLocalTime();
    return QStringLiteral("%1-%2 %3:%4")
        .arg(local.date().month())
        .arg(local.date().day())
        .arg(local.time().hour())
        .arg(local.time().minute(), 2, 10, QLatin1Char('0'));
}

QString cardSourceText(const Note &note)
{
    if (!note.bookTitle.isEmpty())
        return QStringLiteral("《") + note.bookTitle + QStringLiteral("》");
    return note.documentType;
}

QString detailSourceText(const Note &note, const AppLocalizations &l10n)
{
    if (l10n.isChinese())
        return QStringLiteral("出处: 《") + note.bookTitle + QStringLiteral("》");
    return QStringLiteral("Source: ") + note.bookTitle;
}

} // namespace NotePresentation
