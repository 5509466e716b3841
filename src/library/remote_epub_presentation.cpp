/*
 * Prepares catalogue cards and chapter HTML for display in two independent functions without
 * shared state.
 */
#include "library/remote_epub_presentation.h"

#include <QRegularExpression>

QStringList RemoteEpubPresentation::metaLabels(const RemoteEpubBookCard &card)
{
    QStringList labels;
    auto add = [&labels](const std::optional<QString> &value) {
        if (value && !value->trimmed().isEmpty())
            labels.append(*value);
    };
    add(card.author);
    add(card.dynasty);
    add(card.period);
    add(card.region);
    add(card.audienceStage);
    add(card.gradeRange);
    // A card without a reading level passes none, which add skips like any other missing value.
    add(card.readingLevel ? card.readingLevel->level : std::nullopt);
    for (const QString &category : card.categories)
        add(category);
    for (const QString &tag : card.tags)
        add(tag);
    return labels;
}

QString RemoteEpubPresentation::plainTextFromHtml(const QString &html)
{
    static const QRegularExpression script(QStringLiteral("<script[\\s\\S]*?</script>"),
                                           QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression style(QStringLiteral("<style[\\s\\S]*?</style>"),
                                          QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression tag(QStringLiteral("<[^>]+>"));
    static const QRegularExpression space(QStringLiteral("\\s+"));
    QString text = html;
    // Script and style blocks must go before the general tag pattern, which would remove only
    // their tags and leave the code as text. The lazy match stops at the first closing tag, so
    // text between two blocks survives.
    text.replace(script, QStringLiteral(" "));
    text.replace(style, QStringLiteral(" "));
    text.replace(tag, QStringLiteral(" "));
    // Entities are decoded after the tags are removed, so "&lt;b&gt;" ends as the visible text
    // "<b>" instead of being stripped.
    text.replace(QStringLiteral("&nbsp;"), QStringLiteral(" "));
    text.replace(QStringLiteral("&amp;"), QStringLiteral("&"));
    text.replace(QStringLiteral("&lt;"), QStringLiteral("<"));
    text.replace(QStringLiteral("&gt;"), QStringLiteral(">"));
    // Runs last because the steps above add spaces: "<p>a</p><p>b</p>" ends as "a b".
    text.replace(space, QStringLiteral(" "));
    return text.trimmed();
}
