#pragma once

#include <QTextBrowser>

class AppContainer;

// Stand-in: shows the reply as plain text.
class AssistantMarkdownView : public QTextBrowser
{
    Q_OBJECT
public:
    explicit AssistantMarkdownView(AppContainer &container, QWidget *parent = nullptr);
    void setMarkdown(const QString &text);
    static QString renderHtml(const QString &markdown);
    static bool handleLinkTap(const QString &href);

private:
    QString m_text;
};
