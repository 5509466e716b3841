/*
 * Lets one controller clear the selections of several surfaces and track whether text is selected.
 * A BoundSelectionArea registers a clear callback under its own address and reports its
 * selections, which set the controller's single flag. clearSelectionIfActive() runs the callbacks
 * and resets that flag. A registration ends when the area changes controller or when its owner is
 * destroyed.
 */
#include "epub_v3/selection/selection_host.h"

SelectionHostController::SelectionHostController(QObject *parent)
    : QObject(parent)
{
}

void SelectionHostController::setHasSelection(bool value)
{
    if (m_hasSelection == value)
        return;
    m_hasSelection = value;
    emit changed();
}

void SelectionHostController::registerClearSelection(QObject *owner, ClearCallback callback)
{
    if (!owner || !callback)
        return;
    for (Registration &registration : m_callbacks) {
        if (registration.owner == owner) {
            // Registering again swaps the callback and keeps the existing connection, so an owner
            // has at most one entry.
            registration.callback = std::move(callback);
            return;
        }
    }
    // By the time destroyed() arrives the owner is partly torn down, so its pointer serves just as
    // a key to compare.
    const QMetaObject::Connection connection = connect(
        owner, &QObject::destroyed, this, [this, owner] { unregisterClearSelection(owner); });
    m_callbacks.append({owner, std::move(callback), connection});
}

void SelectionHostController::unregisterClearSelection(QObject *owner)
{
    for (qsizetype i = 0; i < m_callbacks.size(); ++i) {
        if (m_callbacks[i].owner == owner) {
            // Without this, an owner that registers again later would have two connections.
            disconnect(m_callbacks[i].destroyedConnection);
            m_callbacks.removeAt(i);
            return;
        }
    }
}

bool SelectionHostController::isRegistered(const QObject *owner) const
{
    for (const Registration &registration : m_callbacks) {
        if (registration.owner == owner)
            return true;
    }
    return false;
}

bool SelectionHostController::clearSelectionIfActive()
{
    if (!m_hasSelection || m_callbacks.isEmpty())
        return false;
    // A callback may register or remove handlers; walk a copy.
    const QList<Registration> callbacks = m_callbacks;
    for (const Registration &registration : callbacks)
        registration.callback();
    // If a callback has already led to an empty report, the flag is down and changed() is not
    // emitted a second time.
    setHasSelection(false);
    return true;
}

BoundSelectionArea::BoundSelectionArea(SelectionSurface *surface,
                                       SelectionHostController *controller,
                                       SelectionChanged onSelectionChanged, QObject *parent)
    : QObject(parent)
    , m_surface(surface)
    , m_onSelectionChanged(std::move(onSelectionChanged))
{
    setController(controller);
}

BoundSelectionArea::~BoundSelectionArea()
{
    // Must happen before members go away, as the registered callback captures `this`.
    if (m_controller)
        m_controller->unregisterClearSelection(this);
}

void BoundSelectionArea::setController(SelectionHostController *controller)
{
    if (m_controller == controller)
        return;
    if (m_controller)
        m_controller->unregisterClearSelection(this);
    m_controller = controller;
    if (m_controller)
        m_controller->registerClearSelection(this, [this] { clearSelectionHandler(); });
}

void BoundSelectionArea::clearSelectionHandler()
{
    if (m_surface)
        m_surface->clearSelection();
}

void BoundSelectionArea::reportSelection(const std::optional<QString> &plainText)
{
    std::optional<QString> text;
    if (plainText)
        text = plainText->trimmed();
    if (m_onSelectionChanged)
        m_onSelectionChanged(text);
    // White space alone trims to an empty text: the listener still receives it, but it does not
    // count as a selection.
    if (m_controller)
        m_controller->setHasSelection(text && !text->isEmpty());
}
