#include "data/repositories/workspace_repository.h"

#include "data/app_database.h"
#include "data/repositories/hook_support.h"
#include "data/sync_id.h"

namespace tavlin
{

using namespace detail;

WorkspaceRepository::WorkspaceRepository(AppDatabase &db) : m_db(db) {}

void WorkspaceRepository::report(const std::optional<QString> &syncId, const char *action,
                                 Json data) const
{
    callHook(m_hook, "workspace", syncId, action, data);
}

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
    WorkspacesTable::validate({.name = name});
    const QString syncId = newSyncId();
    struct Inserted {
        qint64 id;
        qint64 sortOrder;
    };
    const auto table = m_db.workspaces;
    auto job = m_db.run([=](Connection &c) {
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
    WorkspacesTable::validate({.name = name});
    const auto table = m_db.workspaces;
    auto job = m_db.run([=](Connection &c) {
        auto row = c.selectOne(table, Filter::eq("id", id));
        c.update(table, {.name = name, .updatedAt = now()}, Filter::eq("id", id));
        return row;
    });
    const auto before = co_await std::move(job);
    if (before) {
        Json data = Json::object();
        data["name"] = jsonText(name);
        report(before->syncId, "update", std::move(data));
    }
}

QCoro::Task<int> WorkspaceRepository::remove(qint64 id)
{
    const auto table = m_db.workspaces;
    auto job = m_db.run([=](Connection &c) {
        auto row = c.selectOne(table, Filter::eq("id", id));
        const int count = c.remove(table, Filter::eq("id", id));
        return std::make_pair(row, count);
    });
    const auto [before, deleted] = co_await std::move(job);
    if (before)
        report(before->syncId, "delete", Json::object());
    co_return deleted;
}

QCoro::Task<void> WorkspaceRepository::reorder(std::vector<qint64> ids)
{
    const auto table = m_db.workspaces;
    auto job = m_db.transaction([=](Connection &c) {
        const QDateTime time = now();
        for (size_t i = 0; i < ids.size(); ++i)
            c.update(table, {.sortOrder = qint64(i + 1) * 1000, .updatedAt = time},
                     Filter::eq("id", ids[i]));
    });
    co_await std::move(job);
    if (!m_hook)
        co_return;
    auto readJob = m_db.run([=](Connection &c) {
        std::vector<std::optional<Workspace>> found;
        for (qint64 id : ids)
            found.push_back(c.selectOne(table, Filter::eq("id", id)));
        return found;
    });
    const auto rows = co_await std::move(readJob);
    for (size_t i = 0; i < rows.size(); ++i) {
        if (!rows[i])
            continue;
        Json data = Json::object();
        data["sort_order"] = qint64(i + 1) * 1000;
        report(rows[i]->syncId, "update", std::move(data));
    }
}

} // namespace tavlin
