/*
 * Feeds ListNotifier with the group repository's watchAll stream; the base class handles the list
 * itself.
 */
#include "providers/groups_notifier.h"

#include "data/repositories/group_repository.h"

namespace tavlin
{

GroupsNotifier::GroupsNotifier(GroupRepository &repository, QObject *parent)
    : ListNotifier<Group>(repository.watchAll(), parent)
{
}

} // namespace tavlin
