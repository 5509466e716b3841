#pragma once

#include <QPointer>
#include <QVariant>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include <memory>
#include <vector>

class Completion;
class QLabel;
class QStackedLayout;
class QVariantAnimation;

// The route stack of the main window. Screens are pushed on top and popped
// with a result:
//
//     const QVariant picked = co_await Navigator::of(this)->push(new TagPicker);
//
// The navigator owns its screens and deletes a screen once it is popped or
// replaced. A route that ends without pop (replaced, or the navigator going
// away) gives an invalid QVariant. Check a QPointer to yourself after the
// co_await before touching your own members.
//
// A push slides the screen in and its pop slides it out the way it came
// (while the navigator is on screen). The route stack changes at once; only
// the picture moves: the pushed screen is live and current from the start,
// the screen it covers (or, on a pop, the screen that leaves) is shown as it
// last looked. transitionFinished() tells when the movement is over.
class Navigator : public QWidget
{
    Q_OBJECT
public:
    explicit Navigator(QWidget *parent = nullptr);
    ~Navigator() override;

    // The navigator that shows `widget` (nearest ancestor), or null.
    static Navigator *of(const QWidget *widget);

    enum class Transition {
        // A page: in from the right edge, over the page it covers, which
        // draws back a little.
        Page,
        // Up from one full height below, on an ease-out curve (the chat
        // opened over a book).
        SlideUp,
        None,
    };
    static constexpr int kTransitionMs = 300;

    QCoro::Task<QVariant> push(QWidget *screen, Transition transition = Transition::Page);
    // Pops the top screen with a result; the root screen stays.
    void pop(const QVariant &result = {});
    // Pops `screen` (and any screens above it); for a screen closing itself.
    void popScreen(QWidget *screen, const QVariant &result = {});
    // Pops every screen above `screen`, which becomes the current one.
    void popAbove(QWidget *screen);
    // Replaces the top screen (or sets the first one).
    void replace(QWidget *screen);
    // The screens of the stack, the root first.
    QList<QWidget *> screens() const;

    int depth() const { return static_cast<int>(m_routes.size()); }
    bool canPop() const { return m_routes.size() > 1; }
    QWidget *currentScreen() const;
    bool isTransitioning() const { return m_transitioning; }

signals:
    void currentChanged(QWidget *screen);
    // A push or pop has finished moving (at once when it did not move).
    void transitionFinished();

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    struct Route
    {
        QWidget *screen = nullptr;
        std::shared_ptr<Completion> completion;
        Transition transition = Transition::None;
    };

    void removeTop(const QVariant &result);
    void showTop();
    bool animates(Transition transition) const;
    // Moves `live` (a screen in the stack) against the picture `still` of
    // the other one; `entering` tells a push from a pop.
    void startTransition(Transition transition, bool entering, QWidget *live,
                         const QPixmap &still);
    void placeTransition(double shown);
    void finishTransition();

    QStackedLayout *m_stack;
    std::vector<Route> m_routes;

    QVariantAnimation *m_animation;
    QLabel *m_still;
    QPointer<QWidget> m_moving;
    bool m_transitioning = false;
    Transition m_transition = Transition::None;
    bool m_entering = true;
};
