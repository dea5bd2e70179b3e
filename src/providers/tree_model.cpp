/*
 * Builds the navigator tree in two passes. First, groups and items are bucketed per workspace
 * through WorkspaceIndex. Then one WorkspaceBuilder per workspace buckets its groups by parent and
 * its items by group, and recursively emits nodes. A flag per group record, indexed by the
 * record's position in the input vector and shared by all builders, keeps each record to one node.
 * Items naming no existing workspace are gathered flat under a final Unknown root. Records are
 * handled as pointers into the input vectors for the duration of the call only.
 */
#include "providers/tree_model.h"

#include <algorithm>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace tavlin
{

namespace
{

const QString kNoGroupsYet = QStringLiteral("No groups yet");
const QString kNoItemsYet = QStringLiteral("No items yet");
const QString kUnknown = QStringLiteral("Unknown");

// The label falls back to the URL when the title is empty. parentId keeps the item's stored group
// id even when that group is not shown.
TreeNode makeItemNode(const Item &item, std::optional<qint64> workspaceId)
{
    return TreeNode{.id = item.id,
                    .type = TreeNodeType::item,
                    .label = item.title.isEmpty() ? item.url : item.title,
                    .icon = item.icon,
                    .url = item.url,
                    .workspaceId = workspaceId,
                    .parentId = item.groupId,
                    .parentGroupId = std::nullopt,
                    .children = {}};
}

// Workspace id -> bucket number. Ids from the database are dense, so a plain table indexed by id
// is used when the ids span a small range; otherwise a hash map.
class WorkspaceIndex
{
public:
    // Duplicate workspace ids share one bucket, numbered by first appearance. For example, ids
    // 10..14 for five workspaces give span 4 ≤ 84, so a dense five-slot table is used. Ids 1 and
    // 1000000 give span 999999 > 72, so a hash map is used instead.
    explicit WorkspaceIndex(const std::vector<Workspace> &workspaces)
    {
        if (workspaces.empty())
            return;
        auto [lo, hi] =
            std::minmax_element(workspaces.begin(), workspaces.end(),
                                [](const Workspace &a, const Workspace &b) { return a.id < b.id; });
        m_min = lo->id;
        // Computed in unsigned arithmetic so that extreme ids such as very negative minimums
        // cannot overflow the signed difference.
        const quint64 span = quint64(hi->id) - quint64(lo->id);
        m_dense = span <= 4 * quint64(workspaces.size()) + 64;
        if (m_dense)
            m_table.assign(size_t(span) + 1, kNone);
        else
            m_map.reserve(workspaces.size());
        for (const Workspace &workspace : workspaces) {
            if (m_dense) {
                // The index is in range because every id lies between the minimum and the maximum.
                qint64 &slot = m_table[size_t(workspace.id - m_min)];
                if (slot == kNone)
                    slot = qint64(m_count++);
            } else if (m_map.try_emplace(workspace.id, m_count).second) {
                ++m_count;
            }
        }
    }

    size_t count() const { return m_count; }

    std::optional<size_t> find(qint64 id) const
    {
        if (m_dense) {
            // Ids below m_min wrap to huge offsets and fail the size check. For example, m_min 10
            // and id 7 give 2^64−3.
            const quint64 offset = quint64(id) - quint64(m_min);
            if (offset >= m_table.size() || m_table[offset] == kNone)
                return std::nullopt;
            return size_t(m_table[offset]);
        }
        auto it = m_map.find(id);
        if (it == m_map.end())
            return std::nullopt;
        return it->second;
    }

private:
    // Marks a free slot; real bucket numbers start at 0.
    static constexpr qint64 kNone = -1;
    bool m_dense = false;
    qint64 m_min = 0;
    size_t m_count = 0;
    std::vector<qint64> m_table;
    std::unordered_map<qint64, size_t> m_map;
};

// The records of one workspace, bucketed by container; builds that workspace's node.
class WorkspaceBuilder
{
public:
    // Child groups are kept per parent id in input order. Each item bucket is keyed by group id,
    // in the order its key is first met. visited is indexed by a group's offset from groupBase,
    // the start of the full groups vector.
    WorkspaceBuilder(const Workspace &workspace, const std::vector<const Group *> &groups,
                     const std::vector<const Item *> &items, std::vector<char> &visited,
                     const Group *groupBase)
        : m_workspaceId(workspace.id), m_visited(visited), m_groupBase(groupBase)
    {
        m_groupIds.reserve(groups.size());
        for (const Group *group : groups) {
            m_groupIds.insert(group->id);
            if (group->parentGroupId)
                m_groupsByParent[*group->parentGroupId].push_back(group);
            else
                m_topGroups.push_back(group);
        }

        // Items by group, buckets in the order their keys are first met.
        for (const Item *item : items) {
            if (!item->groupId) {
                m_topItems.push_back(item);
                continue;
            }
            auto [it, inserted] =
                m_itemBucketIndex.try_emplace(*item->groupId, m_itemBuckets.size());
            if (inserted)
                m_itemBuckets.emplace_back(*item->groupId, std::vector<const Item *>{});
            m_itemBuckets[it->second].second.push_back(item);
        }
        // Items whose group is not one of this workspace's groups join the top level.
        for (auto &[groupId, bucket] : m_itemBuckets) {
            if (m_groupIds.contains(groupId))
                continue;
            m_topItems.insert(m_topItems.end(), bucket.begin(), bucket.end());
            bucket.clear();
        }
    }

    TreeNode build(const Workspace &workspace)
    {
        TreeNode node;
        node.id = workspace.id;
        node.type = TreeNodeType::workspace;
        node.label = workspace.name;
        node.icon = workspace.icon;
        node.children = children(m_topGroups, m_topItems, workspace.id, TreeNodeType::workspace);
        return node;
    }

private:
    // Recursion follows group nesting. Groups in a parent cycle all have a parent id, so none is
    // top-level and the recursion never enters them.
    TreeNodeList children(const std::vector<const Group *> &groups,
                          const std::vector<const Item *> &items, qint64 parentId,
                          TreeNodeType parentType)
    {
        std::vector<TreeNode> nodes;
        nodes.reserve(groups.size() + items.size() + 1);

        for (const Group *group : groups) {
            // Each group appears once, even if the input repeats an id.
            char &seen = m_visited[size_t(group - m_groupBase)];
            if (seen)
                continue;
            seen = 1;
            TreeNode node;
            node.id = group->id;
            node.type = TreeNodeType::group;
            node.label = group->name;
            node.workspaceId = m_workspaceId;
            node.parentGroupId = group->parentGroupId;
            node.children =
                children(groupsIn(group->id), itemsIn(group->id), group->id, TreeNodeType::group);
            nodes.push_back(std::move(node));
        }
        for (const Item *item : items)
            nodes.push_back(makeItemNode(*item, m_workspaceId));

        // An empty workspace 3 gets placeholder id -3, "No groups yet". A group with nothing gets
        // "No items yet". A group holding only subgroups gets no drop zone.
        if (nodes.empty()) {
            TreeNode placeholder;
            placeholder.id = -parentId;
            placeholder.type = TreeNodeType::placeholder;
            placeholder.label = parentType == TreeNodeType::workspace ? kNoGroupsYet : kNoItemsYet;
            placeholder.workspaceId = m_workspaceId;
            nodes.push_back(std::move(placeholder));
        } else if (parentType == TreeNodeType::group && !items.empty()) {
            TreeNode zone;
            zone.id = -parentId;
            zone.type = TreeNodeType::dropZone;
            zone.workspaceId = m_workspaceId;
            zone.parentId = parentId;
            nodes.push_back(std::move(zone));
        }
        return TreeNodeList(std::move(nodes));
    }

    const std::vector<const Group *> &groupsIn(qint64 groupId) const
    {
        auto it = m_groupsByParent.find(groupId);
        return it == m_groupsByParent.end() ? m_noGroups : it->second;
    }

    const std::vector<const Item *> &itemsIn(qint64 groupId) const
    {
        auto it = m_itemBucketIndex.find(groupId);
        return it == m_itemBucketIndex.end() ? m_noItems : m_itemBuckets[it->second].second;
    }

    qint64 m_workspaceId;
    std::vector<char> &m_visited;
    const Group *m_groupBase;

    std::unordered_set<qint64> m_groupIds;
    std::vector<const Group *> m_topGroups;
    std::unordered_map<qint64, std::vector<const Group *>> m_groupsByParent;
    std::vector<const Item *> m_topItems;
    std::unordered_map<qint64, size_t> m_itemBucketIndex;
    std::vector<std::pair<qint64, std::vector<const Item *>>> m_itemBuckets;
    const std::vector<const Group *> m_noGroups;
    const std::vector<const Item *> m_noItems;
};

} // namespace

TreeNodeList buildTreeRoots(const std::vector<Workspace> &workspaces,
                            const std::vector<Group> &groups, const std::vector<Item> &items)
{
    // One bucket per distinct workspace id.
    const WorkspaceIndex bucketOf(workspaces);

    std::vector<std::vector<const Group *>> groupsByWorkspace(bucketOf.count());
    for (const Group &group : groups) {
        // Groups whose workspace does not exist are dropped, unlike items, which go to Unknown.
        if (auto bucket = bucketOf.find(group.workspaceId))
            groupsByWorkspace[*bucket].push_back(&group);
    }

    std::vector<std::vector<const Item *>> itemsByWorkspace(bucketOf.count());
    std::vector<const Item *> orphans;
    for (const Item &item : items) {
        if (auto bucket = bucketOf.find(item.workspaceId))
            itemsByWorkspace[*bucket].push_back(&item);
        else
            orphans.push_back(&item);
    }

    // One flag per group record, shared across builders.
    std::vector<char> visited(size_t(groups.size()), 0);
    std::vector<TreeNode> roots;
    roots.reserve(size_t(workspaces.size()) + 1);
    for (const Workspace &workspace : workspaces) {
        // Always found, since every workspace was indexed above.
        const size_t bucket = *bucketOf.find(workspace.id);
        WorkspaceBuilder builder(workspace, groupsByWorkspace[bucket], itemsByWorkspace[bucket],
                                 visited, groups.data());
        roots.push_back(builder.build(workspace));
    }

    // The Unknown root has no workspaceId; its items keep their own stored workspace ids.
    if (!orphans.empty()) {
        std::vector<TreeNode> children;
        children.reserve(orphans.size());
        for (const Item *item : orphans)
            children.push_back(makeItemNode(*item, item->workspaceId));
        TreeNode unknown;
        unknown.id = -1;
        unknown.type = TreeNodeType::workspace;
        unknown.label = kUnknown;
        unknown.children = TreeNodeList(std::move(children));
        roots.push_back(std::move(unknown));
    }
    return TreeNodeList(std::move(roots));
}

} // namespace tavlin
