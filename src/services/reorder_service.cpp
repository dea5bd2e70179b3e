/*
 * Turns a drop on the navigator tree into repository calls. moveNode picks moveItems, moveGroup or
 * reorderWorkspace by the dragged node's type, and moveMultipleItems sends a block of items down
 * the same item path. A move first calls moveTo when the node changes parent, then, for a drop
 * between rows, rebuilds the target's sibling id list with placeInList and writes that whole order
 * back through reorder. Sibling lists come from the `roots` snapshot passed in with the drop and
 * are searched depth first. The coroutines take a MoveContext by value, so a started move no
 * longer needs the service object.
 */
#include "services/reorder_service.h"

#include "data/repositories/group_repository.h"
#include "data/repositories/item_repository.h"
#include "data/repositories/workspace_repository.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

namespace tavlin
{

namespace
{

// What a running move needs; copied at its start so the service itself may go away.
struct MoveContext {
    // Pointers copied from the service; the repositories they point to must outlive every running
    // move.
    WorkspaceRepository *workspaces;
    GroupRepository *groups;
    ItemRepository *items;
    // A copy of the callback; it may be empty, and reorderWorkspace then skips it.
    ReorderService::ReorderTabGroups reorderTabGroups;
};

// Depth first: the first list (entries of `type` only) that holds the target's id.
std::optional<QList<qint64>> findSiblings(const TreeNodeList &list, TreeNodeType type,
                                          qint64 targetId)
{
    // Collects every id of this type at this level, not stopping at the target, so the result is
    // the whole sibling list in display order: items 5, 7, 9 with target 7 give [5, 7, 9].
    QList<qint64> ids;
    bool found = false;
    for (const TreeNode &entry : list) {
        if (entry.type != type)
            continue;
        ids.append(entry.id);
        found = found || entry.id == targetId;
    }
    if (found)
        return ids;
    // Only when this level lacks the target does the search descend into each entry's children in
    // order; the first level that matches wins.
    for (const TreeNode &entry : list) {
        if (auto inner = findSiblings(entry.children, type, targetId))
            return inner;
    }
    return std::nullopt;
}

// Keeps the id order for the repositories' reorder calls.
std::vector<qint64> toVector(const QList<qint64> &ids)
{
    return std::vector<qint64>(ids.begin(), ids.end());
}

// The roots themselves are never compared, only their children, so a target at root level (a
// workspace) gives an empty list.
QList<qint64> siblingIds(const TreeNodeList &roots, TreeNodeType type, qint64 targetId)
{
    for (const TreeNode &root : roots) {
        if (auto ids = findSiblings(root.children, type, targetId))
            return *ids;
    }
    return {};
}

// Pre-order search: an entry is checked before its children. The returned pointer points into
// `list` and is valid only while that list lives.
const TreeNode *findNode(const TreeNodeList &list, TreeNodeType type, qint64 id)
{
    for (const TreeNode &entry : list) {
        if (entry.type == type && entry.id == id)
            return &entry;
        if (const TreeNode *inner = findNode(entry.children, type, id))
            return inner;
    }
    return nullptr;
}

// Checks descendants only, not `node` itself, and descends only through group children, so a group
// below a non-group row is not found.
bool isGroupInSubtree(const TreeNode &node, qint64 groupId)
{
    for (const TreeNode &child : node.children) {
        if (child.type == TreeNodeType::group &&
            (child.id == groupId || isGroupInSubtree(child, groupId)))
            return true;
    }
    return false;
}

// Workspace, group and drop zone targets always count as "into", whatever the position; only other
// targets, such as items, take a before/after placement.
bool isIntoMove(const TreeNode &target, DropPosition position)
{
    return position == DropPosition::inside || target.type == TreeNodeType::workspace ||
           target.type == TreeNodeType::group || target.type == TreeNodeType::dropZone;
}

struct Destination {
    qint64 workspaceId;
    std::optional<qint64> groupId;
};

// Where items dropped on `target` go; none when the target takes no items.
std::optional<Destination> itemDestination(const TreeNode &target, DropPosition position,
                                           std::optional<qint64> draggedWorkspaceId)
{
    if (isIntoMove(target, position)) {
        switch (target.type) {
        case TreeNodeType::workspace:
            return Destination{target.id, std::nullopt};
        case TreeNodeType::group:
            // A group that carries no workspaceId takes no items.
            if (target.workspaceId)
                return Destination{*target.workspaceId, target.id};
            return std::nullopt;
        case TreeNodeType::dropZone:
            // Items dropped on a drop zone join the zone's parentId as their group; an empty
            // parentId puts them at the workspace's top level.
            if (target.workspaceId)
                return Destination{*target.workspaceId, target.parentId};
            return std::nullopt;
        default:
            return std::nullopt;
        }
    }
    // Between rows the items join the target's parent in the target's workspace, or in the dragged
    // node's workspace when the target has none: a target item in workspace 3 under group 8 gives
    // {3, 8}.
    const auto workspaceId = target.workspaceId ? target.workspaceId : draggedWorkspaceId;
    if (!workspaceId)
        return std::nullopt;
    return Destination{*workspaceId, target.parentId};
}

QCoro::Task<void> moveItems(MoveContext ctx, QList<TreeNode> nodes, TreeNode target,
                            DropPosition position, TreeNodeList roots)
{
    if (nodes.isEmpty())
        co_return;
    // The first node's workspace is the fallback for every node in the block.
    const auto destination = itemDestination(target, position, nodes.front().workspaceId);
    if (!destination)
        co_return;
    // Each moveTo is awaited in the nodes' order before any reorder is written.
    for (const TreeNode &node : nodes)
        co_await ctx.items->moveTo(node.id, destination->workspaceId, destination->groupId);
    // Into-moves write no sibling order.
    if (isIntoMove(target, position))
        co_return;

    QList<qint64> movedIds;
    movedIds.reserve(nodes.size());
    for (const TreeNode &node : nodes)
        movedIds.append(node.id);
    // The sibling list comes from the pre-drop tree; placeInList removes any moved ids it holds
    // and inserts the block beside the target: siblings [1, 2, 3], moved [5], target 2, after
    // gives [1, 2, 5, 3].
    const auto ordered = ReorderService::placeInList(
        siblingIds(roots, TreeNodeType::item, target.id), movedIds, target.id, position);
    auto ids = toVector(ordered);
    co_await ctx.items->reorder(std::move(ids));
}

QCoro::Task<void> moveGroup(MoveContext ctx, TreeNode group, TreeNode target, DropPosition position,
                            TreeNodeList roots)
{
    // On a workspace only an inside drop moves the group, to its top level; before or after on a
    // workspace changes nothing.
    if (target.type == TreeNodeType::workspace) {
        if (position == DropPosition::inside)
            co_await ctx.groups->moveTo(group.id, target.id, std::nullopt);
        co_return;
    }
    // Targets other than workspaces and groups are ignored.
    if (target.type != TreeNodeType::group)
        co_return;

    // Never give a group a parent inside its own subtree (or itself).
    const TreeNode *shown = findNode(roots, TreeNodeType::group, group.id);
    // Prefers the subtree as displayed and falls back to the children carried by the dragged node.
    const TreeNode &subtree = shown ? *shown : group;
    // Refuses the group itself, any group inside it, and any target whose parent is the group or
    // inside it, since the group would take that parent.
    if (target.id == group.id || isGroupInSubtree(subtree, target.id) ||
        (target.parentGroupId &&
         (*target.parentGroupId == group.id || isGroupInSubtree(subtree, *target.parentGroupId))))
        co_return;

    // Falls back to the dragged group's own workspace when the target carries none.
    const auto workspaceId = target.workspaceId ? target.workspaceId : group.workspaceId;
    if (!workspaceId)
        co_return;
    // On a group target the dragged group becomes the target's sibling under the same parent
    // group, even for an inside drop, which placeInList treats as after.
    co_await ctx.groups->moveTo(group.id, *workspaceId, target.parentGroupId);
    const auto ordered = ReorderService::placeInList(
        siblingIds(roots, TreeNodeType::group, target.id), {group.id}, target.id, position);
    auto ids = toVector(ordered);
    co_await ctx.groups->reorder(std::move(ids));
}

QCoro::Task<void> reorderWorkspace(MoveContext ctx, TreeNode workspace, TreeNode target,
                                   DropPosition position, TreeNodeList roots)
{
    // Workspaces are the roots, so their order is read straight from `roots`; siblingIds would
    // find none.
    QList<qint64> rootIds;
    rootIds.reserve(roots.size());
    for (const TreeNode &root : roots)
        rootIds.append(root.id);
    const auto ordered =
        ReorderService::placeInList(std::move(rootIds), {workspace.id}, target.id, position);
    auto ids = toVector(ordered);
    co_await ctx.workspaces->reorder(std::move(ids));
    // The extension gets the same order that was written; nothing happens when no callback was
    // given.
    if (ctx.reorderTabGroups)
        ctx.reorderTabGroups(ordered);
}

} // namespace

ReorderService::ReorderService(WorkspaceRepository &workspaces, GroupRepository &groups,
                               ItemRepository &items, ReorderTabGroups reorderTabGroups)
    : m_workspaces(&workspaces), m_groups(&groups), m_items(&items),
      m_reorderTabGroups(std::move(reorderTabGroups))
{
}

bool ReorderService::canDrop(const TreeNode &dragged, const TreeNode &target)
{
    // Equal keys mean the same row, so a node is never dropped on itself.
    if (dragged.uniqueKey() == target.uniqueKey())
        return false;
    switch (dragged.type) {
    case TreeNodeType::item:
        return true;
    case TreeNodeType::group:
        if (target.type == TreeNodeType::workspace)
            return true;
        // Checks only the subtree carried by the dragged node; moveGroup repeats the check against
        // the displayed tree.
        return target.type == TreeNodeType::group && !isGroupInSubtree(dragged, target.id);
    case TreeNodeType::workspace:
        return target.type == TreeNodeType::workspace;
    case TreeNodeType::placeholder:
    case TreeNodeType::dropZone:
        return false;
    }
    // Reached only for a type value outside the listed cases.
    return false;
}

QCoro::Task<void> ReorderService::moveNode(TreeNode node, TreeNode target, DropPosition position,
                                           TreeNodeList roots) const
{
    // Copies the pointers and the callback, so the returned task holds no reference to this
    // service.
    MoveContext ctx{m_workspaces, m_groups, m_items, m_reorderTabGroups};
    switch (node.type) {
    case TreeNodeType::item:
        return moveItems(std::move(ctx), {std::move(node)}, std::move(target), position,
                         std::move(roots));
    case TreeNodeType::group:
        return moveGroup(std::move(ctx), std::move(node), std::move(target), position,
                         std::move(roots));
    case TreeNodeType::workspace:
        return reorderWorkspace(std::move(ctx), std::move(node), std::move(target), position,
                                std::move(roots));
    default:
        // Placeholders and drop zones give a task that finishes at once with no change.
        return []() -> QCoro::Task<void> { co_return; }();
    }
}

QCoro::Task<void> ReorderService::moveMultipleItems(QList<TreeNode> nodes, TreeNode target,
                                                    DropPosition position, TreeNodeList roots) const
{
    // The same path as a single-item moveNode, with the whole block placed as one.
    return moveItems(MoveContext{m_workspaces, m_groups, m_items, m_reorderTabGroups},
                     std::move(nodes), std::move(target), position, std::move(roots));
}

QList<qint64> ReorderService::placeInList(QList<qint64> siblingIds, const QList<qint64> &movedIds,
                                          qint64 targetId, DropPosition position)
{
    // The moved ids are removed first so that the target's index refers to the list without them;
    // a target that is itself moved then becomes missing.
    siblingIds.removeIf([&](qint64 id) { return movedIds.contains(id); });
    const qsizetype k = siblingIds.indexOf(targetId);
    // Worked: [1, 2, 3, 4], moved [4], target 2, before: remove gives [1, 2, 3], k = 1, at = 1,
    // result [1, 4, 2, 3]. A missing target gives k = -1, so both before (-1 clamped to 0) and
    // after (0) insert at the front.
    qsizetype at = position == DropPosition::before ? k : k + 1;
    at = std::clamp<qsizetype>(at, 0, siblingIds.size());
    // Inserting at at + i keeps the block in movedIds order.
    for (qsizetype i = 0; i < movedIds.size(); ++i)
        siblingIds.insert(at + i, movedIds[i]);
    return siblingIds;
}

// Public wrappers over the same search the moves use.
QList<qint64> ReorderService::siblingItemIds(const TreeNodeList &roots, const TreeNode &target)
{
    return siblingIds(roots, TreeNodeType::item, target.id);
}

QList<qint64> ReorderService::siblingGroupIds(const TreeNodeList &roots, const TreeNode &target)
{
    return siblingIds(roots, TreeNodeType::group, target.id);
}

} // namespace tavlin
