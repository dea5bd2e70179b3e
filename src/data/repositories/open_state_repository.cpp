/*
 * Keeps one open-tab row per item: a preview slot for each workspace, plus permanent and pinned
 * tabs with last-opened times and an order. Only permanent opens and mode changes are reported;
 * preview opens and touch() are not. The three mode calls all go through setMode. After
 * reorderByItemIds finishes, the reorder listener is called when one is set.
 */
#include "data/repositories/open_state_repository.h"

#include "data/date_time.h"
#include "data/repositories/reporting_repository_jobs.h"
#include "data/sync_id.h"

namespace tavlin
{

using namespace detail;

OpenStateRepository::OpenStateRepository(AppDatabase &db) : ReportingRepository(db, "open_state") {}

QCoro::Task<std::vector<OpenState>> OpenStateRepository::getAll()
{
    return m_db.select(m_db.openStates, {{}, bySortOrder()});
}

QCoro::Task<std::vector<OpenState>> OpenStateRepository::getNonPreview()
{
    // Every tab not in preview mode, in sort order and then id order.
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
        // The workspace's previous preview is removed first, so each call leaves a single preview
        // row there. The new row gets no sync id and is not reported.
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
    // Taken once. The row stores the millisecond time, while the report text keeps the
    // microseconds of the same instant.
    const PreciseNow time = preciseNow();
    const QString newId = newSyncId();
    const auto table = m_db.openStates;
    const auto items = m_db.items;
    const auto workspaces = m_db.workspaces;
    auto job = m_db.run([=](Connection &c) {
        // The tab is looked up by item alone. An existing tab keeps its workspace and sort order,
        // and the workspaceId argument is not used for it.
        if (const auto existing = c.selectOne(table, Filter::eq("item_id", itemId))) {
            // The item's tab, wherever it is and whatever its mode, becomes permanent in place.
            c.update(table,
                     {.mode = kModePermanent, .lastOpenedAt = time.time, .updatedAt = time.time},
                     Filter::eq("id", existing->id));
            return Opened{existing->id, false, existing->syncId, existing->sortOrder, {}, {}};
        }
        const auto item = c.selectOne(items, Filter::eq("id", itemId));
        const auto workspace = c.selectOne(workspaces, Filter::eq("id", workspaceId));
        // Numbered among every tab of the workspace. Tabs at 1000 and 5000 put the new one at
        // 6000.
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
    // A new tab reports all its fields. An existing one reports only the mode and the time, as an
    // update.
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
        // Read before the update, for its sync id. An item without a tab gives none, and nothing
        // is reported.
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
    // The count of removed rows is not passed on.
    auto job = removeRow(m_db.openStates, "item_id", itemId);
    co_await std::move(job);
}

QCoro::Task<void> OpenStateRepository::touch(qint64 itemId)
{
    // The same instant is written as both last-opened and updated time. Nothing is reported.
    const QDateTime time = now();
    auto job = m_db.update(m_db.openStates, {.lastOpenedAt = time, .updatedAt = time},
                           Filter::eq("item_id", itemId));
    co_await std::move(job);
}

QCoro::Task<void> OpenStateRepository::reorderByItemIds(std::vector<qint64> itemIds)
{
    // Keyed by item_id, and run with EachWriteAlone rather than the OneTransaction used for groups
    // and items.
    auto job =
        renumber(m_db.openStates, "item_id", std::move(itemIds), Renumbering::EachWriteAlone);
    co_await std::move(job);
    // Called only after the renumbering has completed. If the renumbering throws, the exception
    // leaves the coroutine before the listener is called.
    if (m_reorderListener)
        m_reorderListener();
}

} // namespace tavlin
