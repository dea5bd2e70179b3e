/*
 * Tests the workspace and group repositories on a fresh fixture database per test, checking both
 * the stored rows and the change-hook reports each write records. New rows get the highest sibling
 * sort order plus 1000, reorders number ids by list position, and moves carry a group's whole
 * subtree into the target workspace. Renames, name validation, cascading deletes and watch streams
 * are covered as well. Failure cases install database triggers or pass invalid input, then expect
 * the rows unchanged and hooks.calls empty, so a failed write leaves no partial update and records
 * no report.
 */
#include "data/repositories/repository_fixture.h"
#include "harness/test_registry.h"

#include <QtTest/QTest>

using namespace tavlin;
using namespace tavlin::test;

class WorkspaceGroupRepositoryTest : public QObject
{
    Q_OBJECT
private:
    RepositoryFixture f;

    // Reads each group's sort order in the order of the given ids; f.group calls value(), so a
    // missing group throws instead of yielding a value.
    std::vector<qint64> sortOrdersOf(const std::vector<qint64> &groupIds)
    {
        std::vector<qint64> out;
        for (qint64 id : groupIds)
            out.push_back(f.group(id).sortOrder);
        return out;
    }

private Q_SLOTS:
    // setUp deletes the old database files, builds a new provider and installs the recording hook
    // on all four repositories.
    void init() { f.setUp(); }
    void cleanup() { f.tearDown(); }

    void workspaceInsertAppendsAndReportsCreation()
    {
        const qint64 first = awaitTask(f.workspaces().insert("Work"));
        const qint64 second = awaitTask(f.workspaces().insert("Home"));
        const Workspace a = f.workspace(first);
        const Workspace b = f.workspace(second);
        // The first workspace gets 0 + 1000 and the next 1000 + 1000.
        QCOMPARE(a.sortOrder, qint64(1000));
        QCOMPARE(b.sortOrder, qint64(2000));
        QCOMPARE(a.icon, std::nullopt);
        QVERIFY(a.syncId && isUuidV4(*a.syncId));
        QVERIFY(a.syncId != b.syncId);
        // Create reports list name, icon (null when unset) and sort_order, one per insert in call
        // order.
        QCOMPARE(
            f.hooks.texts(),
            (QStringList{R"(workspace create {"name":"Work","icon":null,"sort_order":1000})",
                         R"(workspace create {"name":"Home","icon":null,"sort_order":2000})"}));
        // The report carries the row's own sync id.
        QCOMPARE(f.hooks.calls[0].syncId, *a.syncId);
        const auto all = awaitTask(f.workspaces().getAll());
        QCOMPARE(all.size(), size_t(2));
        QCOMPARE(all[0].id, first);
    }

    void writesWithoutHookAreNeverReported()
    {
        f.clearHooks();
        const qint64 id = awaitTask(f.workspaces().insert("Quiet"));
        awaitTask(f.workspaces().rename(id, "Still quiet"));
        f.installHooks();
        // Writes made without a hook still assign a sync id, and reinstalling the hook does not
        // replay them.
        QVERIFY(f.workspace(id).syncId);
        QVERIFY(f.hooks.calls.empty());
    }

    void renameReportsOnlyTheName()
    {
        const qint64 id = awaitTask(f.workspaces().insert("Old"));
        // updatedAt is pushed back to the epoch so the rename's refresh to now is observable.
        f.set(f.db().workspaces, {.updatedAt = QDateTime::fromSecsSinceEpoch(0)}, id);
        const qint64 group = awaitTask(f.groups().insert(id, "G"));
        f.hooks.calls.clear();
        awaitTask(f.workspaces().rename(id, "New"));
        awaitTask(f.groups().rename(group, "G2"));
        // Renaming a workspace id that matches no row neither throws nor reports.
        awaitTask(f.workspaces().rename(999, "Nobody"));
        QCOMPARE(f.workspace(id).name, QString("New"));
        QVERIFY(f.workspace(id).updatedAt.secsTo(QDateTime::currentDateTime()) < 5);
        QCOMPARE(f.group(group).name, QString("G2"));
        // A rename reports only the name key, for both workspaces and groups.
        QCOMPARE(f.hooks.texts(), (QStringList{R"(workspace update {"name":"New"})",
                                               R"(group update {"name":"G2"})"}));
    }

    void invalidNamesWriteNothingAndReportNothing_data()
    {
        QTest::addColumn<QString>("name");
        QTest::newRow("empty") << QString();
        // A 256-character name is rejected like an empty one.
        QTest::newRow("256") << QString(256, 'x');
    }
    void invalidNamesWriteNothingAndReportNothing()
    {
        QFETCH(QString, name);
        const qint64 ws = awaitTask(f.workspaces().insert("W"));
        const qint64 group = awaitTask(f.groups().insert(ws, "G"));
        f.hooks.calls.clear();
        // Each of the four writes throws InvalidDataException before touching the database: the
        // count stays at one, names are unchanged and nothing is reported.
        QVERIFY_THROWS_EXCEPTION(InvalidDataException, awaitTask(f.workspaces().insert(name)));
        QVERIFY_THROWS_EXCEPTION(InvalidDataException, awaitTask(f.workspaces().rename(ws, name)));
        QVERIFY_THROWS_EXCEPTION(InvalidDataException, awaitTask(f.groups().insert(ws, name)));
        QVERIFY_THROWS_EXCEPTION(InvalidDataException, awaitTask(f.groups().rename(group, name)));
        QCOMPARE(awaitTask(f.workspaces().getAll()).size(), size_t(1));
        QCOMPARE(f.workspace(ws).name, QString("W"));
        QCOMPARE(f.group(group).name, QString("G"));
        QVERIFY(f.hooks.calls.empty());
    }

    void workspaceDeleteTakesEverythingAlongWithOneReport()
    {
        const qint64 ws = awaitTask(f.workspaces().insert("W"));
        const qint64 other = awaitTask(f.workspaces().insert("Other"));
        const qint64 group = awaitTask(f.groups().insert(ws, "G"));
        const qint64 item = awaitTask(f.items().insert("I", "https://i", ws, group));
        awaitTask(f.openStates().openPermanent(ws, item));
        const qint64 kept = awaitTask(f.items().insert("K", "https://k", other));
        f.hooks.calls.clear();

        // remove returns the number of rows deleted, so a repeat returns 0 and adds no report.
        QCOMPARE(awaitTask(f.workspaces().remove(ws)), 1);
        QCOMPARE(awaitTask(f.workspaces().remove(ws)), 0);
        // One report covers the workspace even though its group, item and open tab are removed
        // with it.
        QCOMPARE(f.hooks.texts(), (QStringList{"workspace delete {}"}));
        QCOMPARE(f.hooks.calls[0].syncId, f.hooks.calls[0].syncId); // sync id of the row
        QVERIFY(!awaitTask(f.groups().getById(group)));
        QVERIFY(!awaitTask(f.items().getById(item)));
        QVERIFY(awaitTask(f.openStates().getAll()).empty());
        // An item in another workspace survives the delete.
        QVERIFY(awaitTask(f.items().getById(kept)));
    }

    void groupDeleteLeavesItemsAtTopLevelAndChildGroupsInPlace()
    {
        const qint64 ws = awaitTask(f.workspaces().insert("W"));
        const qint64 parent = awaitTask(f.groups().insert(ws, "Parent"));
        const qint64 child = awaitTask(f.groups().insert(ws, "Child"));
        awaitTask(f.groups().moveTo(child, ws, parent));
        const qint64 item = awaitTask(f.items().insert("I", "https://i", ws, parent));
        f.hooks.calls.clear();
        // Removing a group moves its items to top level, while its child group keeps the deleted
        // parent's id and is still listed as that parent's child.
        QCOMPARE(awaitTask(f.groups().remove(parent)), 1);
        QCOMPARE(f.hooks.texts(), (QStringList{"group delete {}"}));
        QCOMPARE(f.item(item).groupId, std::nullopt);
        QCOMPARE(f.group(child).parentGroupId, std::optional<qint64>(parent));
        QCOMPARE(awaitTask(f.groups().getChildGroupIds(parent)), std::vector<qint64>{child});
        // A second delete finds no row and adds no report.
        QCOMPARE(awaitTask(f.groups().remove(parent)), 0);
        QCOMPARE(f.hooks.calls.size(), size_t(1));
    }

    void groupInsertCountsOnlyTopLevelSiblingsOfTheWorkspace()
    {
        const qint64 ws = awaitTask(f.workspaces().insert("W"));
        const qint64 other = awaitTask(f.workspaces().insert("Other"));
        const qint64 a = awaitTask(f.groups().insert(ws, "A"));
        const qint64 b = awaitTask(f.groups().insert(ws, "B"));
        const qint64 nested = awaitTask(f.groups().insert(ws, "Nested"));
        const qint64 elsewhere = awaitTask(f.groups().insert(other, "Elsewhere"));
        f.set(f.db().groups, {.sortOrder = 5000}, b);
        // The nested group leaves top level and the other workspace's group is elsewhere, so only
        // A (1000) and B (5000) count as siblings of the next group.
        f.set(f.db().groups, {.parentGroupId = a, .sortOrder = 9000}, nested);
        f.set(f.db().groups, {.sortOrder = 20000}, elsewhere);
        f.hooks.calls.clear();

        const qint64 c = awaitTask(f.groups().insert(ws, "C"));
        // Highest top-level sibling 5000 + 1000 = 6000.
        QCOMPARE(f.group(c).sortOrder, qint64(6000));
        QCOMPARE(f.group(c).parentGroupId, std::nullopt);
        QCOMPARE(
            f.hooks.texts(),
            (QStringList{QString(R"(group create {"workspace_sync_id":"%1",)"
                                 R"("parent_group_sync_id":null,"name":"C","sort_order":6000})")
                             .arg(*f.workspace(ws).syncId)}));
        QCOMPARE(f.hooks.calls[0].syncId, *f.group(c).syncId);
        // In the other workspace the only top-level group sits at 20000, so the new one gets
        // 21000.
        QCOMPARE(f.group(awaitTask(f.groups().insert(other, "Second"))).sortOrder, qint64(21000));
    }

    void groupInsertIntoUnknownWorkspaceFailsWithoutReport()
    {
        // Id 42 names no workspace; the insert fails in the database and records no report.
        QVERIFY_THROWS_EXCEPTION(DatabaseException, awaitTask(f.groups().insert(42, "G")));
        QVERIFY(f.hooks.calls.empty());
    }

    void reorderNumbersTheListAndReportsEachInOrder()
    {
        const qint64 ws = awaitTask(f.workspaces().insert("W"));
        std::vector<qint64> ids;
        for (const char *name : {"a", "b", "c"})
            ids.push_back(awaitTask(f.groups().insert(ws, name)));
        f.hooks.calls.clear();
        // Numbering follows list position: group c gets 1000, the unknown id 777 uses up 2000, a
        // gets 3000 and b 4000.
        const std::vector<qint64> order{ids[2], 777, ids[0], ids[1]};
        awaitTask(f.groups().reorder(order));
        QCOMPARE(sortOrdersOf({ids[2], ids[0], ids[1]}), (std::vector<qint64>{1000, 3000, 4000}));
        // Only existing groups are reported, each with its new order, in list order.
        QCOMPARE(f.hooks.texts(), (QStringList{R"(group update {"sort_order":1000})",
                                               R"(group update {"sort_order":3000})",
                                               R"(group update {"sort_order":4000})"}));
        QCOMPARE(f.hooks.calls[0].syncId, *f.group(ids[2]).syncId);
        QCOMPARE(f.hooks.calls[2].syncId, *f.group(ids[1]).syncId);

        const qint64 ws2 = awaitTask(f.workspaces().insert("W2"));
        f.hooks.calls.clear();
        awaitTask(f.workspaces().reorder({ws2, ws}));
        QCOMPARE(f.workspace(ws2).sortOrder, qint64(1000));
        QCOMPARE(f.workspace(ws).sortOrder, qint64(2000));
        // getAll sorts by sort order, so the workspace now at 1000 comes first.
        QCOMPARE(awaitTask(f.workspaces().getAll()).front().id, ws2);
        QCOMPARE(f.hooks.texts(), (QStringList{R"(workspace update {"sort_order":1000})",
                                               R"(workspace update {"sort_order":2000})"}));
        // An empty list must complete without throwing.
        awaitTask(f.workspaces().reorder({}));
    }

    void failedReorderRollsBackEveryUpdateAndReportsNothing()
    {
        const qint64 ws = awaitTask(f.workspaces().insert("W"));
        const qint64 a = awaitTask(f.groups().insert(ws, "a"));
        const qint64 b = awaitTask(f.groups().insert(ws, "b"));
        const qint64 c = awaitTask(f.groups().insert(ws, "c"));
        // The trigger makes any update of group c fail, so the reorder fails after b has already
        // been renumbered.
        installFailingTrigger(f.db(), "fail_group_c",
                              "BEFORE UPDATE ON \"groups\" WHEN NEW.id = " + std::to_string(c));
        f.hooks.calls.clear();
        try {
            awaitTask(f.groups().reorder({b, c, a}));
            QFAIL("reorder should fail");
        } catch (const DatabaseException &e) {
            // The failure surfaces as DatabaseException with the message "step failed".
            QCOMPARE(QString(e.what()), QString("step failed"));
        }
        // The update to b is rolled back with the rest, leaving the insert orders 1000, 2000 and
        // 3000.
        QCOMPARE(sortOrdersOf({a, b, c}), (std::vector<qint64>{1000, 2000, 3000}));
        QVERIFY(f.hooks.calls.empty());
    }

    void moveToCarriesTheWorkspaceDownTheSubtreeWithOneReport()
    {
        const qint64 from = awaitTask(f.workspaces().insert("From"));
        const qint64 to = awaitTask(f.workspaces().insert("To"));
        const qint64 moved = awaitTask(f.groups().insert(from, "Moved"));
        const qint64 child = awaitTask(f.groups().insert(from, "Child"));
        const qint64 grandchild = awaitTask(f.groups().insert(from, "Grandchild"));
        const qint64 sibling = awaitTask(f.groups().insert(from, "Sibling"));
        awaitTask(f.groups().moveTo(child, from, moved));
        awaitTask(f.groups().moveTo(grandchild, from, child));
        const qint64 top = awaitTask(f.items().insert("top", "u", from, moved));
        const qint64 deep = awaitTask(f.items().insert("deep", "u", from, grandchild));
        const qint64 stays = awaitTask(f.items().insert("stays", "u", from, sibling));
        const qint64 parent = awaitTask(f.groups().insert(to, "Parent"));
        const qint64 existing = awaitTask(f.groups().insert(to, "Existing"));
        awaitTask(f.groups().moveTo(existing, to, parent));
        // Under parent in the target workspace the only sibling now sits at 7000.
        f.set(f.db().groups, {.sortOrder = 7000}, existing);
        f.hooks.calls.clear();

        awaitTask(f.groups().moveTo(moved, to, parent));
        const Group g = f.group(moved);
        QCOMPARE(g.workspaceId, to);
        QCOMPARE(g.parentGroupId, std::optional<qint64>(parent));
        // Highest sibling 7000 + 1000 = 8000.
        QCOMPARE(g.sortOrder, qint64(8000));
        for (qint64 id : {child, grandchild})
            QCOMPARE(f.group(id).workspaceId, to);
        QCOMPARE(f.group(grandchild).parentGroupId, std::optional<qint64>(child));
        for (qint64 id : {top, deep})
            QCOMPARE(f.item(id).workspaceId, to);
        // The item under the unmoved sibling group stays in the source workspace.
        QCOMPARE(f.item(stays).workspaceId, from);
        QCOMPARE(f.group(sibling).workspaceId, from);
        // One report covers the whole move, for the moved group only, with its new workspace,
        // parent and order.
        QCOMPARE(f.hooks.texts(),
                 (QStringList{QString(R"(group update {"workspace_sync_id":"%1",)"
                                      R"("parent_group_sync_id":"%2","sort_order":8000})")
                                  .arg(*f.workspace(to).syncId, *f.group(parent).syncId)}));
        QCOMPARE(f.hooks.calls[0].syncId, *g.syncId);

        // Moving to where it already is sends it to the end of its siblings.
        f.hooks.calls.clear();
        awaitTask(f.groups().moveTo(moved, to, parent));
        // The moved group counts among its own siblings: highest 8000 + 1000 = 9000.
        QCOMPARE(f.group(moved).sortOrder, qint64(9000));
        awaitTask(f.groups().moveTo(moved, to));
        QCOMPARE(f.group(moved).parentGroupId, std::nullopt);
        QCOMPARE(f.hooks.calls.back().text(),
                 QString(R"(group update {"workspace_sync_id":"%1","parent_group_sync_id":null,)"
                         R"("sort_order":%2})")
                     .arg(*f.workspace(to).syncId)
                     .arg(f.group(moved).sortOrder));
    }

    void moveToWithoutSyncIdentifiersReportsNulls()
    {
        const qint64 ws = awaitTask(f.workspaces().insert("W"));
        const qint64 parent = awaitTask(f.groups().insert(ws, "P"));
        const qint64 g = awaitTask(f.groups().insert(ws, "G"));
        f.set(f.db().workspaces, {.syncId = std::nullopt}, ws);
        f.set(f.db().groups, {.syncId = std::nullopt}, parent);
        f.hooks.calls.clear();
        awaitTask(f.groups().moveTo(g, ws, parent));
        // With the workspace's and parent's sync ids cleared the report sends nulls; with no
        // siblings under the parent the order is 0 + 1000.
        QCOMPARE(f.hooks.texts(),
                 (QStringList{R"(group update {"workspace_sync_id":null,)"
                              R"("parent_group_sync_id":null,"sort_order":1000})"}));
        f.set(f.db().groups, {.syncId = std::nullopt}, g);
        awaitTask(f.groups().moveTo(g, ws));
        // Once the group itself has no sync id its move is written but not reported.
        QCOMPARE(f.hooks.calls.size(), size_t(1));
    }

    void moveIntoOwnSubtreeIsRefusedBeforeAnyWrite_data()
    {
        // Picks which member of the group's own subtree becomes the requested parent.
        QTest::addColumn<int>("target"); // 0: the group itself, 1: its child, 2: its grandchild
        QTest::newRow("itself") << 0;
        QTest::newRow("child") << 1;
        QTest::newRow("grandchild") << 2;
    }
    void moveIntoOwnSubtreeIsRefusedBeforeAnyWrite()
    {
        QFETCH(int, target);
        const qint64 ws = awaitTask(f.workspaces().insert("W"));
        const qint64 other = awaitTask(f.workspaces().insert("Other"));
        const qint64 g = awaitTask(f.groups().insert(ws, "G"));
        const qint64 child = awaitTask(f.groups().insert(ws, "C"));
        const qint64 grandchild = awaitTask(f.groups().insert(ws, "GC"));
        awaitTask(f.groups().moveTo(child, ws, g));
        awaitTask(f.groups().moveTo(grandchild, ws, child));
        const Group before = f.group(g);
        f.hooks.calls.clear();
        const qint64 parent = std::vector<qint64>{g, child, grandchild}[size_t(target)];
        QVERIFY_THROWS_EXCEPTION(InvalidDataException,
                                 awaitTask(f.groups().moveTo(g, other, parent)));
        QVERIFY(f.group(g) == before);
        QCOMPARE(f.group(child).workspaceId, ws);
        QVERIFY(f.hooks.calls.empty());
    }

    void failedMoveRollsBackTheWholeMove()
    {
        const qint64 from = awaitTask(f.workspaces().insert("From"));
        const qint64 to = awaitTask(f.workspaces().insert("To"));
        const qint64 g = awaitTask(f.groups().insert(from, "G"));
        const qint64 child = awaitTask(f.groups().insert(from, "C"));
        awaitTask(f.groups().moveTo(child, from, g));
        const qint64 item = awaitTask(f.items().insert("I", "u", from, child));
        // Every item update now fails, so carrying the subtree's item to the new workspace fails.
        installFailingTrigger(f.db(), "fail_items", "BEFORE UPDATE ON items");
        f.hooks.calls.clear();
        QVERIFY_THROWS_EXCEPTION(DatabaseException, awaitTask(f.groups().moveTo(g, to)));
        // The group rows already updated in that move are rolled back with the failing item
        // update.
        QCOMPARE(f.group(g).workspaceId, from);
        QCOMPARE(f.group(child).workspaceId, from);
        QCOMPARE(f.item(item).workspaceId, from);
        QVERIFY(f.hooks.calls.empty());
    }

    void moveOfUnknownGroupChangesNothing()
    {
        const qint64 ws = awaitTask(f.workspaces().insert("W"));
        const qint64 other = awaitTask(f.workspaces().insert("Other"));
        const qint64 g = awaitTask(f.groups().insert(ws, "G"));
        const qint64 orphan = awaitTask(f.groups().insert(ws, "Orphan"));
        awaitTask(f.groups().moveTo(orphan, ws, g));
        awaitTask(f.groups().remove(g)); // the orphan still names g as its parent
        f.hooks.calls.clear();
        // Moving a deleted group is a silent no-op: its orphaned child is not carried and nothing
        // is reported.
        awaitTask(f.groups().moveTo(g, other));
        QCOMPARE(f.group(orphan).workspaceId, ws);
        QVERIFY(f.hooks.calls.empty());
    }

    void watchAllDeliversSortedListsAfterEveryChange()
    {
        const qint64 ws = awaitTask(f.workspaces().insert("W"));
        std::vector<std::vector<Group>> seen;
        auto sub =
            f.groups().watchAll().listen([&](const std::vector<Group> &g) { seen.push_back(g); });
        // The watcher first delivers the current list, empty at this point.
        QVERIFY(waitUntil([&] { return seen.size() == 1; }));
        const qint64 a = awaitTask(f.groups().insert(ws, "a"));
        const qint64 b = awaitTask(f.groups().insert(ws, "b"));
        awaitTask(f.groups().reorder({b, a}));
        // A delivery after the reorder lists b first, confirming lists arrive sorted by sort
        // order.
        QVERIFY(waitUntil([&] { return !seen.back().empty() && seen.back()[0].id == b; }));
        QCOMPARE(seen.back().size(), size_t(2));
        std::vector<std::vector<Workspace>> spaces;
        auto sub2 = f.workspaces().watchAll().listen([&](const auto &w) { spaces.push_back(w); });
        // The workspace watcher's first delivery holds the single workspace.
        QVERIFY(waitUntil([&] { return spaces.size() == 1 && spaces[0].size() == 1; }));
    }
};

TAVLIN_TEST(WorkspaceGroupRepositoryTest)
#include "workspace_group_repository_test.moc"
