#pragma once

#include "epub_v3/layout/layout_page.h"
#include "models/assistant_models.h"
#include "models/image_ocr_page.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <optional>

// The questions the EPUB reader hands to the assistant about a passage or a
// picture. The texts are Chinese whatever the interface language.
namespace ReaderAssistantPrompts {

// Where a selected passage lies, when it could be located.
struct SelectionPlace
{
    int chapterIndex = 0;
    int start = 0;
    int end = 0;
    QString startCfi;
    QString endCfi;
};

QString selectionPrompt(const QString &bookTitle, const QString &selectedText,
                        const std::optional<SelectionPlace> &place);

// The page of an image book a picture belongs to: the number in
// "page_<n>" of its source minus one, else the first loaded page that shows
// the same source.
std::optional<int> pageIndexForImageItem(const QString &src, const QList<LayoutPage> &pages);

QString imagePrompt(const QString &bookTitle, const QString &src, const QString &alt,
                    std::optional<int> pageIndex, const std::optional<ImageOcrPage> &ocr);

// The type a picture's name (or being an SVG) gives it.
QString imageMimeType(const QString &src, bool isSvg);
// The type of the bytes sent: PNG bytes (an SVG picture as drawn) are
// image/png whatever the name; otherwise imageMimeType().
QString imageMimeTypeFor(const QByteArray &bytes, const QString &src, bool isSvg);
QString imageDataUriFor(const QByteArray &bytes, const QString &src, bool isSvg);
AssistantImageInput imageInputFor(const QByteArray &bytes, bool isSvg, const QString &src,
                                  const QString &alt);

// Recognised text longer than 3000 UTF-16 code units is cut there, with a
// notice.
QString truncateOcrText(const QString &text);
inline constexpr int kOcrTextLimit = 3000;

// "--" or "start-end", and "--" or "startCfi -> endCfi", for the log lines.
QString rangeLabel(const std::optional<SelectionPlace> &place);
QString cfiRangeLabel(const std::optional<SelectionPlace> &place);

} // namespace ReaderAssistantPrompts
