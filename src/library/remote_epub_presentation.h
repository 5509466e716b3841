#pragma once

#include "models/remote_epub_catalog_models.h"

#include <QString>
#include <QStringList>

// What the catalog's list entries and detail page show of a card, apart
// from the widgets.
namespace RemoteEpubPresentation {

// Author, dynasty, period, region, audience stage, grade range and reading
// level, then every category and every tag; values missing or blank after
// trimming are left out, the rest kept as they are (repeats included).
QStringList metaLabels(const RemoteEpubBookCard &card);

// Chapter HTML as one line of plain text: script and style blocks and every
// tag become a space; &nbsp; &amp; &lt; &gt; are decoded in that order (so
// "&amp;lt;" ends as "<"); white space runs collapse; trimmed.
QString plainTextFromHtml(const QString &html);

} // namespace RemoteEpubPresentation
