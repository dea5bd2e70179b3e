#pragma once

#include "services/session_manager.h"
#include "services/sync/server_state_merge.h"
#include "support/stream.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QSet>
#include <QString>

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <vector>

namespace tavlin
{

class AppDatabase;
class OpenStateRepository;
class WorkspaceRepository;
class WsClient;

using Json = nlohmann::ordered_json;

// The sync engine: full synchronisation of the whole local state with the sync service (send
// every synchronisable record, merge what the service returns), the status check and the update
// subscription, and the push of single changes with an in-memory queue for while the connection
// is down.
//
// The merge writes the four tables directly, never through the repositories, so it triggers no
// change hook and nothing it writes is pushed back.
class SyncService : public QObject
{
    Q_OBJECT
public:
    using LogCallback = std::function<void(const QString &)>;

    SyncService(AppDatabase &db, OpenStateRepository &openStates, SessionManager &session,
                WorkspaceRepository &workspaces, WsClient &client, QObject *parent = nullptr);
    ~SyncService() override;

    // Where the service's lines for the sync log go (ordinary and error lines).
    void setLogCallback(LogCallback callback) { m_log = std::move(callback); }
    void setErrorLogCallback(LogCallback callback) { m_errorLog = std::move(callback); }

    // sync/sync/check_status; gives the reply (has_data, workspace_count, group_count, ...).
    QCoro::Task<Json> checkServerStatus();
    // sync/sync/subscribe, then re-sync on every "sync" / "sync_update" event.
    QCoro::Task<void> subscribeToUpdates();
    // Sends the queued changes, then the whole local state, merges the reply and keeps its
    // sync_timestamp as lastSyncAt. Request and database errors reach the caller. Records changed
    // here (reported through pushChange) while the sync runs keep their local version: the reply
    // may predate the change, which reaches the service on its own. A change reported only once
    // the merge has begun starts one more full sync.
    QCoro::Task<void> fullSync();
    // Deletes the local library, then takes the service's state as it is.
    QCoro::Task<void> pullFromServer();
    // Forgets lastSyncAt, then runs a full sync: the local state is sent as the truth.
    QCoro::Task<void> pushToServer();
    // Stops listening to pushed updates.
    void dispose();

    // Sends one change at once while connected, otherwise queues it for the next full sync.
    // Never throws: a failed push is dropped.
    QCoro::Task<void> pushChange(QString entityType, QString syncId, QString action, Json data);

    // Changes waiting for the next full sync.
    int pendingChangeCount() const { return int(m_pending.size()); }

private:
    struct PendingChange {
        QString entityType;
        QString syncId;
        QString action;
        Json data;
    };

    QCoro::Task<void> flushPendingChanges();
    QCoro::Task<void> ensureSyncIds();
    // The sync ids reported through pushChange while a full sync runs, one set per running sync.
    class LocalChangeWatch;
    QCoro::Task<void> applyServerState(Json reply, QSet<QString> changedLocally = {});
    QCoro::Task<void> keepSyncTimestamp(const Json &reply);
    QCoro::Task<Json> sendPush(const PendingChange &change);
    QCoro::Task<Json> request(const QString &subAction, Json payload);
    void handleSyncUpdate(const Json &data);
    void log(const QString &text) const;
    void logError(const QString &text) const;

    AppDatabase &m_db;
    OpenStateRepository &m_openStates;
    SessionManager &m_session;
    WorkspaceRepository &m_workspaces;
    WsClient &m_client;
    LogCallback m_log;
    LogCallback m_errorLog;
    std::vector<PendingChange> m_pending;
    std::vector<std::shared_ptr<QSet<QString>>> m_localChangeWatches;
    Subscription m_updates;
};

} // namespace tavlin
