#pragma once

#include "data/records.h"
#include "providers/list_notifier.h"

namespace tavlin
{

class WorkspaceRepository;

// All workspaces, ascending sort order. Starts empty; the first list arrives shortly after
// creation.
class WorkspacesNotifier : public ListNotifier<Workspace>
{
public:
    explicit WorkspacesNotifier(WorkspaceRepository &repository, QObject *parent = nullptr);

    const ListPtr &workspaces() const { return list(); }
};

} // namespace tavlin
