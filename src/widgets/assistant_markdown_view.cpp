#include "widgets/assistant_markdown_view.h"

#include "theme/ui/active_theme.h"

#include <QAbstractTextDocumentLayout>
#include <QDesktopServices>
#include <QEvent>
#include <QFocusEvent>
#include <QHash>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QRegularExpression>
#include <QResizeEvent>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextFrame>
#include <QTimer>
#include <QUrl>
#include <QWheelEvent>
#include <QtMath>

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>

#include <memory>
#include <utility>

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
constexpr int kCmarkOptions = CMARK_OPT_DEFAULT | CMARK_OPT_FOOTNOTES | CMARK_OPT_VALIDATE_UTF8;

struct ParsedMarkdown
{
    std::unique_ptr<cmark_parser, decltype(&cmark_parser_free)> parser {nullptr,
                                                                        &cmark_parser_free};
    std::unique_ptr<cmark_node, decltype(&cmark_node_free)> document {nullptr, &cmark_node_free};
};

ParsedMarkdown parseMarkdown(const QByteArray &markdown)
{
    cmark_gfm_core_extensions_ensure_registered();
    ParsedMarkdown parsed;
    parsed.parser.reset(cmark_parser_new(kCmarkOptions));
    for (const char *name : {"table", "strikethrough", "autolink", "tasklist", "tagfilter"}) {
        if (cmark_syntax_extension *extension = cmark_find_syntax_extension(name))
            cmark_parser_attach_syntax_extension(parsed.parser.get(), extension);
    }
    cmark_parser_feed(parsed.parser.get(), markdown.constData(), size_t(markdown.size()));
    parsed.document.reset(cmark_parser_finish(parsed.parser.get()));
    return parsed;
}

QString cmarkHtml(const QByteArray &markdown)
{
    const ParsedMarkdown parsed = parseMarkdown(markdown);
    char *html = cmark_render_html(parsed.document.get(), kCmarkOptions,
                                   cmark_parser_get_syntax_extensions(parsed.parser.get()));
    const QString result = QString::fromUtf8(html);
    cmark_get_default_mem_allocator()->free(html);
    return result;
}

// Where each top-level block of `text` begins (offsets of line starts), or
// nothing when a block's look may depend on text far from it: reference
// definitions and footnotes tie distant blocks together, and a lone carriage
// return breaks lines where this count does not.
QList<int> topLevelBlockStarts(const QString &text)
{
    if (text.contains(QLatin1Char('\r')) || text.contains(QLatin1String("]:"))
        || text.contains(QLatin1String("[^")))
        return {};
    QList<int> lineStarts {0};
    for (int i = text.indexOf(QLatin1Char('\n')); i >= 0;
         i = text.indexOf(QLatin1Char('\n'), i + 1))
        lineStarts << i + 1;
    const ParsedMarkdown parsed = parseMarkdown(text.toUtf8());
    QList<int> starts;
    for (cmark_node *node = cmark_node_first_child(parsed.document.get()); node;
         node = cmark_node_next(node)) {
        const int line = cmark_node_get_start_line(node) - 1;
        if (line < 0 || line >= lineStarts.size())
            return {};
        if (starts.isEmpty() || lineStarts.at(line) > starts.last())
            starts << lineStarts.at(line);
    }
    return starts;
}

// What was taken off the outer ends of a document: the margins, and whether
// an end is a box (code, quote, table), around which Qt spaces blocks
// differently.
struct OuterSpace
{
    qreal top = 0;
    qreal bottom = 0;
    bool startsWithBox = false;
    bool endsWithBox = false;
};

// The space Qt puts between the end of one document and the start of the
// next when they are one: margins of neighbouring blocks overlap, a box
// follows the block before it without that block's bottom margin, and a box
// keeps its own bottom margin below it.
qreal spaceBetween(const OuterSpace &above, const OuterSpace &below)
{
    if (below.startsWithBox)
        return above.endsWithBox ? above.bottom : 0;
    if (above.endsWithBox)
        return above.bottom + below.top;
    return qMax(above.bottom, below.top);
}

// The empty paragraph Qt keeps after a trailing table, and the outer margins
// of the first and last blocks, would pad the bubble; they are taken out.
OuterSpace trimOuterSpace(QTextDocument *document)
{
    OuterSpace removed;
    QTextCursor cursor(document);
    QTextBlockFormat first = cursor.blockFormat();
    removed.top = first.topMargin();
    // A leading box sits in a frame after an empty first block.
    removed.startsWithBox = cursor.block().text().isEmpty() && cursor.block().next().isValid()
        && QTextCursor(cursor.block().next()).currentFrame() != document->rootFrame();
    first.setTopMargin(0);
    cursor.setBlockFormat(first);

    cursor.movePosition(QTextCursor::End);
    QTextBlock last = cursor.block();
    QTextBlockFormat format = cursor.blockFormat();
    removed.bottom = format.bottomMargin();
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
        removed.bottom = frameFormat.bottomMargin();
        removed.endsWithBox = true;
        frameFormat.setBottomMargin(0);
        frame->setFrameFormat(frameFormat);
    }
    cursor.setBlockFormat(format);
    return removed;
}

// Updates that come closer together than this belong to one stream; after
// such a pause the segments become one document.
constexpr int kSettleMs = 400;

QString cssColor(const QColor &color)
{
    return color.name(QColor::HexRgb);
}

} // namespace

// Part of a streamed reply: a run of whole top-level blocks, rendered on its
// own, with the outer space its document had (the view puts between two
// neighbours what one document would).
struct AssistantMarkdownView::Segment
{
    int end = 0; // where its text ends in the reply
    std::unique_ptr<QTextDocument> document;
    OuterSpace margins;

    // Its ideal width and height at a width. A column of segments is
    // measured at more than one width per update (the bubble's widest and
    // the one it takes), and a settled segment never changes, so it is laid
    // out at each width only once.
    QSizeF sizeAt(int width) const
    {
        if (const auto it = sizes.constFind(width); it != sizes.constEnd())
            return *it;
        layoutAt(width);
        const QSizeF size(document->idealWidth(), document->size().height());
        if (sizes.size() > 8) // while a window is dragged wider
            sizes.clear();
        sizes.insert(width, size);
        return size;
    }

    void layoutAt(int width) const
    {
        // Setting the same width again would lay the document out again.
        if (document->textWidth() != width)
            document->setTextWidth(width);
    }

    mutable QHash<int, QSizeF> sizes;
};

AssistantMarkdownView::~AssistantMarkdownView() = default;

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
    setDocument(newDocument(this));

    m_settleTimer = new QTimer(this);
    m_settleTimer->setSingleShot(true);
    m_settleTimer->setInterval(kSettleMs);
    connect(m_settleTimer, &QTimer::timeout, this, &AssistantMarkdownView::consolidate);

    restyle();

    connect(this, &QTextBrowser::anchorClicked, this,
            [](const QUrl &url) { handleLinkTap(url.toString()); });
}

void AssistantMarkdownView::setMarkdown(const QString &text)
{
    if (text == m_text && m_renderCount > 0)
        return;
    m_text = text;
    const QString trimmed = text.trimmed();
    if (trimmed == m_trimmed && m_renderCount > 0)
        return;
    const QString previous = std::exchange(m_trimmed, trimmed);
    if (renderStreamed(previous))
        return;
    // Kept segments belong to a text this one does not extend.
    m_segments.clear();
    const QString html = renderHtml(text);
    if (html == m_html && m_renderCount > 0 && !m_showingSegments)
        return;
    m_html = html;
    render();
}

void AssistantMarkdownView::consolidate()
{
    if (!m_showingSegments)
        return;
    m_html = renderHtml(m_text);
    // The segments are kept out of sight: a reply that goes on after a pause
    // (the model called a tool, say) needs not render them again.
    render(KeepSegments);
}

// Text appended to a reply changes only its last top-level block (and may
// start new ones after it); the blocks before it keep their rendering unless
// the new text joins them into one (a list that goes on after a paragraph
// that turned out to be its next item), which shows as a segment boundary
// that is no longer a block start.
bool AssistantMarkdownView::renderStreamed(const QString &previous)
{
    if (m_renderCount == 0 || previous.isEmpty() || !m_trimmed.startsWith(previous))
        return false;
    const QList<int> starts = topLevelBlockStarts(m_trimmed);
    if (starts.size() < 2)
        return false;
    const int settledEnd = starts.last();

    if (!m_segments.empty())
        m_segments.pop_back(); // the last block's
    std::size_t kept = 0;
    int keptEnd = 0;
    while (kept < m_segments.size()) {
        const int end = m_segments[kept]->end;
        if (end > settledEnd || !starts.contains(end))
            break;
        keptEnd = end;
        ++kept;
    }
    m_segments.resize(kept);
    if (keptEnd < settledEnd) {
        auto settled = renderSegment(m_trimmed.mid(keptEnd, settledEnd - keptEnd));
        settled->end = settledEnd;
        m_segments.push_back(std::move(settled));
        ++m_settledRenderCount;
    }
    auto last = renderSegment(m_trimmed.mid(settledEnd));
    last->end = int(m_trimmed.size());
    m_segments.push_back(std::move(last));
    m_showingSegments = true;
    ++m_renderCount;

    m_settleTimer->start();
    updateGeometry();
    viewport()->update();
    return true;
}

std::unique_ptr<AssistantMarkdownView::Segment>
AssistantMarkdownView::renderSegment(const QString &markdown) const
{
    auto segment = std::make_unique<Segment>();
    segment->document.reset(newDocument(nullptr));
    segment->document->setDefaultStyleSheet(m_appliedDocumentSheet);
    // Not trimmed: the leading spaces of an indented code block are its own.
    QString html = cmarkHtml(markdown.toUtf8());
    adaptHtml(html);
    segment->document->setHtml(html);
    segment->margins = trimOuterSpace(segment->document.get());
    return segment;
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

QTextDocument *AssistantMarkdownView::newDocument(QObject *parent) const
{
    auto *doc = new InertDocument(parent);
    doc->setDocumentMargin(0);
    doc->setUndoRedoEnabled(false);
    doc->setDefaultFont(font());
    return doc;
}

void AssistantMarkdownView::render(SegmentsAfterRender segments)
{
    ++m_renderCount;
    m_settleTimer->stop();
    m_showingSegments = false;
    if (segments == DropSegments)
        m_segments.clear();
    // Built apart and then swapped in, so the view lays it out once; edits
    // to the shown document would lay it out again after each.
    QTextDocument *doc = newDocument(this);
    doc->setDefaultStyleSheet(m_appliedDocumentSheet);
    if (!m_html.isEmpty()) {
        doc->setHtml(m_html);
        trimOuterSpace(doc);
    }
    m_measured.clear();
    QTextDocument *old = document();
    setDocument(doc);
    if (old && old->parent() == this)
        delete old;
    updateGeometry();
    viewport()->update();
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
    adaptHtml(html);
    return html;
}

void AssistantMarkdownView::adaptHtml(QString &html)
{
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
    if (m_showingSegments) {
        qreal height = 0;
        const Segment *above = nullptr;
        for (const auto &segment : m_segments) {
            if (above)
                height += spaceBetween(above->margins, segment->margins);
            height += segment->sizeAt(width).height();
            above = segment.get();
        }
        return qCeil(height);
    }
    if (m_html.isEmpty())
        return 0;
    return qCeil(measuredAt(width).height());
}

int AssistantMarkdownView::naturalWidth(int maxWidth) const
{
    if (m_showingSegments) {
        qreal widest = 0;
        for (const auto &segment : m_segments)
            widest = qMax(widest, segment->sizeAt(maxWidth).width());
        return qMin(maxWidth, qCeil(widest));
    }
    if (m_html.isEmpty())
        return 0;
    return qMin(maxWidth, qCeil(measuredAt(maxWidth).width()));
}

// The layout around the view asks at more than one width per pass (the
// scroll area with and without its scroll bar, the bubble at its widest and
// at the width it takes); laying a long reply out again for each costs more
// than everything else in the pass.
QSizeF AssistantMarkdownView::measuredAt(int width) const
{
    if (const auto it = m_measured.constFind(width); it != m_measured.constEnd())
        return *it;
    layoutAt(width);
    const QSizeF size(document()->idealWidth(), document()->size().height());
    if (m_measured.size() > 8) // while a window is dragged wider
        m_measured.clear();
    m_measured.insert(width, size);
    return size;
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
    // QTextEdit hands a new font to the document, which then measures anew.
    if (event->type() == QEvent::FontChange)
        m_measured.clear();
}

void AssistantMarkdownView::resizeEvent(QResizeEvent *event)
{
    QTextBrowser::resizeEvent(event);
    layoutAt(viewport()->width());
}

// A measurement at another width may have left the document there.
void AssistantMarkdownView::paintEvent(QPaintEvent *event)
{
    if (m_showingSegments) {
        paintSegments(event);
        return;
    }
    layoutAt(viewport()->width());
    QTextBrowser::paintEvent(event);
}

void AssistantMarkdownView::paintSegments(QPaintEvent *event)
{
    const int width = viewport()->width();
    QPainter painter(viewport());
    QAbstractTextDocumentLayout::PaintContext context;
    context.palette = palette();
    const QRectF exposed = event->rect();
    qreal y = 0;
    const Segment *above = nullptr;
    for (const auto &segment : m_segments) {
        if (above)
            y += spaceBetween(above->margins, segment->margins);
        const qreal height = segment->sizeAt(width).height();
        const QRectF clip = exposed.intersected(QRectF(0, y, width, height)).translated(0, -y);
        if (!clip.isEmpty()) {
            segment->layoutAt(width);
            painter.save();
            painter.translate(0, y);
            painter.setClipRect(clip);
            context.clip = clip;
            segment->document->documentLayout()->draw(&painter, context);
            painter.restore();
        }
        y += height;
        above = segment.get();
    }
}

// Selecting, clicking a link or copying works on the one document.
void AssistantMarkdownView::mousePressEvent(QMouseEvent *event)
{
    consolidate();
    layoutAt(viewport()->width());
    QTextBrowser::mousePressEvent(event);
}

void AssistantMarkdownView::focusInEvent(QFocusEvent *event)
{
    consolidate();
    QTextBrowser::focusInEvent(event);
}

void AssistantMarkdownView::wheelEvent(QWheelEvent *event)
{
    // Never scrolls itself: the list around it does.
    event->ignore();
}
