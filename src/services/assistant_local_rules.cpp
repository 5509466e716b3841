/*
 * Finds command words in a user message by plain substring search and turns them into proposed
 * operations, along with small text pieces for the replies. The path runs through operations(),
 * which tries its rules in a set order, asks the extract functions for a tag name, a query or a
 * theme, and hands labels, descriptions and parameters to AssistantActionCatalog::buildOperation.
 * The tag and query extractors take quoted text first and otherwise what follows or remains around
 * the command words. An operation is only described here, not carried out. No state passes from
 * one call to the next, so the functions can be called in any order.
 */
#include "services/assistant_local_rules.h"

#include "services/assistant_action_catalog.h"
#include "utils/reading_progress.h"
#include "utils/text_utils.h"

#include <QRegularExpression>

#include <cmath>

namespace AssistantLocalRules {

namespace {

constexpr int kMaxOperations = 3;
constexpr int kTagQuoteLength = 24;
constexpr int kQueryQuoteLength = 30;
constexpr int kShortExcerptLength = 18;

// Without a length argument fromUtf16 reads up to the terminating zero, so the text must be a
// zero-terminated literal such as u"…".
QString lit(const char16_t *text)
{
    return QString::fromUtf16(text);
}

QStringList words(std::initializer_list<const char16_t *> list)
{
    QStringList result;
    for (const char16_t *word : list)
        result.append(lit(word));
    return result;
}

// The pointer to member lets one helper serve title and format alike. Without a book it gives a
// default JsonValue, so the rules can list the same keys whether or not a book is open.
JsonValue bookField(const AssistantBookContext *book, QString AssistantBookContext::*field)
{
    return book ? JsonValue(book->*field) : JsonValue();
}

JsonValue bookId(const AssistantBookContext *book)
{
    return book ? JsonValue(book->bookId) : JsonValue();
}

// The search operation of the shelf or the notes.
AssistantProposedOperation searchOperation(const QString &message, const QString &noun,
                                           const QString &type, const QString &place,
                                           const QString &target)
{
    const std::optional<QString> query = extractSearchQuery(message, noun);
    if (!query) {
        // A bare command such as “搜书” leaves no query, so the operation goes out without
        // parameters and merely opens the search.
        return AssistantActionCatalog::buildOperation(
            lit(u"打开") + place + lit(u"搜索"), lit(u"将打开") + place + lit(u"搜索。"), type);
    }
    return AssistantActionCatalog::buildOperation(lit(u"搜索") + place + lit(u"：") + *query,
                                                  lit(u"将在") + target + lit(u"中搜索：") + *query,
                                                  type, {{QStringLiteral("query"), *query}});
}

} // namespace

bool containsAny(const QString &text, const QStringList &keywords)
{
    for (const QString &keyword : keywords) {
        if (text.contains(keyword))
            return true;
    }
    return false;
}

// The pointer leads into the context passed in, so it is valid only while that context lives and
// its current book is unchanged.
const AssistantBookContext *titledBook(const AssistantClientContext &context)
{
    if (context.currentBook && !context.currentBook->title.isEmpty())
        return &*context.currentBook;
    return nullptr;
}

qint64 progressPercent(const AssistantBookContext &book)
{
    // Rounding comes after the scaling: a normalized 0.375 becomes 37.5 and then 38.
    return static_cast<qint64>(std::round(normalizeReadingProgress(book.progress) * 100));
}

QString noteExcerpt(const AssistantNoteContext &note, const QString &placeholder)
{
    // The choice goes by presence, not by length: a comment that is present but empty still wins
    // over the content. shortNoteExcerpt relies on its own fallback for that case.
    QString text = note.comment ? *note.comment : note.content ? *note.content : placeholder;
    text.replace(QLatin1Char('\n'), QLatin1Char(' '));
    return text;
}

std::optional<QString> quotedText(const QString &message, int maxLength)
{
    // Built anew on each call because the length limit is part of the pattern. With maxLength 24
    // the quantifier becomes {1,24}, so an empty pair of quotes does not match, nor does an
    // opening mark with more than 24 characters before its closing one.
    const QRegularExpression pattern(QStringLiteral("[“\"']([^”\"']{1,%1})[”\"']").arg(maxLength));
    const QRegularExpressionMatch match = pattern.match(message);
    if (!match.hasMatch())
        return std::nullopt;
    return match.captured(1);
}

std::optional<QString> extractTagName(const QString &message)
{
    // A quoted name wins over the pattern below and may contain blanks or punctuation. Quotes
    // around blanks only trim down to an empty name, which is why operations() also tests for
    // emptiness.
    if (const auto quoted = quotedText(message, kTagQuoteLength))
        return TextUtils::trimmed(*quoted);
    // The verb before “标签” is optional, so the word itself anchors the match: “创建一个标签叫科幻。” skips
    // “叫”, captures “科幻” and stops at the full stop. The Unicode option makes \s cover the
    // full-width blank too, both before the name and as its end.
    static const QRegularExpression pattern(
        QStringLiteral(
            "(?:创建|新建|添加|加个|加一个)?标签(?:叫|名为|是)?\\s*([^\\s，。,；;！!？?]{1,20})"),
        QRegularExpression::UseUnicodePropertiesOption);
    const QRegularExpressionMatch match = pattern.match(message);
    if (!match.hasMatch())
        return std::nullopt;
    return TextUtils::trimmed(match.captured(1));
}

std::optional<QString> extractSearchQuery(const QString &message, const QString &noun)
{
    if (const auto quoted = quotedText(message, kQueryQuoteLength))
        return TextUtils::trimmed(*quoted);
    QString rest = message;
    // Longer commands must go before the shorter ones inside them. If “搜索” went first, “搜索书架三体”
    // would leave “书架三体” and the shelf word would end up in the query; in this order it leaves
    // “三体”.
    for (const QString &word : words({u"搜索书架", u"搜索笔记", u"查找书", u"查找笔记", u"找书",
                                      u"找笔记", u"搜书", u"搜笔记", u"搜索"}))
        rest.remove(word);
    rest.remove(noun);
    rest = TextUtils::trimmed(rest);
    // Nothing left means the message was only a command, and the caller then opens the search
    // without a query.
    if (rest.isEmpty())
        return std::nullopt;
    return rest;
}

std::optional<QString> extractThemeName(const QString &message)
{
    static const std::pair<const char16_t *, const char *> themes[] = {
        {u"清爽极简", "cleanMinimal"},
        {u"暖色书卷", "warmScholarly"},
        {u"深色精致", "darkElegant"},
        {u"活力青年", "vibrantYouth"},
    };
    // Table order decides, not the order in the message: “从深色精致换成清爽极简” gives cleanMinimal because
    // that row is tested first.
    for (const auto &[name, code] : themes) {
        if (message.contains(lit(name)))
            return QString::fromLatin1(code);
    }
    return std::nullopt;
}

QString shortNoteExcerpt(const AssistantNoteContext &note)
{
    const QString fallback = lit(u"最近笔记");
    // The placeholder and the fallback are the same text, so a note without comment and content
    // and a note of blanks only look alike.
    const QString text = TextUtils::trimmed(noteExcerpt(note, fallback));
    if (text.isEmpty())
        return fallback;
    // 18 characters pass unchanged; 19 are cut to 18 plus three dots, 21 in all.
    if (text.size() <= kShortExcerptLength)
        return text;
    return text.left(kShortExcerptLength) + QStringLiteral("...");
}

QList<AssistantProposedOperation> operations(const AssistantClientContext &context,
                                             const QString &message)
{
    QList<AssistantProposedOperation> list;
    if (message.isEmpty())
        return list;

    using C = AssistantActionCatalog;
    // Taken straight from the context and not through titledBook(), since a book without a title
    // can still be opened or deleted by its id.
    const AssistantBookContext *book = context.currentBook ? &*context.currentBook : nullptr;
    // Rules 4 and 10 dereference the book and its id without a further test, so this condition has
    // to stay first in both.
    const bool bookHasId = book && book->bookId.has_value();
    const auto has = [&message](std::initializer_list<const char16_t *> keywords) {
        return containsAny(message, words(keywords));
    };

    // 1. Feedback draft.
    if (has({u"反馈", u"bug", u"建议", u"意见反馈"})) {
        // “建议” decides the category even beside other keywords: “建议修复bug” is filed as a
        // suggestion, “反馈bug” as a bug. The whole message becomes the description.
        list.append(C::buildOperation(
            lit(u"打开意见反馈并预填内容"), lit(u"将打开反馈页，并帮你预填描述。"),
            C::kDraftFeedback,
            {{QStringLiteral("category"),
              message.contains(lit(u"建议")) ? QStringLiteral("suggestion")
                                             : QStringLiteral("bug")},
             {QStringLiteral("description"), message},
             {QStringLiteral("book_id"), bookId(book)},
             {QStringLiteral("book_title"), bookField(book, &AssistantBookContext::title)},
             {QStringLiteral("book_format"), bookField(book, &AssistantBookContext::format)}}));
    }
    // 2. New tag.
    if (message.contains(lit(u"标签")) && has({u"创建", u"新建", u"添加", u"加个"})) {
        // The name can be missing although the keywords match, as when the message ends with “标签”;
        // the rule then adds nothing.
        const std::optional<QString> name = extractTagName(message);
        if (name && !name->isEmpty()) {
            list.append(C::buildOperation(lit(u"创建标签「") + *name + lit(u"」"),
                                          lit(u"将创建一个新标签：") + *name, C::kCreateTag,
                                          {{QStringLiteral("name"), *name}}));
        }
    }
    // 3. Note draft.
    if (has({u"记一条笔记", u"添加笔记", u"帮我记下来", u"写一条笔记"})) {
        list.append(C::buildOperation(
            lit(u"打开笔记草稿"), lit(u"将打开笔记面板，并预填内容。"), C::kDraftNote,
            {{QStringLiteral("comment"), message},
             {QStringLiteral("book_id"), bookId(book)},
             {QStringLiteral("book_title"), bookField(book, &AssistantBookContext::title)}}));
    }
    // 4. Back to the book.
    if (bookHasId && has({u"继续阅读", u"打开这本书", u"回到阅读"})) {
        list.append(C::buildOperation(lit(u"继续阅读当前书"), lit(u"将回到上次阅读位置。"),
                                      C::kOpenBook, {{QStringLiteral("book_id"), *book->bookId}}));
    }
    // 5. Settings tab.
    if (has({u"打开设置", u"去设置"})) {
        list.append(C::buildOperation(lit(u"打开设置"), lit(u"将切换到设置页。"), C::kOpenTab,
                                      {{QStringLiteral("destination"), "settings"}}));
    }
    // 6. Theme.
    if (has({u"清爽极简", u"暖色书卷", u"深色精致", u"活力青年", u"切换主题", u"换主题"})) {
        // “切换主题” alone fires the rule but names no theme, so no operation is added.
        if (const std::optional<QString> theme = extractThemeName(message)) {
            list.append(C::buildOperation(lit(u"切换为") + *theme + lit(u"主题"),
                                          lit(u"将把应用主题切换为") + *theme + lit(u"。"),
                                          C::kSwitchAppTheme, {{QStringLiteral("theme"), *theme}}));
        }
    }
    // 7, 8. Searches.
    if (has({u"搜索书架", u"找书", u"查找书", u"搜书"}))
        list.append(
            searchOperation(message, lit(u"书"), C::kSearchBooks, lit(u"书架"), lit(u"书架")));
    if (has({u"搜索笔记", u"找笔记", u"查找笔记", u"搜笔记"}))
        list.append(
            searchOperation(message, lit(u"笔记"), C::kSearchNotes, lit(u"笔记"), lit(u"笔记")));
    // 9. Watched folders.
    if (has({u"自动扫描", u"扫描导入", u"扫描目录"})) {
        list.append(C::buildOperation(lit(u"打开自动扫描导入设置"),
                                      lit(u"将打开自动扫描导入设置页。"),
                                      C::kOpenAutoScanSettings));
    }
    // 10. Delete the current book.
    if (bookHasId && message.contains(lit(u"删除"))
        && has({u"这本书", u"当前这本书", u"当前书籍"})) {
        // The title is trimmed before the test, so blanks count as no title and the confirmation
        // text still names something.
        QString title = TextUtils::trimmed(book->title);
        if (title.isEmpty())
            title = lit(u"当前书籍");
        list.append(C::buildOperation(
            lit(u"删除《") + title + lit(u"》"),
            lit(u"将删除《") + title + lit(u"》，这是不可逆操作。"), C::kDeleteBook,
            {{QStringLiteral("book_id"), *book->bookId}, {QStringLiteral("book_title"), title}}));
    }
    // 11. Delete the newest note.
    if (!context.recentNotes.isEmpty() && message.contains(lit(u"删除"))
        && has({u"最近笔记", u"这条笔记", u"当前笔记"})) {
        // first() needs a non-empty list, which the condition above ensures.
        const AssistantNoteContext &note = context.recentNotes.first();
        list.append(C::buildOperation(lit(u"删除笔记"), lit(u"将删除这条笔记，这是不可逆操作。"),
                                      C::kDeleteNote,
                                      {{QStringLiteral("note_id"), note.noteId},
                                       {QStringLiteral("note_excerpt"), shortNoteExcerpt(note)},
                                       {QStringLiteral("book_id"), note.bookId},
                                       {QStringLiteral("book_title"), note.bookTitle}}));
    }
    // 12, 13. Reader mode.
    if (has({u"左右翻页", u"分页模式"})) {
        list.append(
            C::buildOperation(lit(u"切换为左右翻页"), lit(u"将把 EPUB V2 阅读模式切换为左右翻页。"),
                              C::kSwitchReaderMode, {{QStringLiteral("mode"), "paginated"}}));
    }
    if (has({u"连续滚动", u"上下滚动", u"滚动模式"})) {
        list.append(
            C::buildOperation(lit(u"切换为连续滚动"), lit(u"将把 EPUB V2 阅读模式切换为连续滚动。"),
                              C::kSwitchReaderMode, {{QStringLiteral("mode"), "scrolled"}}));
    }
    // 14. Notes tab.
    if (has({u"打开笔记", u"去笔记"})) {
        list.append(C::buildOperation(lit(u"打开笔记"), lit(u"将切换到笔记页。"), C::kOpenTab,
                                      {{QStringLiteral("destination"), "notes"}}));
    }

    // The cap keeps the earliest rules: a message that fires rules 1, 5, 7 and 10 loses the
    // deletion. Moving a rule therefore changes which proposals survive.
    if (list.size() > kMaxOperations)
        list.resize(kMaxOperations);
    return list;
}

} // namespace AssistantLocalRules
