#pragma once

#include <QWidget>

class AppBar;
class QLabel;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

// A page pushed on the navigator: an app bar with a back button on top of
// the page's own views, stacked below it. Back pops the page unless the page
// goes back its own way (goBack).
class PushedPage : public QWidget
{
    Q_OBJECT
public:
    AppBar *appBar() const { return m_appBar; }

protected:
    explicit PushedPage(const QString &title = QString(), QWidget *parent = nullptr);

    // The column under the app bar; the views below are added to it.
    QVBoxLayout *pageLayout() const { return m_layout; }

    // A busy ring in the middle of the page, shown while it loads.
    QWidget *addLoadingView();

    // What could not be loaded, and a button to do something about it.
    struct ErrorView
    {
        QWidget *view = nullptr;
        QLabel *message = nullptr;
        QPushButton *action = nullptr;
    };
    ErrorView addErrorView();

    // The page's content: a scrolling column at most `maxWidth` wide.
    struct ScrollColumn
    {
        QScrollArea *scroll = nullptr;
        QWidget *page = nullptr;
        QWidget *column = nullptr;
        QVBoxLayout *layout = nullptr;
    };
    ScrollColumn addScrollColumn(int maxWidth, Qt::Alignment alignment);

    // The app bar's back button: pops the page off its navigator.
    virtual void goBack();

private:
    AppBar *m_appBar;
    QVBoxLayout *m_layout;
};
