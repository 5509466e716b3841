#include "widgets/assistant_markdown_view.h"

AssistantMarkdownView::AssistantMarkdownView(AppContainer &, QWidget *parent)
    : QTextBrowser(parent)
{
    setOpenLinks(false);
}

void AssistantMarkdownView::setMarkdown(const QString &text)
{
    if (text == m_text)
        return;
    m_text = text;
    setPlainText(text.trimmed());
}

QString AssistantMarkdownView::renderHtml(const QString &markdown)
{
    return markdown.toHtmlEscaped();
}

bool AssistantMarkdownView::handleLinkTap(const QString &)
{
    return false;
}
