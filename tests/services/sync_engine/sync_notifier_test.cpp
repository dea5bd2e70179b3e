/*
 * Tests the sync controller against a scripted service. Each test builds a Controller, a device
 * with a token, a saved user and the sync controller, on a fresh ScriptedService. It sets the
 * status reply, the full-sync reply or the errors that service gives, then drives sign-in,
 * conflict resolution, manual sync, dropped connections, sign-out or dispose. The checks cover the
 * controller's state sequence, the sub-actions the service received, the sync log lines and
 * whether all four repositories carry change hooks. A second class tests the sync log holder: it
 * keeps lines only while open, saves its open flag in the session and caps its entries at 500.
 */
#include "scripted_service.h"
#include "sync_fixture.h"

#include "providers/auth_notifier.h"
#include "providers/sync_log_notifier.h"
#include "providers/sync_notifier.h"
#include "services/sync/auth_service.h"

#include "harness/log_capture.h"
#include "harness/test_registry.h"
#include "harness/test_support.h"

#include <QtTest/QTest>

using namespace tavlin;
using namespace tavlin::test;

// Registering the type lets SyncResolution be used as a QTest data column in resolveConflict_data.
Q_DECLARE_METATYPE(tavlin::SyncResolution)

namespace
{

// A signed-in device with the sync controller and its sign-in holder and sync log.
struct Controller {
    // The sync log gets a fixed endpoint text rather than the real endpoint, so the expected
    // "Endpoint: ..." line does not depend on the service's port.
    explicit Controller(const QString &endpoint, int reconnectDelayMs = 20)
        : device(endpoint, QStringLiteral("token-1"), reconnectDelayMs),
          auth(*device.client, device.session), authNotifier(auth, device.session, *device.client),
          syncLog(device.session, QStringLiteral("ws://sync.test/v1/socket")),
          notifier(*device.service, *device.client, device.session, device.database.workspaceRepo(),
                   device.database.groupRepo(), device.database.itemRepo(),
                   device.database.openStateRepo(), syncLog)
    {
        // With the token saved by Device, this saved user lets authNotifier.initialize sign in
        // from the session.
        awaitTask(device.session.saveSyncUser(Json{{"email", "a@b.c"}}));
        syncLog.start();
        // Every changed signal records the current state, repeats included; stateChanges collapses
        // the repeats.
        QObject::connect(&notifier, &SyncNotifier::changed, [this] { states << notifier.state(); });
    }

    // Signs in from the saved session and lets the controller follow it.
    void signIn()
    {
        authNotifier.initialize();
        notifier.watchAuth(&authNotifier);
    }

    QStringList messages() const
    {
        QStringList result;
        for (const SyncLogEntry &e : syncLog.entries())
            result << e.message;
        return result;
    }
    QStringList errors() const
    {
        QStringList result;
        for (const SyncLogEntry &e : syncLog.entries()) {
            if (e.isError)
                result << e.message;
        }
        return result;
    }
    // The states notified, without immediate repeats.
    QStringList stateChanges() const
    {
        QStringList result;
        // Only adjacent repeats are dropped. For example, connecting, connecting, syncing becomes
        // connecting, syncing, while a state that returns later is listed again.
        for (SyncState s : states) {
            if (result.isEmpty() || result.last() != syncStateName(s))
                result << syncStateName(s);
        }
        return result;
    }
    bool waitFor(SyncState state) const
    {
        // Polls the controller's state for up to 8000 ms.
        return waitUntil([&] { return notifier.state() == state; }, 8000);
    }
    // Requires hooks on all four repositories, while hooksRemoved requires none. A mix of the two
    // makes both return false.
    bool hooksInstalled() const
    {
        const auto &db = device.database;
        return db.workspaceRepo().hasChangeHook() && db.groupRepo().hasChangeHook() &&
               db.itemRepo().hasChangeHook() && db.openStateRepo().hasChangeHook();
    }
    bool hooksRemoved() const
    {
        const auto &db = device.database;
        return !db.workspaceRepo().hasChangeHook() && !db.groupRepo().hasChangeHook() &&
               !db.itemRepo().hasChangeHook() && !db.openStateRepo().hasChangeHook();
    }

    Device device;
    AuthService auth;
    AuthNotifier authNotifier;
    SyncLogNotifier syncLog;
    SyncNotifier notifier;
    QList<SyncState> states;
};

} // namespace

class SyncNotifierTest : public QObject
{
    Q_OBJECT

    std::unique_ptr<ScriptedService> m_server;

    std::unique_ptr<Controller> makeController(int reconnectDelayMs = 20)
    {
        return std::make_unique<Controller>(m_server->endpoint(), reconnectDelayMs);
    }

    // Signed in with local data while the service holds data too: the conflict waits.
    std::unique_ptr<Controller> pendingConflict()
    {
        auto c = makeController();
        // The local workspace exists before sign-in, so the device has data when the status check
        // reports server data.
        awaitTask(c->device.database.workspaceRepo().insert(QStringLiteral("Local")));
        m_server->status =
            Json{{"has_data", true}, {"workspace_count", 1}, {"group_count", 0}, {"item_count", 2}};
        // This reply is used only once the user resolves the conflict; it brings one server
        // workspace and the timestamp T1.
        m_server->fullSyncReply =
            Json{{"workspaces", Json::array({{{"sync_id", "ws-server"}, {"name", "Server"}}})},
                 {"sync_timestamp", "T1"}};
        c->signIn();
        // A helper that returns a value cannot use QVERIFY, whose failure path is a bare return,
        // so it only warns. Callers check the state themselves.
        if (!c->waitFor(SyncState::needsResolution))
            qWarning("no conflict");
        return c;
    }

private Q_SLOTS:
    // A fresh service per test resets its recorded requests, its fullSyncs count and its scripted
    // replies.
    void init() { m_server = std::make_unique<ScriptedService>(); }
    void cleanup() { m_server.reset(); }

    void firstSyncWithDataOnBothSidesWaitsForTheUser()
    {
        auto c = pendingConflict();
        QCOMPARE(syncStateName(c->notifier.state()), syncStateName(SyncState::needsResolution));
        // While the conflict waits, the controller keeps the status reply for the user to see.
        QVERIFY(c->notifier.serverStatus());
        COMPARE_JSON(*c->notifier.serverStatus(), m_server->status);
        QCOMPARE(c->stateChanges(), (QStringList{"connecting", "syncing", "needsResolution"}));
        // Even after a pause, only check_status has been sent: no subscribe and no full sync
        // happen before the user chooses.
        QTest::qWait(50);
        QCOMPARE(subActions(m_server->requests()), QStringList{"check_status"});
        const auto workspaces = c->device.workspaces();
        QCOMPARE(int(workspaces.size()), 1);
        QCOMPARE(workspaces[0].name, QStringLiteral("Local"));
        QCOMPARE(c->messages(),
                 (QStringList{"Endpoint: ws://sync.test/v1/socket", "Starting initial sync...",
                              "Checking server status...",
                              R"(Server status: {"has_data":true,"workspace_count":1,)"
                              R"("group_count":0,"item_count":2})"}));
        // The change hooks are already installed while the conflict waits.
        QVERIFY(c->hooksInstalled());
    }

    void resolveConflict_data()
    {
        QTest::addColumn<SyncResolution>("resolution");
        QTest::addColumn<bool>("localKept");
        // Pull discards local data, so the full sync sends no workspaces and no open_states, and
        // only Server remains. Push and combine send the one local workspace, and both Local and
        // Server remain.
        QTest::newRow("pull") << SyncResolution::pullFromServer << false;
        QTest::newRow("push") << SyncResolution::pushToServer << true;
        QTest::newRow("combine") << SyncResolution::combine << true;
    }
    void resolveConflict()
    {
        QFETCH(SyncResolution, resolution);
        QFETCH(bool, localKept);
        auto c = pendingConflict();
        // Clearing the states leaves only the transitions caused by the resolution.
        c->states.clear();
        awaitTask(c->notifier.resolveConflict(resolution));
        QCOMPARE(syncStateName(c->notifier.state()), syncStateName(SyncState::connected));
        QVERIFY(!c->notifier.serverStatus());
        QCOMPARE(c->stateChanges(), (QStringList{"syncing", "connected"}));

        const QList<Json> requests = m_server->requests();
        QCOMPARE(subActions(requests), (QStringList{"check_status", "subscribe", "full_sync"}));
        const Json payload = payloadOf(requests[2]);
        // The device has never synced, so last_sync_at is sent as null.
        QVERIFY(payload["last_sync_at"].is_null());
        QCOMPARE(int(payload["workspaces"].size()), localKept ? 1 : 0);
        QCOMPARE(payload.contains("open_states"), localKept);

        QStringList names;
        for (const Workspace &w : c->device.workspaces())
            names << w.name;
        names.sort();
        QCOMPARE(names, localKept ? (QStringList{"Local", "Server"}) : QStringList{"Server"});
        // The saved last sync time comes from the full-sync reply's sync_timestamp.
        QCOMPARE(c->device.session.lastSyncAt(), QStringLiteral("T1"));

        // Updates pushed by the service now start full syncs.
        m_server->server->pushEvent("sync", "sync_update");
        QVERIFY(waitUntil([&] { return m_server->fullSyncs == 2; }));
    }

    void noConflictSyncsAtOnce_data()
    {
        QTest::addColumn<bool>("localData");
        QTest::addColumn<bool>("serverData");
        QTest::addColumn<bool>("syncedBefore");
        QTest::addColumn<QStringList>("requests");
        // The status check runs only when the device has never synced. Once a last sync time is
        // saved, sign-in goes straight to subscribe and full_sync.
        const QStringList checked{"check_status", "subscribe", "full_sync"};
        QTest::newRow("empty device") << false << true << false << checked;
        QTest::newRow("empty service") << true << false << false << checked;
        QTest::newRow("synced before")
            << true << true << true << QStringList{"subscribe", "full_sync"};
    }
    void noConflictSyncsAtOnce()
    {
        QFETCH(bool, localData);
        QFETCH(bool, serverData);
        QFETCH(bool, syncedBefore);
        QFETCH(QStringList, requests);
        auto c = makeController();
        if (localData)
            awaitTask(c->device.database.workspaceRepo().insert(QStringLiteral("Local")));
        if (syncedBefore)
            awaitTask(c->device.session.saveLastSyncAt(QStringLiteral("T0")));
        m_server->status = Json{{"has_data", serverData}};
        // The reply carries no records, only the timestamp that lastSyncAt must end up holding.
        m_server->fullSyncReply = Json{{"sync_timestamp", "T1"}};
        c->signIn();
        QVERIFY(c->waitFor(SyncState::connected));
        QCOMPARE(subActions(m_server->requests()), requests);
        QCOMPARE(c->messages().last(), QStringLiteral("Connected and synced"));
        QCOMPARE(c->stateChanges(), (QStringList{"connecting", "syncing", "connected"}));
        QCOMPARE(c->device.session.lastSyncAt(), QStringLiteral("T1"));
    }

    void localChangesArePushedWhileSyncRuns()
    {
        auto c = makeController();
        c->signIn();
        QVERIFY(c->waitFor(SyncState::connected));
        QVERIFY(c->hooksInstalled());
        auto &repo = c->device.database.workspaceRepo();
        const qint64 id = awaitTask(repo.insert(QStringLiteral("Mine")));
        // 4 requests: check_status, subscribe and full_sync, then at index 3 the push for the
        // insert.
        QVERIFY(m_server->server->waitForRequests(4));
        const Json push = payloadOf(m_server->requests().at(3));
        COMPARE_JSON(push["entity_type"], "workspace");
        COMPARE_JSON(push["action"], "create");
        COMPARE_JSON(push["data"]["name"], "Mine");

        // Stopping drops the connection and the hooks, so the later rename is not queued: the
        // pending count stays 0.
        c->notifier.stopSync();
        QCOMPARE(syncStateName(c->notifier.state()), syncStateName(SyncState::disconnected));
        QCOMPARE(wsConnectionStateName(c->device.client->state()),
                 wsConnectionStateName(WsConnectionState::disconnected));
        QVERIFY(c->hooksRemoved());
        awaitTask(repo.rename(id, QStringLiteral("Unseen")));
        QCOMPARE(c->device.service->pendingChangeCount(), 0);
    }

    void changesWhileOfflineGoFirstAfterReconnecting()
    {
        // A long reconnection delay keeps the client waiting until the test reconnects it.
        auto c = makeController(60000);
        m_server->fullSyncReply = Json{{"sync_timestamp", "T1"}};
        c->signIn();
        QVERIFY(c->waitFor(SyncState::connected));
        const qint64 id = awaitTask(c->device.database.workspaceRepo().insert("W"));
        QVERIFY(m_server->server->waitForRequests(4)); // check, subscribe, full sync, create

        // Dropping the connection on the service side sends the client to reconnecting and the
        // controller back to connecting.
        m_server->server->dropConnections();
        QVERIFY(waitUntil(
            [&] { return c->device.client->state() == WsConnectionState::reconnecting; }));
        QCOMPARE(syncStateName(c->notifier.state()), syncStateName(SyncState::connecting));
        awaitTask(c->device.database.workspaceRepo().rename(id, QStringLiteral("Renamed")));
        // The rename is queued while the device is offline, instead of being sent.
        QCOMPARE(c->device.service->pendingChangeCount(), 1);

        // Requests before this index belong to the first session; the slice below holds only what
        // the reconnection sends.
        const int before = int(m_server->requests().size());
        awaitTask(c->device.client->connect()); // as the reconnection timer would
        QVERIFY(c->waitFor(SyncState::connected));
        // After subscribing, the queued change is sent before the full sync.
        QCOMPARE(subActions(m_server->requests().mid(before)),
                 (QStringList{"subscribe", "push_change", "full_sync"}));
        // Index before + 1 is the push_change, which follows subscribe.
        const Json push = payloadOf(m_server->requests().at(before + 1));
        COMPARE_JSON(push["action"], "update");
        COMPARE_JSON(push["data"]["name"], "Renamed");
        QVERIFY(c->messages().contains("Push queued update workspace: Renamed"));
        QCOMPARE(c->device.service->pendingChangeCount(), 0);
    }

    void syncNowWhileReconnectingDoesNothing()
    {
        auto c = makeController(60000);
        c->signIn();
        QVERIFY(c->waitFor(SyncState::connected));
        m_server->server->dropConnections();
        QVERIFY(waitUntil(
            [&] { return c->device.client->state() == WsConnectionState::reconnecting; }));
        // Log lines, states and the request count are taken as a baseline; syncNow while
        // reconnecting must change none of them.
        const QStringList messages = c->messages();
        const int requests = int(m_server->requests().size());
        c->states.clear();
        awaitTask(c->notifier.syncNow());
        QCOMPARE(c->messages(), messages);
        QVERIFY(c->states.isEmpty());
        QCOMPARE(int(m_server->requests().size()), requests);
    }

    void manualSyncAndItsFailure()
    {
        // The capture collects the process's log output, so the "[Sync]" lines can be checked.
        LogCapture capture;
        auto c = makeController();
        c->signIn();
        QVERIFY(c->waitFor(SyncState::connected));

        // Full syncs now fail with code 500 until the error is cleared.
        m_server->fullSyncError = Json{{"code", 500}, {"msg", "down"}};
        c->states.clear();
        awaitTask(c->notifier.syncNow());
        QCOMPARE(syncStateName(c->notifier.state()), syncStateName(SyncState::error));
        QCOMPARE(c->stateChanges(), (QStringList{"syncing", "error"}));
        // Exactly one error line appears, in the form ApiException(code): msg.
        QCOMPARE(c->errors(), QStringList{"Sync failed: ApiException(500): down"});
        QVERIFY(capture.contains("[Sync] Sync now failed: ApiException(500): down"));

        // With the error cleared, the next syncNow takes the controller from error back to
        // connected.
        m_server->fullSyncError.reset();
        awaitTask(c->notifier.syncNow());
        QCOMPARE(syncStateName(c->notifier.state()), syncStateName(SyncState::connected));
        QVERIFY(c->messages().endsWith("Sync complete"));
        QVERIFY(c->messages().contains("Manual sync triggered"));
    }

    void initialSyncFailureEndsInError()
    {
        LogCapture capture;
        auto c = makeController();
        // The error is set before sign-in, so the first full sync fails.
        m_server->fullSyncError = Json{{"code", 503}, {"msg", "busy"}};
        c->signIn();
        QVERIFY(c->waitFor(SyncState::error));
        QCOMPARE(c->errors(), QStringList{"Initial sync failed: ApiException(503): busy"});
        QVERIFY(capture.contains("[Sync] Initial sync failed: ApiException(503): busy"));

        // The sync button starts sync again from the error state.
        m_server->fullSyncError.reset();
        // startSync works from the error state too, not only from disconnected.
        awaitTask(c->notifier.startSync());
        QCOMPARE(syncStateName(c->notifier.state()), syncStateName(SyncState::connected));
    }

    void expiredSessionDuringManualSyncSignsOut()
    {
        auto c = makeController();
        c->signIn();
        QVERIFY(c->waitFor(SyncState::connected));
        // Code -401 counts as an expired session: the controller signs out, clears the token,
        // disconnects the client and removes the hooks.
        m_server->fullSyncError = Json{{"code", -401}, {"msg", "Unauthorized"}};
        awaitTask(c->notifier.syncNow());
        QVERIFY(c->waitFor(SyncState::disconnected));
        QVERIFY(waitUntil([&] { return c->authNotifier.state() == AuthState::unauthenticated; }));
        QCOMPARE(c->errors(),
                 (QStringList{"Unauthorized (-401), logging out", "Session expired, logging out"}));
        QCOMPARE(c->device.session.syncToken(), std::nullopt);
        QCOMPARE(wsConnectionStateName(c->device.client->state()),
                 wsConnectionStateName(WsConnectionState::disconnected));
        QVERIFY(c->hooksRemoved());
        // After a pause the controller is still disconnected, so nothing restarts sync after the
        // sign-out.
        QTest::qWait(50);
        QCOMPARE(syncStateName(c->notifier.state()), syncStateName(SyncState::disconnected));
    }

    void signOutWhileAConflictWaits()
    {
        auto c = pendingConflict();
        awaitTask(c->authNotifier.logout());
        QCOMPARE(syncStateName(c->notifier.state()), syncStateName(SyncState::disconnected));
        QVERIFY(!c->notifier.serverStatus());
        QVERIFY(c->hooksRemoved());
        // Only check_status was ever sent, so signing out during the conflict sent nothing more.
        QCOMPARE(subActions(m_server->requests()), QStringList{"check_status"});

        // Signing in again starts over with the check.
        awaitTask(c->device.session.saveSyncToken(QStringLiteral("token-2")));
        awaitTask(c->device.session.saveSyncUser(Json{{"email", "a@b.c"}}));
        c->authNotifier.initialize();
        QVERIFY(c->waitFor(SyncState::needsResolution));
    }

    void disposeStopsFollowingSignIn()
    {
        auto c = makeController();
        c->signIn();
        QVERIFY(c->waitFor(SyncState::connected));
        // After dispose the controller stops following sign-in, and its hooks are removed straight
        // away.
        c->notifier.dispose();
        QCOMPARE(syncStateName(c->notifier.state()), syncStateName(SyncState::disconnected));
        QVERIFY(c->hooksRemoved());
        c->authNotifier.initialize(); // notifies: nobody starts sync any more
        QTest::qWait(50);
        QCOMPARE(syncStateName(c->notifier.state()), syncStateName(SyncState::disconnected));
    }
};

class SyncLogNotifierTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void keepsLinesOnlyWhileOpen()
    {
        // The folder points HOME at a temporary directory while the session is used.
        DeviceFolder folder;
        SessionManager session(std::make_unique<MemoryCredentialStore>());
        awaitTask(session.load());
        SyncLogNotifier log(session, QStringLiteral("wss://sync.example/v1/socket"));
        int notified = 0;
        connect(&log, &SyncLogNotifier::changed, [&] { ++notified; });

        // Before start, lines are dropped and no change is notified.
        log.log(QStringLiteral("unseen"));
        QVERIFY(log.entries().isEmpty());
        QCOMPARE(notified, 0);

        // start adds the endpoint line and "bad" follows, giving 2 entries and 2 notifications.
        log.start();
        QVERIFY(log.syncLogOpen());
        log.log(QStringLiteral("bad"), true);
        QCOMPARE(log.entries().size(), 2);
        QCOMPARE(log.entries()[0].message,
                 QStringLiteral("Endpoint: wss://sync.example/v1/socket"));
        QCOMPARE(log.entries()[0].isError, false);
        QCOMPARE(log.entries()[1].isError, true);
        QCOMPARE(notified, 2);
        COMPARE_JSON(session.value("syncLogOpen"), Json(true));

        // A new holder reads the saved flag and starts with the endpoint line.
        SyncLogNotifier reopened(session, QStringLiteral("wss://sync.example/v1/socket"));
        QCOMPARE(reopened.entries().size(), 1);
        QCOMPARE(reopened.entries()[0].message,
                 QStringLiteral("Endpoint: wss://sync.example/v1/socket"));

        // stop clears the entries and saves the flag as false; later lines are dropped again.
        log.stop();
        QVERIFY(log.entries().isEmpty());
        COMPARE_JSON(session.value("syncLogOpen"), Json(false));
        log.log(QStringLiteral("unseen"));
        QVERIFY(log.entries().isEmpty());
    }

    void keepsTheNewest500()
    {
        DeviceFolder folder;
        SessionManager session(std::make_unique<MemoryCredentialStore>());
        SyncLogNotifier log(session, QStringLiteral("e"));
        // start adds the endpoint line first, so the 500 numbered lines make 501 in all. A size of
        // 500 with "1" first shows that the oldest line, the endpoint line, was dropped.
        log.start();
        for (int i = 1; i <= 500; ++i)
            log.log(QString::number(i));
        QCOMPARE(log.entries().size(), 500);
        QCOMPARE(log.entries().first().message, QStringLiteral("1"));
        QCOMPARE(log.entries().last().message, QStringLiteral("500"));
    }
};

TAVLIN_TEST(SyncNotifierTest)
TAVLIN_TEST(SyncLogNotifierTest)
#include "sync_notifier_test.moc"
