#pragma once

#include <QColor>
#include <QHash>
#include <QSizeF>
#include <QString>
#include <QTextBrowser>

#include <functional>
#include <memory>
#include <vector>

class AppContainer;
class QTimer;
class QUrl;

// A reply of the assistant as GitHub-flavoured Markdown (tables, task lists,
// footnotes, strikethrough, autolinks), styled from the active theme. The text
// comes from a model, so it is treated as hostile: raw HTML never reaches the
// document, nothing is ever loaded for it (no remote or local images), and a
// tapped link leaves the program only for http, https and mailto.
//
// The view is as tall as its text at a given width (no scroll bars of its own;
// wheel events go to the list around it) and its text is selectable.
//
// A streamed reply grows by appended text many times a second. Rebuilding the
// whole document for each update costs more the longer the reply gets, so
// while text is only being appended the view shows the reply as segments:
// the top-level blocks that can no longer change are rendered once and kept,
// and only the last block is rendered again. Once updates pause (or the user
// reaches for the text) the segments are replaced by one document, the same
// one a single full render gives, so selection spans the whole reply. Until
// then document() holds the last full render.
class AssistantMarkdownView : public QTextBrowser
{
    Q_OBJECT
public:
    explicit AssistantMarkdownView(AppContainer &container, QWidget *parent = nullptr);
    ~AssistantMarkdownView() override;

    // Re-renders only when the text changed (a streamed reply sets it many
    // times a second). Leading and trailing white space is ignored; a blank
    // text draws nothing.
    void setMarkdown(const QString &text);
    const QString &markdownText() const { return m_text; }
    bool isBlank() const { return !m_showingSegments && m_html.isEmpty(); }

    // Replaces the segments of a streamed reply with one document now (the
    // view does this by itself once updates pause).
    void consolidate();

    // The colour of the body text and the colour the view is drawn on (the
    // bubble's). Translucent boxes (code, quotes) are blended over the latter,
    // because Qt paints a cell's background again under each of its blocks.
    void setColors(const QColor &text, const QColor &background);

    // The HTML body of `markdown`: cmark-gfm's output without raw HTML and
    // with unsafe link targets emptied, adapted to what Qt's rich text draws
    // (boxes as one-cell tables, checkboxes as symbols, images as their
    // alternative text). Empty for a blank text.
    static QString renderHtml(const QString &markdown);

    // Opens `href` with the desktop's default handler when it is an http,
    // https or mailto address; anything else (blank, unparsable, file:,
    // javascript:, custom schemes, in-page anchors) does nothing. True when it
    // was handed on.
    static bool handleLinkTap(const QString &href);

    // What opens an accepted link (QDesktopServices by default). Tests put in
    // a recorder so no browser starts; returns the opener it replaces.
    using LinkOpener = std::function<bool(const QUrl &)>;
    static LinkOpener setLinkOpener(LinkOpener opener);

    // Nothing is ever loaded for a reply.
    QVariant loadResource(int type, const QUrl &name) override;

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    // The width the text really uses when it may take up to `maxWidth`
    // (short replies make narrow bubbles).
    int naturalWidth(int maxWidth) const;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return {0, 0}; }

    // How many times the document was rebuilt (to check that unchanged text
    // costs nothing); a streamed update that renders only its last block
    // counts as one.
    int renderCount() const { return m_renderCount; }
    // How many segments a streamed reply is shown as (0 once it is one
    // document), and how many times a segment of settled blocks was rendered.
    int segmentCount() const { return m_showingSegments ? int(m_segments.size()) : 0; }
    int settledRenderCount() const { return m_settledRenderCount; }

protected:
    void changeEvent(QEvent *event) override;
    void wheelEvent(QWheelEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void focusInEvent(QFocusEvent *event) override;

private:
    struct Segment;

    enum SegmentsAfterRender { DropSegments, KeepSegments };
    void render(SegmentsAfterRender segments = DropSegments);
    bool renderStreamed(const QString &previous);
    std::unique_ptr<Segment> renderSegment(const QString &markdown) const;
    void paintSegments(QPaintEvent *event);
    QTextDocument *newDocument(QObject *parent) const;
    static void adaptHtml(QString &html);
    void layoutAt(int width) const;
    QSizeF measuredAt(int width) const;
    QString documentStyleSheet() const;
    void restyle();

    QString m_text;
    QString m_trimmed; // what was rendered: m_text without outer white space
    QString m_html;
    QColor m_textColor;
    QColor m_background;
    bool m_colorsSet = false; // else the theme's body text on the card colour
    QString m_appliedDocumentSheet;
    int m_renderCount = 0;
    // Settled segments first, then the one with the last block.
    std::vector<std::unique_ptr<Segment>> m_segments;
    bool m_showingSegments = false; // else they wait for the reply to go on
    int m_settledRenderCount = 0;
    QTimer *m_settleTimer = nullptr;
    // The one document's ideal width and height by text width (emptied when
    // it is rebuilt).
    mutable QHash<int, QSizeF> m_measured;
};
