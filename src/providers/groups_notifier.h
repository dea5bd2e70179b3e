#pragma once

#include "data/records.h"
#include "providers/list_notifier.h"

namespace tavlin
{

class GroupRepository;

// All groups of all workspaces, ascending sort order. Starts empty; the first list arrives shortly
// after creation.
class GroupsNotifier : public ListNotifier<Group>
{
public:
    explicit GroupsNotifier(GroupRepository &repository, QObject *parent = nullptr);

    const ListPtr &groups() const { return list(); }
};

} // namespace tavlin
