#pragma once

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <optional>

// Lets the reading screen know whether a page shows a selection and clear it
// from outside the page: a tap first clears a showing selection and is handled
// by the screen only when nothing was cleared. One per reading screen; lives
// on the UI thread.
class SelectionHostController : public QObject
{
    Q_OBJECT

public:
    using ClearCallback = std::function<void()>;

    explicit SelectionHostController(QObject *parent = nullptr);

    bool hasSelection() const { return m_hasSelection; }
    // Emits changed() only when the value changes.
    void setHasSelection(bool value);

    // One clear callback per owner; registering an owner again replaces its
    // callback in place. A destroyed owner is removed by itself.
    void registerClearSelection(QObject *owner, ClearCallback callback);
    void unregisterClearSelection(QObject *owner);
    bool isRegistered(const QObject *owner) const;

    // Clears a showing selection through every registered callback, in
    // registration order. Returns whether anything was cleared.
    bool clearSelectionIfActive();

signals:
    void changed();

private:
    struct Registration
    {
        QObject *owner;
        ClearCallback callback;
        QMetaObject::Connection destroyedConnection;
    };
    QList<Registration> m_callbacks;
    bool m_hasSelection = false;
};

// What the binding needs of a page view that lets the reader select text: a
// way to clear its selection. The view itself reports changes to the binding.
class SelectionSurface
{
public:
    virtual ~SelectionSurface() = default;
    virtual void clearSelection() = 0;
};

// Binds one page view's selection to the screen's SelectionHostController:
// registers a clear handler for as long as it lives, passes every selection
// change on (trimmed; none when nothing is selected) and keeps the
// controller's hasSelection in step. Owned by the page view (its parent).
class BoundSelectionArea : public QObject
{
    Q_OBJECT

public:
    using SelectionChanged = std::function<void(const std::optional<QString> &)>;

    BoundSelectionArea(SelectionSurface *surface, SelectionHostController *controller,
                       SelectionChanged onSelectionChanged, QObject *parent = nullptr);
    ~BoundSelectionArea() override;

    SelectionHostController *controller() const { return m_controller; }
    // Moves the clear handler from the old controller to the new one.
    void setController(SelectionHostController *controller);
    // The page view's selection area; clearing does nothing while it is none.
    void setSurface(SelectionSurface *surface) { m_surface = surface; }

    // Called by the page view on every change of its selection, with the
    // selected plain text, or none when nothing is selected.
    void reportSelection(const std::optional<QString> &plainText);

private:
    void clearSelectionHandler();

    SelectionSurface *m_surface;
    QPointer<SelectionHostController> m_controller;
    SelectionChanged m_onSelectionChanged;
};
