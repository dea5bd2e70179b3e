// Two devices, each with its own database, settings store, connection and sync controller,
// signed in to one account on the real sync server (in-process, port 0, its own data folder).

#include "sync_fixture.h"

#include "providers/auth_notifier.h"
#include "providers/sync_log_notifier.h"
#include "providers/sync_notifier.h"
#include "services/sync/auth_service.h"

#include "harness/test_registry.h"
#include "harness/test_support.h"

#include "sync_server.h"

#include <QtTest/QTest>

#include <algorithm>

using namespace tavlin;
using namespace tavlin::test;

namespace
{

// Each test runs against a fresh server, so A registers this account first and B then logs in with
// the same pair.
const QString kEmail = QStringLiteral("sam@example.org");
const QString kPassword = QStringLiteral("correct horse battery");

// Members are built in declaration order, and each later one takes references to earlier ones:
// auth needs device, authNotifier needs auth, and notifier needs syncLog. Reordering the fields
// would pass references to objects not yet constructed.
struct Peer {
    // The std::nullopt token means the device starts with no saved token, so it only syncs after
    // registerAccount or login.
    explicit Peer(const QString &endpoint)
        : device(endpoint, std::nullopt), auth(*device.client, device.session),
          authNotifier(auth, device.session, *device.client), syncLog(device.session, endpoint),
          notifier(*device.service, *device.client, device.session, device.database.workspaceRepo(),
                   device.database.groupRepo(), device.database.itemRepo(),
                   device.database.openStateRepo(), syncLog)
    {
        // The log records nothing until it is started; converged relies on these entries when it
        // prints a failure.
        syncLog.start();
        // The auth holder reads the saved session before the controller subscribes; from then on,
        // a later register or login moves the controller to connecting and then connected.
        authNotifier.initialize();
        notifier.watchAuth(&authNotifier);
    }

    WorkspaceRepository &workspaces() { return device.database.workspaceRepo(); }
    GroupRepository &groups() { return device.database.groupRepo(); }
    ItemRepository &items() { return device.database.itemRepo(); }
    OpenStateRepository &tabs() { return device.database.openStateRepo(); }

    // Returns the local id of the first workspace with this name, or 0 when none matches, so
    // QVERIFY can use the result as a found/not-found test. groupId and itemId work the same way.
    qint64 workspaceId(const QString &name)
    {
        for (const Workspace &w : device.workspaces()) {
            if (w.name == name)
                return w.id;
        }
        return 0;
    }
    qint64 groupId(const QString &name)
    {
        for (const Group &g : device.groups()) {
            if (g.name == name)
                return g.id;
        }
        return 0;
    }
    qint64 itemId(const QString &title)
    {
        for (const Item &i : device.items()) {
            if (i.title == title)
                return i.id;
        }
        return 0;
    }

    // The synchronised library in a form two devices can compare: every record with its fields
    // and its references as sync identifiers, sorted.
    QStringList library()
    {
        // Each table is read once, so the id maps and the printed lines come from the same
        // snapshot.
        const auto workspaces = device.workspaces();
        const auto groups = device.groups();
        const auto items = device.items();
        // Local ids differ between the two databases, so references are printed as sync ids. A
        // record without a sync id yet prints as "?", which keeps the two devices unequal until it
        // gets one.
        QHash<qint64, QString> ws, gs, is;
        for (const auto &w : workspaces)
            ws[w.id] = w.syncId.value_or("?");
        for (const auto &g : groups)
            gs[g.id] = g.syncId.value_or("?");
        for (const auto &i : items)
            is[i.id] = i.syncId.value_or("?");
        // A null reference prints "-"; a reference to an id missing from the map prints
        // "dangling", so a group or item that lost its parent shows up in the comparison.
        const auto ref = [](const QHash<qint64, QString> &ids, std::optional<qint64> id) {
            return id ? ids.value(*id, QStringLiteral("dangling")) : QStringLiteral("-");
        };
        QStringList lines;
        for (const auto &w : workspaces)
            lines << QStringLiteral("W %1 %2 %3").arg(ws[w.id], w.name).arg(w.sortOrder);
        for (const auto &g : groups)
            lines << QStringLiteral("G %1 in %2 under %3: %4 %5")
                         .arg(gs[g.id], ws.value(g.workspaceId), ref(gs, g.parentGroupId), g.name)
                         .arg(g.sortOrder);
        for (const auto &i : items)
            lines << QStringLiteral("I %1 in %2/%3: %4 %5 %6 %7")
                         .arg(is[i.id], ws.value(i.workspaceId), ref(gs, i.groupId), i.title, i.url,
                              i.notes)
                         .arg(i.sortOrder);
        // Open states whose mode is kModePreview are left out; the others are printed with their
        // item's and workspace's sync ids.
        for (const auto &t : device.openStates()) {
            if (t.mode != kModePreview)
                lines << QStringLiteral("T %1 %2 in %3: %4 %5")
                             .arg(t.syncId.value_or("?"), is.value(t.itemId),
                                  ws.value(t.workspaceId), t.mode)
                             .arg(t.sortOrder);
        }
        // Sorting removes any dependence on row order, so the same content compares equal on both
        // devices.
        lines.sort();
        return lines;
    }

    // Polls the controller's state for up to 15000 ms.
    bool waitFor(SyncState state)
    {
        return waitUntil([&] { return notifier.state() == state; }, 15000);
    }

    Device device;
    AuthService auth;
    AuthNotifier authNotifier;
    SyncLogNotifier syncLog;
    SyncNotifier notifier;
};

// Polls for up to 15000 ms until both libraries are equal and, when also is given, until also
// accepts A's list. Because the lists must be equal at that point, checking only A's list is
// enough. On a timeout it prints each device's library and logs, so a failed QVERIFY comes with
// both sides' state.
bool converged(Peer &a, Peer &b, const std::function<bool(const QStringList &)> &also = {})
{
    const bool done = waitUntil(
        [&] {
            const QStringList left = a.library();
            return left == b.library() && (!also || also(left));
        },
        15000);
    if (!done) {
        for (Peer *peer : {&a, &b}) {
            QStringList log = peer->device.log;
            for (const SyncLogEntry &entry : peer->syncLog.entries())
                log << entry.message;
            qWarning().noquote() << (peer == &a ? "device A:\n " : "device B:\n ")
                                 << peer->library().join(QStringLiteral("\n  "))
                                 << "\n sync log:\n  " << log.join(QStringLiteral("\n  "));
        }
    }
    return done;
}

// This is a plain substring test. Callers put spaces or ": " around names so that, for example, ":
// Old " matches only the group line for Old.
bool mentions(const QStringList &library, const QString &text)
{
    return std::any_of(library.begin(), library.end(),
                       [&](const QString &line) { return line.contains(text); });
}

} // namespace

class TwoDevicesTest : public QObject
{
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> m_serverData;
    std::unique_ptr<tavlin::server::SyncServer> m_server;
    QString m_endpoint;

private Q_SLOTS:
    void init()
    {
        // Each test gets a new data folder and server, so no account or data carries over from
        // another test.
        m_serverData = std::make_unique<QTemporaryDir>();
        tavlin::server::ServerOptions options;
        // Port 0 lets the server pick a free port; start returns that port, and the endpoint is
        // built from it.
        options.port = 0;
        options.dataDir = m_serverData->path();
        options.passwordHashing = tavlin::server::PasswordHashing::minimal;
        options.eventDelay = std::chrono::milliseconds(20);
        m_server = std::make_unique<tavlin::server::SyncServer>(options);
        const quint16 port = m_server->start();
        m_endpoint = QStringLiteral("ws://127.0.0.1:%1/v1/socket").arg(port);
    }
    void cleanup()
    {
        // The server is destroyed before its data folder is removed.
        m_server.reset();
        m_serverData.reset();
    }

    void editsReachTheOtherDevice()
    {
        Peer a(m_endpoint);
        // Registering signs A in; because the controller watches auth, A then connects.
        awaitTask(a.authNotifier.registerAccount(kEmail, QStringLiteral("Sam"), kPassword));
        QVERIFY(a.waitFor(SyncState::connected));

        // Device A builds a small library while B is not there yet.
        const qint64 work = awaitTask(a.workspaces().insert(QStringLiteral("Work")));
        const qint64 home = awaitTask(a.workspaces().insert(QStringLiteral("Home")));
        const qint64 docs = awaitTask(a.groups().insert(work, QStringLiteral("Docs")));
        const qint64 old = awaitTask(a.groups().insert(work, QStringLiteral("Old")));
        // This nests Old under Docs, which sets up the placement case described for B below.
        awaitTask(a.groups().moveTo(old, work, docs));
        const qint64 guide = awaitTask(a.items().insert(
            QStringLiteral("Guide"), QStringLiteral("https://guide.example"), work, docs));
        const qint64 blog = awaitTask(
            a.items().insert(QStringLiteral("Blog"), QStringLiteral("https://blog.example"), work));
        awaitTask(a.items().insert(QStringLiteral("Recipes"),
                                   QStringLiteral("https://food.example"), home));
        // The permanent tab gives the library a T line. With 2 workspaces, 2 groups and 3 items,
        // that makes the 8 lines checked below.
        awaitTask(a.tabs().openPermanent(work, blog));

        Peer b(m_endpoint);
        awaitTask(b.authNotifier.login(kEmail, kPassword));
        QVERIFY(b.waitFor(SyncState::connected));
        // The first sync creates Old before its parent exists here: it waits at the top level
        // of its workspace until the next sync places it.
        QVERIFY(waitUntil([&] { return b.device.groups().size() == 2; }));
        QVERIFY(waitUntil([&] { return b.library().size() == 8; }));
        QCOMPARE(b.device.groups()[0].parentGroupId, std::nullopt);
        QCOMPARE(b.device.groups()[1].parentGroupId, std::nullopt);
        // syncNow runs that next sync now instead of waiting for an update pushed from the server.
        awaitTask(b.notifier.syncNow());
        // The size check guards against duplicates, which could still leave both lists equal.
        QVERIFY(converged(a, b, [](const QStringList &l) { return l.size() == 8; }));
        QVERIFY(b.groupId("Old"));

        // Rename, move, reorder and delete on A.
        awaitTask(a.items().updateItem(guide, QStringLiteral("Guidebook")));
        awaitTask(a.items().moveTo(blog, work, docs));
        // After the reorder, the predicate below waits for Home's workspace line to end in sort
        // order 1000.
        awaitTask(a.workspaces().reorder({home, work}));
        awaitTask(a.groups().moveTo(old, work)); // back to the top level
        // Besides equality, the predicate requires the rename and the reorder to be present in the
        // converged library.
        QVERIFY(converged(a, b, [](const QStringList &l) {
            return mentions(l, "Guidebook") && mentions(l, " Home 1000");
        }));
        awaitTask(a.tabs().pin(blog));
        // Once Old is removed, no group line contains ": Old ", and Blog's open state line reads "
        // pinned ".
        awaitTask(a.groups().remove(old));
        QVERIFY(converged(a, b, [](const QStringList &l) {
            return !mentions(l, ": Old ") && mentions(l, " pinned ");
        }));

        // And the other way round.
        awaitTask(b.workspaces().rename(b.workspaceId("Home"), QStringLiteral("Private")));
        QVERIFY(converged(a, b, [](const QStringList &l) { return mentions(l, " Private "); }));
        QVERIFY(a.groupId("Docs") && !a.groupId("Old"));
    }

    void offlineEditsArriveAfterReconnecting()
    {
        Peer a(m_endpoint);
        awaitTask(a.authNotifier.registerAccount(kEmail, QStringLiteral("Sam"), kPassword));
        QVERIFY(a.waitFor(SyncState::connected));
        const qint64 work = awaitTask(a.workspaces().insert(QStringLiteral("Work")));
        awaitTask(
            a.items().insert(QStringLiteral("Guide"), QStringLiteral("https://guide.example"), work));
        awaitTask(
            a.items().insert(QStringLiteral("Blog"), QStringLiteral("https://blog.example"), work));

        Peer b(m_endpoint);
        awaitTask(b.authNotifier.login(kEmail, kPassword));
        QVERIFY(b.waitFor(SyncState::connected));
        // 3 lines: the workspace Work and the items Guide and Blog; there is no open state.
        QVERIFY(converged(a, b, [](const QStringList &l) { return l.size() == 3; }));

        // B goes offline; both sides edit.
        b.device.client->disconnect();
        QVERIFY(b.waitFor(SyncState::connecting));
        awaitTask(a.workspaces().rename(work, QStringLiteral("Work 2")));
        awaitTask(a.items().remove(a.itemId("Guide")));
        awaitTask(
            a.items().insert(QStringLiteral("New"), QStringLiteral("https://new.example"), work));
        awaitTask(b.items().updateItem(b.itemId("Blog"), QStringLiteral("Blog (offline)")));
        // Only B's own edit is queued; A's changes are on the server and not in B's queue.
        QCOMPARE(b.device.service->pendingChangeCount(), 1);
        // The pause gives A's changes time to arrive if they somehow could; B must still hold
        // Guide.
        QTest::qWait(100);
        QVERIFY(b.itemId("Guide")); // B has seen none of it

        // B comes back: it sends its queue and its whole state, which still holds Guide.
        awaitTask(b.device.client->connect());
        // B's resent state still contains Guide, but A's delete must win: Guide is gone, while B's
        // offline edit and A's edits are all present.
        QVERIFY(converged(a, b, [](const QStringList &l) {
            return mentions(l, " Work 2 ") && mentions(l, "Blog (offline)") &&
                   mentions(l, ": New ") && !mentions(l, ": Guide ");
        }));
        // The queue is empty once B has sent it after reconnecting.
        QCOMPARE(b.device.service->pendingChangeCount(), 0);

        // Later syncs do not bring the deleted item back either.
        awaitTask(a.notifier.syncNow());
        awaitTask(b.notifier.syncNow());
        QVERIFY(converged(a, b));
        QVERIFY(!a.itemId("Guide"));
        QVERIFY(!b.itemId("Guide"));
        // State names are compared rather than enum values, so a failure prints readable states.
        QCOMPARE(syncStateName(a.notifier.state()), syncStateName(SyncState::connected));
        QCOMPARE(syncStateName(b.notifier.state()), syncStateName(SyncState::connected));
    }
};

TAVLIN_TEST(TwoDevicesTest)
#include "two_devices_test.moc"
