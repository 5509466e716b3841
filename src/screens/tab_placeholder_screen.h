#pragma once

#include <QString>
#include <QWidget>

class AppBar;
class AppContainer;
class QLabel;

// Stands in for a main tab whose screen has not been built yet (the chat,
// the shelf, the notes and the settings tab each replace theirs in
// MainTabScreen::createTabScreen). Shows the tab's title and icon.
class TabPlaceholderScreen : public QWidget
{
    Q_OBJECT
public:
    TabPlaceholderScreen(AppContainer &container, QString englishTitle, QString chineseTitle,
                         QString iconName, QWidget *parent = nullptr);

    QString title() const;

protected:
    void changeEvent(QEvent *event) override;

private:
    void retranslate();
    void refreshIcon();

    AppContainer &m_container;
    QString m_englishTitle;
    QString m_chineseTitle;
    QString m_iconName;
    AppBar *m_appBar;
    QLabel *m_icon;
    QLabel *m_caption;
};
