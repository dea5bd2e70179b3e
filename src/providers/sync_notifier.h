#pragma once

#include "services/sync/ws_client.h"
#include "support/stream.h"

#include <QCoro/QCoroTask>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QString>

#include <nlohmann/json.hpp>

#include <exception>
#include <optional>

namespace tavlin
{

class AuthNotifier;
class GroupRepository;
class ItemRepository;
class OpenStateRepository;
class SessionManager;
class SyncLogNotifier;
class SyncService;
class WorkspaceRepository;

using Json = nlohmann::ordered_json;

enum class SyncState { disconnected, connecting, syncing, connected, needsResolution, error };
enum class SyncResolution { pullFromServer, pushToServer, combine };

QString syncStateName(SyncState state);

// Runs sync for the signed-in user: follows the sign-in state, starts sync when signed in and
// stops it when not, routes every local change of the four repositories to the sync engine while
// sync runs, performs the first synchronisation with its check for data on both sides, resolves
// such a conflict as the user chooses, offers a manual sync and re-synchronises after the
// connection comes back. Failures end in state error (or in sign-out when the session is no
// longer valid); they never reach the caller.
//
// changed() is emitted synchronously after every change of state or server status, to
// listeners in the order they connected.
class SyncNotifier : public QObject
{
    Q_OBJECT
public:
    SyncNotifier(SyncService &service, WsClient &client, SessionManager &session,
                 WorkspaceRepository &workspaces, GroupRepository &groups, ItemRepository &items,
                 OpenStateRepository &openStates, SyncLogNotifier &syncLog,
                 QObject *parent = nullptr);
    ~SyncNotifier() override;

    // Follows the sign-in holder (again a no-op for the holder already followed), installs the
    // connection's unauthorised callback and starts sync when signed in and not running.
    void watchAuth(AuthNotifier *auth);

    QCoro::Task<void> startSync();
    void stopSync();
    // A full sync now; does nothing unless the connection is up.
    QCoro::Task<void> syncNow();
    QCoro::Task<void> resolveConflict(SyncResolution resolution);
    // Stops following the sign-in holder and stops sync.
    void dispose();

    SyncState state() const { return m_state; }
    // The status-check reply while a conflict waits for resolution, otherwise none.
    const std::optional<Json> &serverStatus() const { return m_serverStatus; }

Q_SIGNALS:
    void changed();

private:
    void onAuthChanged();
    void onSyncChange(const QString &entityType, const QString &syncId, const QString &action,
                      const Json &data);
    void onConnectionState(WsConnectionState state);
    QCoro::Task<void> performInitialSync();
    // Ends a sync that threw: a failure saying the session is no longer valid signs out;
    // any other is logged ("<logPrefix><message>") and leaves the state `error`.
    void endFailedSync(const std::exception_ptr &error, const char *debugLabel,
                       const QString &logPrefix);
    void signOut();
    void installChangeHooks();
    void removeChangeHooks();
    void setState(SyncState state);
    void log(const QString &message, bool isError = false);

    SyncService &m_service;
    WsClient &m_client;
    SessionManager &m_session;
    WorkspaceRepository &m_workspaces;
    GroupRepository &m_groups;
    ItemRepository &m_items;
    OpenStateRepository &m_openStates;
    SyncLogNotifier &m_syncLog;
    QPointer<AuthNotifier> m_auth;
    QMetaObject::Connection m_authConnection;
    Subscription m_connectionState;
    SyncState m_state = SyncState::disconnected;
    std::optional<Json> m_serverStatus;
    // Bumped by every start and stop, so that a start interrupted by a stop goes no further.
    quint64 m_run = 0;
    // startSync calls waiting for their own connect: they run the initial sync themselves
    // afterwards, so the connection listener leaves "connected" to them meanwhile.
    int m_connectWaiters = 0;
    bool m_disposed = false;
};

} // namespace tavlin
