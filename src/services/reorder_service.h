#pragma once

#include "providers/tree_node.h"
#include "services/drag_data.h"

#include <QCoro/QCoroTask>
#include <QList>

#include <functional>

namespace tavlin
{

class WorkspaceRepository;
class GroupRepository;
class ItemRepository;

// Turns a drop in the navigator into moves and renumberings of workspaces, groups and items, and
// tells the browser extension the new workspace order.
//
// The service keeps no state: a move copies what it needs when it starts, so the service may be
// discarded while a move it started is still running (the repositories must live on).
class ReorderService
{
public:
    // Sends the extension the new order of the workspaces' tab groups; called without waiting.
    using ReorderTabGroups = std::function<void(const QList<qint64> &workspaceIds)>;

    ReorderService(WorkspaceRepository &workspaces, GroupRepository &groups, ItemRepository &items,
                   ReorderTabGroups reorderTabGroups);

    // Whether `dragged` may be dropped on `target`: never on itself (equal keys); items anywhere;
    // groups on groups and workspaces; workspaces on workspaces; nothing else. A group is also
    // refused on any row of its own subtree (as carried by the dragged node), which would make
    // it its own ancestor.
    static bool canDrop(const TreeNode &dragged, const TreeNode &target);

    // Moves one node. `roots` is the tree as displayed when the drop happened; it is used only to
    // find the target's sibling list.
    QCoro::Task<void> moveNode(TreeNode node, TreeNode target, DropPosition position,
                               TreeNodeList roots) const;

    // Moves several item nodes (in tree order) together, as one block.
    QCoro::Task<void> moveMultipleItems(QList<TreeNode> nodes, TreeNode target,
                                        DropPosition position, TreeNodeList roots) const;

    // The insertion rule of every between-move: `siblingIds` without `movedIds`, with `movedIds`
    // inserted as one block before the target (`before`) or after it (`after`, `inside`); a
    // target missing from the list counts as index -1, and the index is clamped to the list.
    static QList<qint64> placeInList(QList<qint64> siblingIds, const QList<qint64> &movedIds,
                                     qint64 targetId, DropPosition position);

    // The ids of the target's sibling items (or groups) in `roots`, in display order; empty when
    // the target is not found.
    static QList<qint64> siblingItemIds(const TreeNodeList &roots, const TreeNode &target);
    static QList<qint64> siblingGroupIds(const TreeNodeList &roots, const TreeNode &target);

private:
    WorkspaceRepository *m_workspaces;
    GroupRepository *m_groups;
    ItemRepository *m_items;
    ReorderTabGroups m_reorderTabGroups;
};

} // namespace tavlin
