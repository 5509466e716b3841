#include "widgets/assistant_markdown_view.h"

#include "theme/ui/active_theme.h"

#include <QDesktopServices>
#include <QEvent>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QRegularExpression>
#include <QResizeEvent>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextFrame>
#include <QUrl>
#include <QWheelEvent>
#include <QtMath>

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>

#include <memory>

namespace {

// Qt's own loader reads local files (a relative image path resolves against
// the working folder) before any resource provider is asked; this document
// loads nothing at all.
class InertDocument : public QTextDocument
{
public:
    using QTextDocument::QTextDocument;

protected:
    QVariant loadResource(int, const QUrl &) override { return {}; }
};

// The body text: 15 px with lines of 1.5 times that.
constexpr int kBodyPixelSize = 15;

AssistantMarkdownView::LinkOpener &linkOpener()
{
    static AssistantMarkdownView::LinkOpener opener = [](const QUrl &url) {
        return QDesktopServices::openUrl(url);
    };
    return opener;
}

// cmark-gfm as GitHub renders it. CMARK_OPT_UNSAFE is deliberately absent:
// without it raw HTML becomes a comment and javascript:, vbscript:, file: and
// data: (other than images) link targets come out empty.
QString cmarkHtml(const QByteArray &markdown)
{
    cmark_gfm_core_extensions_ensure_registered();
    constexpr int options = CMARK_OPT_DEFAULT | CMARK_OPT_FOOTNOTES | CMARK_OPT_VALIDATE_UTF8;
    const std::unique_ptr<cmark_parser, decltype(&cmark_parser_free)> parser(
        cmark_parser_new(options), &cmark_parser_free);
    for (const char *name : {"table", "strikethrough", "autolink", "tasklist", "tagfilter"}) {
        if (cmark_syntax_extension *extension = cmark_find_syntax_extension(name))
            cmark_parser_attach_syntax_extension(parser.get(), extension);
    }
    cmark_parser_feed(parser.get(), markdown.constData(), size_t(markdown.size()));
    const std::unique_ptr<cmark_node, decltype(&cmark_node_free)> document(
        cmark_parser_finish(parser.get()), &cmark_node_free);
    char *html = cmark_render_html(document.get(), options,
                                   cmark_parser_get_syntax_extensions(parser.get()));
    const QString result = QString::fromUtf8(html);
    cmark_get_default_mem_allocator()->free(html);
    return result;
}

// The empty paragraph Qt keeps after a trailing table, and the outer margins
// of the first and last blocks, would pad the bubble; they are taken out.
void trimOuterSpace(QTextDocument *document)
{
    QTextCursor cursor(document);
    QTextBlockFormat first = cursor.blockFormat();
    first.setTopMargin(0);
    cursor.setBlockFormat(first);

    cursor.movePosition(QTextCursor::End);
    QTextBlock last = cursor.block();
    QTextBlockFormat format = cursor.blockFormat();
    format.setBottomMargin(0);
    const bool afterFrame = last.text().isEmpty() && last.previous().isValid()
        && QTextCursor(last.previous()).currentFrame() != document->rootFrame();
    if (afterFrame) {
        format.setTopMargin(0);
        format.setLineHeight(0, QTextBlockFormat::FixedHeight);
        QTextFrame *frame = QTextCursor(last.previous()).currentFrame();
        while (frame->parentFrame() && frame->parentFrame() != document->rootFrame())
            frame = frame->parentFrame();
        QTextFrameFormat frameFormat = frame->frameFormat();
        frameFormat.setBottomMargin(0);
        frame->setFrameFormat(frameFormat);
    }
    cursor.setBlockFormat(format);
}

QString cssColor(const QColor &color)
{
    return color.name(QColor::HexRgb);
}

} // namespace

AssistantMarkdownView::AssistantMarkdownView(AppContainer &container, QWidget *parent)
    : QTextBrowser(parent)
{
    Q_UNUSED(container);
    setObjectName(QStringLiteral("assistantMarkdownView"));
    setOpenLinks(false);
    setOpenExternalLinks(false);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setSizeAdjustPolicy(QAbstractScrollArea::AdjustIgnored);
    setTextInteractionFlags(Qt::TextBrowserInteraction);
    // The width is set from outside (see layoutAt), not taken from the
    // widget, so the text can be measured at other widths.
    setLineWrapMode(QTextEdit::FixedPixelWidth);
    setContextMenuPolicy(Qt::DefaultContextMenu);
    viewport()->setAutoFillBackground(false);
    viewport()->setCursor(Qt::IBeamCursor);
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);

    QFont bodyFont = font();
    bodyFont.setPixelSize(kBodyPixelSize);
    setFont(bodyFont);
    setDocument(newDocument());

    restyle();

    connect(this, &QTextBrowser::anchorClicked, this,
            [](const QUrl &url) { handleLinkTap(url.toString()); });
}

void AssistantMarkdownView::setMarkdown(const QString &text)
{
    if (text == m_text && m_renderCount > 0)
        return;
    m_text = text;
    const QString html = renderHtml(text);
    if (html == m_html && m_renderCount > 0)
        return;
    m_html = html;
    render();
}

void AssistantMarkdownView::setColors(const QColor &text, const QColor &background)
{
    if (m_colorsSet && text == m_textColor && background == m_background)
        return;
    m_textColor = text;
    m_background = background;
    m_colorsSet = true;
    restyle();
}

void AssistantMarkdownView::restyle()
{
    const ColorScheme &s = ActiveTheme::scheme();
    if (!m_colorsSet) {
        m_textColor = s.onSurface;
        m_background = ActiveTheme::data().cardColor;
    }
    const QString widgetSheet
        = QStringLiteral("QTextBrowser { background: transparent; border: none; padding: 0px;"
                         " margin: 0px; color: %1;"
                         " selection-background-color: %2; selection-color: %3; }")
              .arg(cssColor(m_textColor), cssColor(s.primary), cssColor(s.onPrimary));
    if (QWidget::styleSheet() != widgetSheet)
        setStyleSheet(widgetSheet);
    const QString documentSheet = documentStyleSheet();
    if (documentSheet == m_appliedDocumentSheet)
        return;
    m_appliedDocumentSheet = documentSheet;
    // The sheet is applied while the HTML is parsed, so a new one needs a new
    // document.
    if (m_renderCount > 0)
        render();
}

QTextDocument *AssistantMarkdownView::newDocument()
{
    auto *doc = new InertDocument(this);
    doc->setDocumentMargin(0);
    doc->setUndoRedoEnabled(false);
    doc->setDefaultFont(font());
    return doc;
}

void AssistantMarkdownView::render()
{
    ++m_renderCount;
    // Built apart and then swapped in, so the view lays it out once; edits
    // to the shown document would lay it out again after each.
    QTextDocument *doc = newDocument();
    doc->setDefaultStyleSheet(m_appliedDocumentSheet);
    if (!m_html.isEmpty()) {
        doc->setHtml(m_html);
        trimOuterSpace(doc);
    }
    QTextDocument *old = document();
    setDocument(doc);
    if (old && old->parent() == this)
        delete old;
    updateGeometry();
}

QString AssistantMarkdownView::documentStyleSheet() const
{
    const AppThemeData &theme = ActiveTheme::data();
    const ColorScheme &s = theme.scheme;
    const QColor divider = s.outlineVariant;
    const QColor quoteText = s.onSurfaceVariant.isValid() ? s.onSurfaceVariant : s.onSurface;
    // Surface at 90 % and 60 % over the bubble, made opaque (see setColors).
    const QColor codeBox = ActiveTheme::blend(m_background, s.surface, 0.9);
    const QColor quoteBox = ActiveTheme::blend(m_background, s.surface, 0.6);
    // Line heights are 1.5 times the font size; "minimum" lets a line with
    // taller (CJK) glyphs grow instead of clipping them.
    return QStringLiteral(
               "p, li { line-height: 23px; -qt-line-height-type: minimum; }\n"
               "p { margin-top: 0px; margin-bottom: 10px; }\n"
               "li { margin-bottom: 2px; }\n"
               "p.h1 { font-size: 22px; font-weight: 800; line-height: 30px; margin-top: 8px;"
               " margin-bottom: 8px; }\n"
               "p.h2 { font-size: 16px; font-weight: 800; line-height: 24px; margin-top: 8px;"
               " margin-bottom: 6px; }\n"
               "p.h3 { font-size: 14px; font-weight: 700; line-height: 21px; margin-top: 6px;"
               " margin-bottom: 6px; }\n"
               "p.h4, p.h5, p.h6 { font-size: 16px; font-weight: 500; line-height: 24px;"
               " margin-top: 6px; margin-bottom: 6px; }\n"
               "code { font-family: monospace; font-size: 14px; }\n"
               "pre { font-family: monospace; font-size: 14px; line-height: 21px;"
               " -qt-line-height-type: minimum; white-space: pre-wrap; margin: 0px; }\n"
               "table.code { border-width: 1px; border-style: solid; border-color: %1;"
               " border-collapse: collapse; margin-top: 2px; margin-bottom: 10px; }\n"
               "td.code { background-color: %2; padding: 12px; }\n"
               "table.quote { border-collapse: collapse; margin-top: 2px; margin-bottom: 10px; }\n"
               "td.quote { background-color: %3; border-left: 3px solid %4; padding-left: 12px;"
               " padding-right: 12px; padding-top: 8px; padding-bottom: 8px; color: %5;"
               " font-style: italic; }\n"
               "table.grid { border-width: 1px; border-style: solid; border-color: %1;"
               " border-collapse: collapse; margin-top: 2px; margin-bottom: 10px; }\n"
               "table.grid th, table.grid td { border-width: 1px; border-style: solid;"
               " border-color: %1; padding: 6px; }\n"
               "hr { background-color: %1; margin-top: 6px; margin-bottom: 12px; }\n"
               "a { color: %4; }\n"
               "div.footnotes { font-size: 13px; }\n")
        .arg(cssColor(divider), cssColor(codeBox), cssColor(quoteBox), cssColor(s.primary),
             cssColor(quoteText));
}

QString AssistantMarkdownView::renderHtml(const QString &markdown)
{
    const QString text = markdown.trimmed();
    if (text.isEmpty())
        return {};
    QString html = cmarkHtml(text.toUtf8());

    // Raw HTML never gets this far, so every tag below is cmark's own (text
    // and attribute values arrive escaped).
    html.replace(QLatin1String("<table>"),
                 QLatin1String("<table class=\"grid\" cellspacing=\"0\" cellpadding=\"6\">"));
    html.replace(QLatin1String("<del>"), QLatin1String("<s>"));
    html.replace(QLatin1String("</del>"), QLatin1String("</s>"));
    html.replace(QLatin1String("<input type=\"checkbox\" checked=\"\" disabled=\"\" /> "),
                 QStringLiteral("\u2611 "));
    html.replace(QLatin1String("<input type=\"checkbox\" disabled=\"\" /> "),
                 QStringLiteral("\u2610 "));
    // Qt's rich text draws neither borders nor padding around a block, but it
    // does around a table cell.
    html.replace(QLatin1String("<blockquote>\n"),
                 QLatin1String("<table class=\"quote\" width=\"100%\" cellspacing=\"0\""
                               " cellpadding=\"0\"><tr><td class=\"quote\">"));
    html.replace(QLatin1String("</blockquote>"), QLatin1String("</td></tr></table>"));
    html.replace(QLatin1String("<pre>"),
                 QLatin1String("<table class=\"code\" width=\"100%\" cellspacing=\"0\""
                               " cellpadding=\"0\"><tr><td class=\"code\"><pre>"));
    // The newline that ends every code block would show as an empty line.
    html.replace(QLatin1String("\n</code></pre>"), QLatin1String("</code></pre>"));
    html.replace(QLatin1String("</code></pre>"), QLatin1String("</code></pre></td></tr></table>"));
    // Qt sizes headings by its own scale whatever the style sheet says.
    for (char level = '1'; level <= '6'; ++level) {
        html.replace(QStringLiteral("<h%1>").arg(QLatin1Char(level)),
                     QStringLiteral("<p class=\"h%1\">").arg(QLatin1Char(level)));
        html.replace(QStringLiteral("</h%1>").arg(QLatin1Char(level)), QLatin1String("</p>"));
    }
    html.replace(QLatin1String("<section class=\"footnotes\" data-footnotes>"),
                 QLatin1String("<div class=\"footnotes\">"));
    html.replace(QLatin1String("</section>"), QLatin1String("</div>"));
    // Images would be fetched from wherever the model points; their
    // alternative text stands in for them.
    static const QRegularExpression image(
        QStringLiteral("<img src=\"[^\"]*\" alt=\"([^\"]*)\"(?: title=\"[^\"]*\")? />"));
    html.replace(image, QStringLiteral("\\1"));
    // A line break after the last block would show as a trailing space.
    while (html.endsWith(QLatin1Char('\n')))
        html.chop(1);
    return html;
}

AssistantMarkdownView::LinkOpener AssistantMarkdownView::setLinkOpener(LinkOpener opener)
{
    LinkOpener previous = std::move(linkOpener());
    linkOpener() = std::move(opener);
    return previous;
}

bool AssistantMarkdownView::handleLinkTap(const QString &href)
{
    const QString target = href.trimmed();
    if (target.isEmpty())
        return false;
    const QUrl url(target, QUrl::StrictMode);
    if (!url.isValid())
        return false;
    // The model's text may carry file:, javascript: or custom schemes, which
    // the desktop would hand to whatever program claims them.
    const QString scheme = url.scheme().toLower();
    const bool web = scheme == QLatin1String("http") || scheme == QLatin1String("https");
    if (!web && scheme != QLatin1String("mailto"))
        return false;
    if (web && url.host().isEmpty())
        return false;
    if (!linkOpener())
        return false;
    // The handler's answer is not shown to the user.
    linkOpener()(url);
    return true;
}

QVariant AssistantMarkdownView::loadResource(int type, const QUrl &name)
{
    Q_UNUSED(type);
    Q_UNUSED(name);
    return {};
}

void AssistantMarkdownView::layoutAt(int width) const
{
    // QTextEdit keeps the document at its wrap width and resets any width
    // set on the document directly.
    if (lineWrapColumnOrWidth() != width)
        const_cast<AssistantMarkdownView *>(this)->setLineWrapColumnOrWidth(width);
}

int AssistantMarkdownView::heightForWidth(int width) const
{
    if (m_html.isEmpty())
        return 0;
    layoutAt(width);
    return qCeil(document()->size().height());
}

int AssistantMarkdownView::naturalWidth(int maxWidth) const
{
    if (m_html.isEmpty())
        return 0;
    layoutAt(maxWidth);
    return qMin(maxWidth, qCeil(document()->idealWidth()));
}

QSize AssistantMarkdownView::sizeHint() const
{
    const int width = this->width() > 0 ? this->width() : 360;
    return {width, heightForWidth(width)};
}

void AssistantMarkdownView::changeEvent(QEvent *event)
{
    QTextBrowser::changeEvent(event);
    if (event->type() == QEvent::PaletteChange)
        restyle();
}

void AssistantMarkdownView::resizeEvent(QResizeEvent *event)
{
    QTextBrowser::resizeEvent(event);
    layoutAt(viewport()->width());
}

// A measurement at another width may have left the document there.
void AssistantMarkdownView::paintEvent(QPaintEvent *event)
{
    layoutAt(viewport()->width());
    QTextBrowser::paintEvent(event);
}

void AssistantMarkdownView::mousePressEvent(QMouseEvent *event)
{
    layoutAt(viewport()->width());
    QTextBrowser::mousePressEvent(event);
}

void AssistantMarkdownView::wheelEvent(QWheelEvent *event)
{
    // Never scrolls itself: the list around it does.
    event->ignore();
}
