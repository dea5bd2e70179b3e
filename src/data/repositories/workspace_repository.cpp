/*
 * Implements the workspace table's reads and writes. Inserts are written here directly. Renaming,
 * deleting and reordering go through the shared jobs of ReportingRepository, which also report
 * each change to the hook.
 */
#include "data/repositories/workspace_repository.h"

#include "data/repositories/reporting_repository_jobs.h"
#include "data/sync_id.h"

namespace tavlin
{

using namespace detail;

WorkspaceRepository::WorkspaceRepository(AppDatabase &db) : ReportingRepository(db, "workspace") {}

QCoro::Task<std::vector<Workspace>> WorkspaceRepository::getAll()
{
    return m_db.select(m_db.workspaces, {{}, bySortOrder()});
}

Stream<std::vector<Workspace>> WorkspaceRepository::watchAll()
{
    return m_db.watch(m_db.workspaces, {{}, bySortOrder()});
}

QCoro::Task<std::optional<Workspace>> WorkspaceRepository::getById(qint64 id)
{
    return m_db.selectOne(m_db.workspaces, Filter::eq("id", id));
}

QCoro::Task<qint64> WorkspaceRepository::insert(QString name)
{
    // Validation runs before any database work, so an invalid name throws and nothing is written.
    WorkspacesTable::validate({.name = name});
    // The identifier is created before the job so that the same value is both stored and reported.
    const QString syncId = newSyncId();
    struct Inserted {
        qint64 id;
        qint64 sortOrder;
    };
    // The table is copied into a local so the lambda captures the table value itself rather than
    // reaching it through this.
    const auto table = m_db.workspaces;
    auto job = m_db.run([=](Connection &c) {
        // Reading the maximum and inserting happen in the same job. For example, an empty table
        // gives the sort order 1000, and a largest order of 3000 gives 4000.
        const qint64 sortOrder = c.max(table, "sort_order").value_or(0) + 1000;
        const qint64 id = c.insert(
            table, {.name = name, .icon = std::nullopt, .syncId = syncId, .sortOrder = sortOrder});
        return Inserted{id, sortOrder};
    });
    const Inserted row = co_await std::move(job);

    Json data = Json::object();
    data["name"] = jsonText(name);
    data["icon"] = nullptr;
    data["sort_order"] = row.sortOrder;
    report(syncId, "create", std::move(data));
    co_return row.id;
}

QCoro::Task<void> WorkspaceRepository::rename(qint64 id, QString name)
{
    return renameRow(m_db.workspaces, id, std::move(name));
}

QCoro::Task<int> WorkspaceRepository::remove(qint64 id)
{
    return removeRow(m_db.workspaces, "id", id);
}

QCoro::Task<void> WorkspaceRepository::reorder(std::vector<qint64> ids)
{
    return renumber(m_db.workspaces, "id", std::move(ids), Renumbering::OneTransaction);
}

} // namespace tavlin
