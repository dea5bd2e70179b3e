/*
 * Carries out the group operations on AppDatabase. Reads hand filters straight to m_db. Writes run
 * as jobs on a Connection and are awaited before anything is reported, so report() only describes
 * writes that went through. New and moved groups get a sort order 1000 above the highest among
 * their new siblings. moveTo runs in one transaction: it checks that the target parent is not
 * inside the moved subtree, updates the group, then pushes the target workspace down to every
 * group and item below it. The sync ids for its report are read in a second job after the commit,
 * and only while a change hook is installed.
 */
#include "data/repositories/group_repository.h"

#include "data/repositories/reporting_repository_jobs.h"
#include "data/sync_id.h"

#include <set>

namespace tavlin
{

using namespace detail;

namespace
{

// Serves the sort-order maximum. The siblings are the groups that share both the workspace and the
// parent.
Filter siblingsOf(qint64 workspaceId, std::optional<qint64> parentGroupId)
{
    return Filter::eq("workspace_id", workspaceId) && Filter::eq("parent_group_id", parentGroupId);
}

// Gives every item and group below the group the workspace, depth first, each child's subtree
// before the next child. Groups already visited are skipped, so a damaged tree cannot loop.
void carryWorkspaceDown(Connection &c, qint64 groupId, qint64 workspaceId, const QDateTime &time,
                        std::set<qint64> &visited)
{
    // The table descriptions are built locally, so the recursion needs nothing captured from the
    // repository.
    const GroupsTable groups;
    const ItemsTable items;
    // Only the items directly in this group are updated here; the items of deeper groups are
    // reached by the recursive call for each of those groups.
    c.update(items, {.workspaceId = workspaceId, .updatedAt = time},
             Filter::eq("group_id", groupId));
    for (qint64 child : c.selectInts(groups, "id", Filter::eq("parent_group_id", groupId))) {
        // insert() gives false in second when the id was already there, and that child is skipped.
        // Because moveTo seeds the set with the moved group, a child that points back to it is not
        // walked again.
        if (!visited.insert(child).second)
            continue;
        c.update(groups, {.workspaceId = workspaceId, .updatedAt = time}, Filter::eq("id", child));
        carryWorkspaceDown(c, child, workspaceId, time, visited);
    }
}

// True when `candidate` is the group itself or lies below it.
bool isInSubtree(Connection &c, qint64 groupId, std::optional<qint64> candidate)
{
    // Walks upward from the candidate through parent links, not downward from the group. For
    // example, with group 5 and candidate 9, where 9's parent is 7 and 7's parent is 5, the walk
    // visits 9, 7 and 5 and gives true.
    const GroupsTable groups;
    std::set<qint64> seen;
    // A candidate of nullopt (the top level) ends the loop at once and gives false.
    while (candidate) {
        if (*candidate == groupId)
            return true;
        // A parent chain that loops back on itself ends the walk with false rather than running
        // forever.
        if (!seen.insert(*candidate).second)
            return false;
        const auto parent = c.selectOne(groups, Filter::eq("id", *candidate));
        // A parent id with no row also ends the walk, with false.
        candidate = parent ? parent->parentGroupId : std::nullopt;
    }
    return false;
}

} // namespace

GroupRepository::GroupRepository(AppDatabase &db) : ReportingRepository(db, "group") {}

Stream<std::vector<Group>> GroupRepository::watchAll()
{
    // An empty filter: every group, ordered by sort order and then by id to break ties.
    return m_db.watch(m_db.groups, {{}, bySortOrder()});
}

QCoro::Task<std::optional<Group>> GroupRepository::getById(qint64 id)
{
    return m_db.selectOne(m_db.groups, Filter::eq("id", id));
}

QCoro::Task<std::vector<qint64>> GroupRepository::getChildGroupIds(qint64 id)
{
    // The table description is copied so the lambda captures a value and not the repository.
    const auto table = m_db.groups;
    return m_db.run([=](Connection &c) {
        return c.selectInts(table, "id", Filter::eq("parent_group_id", id));
    });
}

QCoro::Task<qint64> GroupRepository::insert(qint64 workspaceId, QString name)
{
    // Validation runs before any job is queued, so a rejected name writes nothing.
    GroupsTable::validate({.name = name});
    const QString syncId = newSyncId();
    struct Inserted {
        qint64 id;
        qint64 sortOrder;
        std::optional<QString> workspaceSyncId;
    };
    const auto groups = m_db.groups;
    const auto workspaces = m_db.workspaces;
    auto job = m_db.run([=](Connection &c) {
        // New groups always go to the top level, so the siblings are taken with no parent. In an
        // empty workspace the result is 0 + 1000 = 1000; if the highest is 3000, the new group
        // gets 4000.
        const qint64 sortOrder =
            c.max(groups, "sort_order", siblingsOf(workspaceId, std::nullopt)).value_or(0) + 1000;
        // Read only for its sync id, which the create report carries in place of the local id.
        const auto workspace = c.selectOne(workspaces, Filter::eq("id", workspaceId));
        const qint64 id = c.insert(groups, {.workspaceId = workspaceId,
                                            .parentGroupId = std::nullopt,
                                            .syncId = syncId,
                                            .name = name,
                                            .sortOrder = sortOrder});
        return Inserted{id, sortOrder, workspace ? workspace->syncId : std::nullopt};
    });
    const Inserted row = co_await std::move(job);

    Json data = Json::object();
    data["workspace_sync_id"] = jsonText(row.workspaceSyncId);
    data["parent_group_sync_id"] = nullptr;
    data["name"] = jsonText(name);
    data["sort_order"] = row.sortOrder;
    report(syncId, "create", std::move(data));
    co_return row.id;
}

QCoro::Task<void> GroupRepository::rename(qint64 id, QString name)
{
    return renameRow(m_db.groups, id, std::move(name));
}

QCoro::Task<int> GroupRepository::remove(qint64 id)
{
    return removeRow(m_db.groups, "id", id);
}

QCoro::Task<void> GroupRepository::reorder(std::vector<qint64> ids)
{
    return renumber(m_db.groups, "id", std::move(ids), Renumbering::OneTransaction);
}

QCoro::Task<void> GroupRepository::moveTo(qint64 groupId, qint64 targetWorkspaceId,
                                          std::optional<qint64> newParentGroupId)
{
    const auto groups = m_db.groups;
    // The checks, the move and the carrying down share one transaction. An exception thrown
    // anywhere in it leaves all rows unchanged.
    auto job = m_db.transaction([=](Connection &c) {
        if (!c.selectOne(groups, Filter::eq("id", groupId)))
            return false;
        if (isInSubtree(c, groupId, newParentGroupId))
            throw InvalidDataException("a group cannot move into itself or one of its subgroups");
        // One timestamp is used for every row this move touches.
        const QDateTime time = now();
        // Taken before the group's own row changes. When the group stays under the same parent,
        // its own sort order counts in the maximum, so it still ends up last.
        const qint64 sortOrder =
            c.max(groups, "sort_order", siblingsOf(targetWorkspaceId, newParentGroupId))
                .value_or(0) +
            1000;
        c.update(groups,
                 {.workspaceId = targetWorkspaceId,
                  .parentGroupId = newParentGroupId,
                  .sortOrder = sortOrder,
                  .updatedAt = time},
                 Filter::eq("id", groupId));
        // Seeded with the moved group so that a damaged child link back to it cannot recurse.
        std::set<qint64> visited{groupId};
        carryWorkspaceDown(c, groupId, targetWorkspaceId, time, visited);
        return true;
    });
    const bool moved = co_await std::move(job);
    // Without a hook, the lookups done only for the report are skipped.
    if (!moved || !hasChangeHook())
        co_return;

    struct Report {
        std::optional<Group> group;
        std::optional<QString> workspaceSyncId;
        std::optional<QString> parentSyncId;
    };
    const auto workspaces = m_db.workspaces;
    auto readJob = m_db.run([=](Connection &c) {
        // Re-reads the group after the commit, so the report shows the sort order that was stored.
        Report r{c.selectOne(groups, Filter::eq("id", groupId)), {}, {}};
        // A group without a sync id cannot be reported, so the sync-id lookups are skipped.
        if (!r.group || !r.group->syncId)
            return r;
        if (auto workspace = c.selectOne(workspaces, Filter::eq("id", targetWorkspaceId)))
            r.workspaceSyncId = workspace->syncId;
        if (newParentGroupId) {
            if (auto parent = c.selectOne(groups, Filter::eq("id", *newParentGroupId)))
                r.parentSyncId = parent->syncId;
        }
        return r;
    });
    const Report found = co_await std::move(readJob);
    if (!found.group)
        co_return;
    Json data = Json::object();
    data["workspace_sync_id"] = jsonText(found.workspaceSyncId);
    data["parent_group_sync_id"] = jsonText(found.parentSyncId);
    data["sort_order"] = found.group->sortOrder;
    report(found.group->syncId, "update", std::move(data));
}

} // namespace tavlin
