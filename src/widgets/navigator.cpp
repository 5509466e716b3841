#include "widgets/navigator.h"

#include "utils/completion.h"

#include <QEasingCurve>
#include <QLabel>
#include <QStackedLayout>
#include <QVariantAnimation>

Navigator::Navigator(QWidget *parent)
    : QWidget(parent)
    , m_stack(new QStackedLayout(this))
    , m_animation(new QVariantAnimation(this))
    , m_still(new QLabel(this))
{
    setObjectName(QStringLiteral("Navigator"));
    m_stack->setContentsMargins(0, 0, 0, 0);
    m_still->setObjectName(QStringLiteral("navigatorTransitionPicture"));
    m_still->setAttribute(Qt::WA_TransparentForMouseEvents);
    m_still->hide();
    m_animation->setDuration(kTransitionMs);
    m_animation->setEasingCurve(QEasingCurve::OutCubic);
    connect(m_animation, &QVariantAnimation::valueChanged, this,
            [this](const QVariant &value) { placeTransition(value.toDouble()); });
    connect(m_animation, &QVariantAnimation::finished, this, &Navigator::finishTransition);
}

Navigator::~Navigator()
{
    m_animation->stop();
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

QCoro::Task<QVariant> Navigator::push(QWidget *screen, Transition transition)
{
    finishTransition();
    QWidget *below = currentScreen();
    // The covered screen is hidden at once, as without a transition; its
    // picture stays underneath while the new one moves in.
    const bool moving = below && animates(transition);
    const QPixmap still = moving ? below->grab() : QPixmap();
    // A screen that moves in over another one hides it wholly.
    if (moving)
        screen->setAutoFillBackground(true);
    auto completion = std::make_shared<Completion>();
    m_routes.push_back(Route {screen, completion, transition});
    m_stack->addWidget(screen);
    showTop();
    if (moving)
        startTransition(transition, true, screen, still);
    else
        emit transitionFinished();
    co_return co_await completion->wait();
}

void Navigator::pop(const QVariant &result)
{
    if (!canPop())
        return;
    popScreen(currentScreen(), result);
}

void Navigator::popScreen(QWidget *screen, const QVariant &result)
{
    const auto it = std::find_if(m_routes.begin(), m_routes.end(),
                                 [screen](const Route &r) { return r.screen == screen; });
    if (it == m_routes.end() || it == m_routes.begin())
        return;
    finishTransition();
    // The top screen leaves the way it came; any between it and `screen`
    // go without being seen.
    const Transition transition = m_routes.back().transition;
    const bool moving = animates(transition);
    const QPixmap still = moving ? m_routes.back().screen->grab() : QPixmap();
    while (m_routes.back().screen != screen)
        removeTop(QVariant());
    removeTop(result);
    showTop();
    if (moving)
        startTransition(transition, false, currentScreen(), still);
    else
        emit transitionFinished();
}

void Navigator::popAbove(QWidget *screen)
{
    const auto it = std::find_if(m_routes.begin(), m_routes.end(),
                                 [screen](const Route &r) { return r.screen == screen; });
    if (it == m_routes.end() || std::next(it) == m_routes.end())
        return;
    popScreen(std::next(it)->screen);
}

QList<QWidget *> Navigator::screens() const
{
    QList<QWidget *> result;
    for (const Route &route : m_routes)
        result.append(route.screen);
    return result;
}

void Navigator::replace(QWidget *screen)
{
    finishTransition();
    if (!m_routes.empty()) {
        Route old = std::move(m_routes.back());
        m_routes.back() = Route {screen, std::make_shared<Completion>(), old.transition};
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

bool Navigator::animates(Transition transition) const
{
    return transition != Transition::None && isVisible() && width() > 0 && height() > 0;
}

void Navigator::startTransition(Transition transition, bool entering, QWidget *live,
                                const QPixmap &still)
{
    m_transition = transition;
    m_entering = entering;
    m_moving = live;
    m_transitioning = true;
    // The current screen gets its place now, so that the layout does not
    // move it back in the middle of the movement.
    m_stack->activate();
    m_still->setPixmap(still);
    m_still->setGeometry(rect());
    m_still->show();
    if (entering)
        m_still->stackUnder(live);
    else
        m_still->raise();
    m_animation->stop();
    // 0: the top screen is off screen, 1: it is in place.
    m_animation->setStartValue(entering ? 0.0 : 1.0);
    m_animation->setEndValue(entering ? 1.0 : 0.0);
    placeTransition(entering ? 0.0 : 1.0);
    m_animation->start();
}

void Navigator::placeTransition(double shown)
{
    if (!m_transitioning)
        return;
    QWidget *top = m_entering ? static_cast<QWidget *>(m_moving.data()) : m_still;
    QWidget *below = m_entering ? m_still : static_cast<QWidget *>(m_moving.data());
    const QRect area = rect();
    if (m_transition == Transition::SlideUp) {
        if (top)
            top->setGeometry(area.translated(0, qRound((1.0 - shown) * area.height())));
        if (below)
            below->setGeometry(area);
    } else {
        if (top)
            top->setGeometry(area.translated(qRound((1.0 - shown) * area.width()), 0));
        if (below)
            below->setGeometry(area.translated(-qRound(shown * area.width() / 3.0), 0));
    }
}

void Navigator::finishTransition()
{
    if (!m_transitioning)
        return;
    m_transitioning = false;
    m_animation->stop();
    m_still->hide();
    m_still->setPixmap(QPixmap());
    if (m_moving)
        m_moving->setGeometry(rect());
    m_moving = nullptr;
    emit transitionFinished();
}

void Navigator::resizeEvent(QResizeEvent *event)
{
    // A new size puts everything in place at once.
    finishTransition();
    QWidget::resizeEvent(event);
}
