/*
 * Holds the active workspace id; set emits changed only for a different value.
 */
#include "providers/active_workspace_notifier.h"

namespace tavlin
{

ActiveWorkspaceNotifier::ActiveWorkspaceNotifier(QObject *parent) : QObject(parent) {}

void ActiveWorkspaceNotifier::set(std::optional<qint64> id)
{
    // Two empty optionals compare equal, so clearing an already empty id is silent.
    if (id == m_activeWorkspaceId)
        return;
    m_activeWorkspaceId = id;
    Q_EMIT changed();
}

} // namespace tavlin
