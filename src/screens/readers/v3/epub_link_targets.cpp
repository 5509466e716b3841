/*
 * Works out where hrefs lead by plain lookups that keep no state between calls. The results chain:
 * an href is split, a relative path is resolved against its chapter, the path is looked up in the
 * spine, and the chapter index then finds an anchor's page or the first page. The index lookups
 * return -1 when nothing matches, which leaves the fallback to the caller. The contents tree is
 * flattened into rows here as well.
 */
#include "screens/readers/v3/epub_link_targets.h"

#include "l10n/app_localizations.h"

#include <QRegularExpression>

namespace EpubLinkTargets {

HrefParts splitTocHref(const QString &href)
{
    const qsizetype hash = href.indexOf(u'#');
    if (hash < 0)
        return {href, QString()};
    return {href.left(hash), href.mid(hash + 1).trimmed()};
}

HrefParts splitLinkHref(const QString &href)
{
    const qsizetype hash = href.indexOf(u'#');
    if (hash < 0)
        return {href, QString()};
    return {href.left(hash), href.mid(hash + 1)};
}

QString resolveRelativeHref(const QString &path, const QString &baseHref)
{
    if (path.isEmpty() || path.startsWith(u'/'))
        return path;
    // The directory keeps its trailing slash so that the path can simply be appended. With base
    // "text/ch1.xhtml" and path "../img/a.xhtml" the segments are text, .., img, a.xhtml, and the
    // result is "img/a.xhtml".
    const qsizetype slash = baseHref.lastIndexOf(u'/');
    const QString dir = slash < 0 ? QString() : baseHref.left(slash + 1);
    QStringList collected;
    for (const QString &segment : (dir + path).split(u'/')) {
        if (segment == QLatin1String("..")) {
            if (!collected.isEmpty())
                collected.removeLast();
        } else if (segment != QLatin1String(".")) {
            collected.append(segment);
        }
    }
    return collected.join(u'/');
}

bool isExternalHref(const QString &href)
{
    // RFC 3986 scheme; one letter would be a Windows drive, not an address.
    static const QRegularExpression scheme(QStringLiteral("^[A-Za-z][A-Za-z0-9+.-]+:"));
    return scheme.match(href.trimmed()).hasMatch();
}

int chapterIndexForPath(const QList<SpineChapter> &spine, const QString &path)
{
    if (path.isEmpty())
        return -1;
    for (const SpineChapter &chapter : spine) {
        // The comparison is case-sensitive, and the result is the chapter's own index field, not
        // its position in the list.
        if (chapter.href == path)
            return chapter.index;
    }
    return -1;
}

int firstPageOfChapter(const QList<LayoutPage> &pages, int chapterIndex)
{
    for (int i = 0; i < pages.size(); ++i) {
        if (pages.at(i).chapterIndex == chapterIndex)
            return i;
    }
    return -1;
}

int anchoredPageIndex(const QList<LayoutPage> &pages, int chapterIndex, const QString &anchorId)
{
    // An empty id would equal that of any item whose anchor is empty.
    if (anchorId.isEmpty())
        return -1;
    for (int i = 0; i < pages.size(); ++i) {
        const LayoutPage &page = pages.at(i);
        if (page.chapterIndex != chapterIndex)
            continue;
        for (const LayoutItem &item : page.items) {
            if (layoutItemBase(item).anchorId == anchorId)
                return i;
        }
    }
    return -1;
}

namespace {

void collectRows(const QList<TocEntry> &entries, int depth, QList<TocRow> &rows)
{
    for (const TocEntry &entry : entries) {
        rows.append({depth, entry});
        collectRows(entry.children, depth + 1, rows);
    }
}

} // namespace

QList<TocRow> tocRows(const QList<TocEntry> &toc)
{
    QList<TocRow> rows;
    collectRows(toc, 0, rows);
    return rows;
}

int tocRowIndent(int depth)
{
    // Depth 0 gives 16, depth 2 gives 52.
    return 16 + 18 * depth;
}

QString tocRowTitle(const TocEntry &entry, const AppLocalizations &l10n)
{
    if (!entry.title.isEmpty())
        return entry.title;
    return l10n.pick(u"Unnamed Chapter", u"未命名章节");
}

} // namespace EpubLinkTargets
