/*
 * Runs the sync controller. It follows an AuthNotifier, and on sign-in startSync hooks the four
 * repositories, connects the WsClient and runs performInitialSync. That step either stops in
 * needsResolution for the user to choose, or subscribes and runs a full sync. Each coroutine reads
 * m_run at its start and gives up after every await if stopSync has bumped it or the object is
 * gone, so a stop always wins over work still in flight. Failures pass through endFailedSync,
 * which signs out on an unauthorized reply and otherwise logs the failure and sets state error.
 */
#include "providers/sync_notifier.h"

#include "data/repositories/group_repository.h"
#include "data/repositories/item_repository.h"
#include "data/repositories/open_state_repository.h"
#include "data/repositories/workspace_repository.h"
#include "providers/auth_notifier.h"
#include "providers/sync_log_notifier.h"
#include "services/session_manager.h"
#include "services/sync/api_exceptions.h"
#include "services/sync/sync_service.h"
#include "support/async.h"

#include <QLoggingCategory>
#include <QSignalBlocker>

#include <exception>

Q_LOGGING_CATEGORY(lcSyncController, "tavlin.sync.controller")

namespace tavlin
{

namespace
{

// The message of a failure as the log shows it.
QString failureText(const std::exception_ptr &error)
{
    // An exception_ptr can only be inspected by rethrowing it. A std::exception yields its what()
    // text read as UTF-8; anything else yields "Unknown error".
    try {
        std::rethrow_exception(error);
    } catch (const std::exception &e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("Unknown error");
    }
}

// True only for an ApiException whose code is -401. Any other type, including other
// std::exceptions, yields false. Callers pass pointers taken from current_exception inside a
// catch, so the pointer is never null.
bool isUnauthorized(const std::exception_ptr &error)
{
    try {
        std::rethrow_exception(error);
    } catch (const ApiException &e) {
        return e.code() == -401;
    } catch (...) {
        return false;
    }
}

} // namespace

QString syncStateName(SyncState state)
{
    switch (state) {
    case SyncState::disconnected:
        return QStringLiteral("disconnected");
    case SyncState::connecting:
        return QStringLiteral("connecting");
    case SyncState::syncing:
        return QStringLiteral("syncing");
    case SyncState::connected:
        return QStringLiteral("connected");
    case SyncState::needsResolution:
        return QStringLiteral("needsResolution");
    case SyncState::error:
        return QStringLiteral("error");
    }
    // Reached only for a value outside the enum, such as one cast from an integer.
    return QStringLiteral("unknown");
}

SyncNotifier::SyncNotifier(SyncService &service, WsClient &client, SessionManager &session,
                           WorkspaceRepository &workspaces, GroupRepository &groups,
                           ItemRepository &items, OpenStateRepository &openStates,
                           SyncLogNotifier &syncLog, QObject *parent)
    : QObject(parent), m_service(service), m_client(client), m_session(session),
      m_workspaces(workspaces), m_groups(groups), m_items(items), m_openStates(openStates),
      m_syncLog(syncLog)
{
    // SyncService keeps these callbacks and may call them after the log notifier is destroyed; the
    // QPointer turns such a call into a no-op. Error lines are flagged with isError true.
    QPointer<SyncLogNotifier> log(&syncLog);
    m_service.setLogCallback([log](const QString &text) {
        if (log)
            log->log(text);
    });
    m_service.setErrorLogCallback([log](const QString &text) {
        if (log)
            log->log(text, true);
    });
}

SyncNotifier::~SyncNotifier()
{
    // Signals are blocked so that the changed() emitted by stopSync during destruction reaches no
    // listener.
    const QSignalBlocker quiet(this);
    dispose();
}

void SyncNotifier::setState(SyncState state)
{
    // Emits even when the state is unchanged, so listeners see every call.
    m_state = state;
    Q_EMIT changed();
}

void SyncNotifier::log(const QString &message, bool isError)
{
    m_syncLog.log(message, isError);
}

void SyncNotifier::watchAuth(AuthNotifier *auth)
{
    // A null holder, or the one already followed, changes nothing. A new holder first drops the
    // old connection, so onAuthChanged never fires twice for one change.
    if (!auth || auth == m_auth)
        return;
    QObject::disconnect(m_authConnection);
    m_auth = auth;
    m_authConnection = connect(auth, &AuthNotifier::changed, this, &SyncNotifier::onAuthChanged);

    // The callback is stored in WsClient and may run after either object is gone, so both are
    // guarded. The sign-out runs detached; the resulting AuthNotifier::changed then reaches
    // onAuthChanged, which calls stopSync.
    QPointer<SyncLogNotifier> syncLog(&m_syncLog);
    QPointer<AuthNotifier> holder(auth);
    m_client.setUnauthorizedCallback([syncLog, holder] {
        if (syncLog)
            syncLog->log(QStringLiteral("Unauthorized (-401), logging out"), true);
        if (holder)
            startDetached(holder->logout(), QStringLiteral("[Sync] Sign-out"));
    });

    // A holder that is already signed in emits no change, so sync is started here directly. The
    // disconnected check keeps a second start from overlapping a running one.
    if (auth->isAuthenticated() && m_state == SyncState::disconnected)
        startDetached(startSync(), QStringLiteral("[Sync] Start sync"));
}

void SyncNotifier::onAuthChanged()
{
    if (!m_auth)
        return;
    // Sign-in starts sync only from disconnected, so in state error nothing restarts here.
    // Sign-out stops sync from any other state.
    if (m_auth->isAuthenticated()) {
        if (m_state == SyncState::disconnected)
            startDetached(startSync(), QStringLiteral("[Sync] Start sync"));
    } else if (m_state != SyncState::disconnected) {
        stopSync();
    }
}

void SyncNotifier::onSyncChange(const QString &entityType, const QString &syncId,
                                const QString &action, const Json &data)
{
    // The push is started detached, so the repository write that triggered the hook does not wait
    // for it.
    startDetached(m_service.pushChange(entityType, syncId, action, data),
                  QStringLiteral("[Sync] Push change"));
}

void SyncNotifier::installChangeHooks()
{
    // The repositories hold this hook and may call it after this object is destroyed; the QPointer
    // makes that a no-op. All four repositories share one hook.
    QPointer<SyncNotifier> self(this);
    const ChangeHook hook = [self](const QString &entityType, const QString &syncId,
                                   const QString &action, const Json &data) {
        if (self)
            self->onSyncChange(entityType, syncId, action, data);
    };
    m_workspaces.setChangeHook(hook);
    m_groups.setChangeHook(hook);
    m_items.setChangeHook(hook);
    m_openStates.setChangeHook(hook);
}

void SyncNotifier::removeChangeHooks()
{
    m_workspaces.clearChangeHook();
    m_groups.clearChangeHook();
    m_items.clearChangeHook();
    m_openStates.clearChangeHook();
}

void SyncNotifier::onConnectionState(WsConnectionState state)
{
    switch (state) {
    // While a startSync still waits for its own connect, it runs the initial sync itself
    // afterwards. Otherwise this is a reconnect: for example, connected → reconnecting sets
    // connecting, and the next connected reruns the initial sync.
    case WsConnectionState::connected:
        if (m_connectWaiters > 0)
            return;
        if (m_state != SyncState::connected && m_state != SyncState::syncing &&
            m_state != SyncState::needsResolution)
            startDetached(performInitialSync(), QStringLiteral("[Sync] Initial sync"));
        return;
    case WsConnectionState::disconnected:
    case WsConnectionState::reconnecting:
        // needsResolution survives a lost connection, so the pending choice is not lost.
        if (m_state != SyncState::needsResolution)
            setState(SyncState::connecting);
        return;
    case WsConnectionState::connecting:
        return;
    }
}

QCoro::Task<void> SyncNotifier::startSync()
{
    QPointer<SyncNotifier> self(this);
    // The run is captured before any await; later checks compare against it to detect a stop.
    const quint64 run = m_run;
    setState(SyncState::connecting);
    // Hooks are installed before connecting, so local changes made while connecting are already
    // routed to the service.
    installChangeHooks();

    // Raised before listening, so a connected event caused by this connect is left to this call.
    // On the early return below the decrement is skipped, because stopSync has already reset the
    // counter to 0.
    ++m_connectWaiters;
    // The listener keeps handling reconnects after this call ends, until stopSync cancels it.
    m_connectionState = m_client.connectionState().listen(
        [this](const WsConnectionState &state) { onConnectionState(state); });
    if (m_client.state() != WsConnectionState::connected)
        co_await m_client.connect();
    // Stops if the object is gone, or if a stop (possibly followed by a new start) happened during
    // the await.
    if (!self || run != m_run)
        co_return; // stopped meanwhile
    --m_connectWaiters;

    // If connect did not reach connected, no initial sync runs here. The listener runs it once the
    // client connects, because the counter is back to 0 by then.
    if (m_client.state() == WsConnectionState::connected && m_state != SyncState::syncing &&
        m_state != SyncState::connected && m_state != SyncState::needsResolution)
        co_await performInitialSync();
}

QCoro::Task<void> SyncNotifier::performInitialSync()
{
    QPointer<SyncNotifier> self(this);
    const quint64 run = m_run;
    log(QStringLiteral("Starting initial sync..."));
    setState(SyncState::syncing);

    std::exception_ptr error;
    try {
        // The conflict check runs only before the first recorded sync. For example, three local
        // workspaces plus has_data true on the server gives needsResolution, and the reply is kept
        // for the UI. If has_data is missing, not a boolean or false, the sync proceeds.
        if (!m_session.lastSyncAt()) {
            auto localJob = m_workspaces.getAll();
            const bool hasLocalData = !(co_await std::move(localJob)).empty();
            if (!self || run != m_run)
                co_return;
            const Json status = co_await m_service.checkServerStatus();
            if (!self || run != m_run)
                co_return;
            const auto hasData = status.find("has_data");
            if (hasLocalData && hasData != status.end() && hasData->is_boolean() &&
                hasData->get<bool>()) {
                m_serverStatus = status;
                setState(SyncState::needsResolution);
                co_return;
            }
        }
        co_await m_service.subscribeToUpdates();
        if (!self || run != m_run)
            co_return;
        co_await m_service.fullSync();
        if (!self || run != m_run)
            co_return;
        log(QStringLiteral("Connected and synced"));
        setState(SyncState::connected);
        co_return;
    } catch (...) {
        error = std::current_exception();
    }
    // A failure is reported only if this run is still current, so a stop that happened meanwhile
    // is not overwritten with error.
    if (self && run == m_run)
        endFailedSync(error,
                      "[Sync] Initial sync failed:", QStringLiteral("Initial sync failed: "));
}

void SyncNotifier::endFailedSync(const std::exception_ptr &error, const char *debugLabel,
                                 const QString &logPrefix)
{
    // No state change here: the sign-out triggers onAuthChanged, which stops sync and leaves the
    // state disconnected.
    if (isUnauthorized(error)) {
        log(QStringLiteral("Session expired, logging out"), true);
        signOut();
        return;
    }
    const QString failure = failureText(error);
    qCDebug(lcSyncController).noquote() << debugLabel << failure;
    // For example, a what() of "timeout" logs "Initial sync failed: timeout" as an error line.
    log(logPrefix + failure, true);
    setState(SyncState::error);
}

void SyncNotifier::signOut()
{
    // Does nothing if no holder is watched or the holder is already gone.
    if (m_auth)
        startDetached(m_auth->logout(), QStringLiteral("[Sync] Sign-out"));
}

QCoro::Task<void> SyncNotifier::syncNow()
{
    // Returns before any log line or state change, so callers see no effect at all.
    if (m_client.state() != WsConnectionState::connected)
        co_return;
    QPointer<SyncNotifier> self(this);
    const quint64 run = m_run;
    log(QStringLiteral("Manual sync triggered"));
    setState(SyncState::syncing);

    std::exception_ptr error;
    try {
        co_await m_service.fullSync();
        if (!self || run != m_run)
            co_return;
        log(QStringLiteral("Sync complete"));
        setState(SyncState::connected);
        co_return;
    } catch (...) {
        error = std::current_exception();
    }
    if (self && run == m_run)
        endFailedSync(error, "[Sync] Sync now failed:", QStringLiteral("Sync failed: "));
}

QCoro::Task<void> SyncNotifier::resolveConflict(SyncResolution resolution)
{
    QPointer<SyncNotifier> self(this);
    const quint64 run = m_run;
    // The state and the cleared status go out in one emit, so no listener sees syncing together
    // with the old server status.
    m_state = SyncState::syncing;
    m_serverStatus.reset();
    Q_EMIT changed();

    std::exception_ptr error;
    try {
        co_await m_service.subscribeToUpdates();
        if (!self || run != m_run)
            co_return;
        switch (resolution) {
        case SyncResolution::pullFromServer:
            co_await m_service.pullFromServer();
            break;
        case SyncResolution::pushToServer:
            co_await m_service.pushToServer();
            break;
        // combine merges both sides through a full sync.
        case SyncResolution::combine:
            co_await m_service.fullSync();
            break;
        }
        if (!self || run != m_run)
            co_return;
        setState(SyncState::connected);
        co_return;
    } catch (...) {
        error = std::current_exception();
    }
    // Failures here skip endFailedSync: they go only to the debug category, with no log line and
    // no sign-out check.
    if (!self || run != m_run)
        co_return;
    qCDebug(lcSyncController).noquote()
        << "[Sync] Conflict resolution failed:" << failureText(error);
    setState(SyncState::error);
}

void SyncNotifier::stopSync()
{
    // Bumping the run first makes every coroutine still in flight stop at its next check.
    ++m_run;
    m_connectWaiters = 0;
    // The listener is cancelled before disconnecting. The state is written last, so it ends
    // disconnected whatever the client reports.
    m_connectionState.cancel();
    m_client.disconnect();
    m_service.dispose();
    removeChangeHooks();
    m_state = SyncState::disconnected;
    m_serverStatus.reset();
    Q_EMIT changed();
}

void SyncNotifier::dispose()
{
    // Repeat calls are no-ops, including the one from the destructor after an explicit dispose.
    if (m_disposed)
        return;
    m_disposed = true;
    QObject::disconnect(m_authConnection);
    stopSync();
    m_auth = nullptr;
}

} // namespace tavlin
