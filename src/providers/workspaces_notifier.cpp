/*
 * Builds the workspace list notifier on the repository's watchAll stream.
 */
#include "providers/workspaces_notifier.h"

#include "data/repositories/workspace_repository.h"

namespace tavlin
{

WorkspacesNotifier::WorkspacesNotifier(WorkspaceRepository &repository, QObject *parent)
    : ListNotifier<Workspace>(repository.watchAll(), parent)
{
}

} // namespace tavlin
