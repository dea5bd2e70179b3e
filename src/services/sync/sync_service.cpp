/*
 * Runs the client side of syncing the local library with the service through WsClient. fullSync is
 * the main path: it flushes changes queued offline, gives records missing ones a sync id, reads
 * the four tables and sends them in one full_sync request. It then merges the reply in one
 * transaction and stores the reply's sync timestamp. pushChange sends single edits or queues them
 * while disconnected, and records their sync ids in every LocalChangeWatch so a running merge
 * spares those rows. pullFromServer and pushToServer are one-sided variants, and sync_update
 * events start further full syncs.
 */
#include "services/sync/sync_service.h"

#include "data/app_database.h"
#include "data/date_time.h"
#include "data/repositories/open_state_repository.h"
#include "data/repositories/workspace_repository.h"
#include "services/sync/msgpack_message_encoder.h"
#include "services/sync/ws_client.h"
#include "support/async.h"

#include <QHash>
#include <QLoggingCategory>
#include <QPointer>
#include <QStringList>
#include <QUuid>

#include <exception>
#include <type_traits>

Q_LOGGING_CATEGORY(lcSyncEngine, "tavlin.sync.engine")

namespace tavlin
{

namespace
{

const QString kService = QStringLiteral("sync");
const QString kAction = QStringLiteral("sync");

QString newSyncId()
{
    // The 36-character form without braces.
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

Json text(const QString &value)
{
    return value.toStdString();
}

Json text(const std::optional<QString> &value)
{
    // An absent value goes out as JSON null.
    return value ? Json(value->toStdString()) : Json(nullptr);
}

Json time(const QDateTime &value)
{
    return toIsoLocal(value).toStdString();
}

QString errorText(const std::exception &e)
{
    return QString::fromUtf8(e.what());
}

// The label of a change in log lines: its title, name or url, else its sync identifier.
QString labelOf(const QString &syncId, const Json &data)
{
    if (data.is_object()) {
        // Title is tried first, then name, then url; a value that is not text is passed over.
        for (const char *key : {"title", "name", "url"}) {
            const auto it = data.find(key);
            if (it != data.end() && it->is_string())
                return QString::fromStdString(it->get<std::string>());
        }
    }
    return syncId;
}

int listLength(const Json &reply, const char *key)
{
    const auto it = reply.find(key);
    if (it == reply.end() || it->is_null())
        return 0;
    // The same check as the merge's listOf, so counting lists for the log already fails on a
    // malformed reply, before anything is merged.
    if (!it->is_array())
        throw SyncRecordException("Invalid reply from server: " + std::string(key) +
                                  " is not a list");
    return int(it->size());
}

// Sync identifiers by local id.
template <typename Record>
QHash<qint64, std::optional<QString>> syncIdsById(const std::vector<Record> &records)
{
    QHash<qint64, std::optional<QString>> ids;
    ids.reserve(qsizetype(records.size()));
    for (const Record &r : records)
        ids.insert(r.id, r.syncId);
    return ids;
}

Json reference(const QHash<qint64, std::optional<QString>> &ids, std::optional<qint64> id)
{
    if (!id)
        return nullptr;
    const auto it = ids.constFind(*id);
    // An unknown local id and a row without a sync id both give null.
    return it == ids.constEnd() ? Json(nullptr) : text(*it);
}

// The database tasks below are made by plain functions, outside the coroutines that await
// them: GCC 12 mishandles default arguments and lambdas with captures that are temporaries of a
// co_await expression (they are freed from the wrong place or twice).
QCoro::Task<std::vector<Group>> allGroups(AppDatabase &db)
{
    return db.select(db.groups, QueryOptions{});
}

QCoro::Task<std::vector<Item>> allItems(AppDatabase &db)
{
    return db.select(db.items, QueryOptions{});
}

// Items, then groups, then workspaces; open tabs go with them.
QCoro::Task<void> deleteLibrary(AppDatabase &db)
{
    return db.run([](Connection &c) {
        c.remove(ItemsTable(), Filter());
        c.remove(GroupsTable(), Filter());
        c.remove(WorkspacesTable(), Filter());
    });
}

struct MergeOutcome {
    // Empty on success; otherwise holds the failure carried out of the transaction.
    std::exception_ptr failure;
};

// The whole merge as one transaction. A record that cannot be read ends the merge there, but
// what was written before it is kept: the error is taken out of the transaction, which then
// commits, and raised by the caller afterwards.
QCoro::Task<MergeOutcome> mergeInTransaction(AppDatabase &db, Json reply, QDateTime now,
                                             QSet<QString> changedLocally)
{
    return db.transaction(
        [reply = std::move(reply), now, changedLocally = std::move(changedLocally)](Connection &c) {
            try {
                mergeServerState(c, reply, now, changedLocally);
            } catch (...) {
                // Returning rather than rethrowing lets the transaction commit. catch (...) also
                // covers database errors, so those keep the earlier writes too.
                return MergeOutcome{std::current_exception()};
            }
            return MergeOutcome{};
        });
}

template <typename Table> void giveSyncIds(Connection &c, const Table &table, const Filter &where)
{
    // Ids are collected first and updated one by one, so each row gets its own UUID; a single
    // update with one companion would give every row the same value.
    for (const qint64 id : c.selectInts(table, "id", where)) {
        typename Table::Companion row;
        row.syncId = std::optional<QString>(newSyncId());
        c.update(table, row, Filter::eq("id", id));
    }
}

// Every workspace, group, item and open tab (previews excepted) without a sync identifier gets
// one; nothing else of the row changes.
QCoro::Task<void> giveMissingSyncIds(AppDatabase &db)
{
    return db.transaction([](Connection &c) {
        const Filter noSyncId = Filter::eq("sync_id", std::nullopt);
        giveSyncIds(c, WorkspacesTable(), noSyncId);
        giveSyncIds(c, GroupsTable(), noSyncId);
        giveSyncIds(c, ItemsTable(), noSyncId);
        // Preview tabs get no sync id, matching getNonPreview, which leaves them out of fullSync.
        giveSyncIds(c, OpenStatesTable(), noSyncId && Filter::ne("mode", kModePreview));
    });
}

} // namespace

// Registers a set that collects the sync ids pushChange reports until the watch ends.
class SyncService::LocalChangeWatch
{
public:
    explicit LocalChangeWatch(SyncService &service)
        : m_service(&service), m_changed(std::make_shared<QSet<QString>>())
    {
        // The set is shared with the service's list, so pushChange adds to it while this watch
        // reads it.
        service.m_localChangeWatches.push_back(m_changed);
    }
    ~LocalChangeWatch()
    {
        // The QPointer is null once the service is gone, and then there is no list left to remove
        // the set from.
        if (m_service)
            std::erase(m_service->m_localChangeWatches, m_changed);
    }
    LocalChangeWatch(const LocalChangeWatch &) = delete;
    LocalChangeWatch &operator=(const LocalChangeWatch &) = delete;

    const QSet<QString> &changed() const { return *m_changed; }

private:
    QPointer<SyncService> m_service;
    std::shared_ptr<QSet<QString>> m_changed;
};

SyncService::SyncService(AppDatabase &db, OpenStateRepository &openStates, SessionManager &session,
                         WorkspaceRepository &workspaces, WsClient &client, QObject *parent)
    : QObject(parent), m_db(db), m_openStates(openStates), m_session(session),
      m_workspaces(workspaces), m_client(client)
{
}

SyncService::~SyncService() = default;

void SyncService::log(const QString &text) const
{
    // Without a callback set, log lines are dropped.
    if (m_log)
        m_log(text);
}

void SyncService::logError(const QString &text) const
{
    if (m_errorLog)
        m_errorLog(text);
}

QCoro::Task<Json> SyncService::request(const QString &subAction, Json payload)
{
    return m_client.sendWithSubAction(kService, kAction, subAction,
                                      std::optional<Json>(std::move(payload)));
}

QCoro::Task<Json> SyncService::checkServerStatus()
{
    log(QStringLiteral("Checking server status..."));
    QCoro::Task<Json> check = request(QStringLiteral("check_status"), Json::object());
    Json status = co_await std::move(check);
    log(QStringLiteral("Server status: ") + MsgpackMessageEncoder::textForm(status));
    co_return status;
}

QCoro::Task<void> SyncService::subscribeToUpdates()
{
    // After each co_await the service may have been destroyed. The QPointer then turns null, and
    // the coroutine returns before it touches members.
    QPointer<SyncService> self(this);
    log(QStringLiteral("Subscribing to server updates..."));
    QCoro::Task<Json> subscribe = request(QStringLiteral("subscribe"), Json::object());
    co_await std::move(subscribe);
    if (!self)
        co_return;
    // The earlier listener is cancelled first, so repeated subscribes do not leave two listeners
    // that each start a full sync.
    m_updates.cancel();
    m_updates = m_client.subscribe(kService, QStringLiteral("sync_update"))
                    .listen([this](const Json &data) { handleSyncUpdate(data); });
}

void SyncService::handleSyncUpdate(const Json &data)
{
    qCDebug(lcSyncEngine).noquote()
        << "[Sync] Received sync update:" << MsgpackMessageEncoder::textForm(data);
    log(QStringLiteral("Server pushed update, re-syncing..."));
    // The handler does not wait for the sync; it is started on its own under a label naming it.
    startDetached(fullSync(), QStringLiteral("[Sync] Full sync after a pushed update"));
}

void SyncService::dispose()
{
    m_updates.cancel();
}

QCoro::Task<void> SyncService::fullSync()
{
    QPointer<SyncService> self(this);
    // Created before the flush, so any pushChange during this whole sync is recorded.
    const LocalChangeWatch changesMeanwhile(*this);
    // Queued offline changes reach the service before its state is asked for.
    co_await flushPendingChanges();
    if (!self)
        co_return;

    // Read after the flush. It is empty after pushToServer or logout clears it, and then goes out
    // as null.
    const std::optional<QString> lastSyncAt = m_session.lastSyncAt();
    log(QStringLiteral("Last sync at: ") + lastSyncAt.value_or(QStringLiteral("null")));

    // Runs before the tables are read, so every record sent has a sync_id and references between
    // records resolve.
    co_await ensureSyncIds();
    const std::vector<Workspace> workspaces = co_await m_workspaces.getAll();
    const std::vector<Group> groups = co_await allGroups(m_db);
    const std::vector<Item> items = co_await allItems(m_db);
    const std::vector<OpenState> openStates = co_await m_openStates.getNonPreview();
    if (!self)
        co_return;

    log(QStringLiteral("Full sync: sending %1 workspaces, %2 groups, %3 items, %4 open tabs")
            .arg(workspaces.size())
            .arg(groups.size())
            .arg(items.size())
            .arg(openStates.size()));

    // Maps from local id to sync id, used to turn references into sync ids.
    const auto workspaceIds = syncIdsById(workspaces);
    const auto groupIds = syncIdsById(groups);
    const auto itemIds = syncIdsById(items);

    Json workspaceList = Json::array();
    for (const Workspace &w : workspaces) {
        Json r = Json::object();
        r["sync_id"] = text(w.syncId);
        r["name"] = text(w.name);
        r["icon"] = text(w.icon);
        r["sort_order"] = w.sortOrder;
        r["updated_at"] = time(w.updatedAt);
        workspaceList.push_back(std::move(r));
    }
    Json groupList = Json::array();
    for (const Group &g : groups) {
        Json r = Json::object();
        r["sync_id"] = text(g.syncId);
        r["workspace_sync_id"] = reference(workspaceIds, g.workspaceId);
        r["parent_group_sync_id"] = reference(groupIds, g.parentGroupId);
        r["name"] = text(g.name);
        r["sort_order"] = g.sortOrder;
        r["updated_at"] = time(g.updatedAt);
        groupList.push_back(std::move(r));
    }
    Json itemList = Json::array();
    for (const Item &i : items) {
        Json r = Json::object();
        r["sync_id"] = text(i.syncId);
        r["workspace_sync_id"] = reference(workspaceIds, i.workspaceId);
        r["group_sync_id"] = reference(groupIds, i.groupId);
        r["title"] = text(i.title);
        r["url"] = text(i.url);
        r["icon"] = text(i.icon);
        r["sort_order"] = i.sortOrder;
        r["is_pinned"] = i.isPinned;
        r["is_title_custom"] = i.isTitleCustom;
        r["notes"] = text(i.notes);
        r["updated_at"] = time(i.updatedAt);
        itemList.push_back(std::move(r));
    }
    Json openStateList = Json::array();
    for (const OpenState &o : openStates) {
        Json r = Json::object();
        r["sync_id"] = text(o.syncId);
        r["item_sync_id"] = reference(itemIds, o.itemId);
        r["workspace_sync_id"] = reference(workspaceIds, o.workspaceId);
        r["mode"] = text(o.mode);
        r["sort_order"] = o.sortOrder;
        r["last_opened_at"] = time(o.lastOpenedAt);
        r["updated_at"] = time(o.updatedAt);
        openStateList.push_back(std::move(r));
    }

    Json payload = Json::object();
    payload["last_sync_at"] = text(lastSyncAt);
    payload["workspaces"] = std::move(workspaceList);
    payload["groups"] = std::move(groupList);
    payload["items"] = std::move(itemList);
    payload["open_states"] = std::move(openStateList);

    QCoro::Task<Json> exchange = request(QStringLiteral("full_sync"), std::move(payload));
    Json reply = co_await std::move(exchange);
    if (!self)
        co_return;

    // The keys are logged in the reply's own order, since ordered_json keeps it.
    QStringList keys;
    if (reply.is_object()) {
        for (auto it = reply.begin(); it != reply.end(); ++it)
            keys << QString::fromStdString(it.key());
    }
    log(QStringLiteral("Response keys: [") + keys.join(QStringLiteral(", ")) + QLatin1Char(']'));
    // listLength throws SyncRecordException on a malformed list here, before the merge starts.
    log(QStringLiteral("Received %1 workspaces, %2 groups, %3 items, %4 open tabs from server")
            .arg(listLength(reply, "workspaces"))
            .arg(listLength(reply, "groups"))
            .arg(listLength(reply, "items"))
            .arg(listLength(reply, "open_states")));
    if (auto it = reply.find("sync_timestamp"); it != reply.end())
        log(QStringLiteral("Sync timestamp: ") + MsgpackMessageEncoder::textForm(*it));
    // An "error" key is only logged; the merge still goes ahead.
    if (auto it = reply.find("error"); it != reply.end())
        logError(QStringLiteral("Server error: ") + MsgpackMessageEncoder::textForm(*it));

    // A copy of the ids reported so far. The comparison below counts only ids that arrive later:
    // for example, 2 spared and 3 afterwards means one change came in during the merge.
    const QSet<QString> spared = changesMeanwhile.changed();
    QCoro::Task<void> merge = applyServerState(reply, spared);
    co_await std::move(merge);
    if (!self)
        co_return;
    // Saved only after the merge returns without error, so a failed merge leaves the earlier
    // last_sync_at for the next sync.
    co_await keepSyncTimestamp(reply);
    if (!self)
        co_return;
    // A change written here just before the merge can be reported only after the merge began,
    // which then may have undone it locally with the reply's older state. The change itself
    // reached the service; one more sync brings it back.
    if (changesMeanwhile.changed().size() > spared.size() &&
        m_client.state() == WsConnectionState::connected) {
        qCDebug(lcSyncEngine) << "[Sync] Local changes during the merge, syncing again";
        startDetached(fullSync(), QStringLiteral("[Sync] Full sync after local changes"));
    }
}

QCoro::Task<void> SyncService::keepSyncTimestamp(const Json &reply)
{
    const auto it = reply.find("sync_timestamp");
    // An absent or non-text timestamp leaves the stored one as it is.
    if (it == reply.end() || !it->is_string())
        co_return;
    QCoro::Task<void> save =
        m_session.saveLastSyncAt(QString::fromStdString(it->get<std::string>()));
    co_await std::move(save);
}

QCoro::Task<void> SyncService::pullFromServer()
{
    QPointer<SyncService> self(this);
    // The library is deleted before the request, so the merge treats every record of the reply as
    // new.
    co_await deleteLibrary(m_db);

    Json payload = Json::object();
    payload["last_sync_at"] = nullptr;
    payload["workspaces"] = Json::array();
    payload["groups"] = Json::array();
    payload["items"] = Json::array();
    QCoro::Task<Json> exchange = request(QStringLiteral("full_sync"), std::move(payload));
    Json reply = co_await std::move(exchange);
    if (!self)
        co_return;
    // No changedLocally set is given, so no row is spared.
    co_await applyServerState(reply);
    if (!self)
        co_return;
    co_await keepSyncTimestamp(reply);
}

QCoro::Task<void> SyncService::pushToServer()
{
    QPointer<SyncService> self(this);
    // With the last sync time forgotten, the following fullSync sends last_sync_at as null.
    QCoro::Task<void> forget = m_session.saveLastSyncAt(std::nullopt);
    co_await std::move(forget);
    if (!self)
        co_return;
    co_await fullSync();
}

QCoro::Task<void> SyncService::ensureSyncIds()
{
    return giveMissingSyncIds(m_db);
}

QCoro::Task<void> SyncService::applyServerState(Json reply, QSet<QString> changedLocally)
{
    QCoro::Task<MergeOutcome> merge = mergeInTransaction(
        m_db, std::move(reply), QDateTime::currentDateTime(), std::move(changedLocally));
    const MergeOutcome outcome = co_await std::move(merge);
    // The failure is raised only after the transaction has committed, passed through
    // AppDatabase::translateError first.
    if (outcome.failure)
        std::rethrow_exception(AppDatabase::translateError(outcome.failure));
}

QCoro::Task<Json> SyncService::sendPush(const PendingChange &change)
{
    Json payload = Json::object();
    payload["entity_type"] = text(change.entityType);
    payload["sync_id"] = text(change.syncId);
    payload["action"] = text(change.action);
    payload["data"] = change.data;
    return request(QStringLiteral("push_change"), std::move(payload));
}

QCoro::Task<void> SyncService::pushChange(QString entityType, QString syncId, QString action,
                                          Json data)
{
    // Ids are recorded before the connection check, so queued changes are spared by a running
    // merge too.
    for (const auto &watch : m_localChangeWatches)
        watch->insert(syncId);
    PendingChange change{std::move(entityType), std::move(syncId), std::move(action),
                         std::move(data)};
    if (m_client.state() != WsConnectionState::connected) {
        qCDebug(lcSyncEngine).noquote().nospace()
            << "[Sync] Queued " << change.action << ' ' << change.entityType << ':' << change.syncId
            << " (disconnected)";
        // Queued changes are sent at the start of the next fullSync.
        m_pending.push_back(std::move(change));
        co_return;
    }
    log(QStringLiteral("Push %1 %2: %3")
            .arg(change.action, change.entityType, labelOf(change.syncId, change.data)));
    // A failed send is logged and swallowed: pushChange does not rethrow it, and the change is not
    // queued again.
    try {
        co_await sendPush(change);
    } catch (const std::exception &e) {
        qCDebug(lcSyncEngine).noquote() << "[Sync] Push change failed:" << errorText(e);
    } catch (...) {
        qCDebug(lcSyncEngine).noquote() << "[Sync] Push change failed: unknown error";
    }
}

QCoro::Task<void> SyncService::flushPendingChanges()
{
    if (m_pending.empty())
        co_return;
    QPointer<SyncService> self(this);
    // Changes queued while this flush runs wait for the next one.
    const std::vector<PendingChange> taken = std::exchange(m_pending, {});
    log(QStringLiteral("Flushing %1 queued changes...").arg(taken.size()));
    for (const PendingChange &change : taken) {
        log(QStringLiteral("Push queued %1 %2: %3")
                .arg(change.action, change.entityType, labelOf(change.syncId, change.data)));
        QString failure;
        try {
            co_await sendPush(change);
            // Checked after the awaited send, because the service may be gone by then.
            if (!self)
                co_return;
            continue;
        } catch (const std::exception &e) {
            failure = errorText(e);
        } catch (...) {
            failure = QStringLiteral("unknown error");
        }
        // A failed change is logged and dropped, and the loop goes on with the next one.
        qCDebug(lcSyncEngine).noquote().nospace()
            << "[Sync] Failed to flush " << change.action << ' ' << change.entityType << ':'
            << change.syncId << ": " << failure;
        // Also checked after a failure, since the send may have suspended before it threw.
        if (!self)
            co_return;
    }
}

} // namespace tavlin
