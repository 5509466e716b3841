/*
 * Builds the Chinese question texts, image payloads and log labels for the assistant as free
 * functions that keep no state between calls. A text question starts from the book title and gains
 * location or OCR sentences only when the optional arguments hold a value. For a picture, the page
 * index feeds the prompt, while the bytes pass through type detection and Base64 into a data URI.
 */
#include "services/reader_assistant_prompts.h"

#include <QRegularExpression>

namespace ReaderAssistantPrompts {

QString selectionPrompt(const QString &bookTitle, const QString &selectedText,
                        const std::optional<SelectionPlace> &place)
{
    QString prompt = QStringLiteral("请结合我当前在《") + bookTitle
        + QStringLiteral("》中的阅读上下文，帮我解释这段内容，并指出我需要重点注意的点：\n\n")
        + selectedText;
    // Without a place the prompt ends after the selected text. The chapter index counts from zero
    // and is shown from one, so index 0 reads as chapter 1; the character offsets go in as stored.
    if (place) {
        prompt += QStringLiteral("\n\n补充上下文：这段内容来自第 ")
            + QString::number(place->chapterIndex + 1) + QStringLiteral(" 章，")
            + QStringLiteral("大致字符范围 ") + QString::number(place->start) + QLatin1Char('-')
            + QString::number(place->end) + QStringLiteral("，") + QStringLiteral("起止 CFI 为 ")
            + place->startCfi + QStringLiteral(" 到 ") + place->endCfi + QStringLiteral("。");
    }
    return prompt;
}

std::optional<int> pageIndexForImageItem(const QString &src, const QList<LayoutPage> &pages)
{
    // "page_12" gives index 11 without consulting `pages`. Digits too large for an int make
    // toInt() fail, and the search by source below takes over.
    static const QRegularExpression pagePattern(QStringLiteral("page_(\\d+)"));
    const QRegularExpressionMatch match = pagePattern.match(src);
    if (match.hasMatch()) {
        bool ok = false;
        const int number = match.captured(1).toInt(&ok);
        if (ok)
            return number - 1;
    }
    for (int i = 0; i < pages.size(); ++i) {
        for (const LayoutItem &item : pages.at(i).items) {
            const auto *image = std::get_if<LayoutImageItem>(&item);
            if (image && image->src == src)
                return i;
        }
    }
    return std::nullopt;
}

QString imagePrompt(const QString &bookTitle, const QString &src, const QString &alt,
                    std::optional<int> pageIndex, const std::optional<ImageOcrPage> &ocr)
{
    QString prompt = QStringLiteral("请结合我正在阅读的《") + bookTitle
        + QStringLiteral("》，帮我解释这张图片表达了什么，并指出我需要重点关注的内容。");
    const QString trimmedAlt = alt.trimmed();
    if (!trimmedAlt.isEmpty())
        prompt += QStringLiteral("\n\n图片说明：") + trimmedAlt;
    prompt += QStringLiteral("\n\n图片资源：") + src;
    // OCR text is tied to a page, so without a page index `ocr` is ignored even when it holds a
    // result.
    if (!pageIndex)
        return prompt;
    prompt += QStringLiteral("\n\n补充：这是图片型资料的第 ") + QString::number(*pageIndex + 1)
        + QStringLiteral(" 页。");
    if (!ocr)
        return prompt;
    const QString text = ocr->text.trimmed();
    // Succeeded but blank text adds nothing, and neither does any status not named in these two
    // branches. Confidence is printed with two decimals, so 0.876 appears as 0.88.
    if (ocr->status == QLatin1String("succeeded") && !text.isEmpty()) {
        prompt += QStringLiteral("\n\n下面是设备端 OCR 识别出的文本，可能包含错字或漏字。")
            + QStringLiteral("请把它作为辅助参考，不要把低置信度内容当成绝对原文：\n\n")
            + truncateOcrText(text) + QStringLiteral("\n\nOCR 置信度：平均 ")
            + QString::number(ocr->averageConfidence, 'f', 2) + QStringLiteral("，低置信度行 ")
            + QString::number(ocr->lowConfidenceLineCount) + QStringLiteral(" 条。");
    } else if (ocr->status == QLatin1String("processing")
               || ocr->status == QLatin1String("pending")) {
        prompt += QStringLiteral("\n\n当前页 OCR 尚未完成。");
    }
    return prompt;
}

QString imageMimeType(const QString &src, bool isSvg)
{
    if (isSvg)
        return QStringLiteral("image/svg+xml");
    // Lower-casing lets "A.PNG" match. Any other ending, or none, falls through to JPEG.
    const QString lower = src.toLower();
    if (lower.endsWith(QLatin1String(".png")))
        return QStringLiteral("image/png");
    if (lower.endsWith(QLatin1String(".webp")))
        return QStringLiteral("image/webp");
    if (lower.endsWith(QLatin1String(".gif")))
        return QStringLiteral("image/gif");
    return QStringLiteral("image/jpeg");
}

QString imageMimeTypeFor(const QByteArray &bytes, const QString &src, bool isSvg)
{
    // The drawing of an SVG picture is sent as PNG bytes under the SVG's
    // name: the bytes, not the name, say what they are.
    static const QByteArray pngSignature = QByteArrayLiteral("\x89PNG\r\n\x1a\n");
    // With `isSvg` set the signature is not consulted, so the SVG type wins over the bytes.
    if (!isSvg && bytes.startsWith(pngSignature))
        return QStringLiteral("image/png");
    return imageMimeType(src, isSvg);
}

QString imageDataUriFor(const QByteArray &bytes, const QString &src, bool isSvg)
{
    return QStringLiteral("data:") + imageMimeTypeFor(bytes, src, isSvg)
        + QStringLiteral(";base64,") + QString::fromLatin1(bytes.toBase64());
}

AssistantImageInput imageInputFor(const QByteArray &bytes, bool isSvg, const QString &src,
                                  const QString &alt)
{
    // Both calls get the same arguments, so the type inside the data URI and the separate type
    // field agree.
    return {imageDataUriFor(bytes, src, isSvg), imageMimeTypeFor(bytes, src, isSvg), src, alt};
}

QString truncateOcrText(const QString &text)
{
    // Exactly 3000 units pass unchanged. At 3001 the last unit is dropped and the notice appended,
    // so the result can exceed the limit by the notice's length.
    if (text.size() <= kOcrTextLimit)
        return text;
    return text.left(kOcrTextLimit) + QStringLiteral("\n\n（OCR 文本过长，已截断）");
}

QString rangeLabel(const std::optional<SelectionPlace> &place)
{
    if (!place)
        return QStringLiteral("--");
    return QString::number(place->start) + QLatin1Char('-') + QString::number(place->end);
}

QString cfiRangeLabel(const std::optional<SelectionPlace> &place)
{
    if (!place)
        return QStringLiteral("--");
    return place->startCfi + QStringLiteral(" -> ") + place->endCfi;
}

} // namespace ReaderAssistantPrompts
