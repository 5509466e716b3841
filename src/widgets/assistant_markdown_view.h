#pragma once

#include <QColor>
#include <QString>
#include <QTextBrowser>

#include <functional>

class AppContainer;
class QUrl;

// A reply of the assistant as GitHub-flavoured Markdown (tables, task lists,
// footnotes, strikethrough, autolinks), styled from the active theme. The text
// comes from a model, so it is treated as hostile: raw HTML never reaches the
// document, nothing is ever loaded for it (no remote or local images), and a
// tapped link leaves the program only for http, https and mailto.
//
// The view is as tall as its text at a given width (no scroll bars of its own;
// wheel events go to the list around it) and its text is selectable.
class AssistantMarkdownView : public QTextBrowser
{
    Q_OBJECT
public:
    explicit AssistantMarkdownView(AppContainer &container, QWidget *parent = nullptr);

    // Re-renders only when the text changed (a streamed reply sets it many
    // times a second). Leading and trailing white space is ignored; a blank
    // text draws nothing.
    void setMarkdown(const QString &text);
    const QString &markdownText() const { return m_text; }
    bool isBlank() const { return m_html.isEmpty(); }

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
    // costs nothing).
    int renderCount() const { return m_renderCount; }

protected:
    void changeEvent(QEvent *event) override;
    void wheelEvent(QWheelEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;

private:
    void render();
    QTextDocument *newDocument();
    void layoutAt(int width) const;
    QString documentStyleSheet() const;
    void restyle();

    QString m_text;
    QString m_html;
    QColor m_textColor;
    QColor m_background;
    bool m_colorsSet = false; // else the theme's body text on the card colour
    QString m_appliedDocumentSheet;
    int m_renderCount = 0;
};
