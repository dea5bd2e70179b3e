#pragma once

#include "data/records.h"
#include "providers/tree_node.h"

#include <vector>

namespace tavlin
{

// Builds the navigator tree from all workspaces, groups and items, each list in the order the
// list holders give (ascending sort order); that order is kept everywhere. The roots are the
// workspaces, then, when some items name a workspace that does not exist, one more root
// "Unknown" (id -1) with those items, flat.
//
// Inside a container: child groups, then items, then (only in a group that holds items) a drop
// zone. An empty workspace shows "No groups yet", an empty group "No items yet". Items whose
// group is not one of their workspace's groups are listed after the workspace's own top-level
// items. Groups are reached only from their workspace's top-level groups downward, so groups
// with a missing parent or in a cycle of parent links are not shown.
//
// Pure and linear in the number of records.
TreeNodeList buildTreeRoots(const std::vector<Workspace> &workspaces,
                            const std::vector<Group> &groups, const std::vector<Item> &items);

} // namespace tavlin
