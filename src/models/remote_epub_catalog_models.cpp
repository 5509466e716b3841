/*
 * Turns catalogue replies into records and the browser's query into request parameters. Each
 * record's fromJson pulls its keys through the shared readers of RemoteEpubJson, which give an
 * empty value for missing or null keys and mostly throw on a wrong type. Nested records are read
 * through objectList, so an error deep inside a reply unwinds the whole parse. Some keys are read
 * and their result dropped, purely for the type check. The query is a plain value: copyWith gives
 * a changed copy and toQueryParameters flattens it for the request.
 */
#include "models/remote_epub_catalog_models.h"

#include <QJsonDocument>

#include <cmath>

namespace {

// An unset value already means "keep", so emptying a field needs its own flag. A given "" is a
// value too: it replaces the current text, and hasFilters and toQueryParameters then treat the
// field as absent.
std::optional<QString> pickText(const std::optional<QString> &current,
                                const std::optional<QString> &given, bool clear)
{
    if (clear)
        return std::nullopt;
    return given ? given : current;
}

bool hasText(const std::optional<QString> &value)
{
    return value && !value->trimmed().isEmpty();
}

// Being noreturn, it lets the readers use a value right after their check without an else branch,
// so it must throw on each path. The expected type is passed with its article, as in "level" is
// not a string.
[[noreturn]] void wrongType(const QString &key, const char *expected)
{
    throw RemoteEpubCatalogError(
        QStringLiteral("Remote EPUB reply: \"%1\" is not %2").arg(key, QLatin1String(expected)));
}

// The bound lies just below the largest qint64, about 9.22e18, so a value that passes can be cast
// without overflow. 12.0 passes; 2.5, 1e20, NaN and infinity do not.
bool isInteger(double value)
{
    return std::isfinite(value) && std::trunc(value) == value && std::fabs(value) < 9.0e18;
}

} // namespace

RemoteEpubCatalogQuery RemoteEpubCatalogQuery::copyWith(const Changes &c) const
{
    RemoteEpubCatalogQuery copy;
    copy.q = pickText(q, c.q, c.clearQ);
    copy.category = pickText(category, c.category, c.clearCategory);
    copy.language = pickText(language, c.language, c.clearLanguage);
    copy.audienceStage = pickText(audienceStage, c.audienceStage, c.clearAudienceStage);
    copy.readingLevel = pickText(readingLevel, c.readingLevel, c.clearReadingLevel);
    copy.gradeBand = pickText(gradeBand, c.gradeBand, c.clearGradeBand);
    copy.tag = pickText(tag, c.tag, c.clearTag);
    copy.sort = c.sort.value_or(sort);
    // A changed filter does not go back to the first page by itself: on page 5, a new tag alone
    // gives page 5 of the new listing. Callers that want the start must pass page 1 too.
    copy.page = c.page.value_or(page);
    // Changes has no page size and this query's own is not taken over: a query with 50 gives a
    // copy with 24.
    copy.pageSize = 24;
    return copy;
}

// The search text, sort and page do not count as filters, and neither does a text of blanks only.
bool RemoteEpubCatalogQuery::hasFilters() const
{
    return hasText(category) || hasText(language) || hasText(audienceStage) || hasText(readingLevel)
        || hasText(gradeBand) || hasText(tag);
}

QList<std::pair<QString, QString>> RemoteEpubCatalogQuery::toQueryParameters() const
{
    QList<std::pair<QString, QString>> parameters;
    // Pointers to this query's own fields, so that one loop handles them all without copying. The
    // order here is the order of the parameters.
    const std::pair<const char *, const std::optional<QString> *> texts[] = {
        {"q", &q},
        {"category", &category},
        {"language", &language},
        {"audience_stage", &audienceStage},
        {"reading_level", &readingLevel},
        {"grade_band", &gradeBand},
        {"tag", &tag},
    };
    for (const auto &[key, value] : texts) {
        // Blank texts are left out and the rest go trimmed: " math " is sent as "math". The values
        // are not percent-encoded here.
        if (*value && !(*value)->trimmed().isEmpty())
            parameters.append({QLatin1String(key), (*value)->trimmed()});
    }
    // Sent even when they hold the defaults, so an empty query still gives sort=default, page=1
    // and page_size=24.
    parameters.append({QStringLiteral("sort"), sort});
    parameters.append({QStringLiteral("page"), QString::number(page)});
    parameters.append({QStringLiteral("page_size"), QString::number(pageSize)});
    return parameters;
}

QString RemoteEpubJson::textOfAnyValue(const QJsonValue &value)
{
    switch (value.type()) {
    case QJsonValue::String:
        return value.toString();
    case QJsonValue::Double: {
        const double number = value.toDouble();
        // JSON has a single number type, so an id sent as 12 or 12.0 must become "12" to serve as
        // text.
        if (isInteger(number))
            return QString::number(qint64(number));
        // Seventeen significant digits keep any two doubles apart, at the price of texts such as
        // "0.10000000000000001" for 0.1. Whole numbers too large for isInteger end up here as
        // well, so 1e20 becomes "1e+20".
        return QString::number(number, 'g', 17);
    }
    case QJsonValue::Bool:
        return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    case QJsonValue::Object:
        return QString::fromUtf8(QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact));
    case QJsonValue::Array:
        return QString::fromUtf8(QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact));
    default:
        return {};
    }
}

QString RemoteEpubJson::textOfAnyValue(const QJsonObject &json, const QString &key)
{
    return textOfAnyValue(json.value(key));
}

// An empty string in the reply stays a set value, so callers can tell "" from a missing or null
// key.
std::optional<QString> RemoteEpubJson::optionalText(const QJsonObject &json, const QString &key)
{
    const QJsonValue value = json.value(key);
    if (value.isUndefined() || value.isNull())
        return std::nullopt;
    if (!value.isString())
        wrongType(key, "a string");
    return value.toString();
}

std::optional<qint64> RemoteEpubJson::optionalInteger(const QJsonObject &json, const QString &key)
{
    const std::optional<double> number = optionalNumber(json, key);
    if (!number)
        return std::nullopt;
    // The range is checked before the cast because converting a double that does not fit into
    // qint64 is undefined behaviour.
    if (!std::isfinite(*number) || std::fabs(*number) >= 9.0e18)
        wrongType(key, "an integer");
    // A fraction is no error; it is cut towards zero, so 3.9 gives 3 and -3.9 gives -3.
    return qint64(std::trunc(*number));
}

std::optional<double> RemoteEpubJson::optionalNumber(const QJsonObject &json, const QString &key)
{
    const QJsonValue value = json.value(key);
    if (value.isUndefined() || value.isNull())
        return std::nullopt;
    if (!value.isDouble())
        wrongType(key, "a number");
    return value.toDouble();
}

QStringList RemoteEpubJson::textList(const QJsonObject &json, const QString &key)
{
    const QJsonValue value = json.value(key);
    QStringList list;
    if (value.isUndefined() || value.isNull())
        return list;
    if (!value.isArray())
        wrongType(key, "a list");
    // Elements are converted, not checked: ["a", 5, null] gives "a", "5" and "", the null keeping
    // its place as an empty text.
    for (const QJsonValue &element : value.toArray())
        list.append(textOfAnyValue(element));
    return list;
}

using namespace RemoteEpubJson;

RemoteEpubReadingLevel RemoteEpubReadingLevel::fromJson(const QJsonObject &json)
{
    RemoteEpubReadingLevel level;
    level.level = optionalText(json, QStringLiteral("level"));
    // Read only to hold the reply to its types.
    for (const char *key : {"grade_band", "recommended_age", "language", "source"})
        optionalText(json, QLatin1String(key));
    for (const char *key : {"difficulty_score", "word_count", "chapter_count", "avg_chapter_words",
                            "avg_sentence_length", "confidence"})
        optionalNumber(json, QLatin1String(key));
    // Only the list itself is held to its type here, as textList accepts any element.
    textList(json, QStringLiteral("topics"));
    textList(json, QStringLiteral("support_tags"));
    return level;
}

RemoteEpubBookCard RemoteEpubBookCard::fromJson(const QJsonObject &json)
{
    RemoteEpubBookCard card;
    // Id and title accept any JSON type, so a numeric id 42 reads as "42" and a missing one as "".
    // The optional fields below throw on a wrong type instead.
    card.id = textOfAnyValue(json, QStringLiteral("id"));
    card.title = textOfAnyValue(json, QStringLiteral("title"));
    card.subtitle = optionalText(json, QStringLiteral("subtitle"));
    card.author = optionalText(json, QStringLiteral("author"));
    card.period = optionalText(json, QStringLiteral("period"));
    card.dynasty = optionalText(json, QStringLiteral("dynasty"));
    card.region = optionalText(json, QStringLiteral("region"));
    card.audienceStage = optionalText(json, QStringLiteral("audience_stage"));
    card.gradeRange = optionalText(json, QStringLiteral("grade_range"));
    card.ageRange = optionalText(json, QStringLiteral("age_range"));
    card.categories = textList(json, QStringLiteral("categories"));
    card.tags = textList(json, QStringLiteral("tags"));
    card.filename = optionalText(json, QStringLiteral("filename"));
    card.chapterCount = optionalInteger(json, QStringLiteral("chapter_count"));
    card.wordCount = optionalInteger(json, QStringLiteral("word_count"));
    card.pictureCount = optionalInteger(json, QStringLiteral("picture_count"));
    card.order = optionalInteger(json, QStringLiteral("order"));
    for (const char *key : {"cover_layout", "cover_theme", "language", "content_format"})
        optionalText(json, QLatin1String(key));
    const QJsonValue level = json.value(QStringLiteral("reading_level"));
    // A reading level that is not an object, such as a plain "A2", is passed over and leaves the
    // field unset. Once it is an object, a wrong type inside it fails the whole card.
    if (level.isObject())
        card.readingLevel = RemoteEpubReadingLevel::fromJson(level.toObject());
    return card;
}

RemoteEpubFacetCount RemoteEpubFacetCount::fromJson(const QJsonObject &json)
{
    RemoteEpubFacetCount facet;
    facet.name = textOfAnyValue(json, QStringLiteral("name"));
    facet.count = optionalInteger(json, QStringLiteral("count")).value_or(0);
    return facet;
}

RemoteEpubCatalogFacets RemoteEpubCatalogFacets::fromJson(const QJsonObject &json)
{
    RemoteEpubCatalogFacets facets;
    facets.categories = objectList<RemoteEpubFacetCount>(json, QStringLiteral("categories"));
    facets.languages = objectList<RemoteEpubFacetCount>(json, QStringLiteral("languages"));
    facets.audienceStages
        = objectList<RemoteEpubFacetCount>(json, QStringLiteral("audience_stages"));
    facets.readingLevels = objectList<RemoteEpubFacetCount>(json, QStringLiteral("reading_levels"));
    facets.gradeBands = objectList<RemoteEpubFacetCount>(json, QStringLiteral("grade_bands"));
    facets.tags = objectList<RemoteEpubFacetCount>(json, QStringLiteral("tags"));
    // These groups are parsed in full and dropped. The check reaches into their entries, so a
    // count sent as text under "authors" still fails the reply.
    for (const char *key : {"dynasties", "periods", "regions", "grade_ranges", "authors"})
        objectList<RemoteEpubFacetCount>(json, QLatin1String(key));
    return facets;
}

RemoteEpubCatalogPage RemoteEpubCatalogPage::fromJson(const QJsonObject &json)
{
    RemoteEpubCatalogPage page;
    page.items = objectList<RemoteEpubBookCard>(json, QStringLiteral("items"));
    // The fallbacks repeat the defaults in the record's declaration; change both together.
    page.page = optionalInteger(json, QStringLiteral("page")).value_or(1);
    page.pageSize = optionalInteger(json, QStringLiteral("page_size")).value_or(24);
    page.total = optionalInteger(json, QStringLiteral("total")).value_or(0);
    page.totalPages = optionalInteger(json, QStringLiteral("total_pages")).value_or(0);
    const QJsonValue filters = json.value(QStringLiteral("filters"));
    if (filters.isObject()) {
        const QJsonObject object = filters.toObject();
        // Filter values of any type are flattened to text: 2 becomes "2", ["a"] becomes its JSON
        // text and null becomes "".
        for (auto it = object.begin(); it != object.end(); ++it)
            page.filters.insert(it.key(), textOfAnyValue(it.value()));
    } else if (!filters.isUndefined() && !filters.isNull()) {
        wrongType(QStringLiteral("filters"), "an object");
    }
    page.sort = optionalText(json, QStringLiteral("sort")).value_or(QStringLiteral("default"));
    const QJsonValue facets = json.value(QStringLiteral("facets"));
    // Unlike filters above, facets of another type do not throw; they stay unset, just as when the
    // key is missing.
    if (facets.isObject())
        page.facets = RemoteEpubCatalogFacets::fromJson(facets.toObject());
    return page;
}

RemoteEpubSuggestion RemoteEpubSuggestion::fromJson(const QJsonObject &json)
{
    textOfAnyValue(json, QStringLiteral("id"));
    // Filled by position, so the order must match the fields: title, then subtitle.
    return {textOfAnyValue(json, QStringLiteral("title")),
            textOfAnyValue(json, QStringLiteral("subtitle"))};
}

RemoteEpubTocNode RemoteEpubTocNode::fromJson(const QJsonObject &json)
{
    RemoteEpubTocNode node;
    node.title = textOfAnyValue(json, QStringLiteral("title"));
    // Recursive through objectList, which calls this method for each child object. A node with
    // missing, null or empty children ends the branch.
    node.children = objectList<RemoteEpubTocNode>(json, QStringLiteral("children"));
    optionalText(json, QStringLiteral("href"));
    return node;
}

RemoteEpubChapter RemoteEpubChapter::fromJson(const QJsonObject &json)
{
    optionalText(json, QStringLiteral("prev_id"));
    optionalText(json, QStringLiteral("next_id"));
    RemoteEpubChapter chapter;
    chapter.title = textOfAnyValue(json, QStringLiteral("title"));
    chapter.html = textOfAnyValue(json, QStringLiteral("html"));
    const QJsonValue picture = json.value(QStringLiteral("picture"));
    // Missing and null are let through because toBool below turns both into false. A number such
    // as 1 is rejected, not taken as true.
    if (!picture.isUndefined() && !picture.isNull() && !picture.isBool())
        wrongType(QStringLiteral("picture"), "true or false");
    chapter.picture = picture.toBool();
    chapter.pictureCount = optionalInteger(json, QStringLiteral("picture_count"));
    return chapter;
}
