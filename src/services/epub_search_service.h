#pragma once

#include <QList>
#include <QMap>
#include <QString>

// One occurrence of a query in a chapter text. Offsets count UTF-16 code units
// of the text that was searched (for the reader, the chapter layout text).
struct EpubSearchResult
{
    int chapterIndex = 0;
    int start = 0;
    int end = 0;
    QString chapterTitle;
    QString snippet;
    int snippetMatchStart = 0;
    int snippetMatchEnd = 0;

    friend bool operator==(const EpubSearchResult &, const EpubSearchResult &) = default;
};
// A frequent query yields a result per occurrence; let the list grow by moving bytes.
Q_DECLARE_TYPEINFO(EpubSearchResult, Q_RELOCATABLE_TYPE);

class EpubSearchService
{
public:
    // Every occurrence of the trimmed query, overlapping ones included, in
    // ascending chapter order and by position within a chapter. Matching
    // ignores letter case; each snippet reaches up to 30 characters either
    // side of its match. Runs synchronously; raises no error.
    //
    // `boundaries` (chapter index -> ascending offsets, chapterLayoutBoundaries)
    // mark where one block of a chapter text ends and the next begins: the
    // texts are joined with nothing, so a match is never taken across one,
    // and a snippet shows each one inside it as a space.
    static QList<EpubSearchResult> search(const QMap<int, QString> &chapterTexts,
                                          const QMap<int, QString> &chapterTitles,
                                          const QString &query,
                                          const QMap<int, QList<int>> &boundaries = {});

    // Lower-cases `text` one character at a time with the simple case mapping,
    // keeping its length, so a position in the result is the same position in
    // the input (QString::toLower turns U+0130 into two code units).
    static QString foldCase(QStringView text);
};
