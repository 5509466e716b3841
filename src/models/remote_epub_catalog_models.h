#pragma once

#include "utils/app_error.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

#include <optional>
#include <utility>

// The remote EPUB catalog's records: the query the browser edits and the
// replies the client reads. Replies are read strictly: a value of the wrong
// JSON type at any key that is read (even one that is read and dropped) fails
// the whole reply with RemoteEpubCatalogError.

class RemoteEpubCatalogError : public AppError
{
public:
    using AppError::AppError;
};

struct RemoteEpubCatalogQuery
{
    std::optional<QString> q;
    std::optional<QString> category;
    std::optional<QString> language;
    std::optional<QString> audienceStage;
    std::optional<QString> readingLevel;
    std::optional<QString> gradeBand;
    std::optional<QString> tag;
    QString sort = QStringLiteral("default"); // "default", "title" or "audience"
    int page = 1;
    int pageSize = 24;

    // The named arguments of copyWith: a value replaces the field, a clear
    // flag empties it (and wins over a value); an unset value keeps it.
    struct Changes
    {
        std::optional<QString> q = std::nullopt;
        std::optional<QString> category = std::nullopt;
        std::optional<QString> language = std::nullopt;
        std::optional<QString> audienceStage = std::nullopt;
        std::optional<QString> readingLevel = std::nullopt;
        std::optional<QString> gradeBand = std::nullopt;
        std::optional<QString> tag = std::nullopt;
        std::optional<QString> sort = std::nullopt;
        std::optional<int> page = std::nullopt;
        bool clearQ = false;
        bool clearCategory = false;
        bool clearLanguage = false;
        bool clearAudienceStage = false;
        bool clearReadingLevel = false;
        bool clearGradeBand = false;
        bool clearTag = false;
    };

    RemoteEpubCatalogQuery copyWith(const Changes &changes) const;
    bool hasFilters() const;
    // The listing request's parameters, in order.
    QList<std::pair<QString, QString>> toQueryParameters() const;

    bool operator==(const RemoteEpubCatalogQuery &) const = default;
};

struct RemoteEpubReadingLevel
{
    std::optional<QString> level;

    static RemoteEpubReadingLevel fromJson(const QJsonObject &json);
};

struct RemoteEpubBookCard
{
    QString id;
    QString title;
    std::optional<QString> subtitle;
    std::optional<QString> author;
    std::optional<QString> period;
    std::optional<QString> dynasty;
    std::optional<QString> region;
    std::optional<QString> audienceStage;
    std::optional<QString> gradeRange;
    std::optional<QString> ageRange;
    QStringList categories;
    QStringList tags;
    std::optional<QString> filename;
    std::optional<qint64> chapterCount;
    std::optional<qint64> wordCount;
    // Picture pages of the book (pages that are a picture, without text).
    std::optional<qint64> pictureCount;
    std::optional<qint64> order;
    std::optional<RemoteEpubReadingLevel> readingLevel;

    static RemoteEpubBookCard fromJson(const QJsonObject &json);
};

struct RemoteEpubFacetCount
{
    QString name;
    qint64 count = 0;

    static RemoteEpubFacetCount fromJson(const QJsonObject &json);
};

struct RemoteEpubCatalogFacets
{
    QList<RemoteEpubFacetCount> categories;
    QList<RemoteEpubFacetCount> languages;
    QList<RemoteEpubFacetCount> audienceStages;
    QList<RemoteEpubFacetCount> readingLevels;
    QList<RemoteEpubFacetCount> gradeBands;
    QList<RemoteEpubFacetCount> tags;

    static RemoteEpubCatalogFacets fromJson(const QJsonObject &json);
};

struct RemoteEpubCatalogPage
{
    QList<RemoteEpubBookCard> items;
    qint64 page = 1;
    qint64 pageSize = 24;
    qint64 total = 0;
    qint64 totalPages = 0;
    QMap<QString, QString> filters;
    QString sort = QStringLiteral("default");
    std::optional<RemoteEpubCatalogFacets> facets;

    static RemoteEpubCatalogPage fromJson(const QJsonObject &json);
};

struct RemoteEpubSuggestion
{
    QString title;
    QString subtitle;

    static RemoteEpubSuggestion fromJson(const QJsonObject &json);
};

struct RemoteEpubTocNode
{
    QString title;
    QList<RemoteEpubTocNode> children;

    static RemoteEpubTocNode fromJson(const QJsonObject &json);
};

struct RemoteEpubChapter
{
    QString title;
    QString html;
    // A picture page: no text, and the book's count of such pages.
    bool picture = false;
    std::optional<qint64> pictureCount;

    static RemoteEpubChapter fromJson(const QJsonObject &json);
};

// The conversion rules the records share; public for the tests.
namespace RemoteEpubJson {
// A string as it is, an integer in decimal, "" for missing or null; any
// other value in its JSON text.
QString textOfAnyValue(const QJsonObject &json, const QString &key);
QString textOfAnyValue(const QJsonValue &value);
std::optional<QString> optionalText(const QJsonObject &json, const QString &key);
std::optional<qint64> optionalInteger(const QJsonObject &json, const QString &key);
std::optional<double> optionalNumber(const QJsonObject &json, const QString &key);
QStringList textList(const QJsonObject &json, const QString &key);

template<typename T> QList<T> objectList(const QJsonObject &json, const QString &key)
{
    const QJsonValue value = json.value(key);
    QList<T> list;
    if (value.isUndefined() || value.isNull())
        return list;
    if (!value.isArray())
        throw RemoteEpubCatalogError(
            QStringLiteral("Remote EPUB reply: \"%1\" is not a list").arg(key));
    for (const QJsonValue &element : value.toArray()) {
        if (element.isObject())
            list.append(T::fromJson(element.toObject()));
    }
    return list;
}

// Every element of `array` that is an object, read as T.
template<typename T> QList<T> objectsOf(const QJsonArray &array)
{
    QList<T> list;
    for (const QJsonValue &element : array) {
        if (element.isObject())
            list.append(T::fromJson(element.toObject()));
    }
    return list;
}
} // namespace RemoteEpubJson
