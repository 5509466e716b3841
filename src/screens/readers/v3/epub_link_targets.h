#pragma once

#include "epub_v3/layout/layout_page.h"
#include "epub_v3/parser/epub_package.h"

#include <QList>
#include <QString>

class AppLocalizations;

// Where a table-of-contents entry or a tapped link leads: the path part
// matched against the spine's hrefs, the fragment against block anchors.
// Plain functions over the parsed book and the page window.
namespace EpubLinkTargets {

struct HrefParts
{
    QString path;
    QString fragment; // empty without "#"
};

// A table-of-contents target: the path before the first "#", the rest
// (further "#" included) trimmed as the fragment.
HrefParts splitTocHref(const QString &href);
// A tapped link: split at its first "#", nothing trimmed.
HrefParts splitLinkHref(const QString &href);

// Resolves a link path against the href of the chapter holding the link.
// Empty and absolute ("/...") paths come back unchanged; ".." beyond the top
// is dropped.
QString resolveRelativeHref(const QString &path, const QString &baseHref);

// True for an address with a scheme (http:, mailto:, ...): such links leave
// the book and are never followed.
bool isExternalHref(const QString &href);

// The spine chapter whose href equals the path exactly, or -1.
int chapterIndexForPath(const QList<SpineChapter> &spine, const QString &path);
// The first page of a chapter in the window, or -1.
int firstPageOfChapter(const QList<LayoutPage> &pages, int chapterIndex);
// The first page of a chapter holding an item with this anchor, or -1.
int anchoredPageIndex(const QList<LayoutPage> &pages, int chapterIndex, const QString &anchorId);

// One row of the contents sheet.
struct TocRow
{
    int depth = 0;
    TocEntry entry;
};
// Depth first, in document order, each entry before its children.
QList<TocRow> tocRows(const QList<TocEntry> &toc);
// Left indent of a row's content, in logical pixels.
int tocRowIndent(int depth);
QString tocRowTitle(const TocEntry &entry, const AppLocalizations &l10n);

} // namespace EpubLinkTargets
