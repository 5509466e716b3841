#include "widgets/navigator.h"

#include "utils/completion.h"

#include <QStackedLayout>

Navigator::Navigator(QWidget *parent)
    : QWidget(parent)
    , m_stack(new QStackedLayout(this))
{
    setObjectName(QStringLiteral("Navigator"));
    m_stack->setContentsMargins(0, 0, 0, 0);
}

Navigator::~Navigator()
{
    // Nobody waits forever for a screen that is going away with us.
    for (Route &route : m_routes)
        route.completion->complete();
}

Navigator *Navigator::of(const QWidget *widget)
{
    for (QWidget *w = widget ? widget->parentWidget() : nullptr; w; w = w->parentWidget()) {
        if (auto *navigator = qobject_cast<Navigator *>(w))
            return navigator;
    }
    return nullptr;
}

QWidget *Navigator::currentScreen() const
{
    return m_routes.empty() ? nullptr : m_routes.back().screen;
}

QCoro::Task<QVariant> Navigator::push(QWidget *screen)
{
    auto completion = std::make_shared<Completion>();
    m_routes.push_back(Route {screen, completion});
    m_stack->addWidget(screen);
    showTop();
    co_return co_await completion->wait();
}

void Navigator::pop(const QVariant &result)
{
    if (!canPop())
        return;
    removeTop(result);
    showTop();
}

void Navigator::popScreen(QWidget *screen, const QVariant &result)
{
    const auto it = std::find_if(m_routes.begin(), m_routes.end(),
                                 [screen](const Route &r) { return r.screen == screen; });
    if (it == m_routes.end() || it == m_routes.begin())
        return;
    while (m_routes.back().screen != screen)
        removeTop(QVariant());
    removeTop(result);
    showTop();
}

void Navigator::replace(QWidget *screen)
{
    if (!m_routes.empty()) {
        Route old = std::move(m_routes.back());
        m_routes.back() = Route {screen, std::make_shared<Completion>()};
        m_stack->addWidget(screen);
        showTop();
        m_stack->removeWidget(old.screen);
        old.screen->deleteLater();
        old.completion->complete();
        return;
    }
    m_routes.push_back(Route {screen, std::make_shared<Completion>()});
    m_stack->addWidget(screen);
    showTop();
}

void Navigator::removeTop(const QVariant &result)
{
    Route route = std::move(m_routes.back());
    m_routes.pop_back();
    m_stack->removeWidget(route.screen);
    route.screen->hide();
    route.screen->deleteLater();
    route.completion->complete(result);
}

void Navigator::showTop()
{
    if (QWidget *top = currentScreen()) {
        m_stack->setCurrentWidget(top);
        emit currentChanged(top);
    }
}
