/*
 * Drives the workspace, group, item and open-state notifiers against a real database file and
 * checks that their lists follow inserts, reorders and renumbering. Each notifier hands out a
 * pointer-like list handle; the tests compare handles to tell a new delivery from the old one, and
 * count changed signals to tie every delivery to a notification. A notifier destroyed before a
 * write must never call back, and the open-state notifier logs each refresh as a debug line that
 * the tests expect word for word.
 */
#include "providers/groups_notifier.h"
#include "providers/items_notifier.h"
#include "providers/open_states_notifier.h"
#include "providers/workspaces_notifier.h"

#include "data/app_database.h"
#include "data/repositories/group_repository.h"
#include "data/repositories/item_repository.h"
#include "data/repositories/open_state_repository.h"
#include "data/repositories/workspace_repository.h"

#include "harness/test_registry.h"
#include "harness/test_support.h"

#include <QFile>
#include <QSignalSpy>
#include <QtTest/QTest>

using namespace tavlin;
using tavlin::test::awaitTask;
using tavlin::test::waitUntil;

namespace
{

// Workspace names in list order, so that order can be checked with a single QCOMPARE.
QStringList names(const std::vector<Workspace> &workspaces)
{
    QStringList out;
    for (const auto &w : workspaces)
        out << w.name;
    return out;
}

} // namespace

class ListNotifiersTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // Each test starts from an empty database file.
    void cleanup()
    {
        // The write-ahead log and shared-memory side files go too; otherwise the next test could
        // reopen rows from this one.
        for (const char *suffix : {"", "-wal", "-shm"})
            QFile::remove(AppDatabase::filePath() + QLatin1String(suffix));
    }

    void listsFollowTheDatabaseWithNewObjects()
    {
        AppDatabase db;
        WorkspaceRepository workspaceRepo(db);
        GroupRepository groupRepo(db);
        ItemRepository itemRepo(db);

        WorkspacesNotifier workspaces(workspaceRepo);
        GroupsNotifier groups(groupRepo);
        ItemsNotifier items(itemRepo);
        QVERIFY(workspaces.workspaces()->empty());
        QSignalSpy spy(&workspaces, &WorkspacesNotifier::changed);

        const qint64 first = awaitTask(workspaceRepo.insert("First"));
        awaitTask(workspaceRepo.insert("Second"));
        // Inserts can finish before the notifier hears of them, so the test waits for the delivery
        // instead of reading at once.
        QVERIFY(waitUntil([&] { return workspaces.workspaces()->size() == 2; }));
        const auto kept = workspaces.workspaces();
        const int notifications = int(spy.size());
        QVERIFY(notifications >= 1);

        // Third is inserted before the reorder runs, and the reorder names only Third and First;
        // Second, left out, ends up last, as the expected order shows.
        awaitTask(workspaceRepo.reorder({awaitTask(workspaceRepo.insert("Third")), first}));
        QVERIFY(waitUntil([&] {
            return names(*workspaces.workspaces()) == QStringList{"Third", "First", "Second"};
        }));
        // A reader's old list is untouched, and every delivery came with a notification.
        QVERIFY(workspaces.workspaces() != kept);
        QCOMPARE(names(*kept), (QStringList{"First", "Second"}));
        QVERIFY(spy.size() > notifications);

        const qint64 group = awaitTask(groupRepo.insert(first, "Folder"));
        awaitTask(itemRepo.insert("Page", "https://page.test", first, group));
        QVERIFY(
            waitUntil([&] { return groups.groups()->size() == 1 && items.items()->size() == 1; }));
        // The item's group id comes through the notifier unchanged.
        QCOMPARE(items.items()->front().groupId, std::optional<qint64>(group));
    }

    void discardedHolderStopsListening()
    {
        AppDatabase db;
        WorkspaceRepository workspaceRepo(db);
        int heard = 0;
        {
            WorkspacesNotifier workspaces(workspaceRepo);
            // Destroying the notifier at the end of this block also ends this connection, so later
            // changes have nobody to reach.
            connect(&workspaces, &WorkspacesNotifier::changed, this, [&] { ++heard; });
        }
        awaitTask(workspaceRepo.insert("After"));
        // Let any watched query that was still running deliver.
        QTest::qWait(50);
        QCOMPARE(heard, 0);
    }

    void openStatesReloadAfterRenumbering()
    {
        AppDatabase db;
        WorkspaceRepository workspaceRepo(db);
        ItemRepository itemRepo(db);
        OpenStateRepository openStateRepo(db);
        OpenStatesNotifier openStates(openStateRepo);

        const qint64 ws = awaitTask(workspaceRepo.insert("W"));
        const qint64 a = awaitTask(itemRepo.insert("a", "https://a.test", ws));
        const qint64 b = awaitTask(itemRepo.insert("b", "https://b.test", ws));
        awaitTask(openStateRepo.openPermanent(ws, a));
        awaitTask(openStateRepo.openPermanent(ws, b));
        QVERIFY(waitUntil([&] { return openStates.openStates()->size() == 2; }));

        // The expected message must be registered before the refresh happens, and Qt Test fails
        // the test if that exact line never comes: b must be logged at 1000 before a at 2000.
        QTest::ignoreMessage(
            QtDebugMsg,
            qPrintable(QStringLiteral("[OpenStates] refresh: %1:1000, %2:2000").arg(b).arg(a)));
        QSignalSpy spy(&openStates, &OpenStatesNotifier::changed);
        // Renumbering gives sort orders 1000 apart in the order given, so b gets 1000 and a gets
        // 2000.
        awaitTask(openStateRepo.reorderByItemIds({b, a}));
        QVERIFY(waitUntil([&] {
            const auto &list = *openStates.openStates();
            return list.size() == 2 && list[0].itemId == b && list[0].sortOrder == 1000;
        }));
        QVERIFY(spy.size() >= 1);
    }

    void refreshLogsEveryTabInOrder()
    {
        AppDatabase db;
        OpenStateRepository openStateRepo(db);
        OpenStatesNotifier openStates(openStateRepo);
        QSignalSpy spy(&openStates, &OpenStatesNotifier::changed);
        // With no open states, the refresh line ends right after the colon and its space.
        QTest::ignoreMessage(QtDebugMsg, "[OpenStates] refresh: ");
        const auto before = openStates.openStates();
        awaitTask(openStates.refresh());
        // Even when nothing changed, refresh delivers a new list and notifies.
        QVERIFY(openStates.openStates() != before);
        QVERIFY(spy.size() >= 1);
    }
};

TAVLIN_TEST(ListNotifiersTest)
#include "list_notifiers_test.moc"
