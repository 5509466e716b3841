/*
 * Changes the shared values and then emits changed, so a handler that reads the holder back finds
 * the value it was sent.
 */
#include "providers/app_state.h"

#include <algorithm>

void AppTabIndexNotifier::setIndex(int index)
{
    const int clamped = std::clamp(index, kHome, kSettings);
    if (clamped == m_index)
        return;
    m_index = clamped;
    emit changed(m_index);
}

void SearchCommandNotifier::issue(const QString &query)
{
    m_command = SearchCommand{query, m_command.serial + 1};
    emit changed(m_command);
}

void RefreshSignal::notifyChanged()
{
    ++m_value;
    emit changed(m_value);
}
