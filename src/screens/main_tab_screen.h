#pragma once

#include <QWidget>

class AppContainer;
class NavigationView;
class QStackedWidget;

// The four-tab main screen: Home (the Pemmo chat), Library, Notes, Settings.
// With the window at least as tall as wide the tabs sit in a bottom bar,
// otherwise in a side rail. The tab screens are built once; crossing between
// the two moves only the navigation.
class MainTabScreen : public QWidget
{
    Q_OBJECT
public:
    explicit MainTabScreen(AppContainer &container, QWidget *parent = nullptr);

    // Portrait (bar) when height >= width.
    static bool usesBottomBar(const QSize &size) { return size.height() >= size.width(); }
    bool isBottomBarLayout() const { return m_bottomBar; }
    NavigationView *navigation() const { return m_navigation; }
    QWidget *tabScreen(int index) const;
    int currentTab() const;

    // Creates the screen of tab `index`; the tab issues replace the
    // placeholders here.
    static QWidget *createTabScreen(int index, AppContainer &container);

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void build(bool bottomBar);
    void chooseTab(int index);
    void showTab(int index);
    void retranslate();

    AppContainer &m_container;
    bool m_bottomBar = false;
    QWidget *m_body = nullptr;
    NavigationView *m_navigation = nullptr;
    QStackedWidget *m_stack = nullptr;
};
