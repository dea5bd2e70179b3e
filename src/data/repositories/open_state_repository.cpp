#include "data/repositories/open_state_repository.h"

#include "data/app_database.h"
#include "data/date_time.h"
#include "data/repositories/hook_support.h"
#include "data/sync_id.h"

namespace tavlin
{

using namespace detail;

OpenStateRepository::OpenStateRepository(AppDatabase &db) : m_db(db) {}

void OpenStateRepository::report(const std::optional<QString> &syncId, const char *action,
                                 Json data) const
{
    callHook(m_hook, "open_state", syncId, action, data);
}

QCoro::Task<std::vector<OpenState>> OpenStateRepository::getAll()
{
    return m_db.select(m_db.openStates, {{}, bySortOrder()});
}

QCoro::Task<std::vector<OpenState>> OpenStateRepository::getNonPreview()
{
    return m_db.select(m_db.openStates, {Filter::ne("mode", kModePreview), bySortOrder()});
}

Stream<std::vector<OpenState>> OpenStateRepository::watchAll()
{
    return m_db.watch(m_db.openStates, {{}, bySortOrder()});
}

QCoro::Task<std::optional<OpenState>> OpenStateRepository::getByItemId(qint64 itemId)
{
    return m_db.selectOne(m_db.openStates, Filter::eq("item_id", itemId));
}

QCoro::Task<qint64> OpenStateRepository::openPreview(qint64 workspaceId, qint64 itemId)
{
    const auto table = m_db.openStates;
    const QDateTime time = now();
    auto job = m_db.run([=](Connection &c) {
        c.remove(table,
                 Filter::eq("workspace_id", workspaceId) && Filter::eq("mode", kModePreview));
        return c.insert(table, {.workspaceId = workspaceId,
                                .itemId = itemId,
                                .mode = kModePreview,
                                .lastOpenedAt = time});
    });
    co_return co_await std::move(job);
}

QCoro::Task<qint64> OpenStateRepository::openPermanent(qint64 workspaceId, qint64 itemId)
{
    struct Opened {
        qint64 id = 0;
        bool created = false;
        std::optional<QString> syncId;
        qint64 sortOrder = 0;
        std::optional<QString> itemSyncId;
        std::optional<QString> workspaceSyncId;
    };
    const PreciseNow time = preciseNow();
    const QString newId = newSyncId();
    const auto table = m_db.openStates;
    const auto items = m_db.items;
    const auto workspaces = m_db.workspaces;
    auto job = m_db.run([=](Connection &c) {
        if (const auto existing = c.selectOne(table, Filter::eq("item_id", itemId))) {
            // The item's tab, wherever it is and whatever its mode, becomes permanent in place.
            c.update(table,
                     {.mode = kModePermanent, .lastOpenedAt = time.time, .updatedAt = time.time},
                     Filter::eq("id", existing->id));
            return Opened{existing->id, false, existing->syncId, existing->sortOrder, {}, {}};
        }
        const auto item = c.selectOne(items, Filter::eq("id", itemId));
        const auto workspace = c.selectOne(workspaces, Filter::eq("id", workspaceId));
        const qint64 sortOrder =
            c.max(table, "sort_order", Filter::eq("workspace_id", workspaceId)).value_or(0) + 1000;
        const qint64 id = c.insert(table, {.workspaceId = workspaceId,
                                           .itemId = itemId,
                                           .syncId = newId,
                                           .mode = kModePermanent,
                                           .sortOrder = sortOrder,
                                           .lastOpenedAt = time.time});
        return Opened{id,
                      true,
                      newId,
                      sortOrder,
                      item ? item->syncId : std::nullopt,
                      workspace ? workspace->syncId : std::nullopt};
    });
    const Opened opened = co_await std::move(job);

    Json data = Json::object();
    if (opened.created) {
        data["item_sync_id"] = jsonText(opened.itemSyncId);
        data["workspace_sync_id"] = jsonText(opened.workspaceSyncId);
        data["mode"] = jsonText(kModePermanent);
        data["sort_order"] = opened.sortOrder;
        data["last_opened_at"] = jsonText(toIsoLocal(time));
        report(opened.syncId, "create", std::move(data));
    } else {
        data["mode"] = jsonText(kModePermanent);
        data["last_opened_at"] = jsonText(toIsoLocal(time));
        report(opened.syncId, "update", std::move(data));
    }
    co_return opened.id;
}

QCoro::Task<void> OpenStateRepository::setMode(qint64 itemId, QString mode)
{
    const auto table = m_db.openStates;
    auto job = m_db.run([=](Connection &c) {
        auto row = c.selectOne(table, Filter::eq("item_id", itemId));
        c.update(table, {.mode = mode, .updatedAt = now()}, Filter::eq("item_id", itemId));
        return row;
    });
    const auto before = co_await std::move(job);
    if (!before)
        co_return;
    Json data = Json::object();
    data["mode"] = jsonText(mode);
    report(before->syncId, "update", std::move(data));
}

QCoro::Task<void> OpenStateRepository::pin(qint64 itemId)
{
    return setMode(itemId, kModePinned);
}

QCoro::Task<void> OpenStateRepository::unpin(qint64 itemId)
{
    return setMode(itemId, kModePermanent);
}

QCoro::Task<void> OpenStateRepository::promoteToPermament(qint64 itemId)
{
    return setMode(itemId, kModePermanent);
}

QCoro::Task<void> OpenStateRepository::close(qint64 itemId)
{
    const auto table = m_db.openStates;
    auto job = m_db.run([=](Connection &c) {
        auto row = c.selectOne(table, Filter::eq("item_id", itemId));
        c.remove(table, Filter::eq("item_id", itemId));
        return row;
    });
    const auto before = co_await std::move(job);
    if (before)
        report(before->syncId, "delete", Json::object());
}

QCoro::Task<void> OpenStateRepository::touch(qint64 itemId)
{
    const QDateTime time = now();
    auto job = m_db.update(m_db.openStates, {.lastOpenedAt = time, .updatedAt = time},
                             Filter::eq("item_id", itemId));
    co_await std::move(job);
}

QCoro::Task<void> OpenStateRepository::reorderByItemIds(std::vector<qint64> itemIds)
{
    const auto table = m_db.openStates;
    // Each position is its own write: a failure leaves the earlier ones in place.
    auto job = m_db.run([=](Connection &c) {
        const QDateTime time = now();
        for (size_t i = 0; i < itemIds.size(); ++i)
            c.update(table, {.sortOrder = qint64(i + 1) * 1000, .updatedAt = time},
                     Filter::eq("item_id", itemIds[i]));
    });
    co_await std::move(job);
    if (m_hook) {
        auto readJob = m_db.run([=](Connection &c) {
            std::vector<std::optional<OpenState>> found;
            for (qint64 itemId : itemIds)
                found.push_back(c.selectOne(table, Filter::eq("item_id", itemId)));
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
    if (m_reorderListener)
        m_reorderListener();
}

} // namespace tavlin
