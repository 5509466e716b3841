/*
 * Builds the frame of a pushed screen: a column without margins that starts with the app bar, to
 * which the add functions append a loading view, an error view or a scrolling column. Those views
 * join with stretch 1, so two visible at once share the height. Nothing is hidden here: the caller
 * gets the pointers back and decides which view shows. The app bar's back signal ends in the
 * virtual goBack().
 */
#include "widgets/pushed_page.h"

#include "widgets/app_bar.h"
#include "widgets/navigator.h"
#include "widgets/progress_dialog.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

PushedPage::PushedPage(const QString &title, QWidget *parent)
    : QWidget(parent)
    , m_appBar(new AppBar(title, this))
    , m_layout(new QVBoxLayout(this))
{
    m_layout->setContentsMargins(0, 0, 0, 0);
    m_layout->setSpacing(0);
    m_layout->addWidget(m_appBar);
    m_appBar->setBackButtonVisible(true);
    // The lambda calls goBack() when the signal comes, not now, so a subclass's override runs
    // although the base constructor makes the connection.
    connect(m_appBar, &AppBar::backRequested, this, [this] { goBack(); });
}

void PushedPage::goBack()
{
    // With no navigator found, back does nothing.
    if (Navigator *navigator = Navigator::of(this))
        navigator->popScreen(this);
}

QWidget *PushedPage::addLoadingView()
{
    auto *view = new QWidget(this);
    auto *layout = new QVBoxLayout(view);
    layout->addStretch(1);
    layout->addWidget(new BusyIndicator(view), 0, Qt::AlignCenter);
    layout->addStretch(1);
    m_layout->addWidget(view, 1);
    return view;
}

PushedPage::ErrorView PushedPage::addErrorView()
{
    ErrorView error;
    error.view = new QWidget(this);
    auto *layout = new QVBoxLayout(error.view);
    layout->setContentsMargins(24, 24, 24, 24);
    layout->setSpacing(16);
    layout->addStretch(1);
    error.message = new QLabel(error.view);
    error.message->setAlignment(Qt::AlignCenter);
    error.message->setWordWrap(true);
    // Keeps markup in a message from being rendered; by default QLabel guesses the format from the
    // text.
    error.message->setTextFormat(Qt::PlainText);
    layout->addWidget(error.message);
    error.action = new QPushButton(error.view);
    error.action->setProperty("variant", QStringLiteral("filled"));
    error.action->setCursor(Qt::PointingHandCursor);
    layout->addWidget(error.action, 0, Qt::AlignHCenter);
    layout->addStretch(1);
    m_layout->addWidget(error.view, 1);
    return error;
}

PushedPage::ScrollColumn PushedPage::addScrollColumn(int maxWidth, Qt::Alignment alignment)
{
    ScrollColumn body;
    body.scroll = new QScrollArea(this);
    // Lets the page follow the viewport's width, so the column can grow up to `maxWidth`.
    body.scroll->setWidgetResizable(true);
    body.scroll->setFrameShape(QFrame::NoFrame);
    m_layout->addWidget(body.scroll, 1);
    body.page = new QWidget(body.scroll);
    body.scroll->setWidget(body.page);
    auto *pageLayout = new QHBoxLayout(body.page);
    pageLayout->setContentsMargins(16, 16, 16, 24);
    body.column = new QWidget(body.page);
    body.column->setMaximumWidth(maxWidth);
    pageLayout->addWidget(body.column, 1, alignment);
    body.layout = new QVBoxLayout(body.column);
    body.layout->setContentsMargins(0, 0, 0, 0);
    body.layout->setSpacing(12);
    return body;
}
