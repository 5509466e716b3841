#pragma once

#include <QVariant>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include <memory>
#include <vector>

class Completion;
class QStackedLayout;

// The route stack of the main window. Screens are pushed on top and popped
// with a result:
//
//     const QVariant picked = co_await Navigator::of(this)->push(new TagPicker);
//
// The navigator owns its screens and deletes a screen once it is popped or
// replaced. A route that ends without pop (replaced, or the navigator going
// away) gives an invalid QVariant. Check a QPointer to yourself after the
// co_await before touching your own members.
class Navigator : public QWidget
{
    Q_OBJECT
public:
    explicit Navigator(QWidget *parent = nullptr);
    ~Navigator() override;

    // The navigator that shows `widget` (nearest ancestor), or null.
    static Navigator *of(const QWidget *widget);

    QCoro::Task<QVariant> push(QWidget *screen);
    // Pops the top screen with a result; the root screen stays.
    void pop(const QVariant &result = {});
    // Pops `screen` (and any screens above it); for a screen closing itself.
    void popScreen(QWidget *screen, const QVariant &result = {});
    // Replaces the top screen (or sets the first one).
    void replace(QWidget *screen);

    int depth() const { return static_cast<int>(m_routes.size()); }
    bool canPop() const { return m_routes.size() > 1; }
    QWidget *currentScreen() const;

signals:
    void currentChanged(QWidget *screen);

private:
    struct Route
    {
        QWidget *screen = nullptr;
        std::shared_ptr<Completion> completion;
    };

    void removeTop(const QVariant &result);
    void showTop();

    QStackedLayout *m_stack;
    std::vector<Route> m_routes;
};
