/*
 * Exercises the open-state (tab) repository against a fresh database that RepositoryFixture builds
 * before each test and removes after it. Every test runs repository tasks through awaitTask, reads
 * rows back with tabOf or modesAndOrders, and compares the change-hook calls the fixture recorded.
 * init seeds two workspaces and five items, then clears the recorded calls so only each test's own
 * writes are counted. The cases cover preview replacement, appending permanent tabs after the
 * highest sort order, mode changes, touch and close, reorder with its listener, and tabs vanishing
 * when their item or workspace is deleted.
 */
#include "data/repositories/repository_fixture.h"
#include "harness/test_registry.h"

#include <QtTest/QTest>

using namespace tavlin;
using namespace tavlin::test;

class OpenStateRepositoryTest : public QObject
{
    Q_OBJECT
private:
    RepositoryFixture f;
    qint64 m_ws1 = 0;
    qint64 m_ws2 = 0;
    std::vector<qint64> m_items; // five items in workspace 1

    // Returns the item's open-state row, or nullopt when the item has no tab; the tests treat an
    // item as having at most one row, whichever workspace it is open in.
    std::optional<OpenState> tabOf(qint64 itemId)
    {
        return awaitTask(f.openStates().getByItemId(itemId));
    }
    // Renders every row as "itemId:mode:sortOrder" in getAll's order, so a single comparison
    // checks both the values and the order, which follows sortOrder in the reorder test.
    QStringList modesAndOrders()
    {
        QStringList out;
        for (const auto &row : awaitTask(f.openStates().getAll()))
            out << QStringLiteral("%1:%2:%3").arg(row.itemId).arg(row.mode).arg(row.sortOrder);
        return out;
    }

private Q_SLOTS:
    void init()
    {
        f.setUp();
        m_ws1 = awaitTask(f.workspaces().insert("One"));
        m_ws2 = awaitTask(f.workspaces().insert("Two"));
        m_items.clear();
        for (int i = 0; i < 5; ++i)
            m_items.push_back(awaitTask(f.items().insert(QString("item%1").arg(i), "u", m_ws1)));
        // The workspace and item inserts above report through the hook too; clearing here keeps
        // those reports out of every test's expectations.
        f.hooks.calls.clear();
    }
    void cleanup() { f.tearDown(); }

    void previewReplacesOnlyTheWorkspacesPreview()
    {
        const qint64 first = awaitTask(f.openStates().openPreview(m_ws1, m_items[0]));
        const qint64 other = awaitTask(f.openStates().openPreview(m_ws2, m_items[1]));
        // A second preview in workspace 1 replaces the first row under a new id, while workspace
        // 2's preview is untouched, leaving exactly two rows.
        const qint64 second = awaitTask(f.openStates().openPreview(m_ws1, m_items[2]));
        const auto rows = awaitTask(f.openStates().getAll());
        QCOMPARE(rows.size(), size_t(2));
        QVERIFY(!tabOf(m_items[0]));
        const OpenState preview = *tabOf(m_items[2]);
        QCOMPARE(preview.id, second);
        QCOMPARE(preview.mode, QString("preview"));
        // Previews sit at sort order 0 with no sync id, which is why opening them records no hook
        // call at all.
        QCOMPARE(preview.sortOrder, qint64(0));
        QCOMPARE(preview.syncId, std::nullopt);
        QVERIFY(preview.lastOpenedAt.secsTo(QDateTime::currentDateTime()) < 5);
        QCOMPARE(tabOf(m_items[1])->id, other);
        QVERIFY(first != second);
        QVERIFY(f.hooks.calls.empty());
        // Both remaining rows are previews, so the non-preview query comes back empty.
        QVERIFY(awaitTask(f.openStates().getNonPreview()).empty());
    }

    void openPermanentCreatesAtTheEndOfTheWorkspace()
    {
        const qint64 first = awaitTask(f.openStates().openPermanent(m_ws1, m_items[0]));
        // In an empty workspace the first permanent tab gets 0 + 1000.
        QCOMPARE(tabOf(m_items[0])->sortOrder, qint64(1000));
        // Raising the only permanent tab to 3000 by hand shows the next order comes from the
        // highest existing order, not a count: 3000 + 1000 = 4000.
        f.set(f.db().openStates, {.sortOrder = 3000}, first);
        awaitTask(f.openStates().openPreview(m_ws1, m_items[4])); // previews count, at 0
        f.hooks.calls.clear();
        // Captured before the write so the reported timestamp can be checked to lie within five
        // seconds of it.
        const PreciseNow before = preciseNow();
        awaitTask(f.openStates().openPermanent(m_ws1, m_items[1]));
        const OpenState tab = *tabOf(m_items[1]);
        QCOMPARE(tab.sortOrder, qint64(4000));
        QCOMPARE(tab.mode, QString("permanent"));
        QCOMPARE(tab.workspaceId, m_ws1);
        QVERIFY(tab.syncId && isUuidV4(*tab.syncId));

        QCOMPARE(f.hooks.calls.size(), size_t(1));
        const HookCall &call = f.hooks.calls[0];
        QCOMPARE(call.entity, QString("open_state"));
        QCOMPARE(call.action, QString("create"));
        QCOMPARE(call.syncId, *tab.syncId);
        QStringList keys;
        for (const auto &[key, value] : call.data.items())
            keys << QString::fromStdString(key);
        // Keys are compared in order, so the payload keeps insertion order: the two sync ids
        // first, then mode, sort_order and last_opened_at.
        QCOMPARE(keys, (QStringList{"item_sync_id", "workspace_sync_id", "mode", "sort_order",
                                    "last_opened_at"}));
        QCOMPARE(QString::fromStdString(call.data["item_sync_id"].get<std::string>()),
                 *f.item(m_items[1]).syncId);
        QCOMPARE(QString::fromStdString(call.data["workspace_sync_id"].get<std::string>()),
                 *f.workspace(m_ws1).syncId);
        QVERIFY(call.data["mode"] == "permanent");
        QVERIFY(call.data["sort_order"] == 4000);
        const QString opened =
            QString::fromStdString(call.data["last_opened_at"].get<std::string>());
        // The reported time has millisecond precision, optionally followed by three more fraction
        // digits, and no zone suffix.
        QVERIFY2(QRegularExpression(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(\d{3})?$)")
                     .match(opened)
                     .hasMatch(),
                 qPrintable(opened));
        // The first 23 characters are "YYYY-MM-DDTHH:MM:SS.mmm" (10 + 1 + 8 + 1 + 3), which the
        // millisecond ISO parser reads even when extra digits follow.
        const QDateTime parsed = QDateTime::fromString(opened.left(23), Qt::ISODateWithMs);
        QVERIFY(qAbs(parsed.msecsTo(before.time)) < 5000);
        // The reported time must match the stored lastOpenedAt to the second.
        QCOMPARE(parsed.toSecsSinceEpoch(), tab.lastOpenedAt.toSecsSinceEpoch());
    }

    void openPermanentKeepsAnExistingTabWhereItIs_data()
    {
        QTest::addColumn<QString>("existing"); // preview, pinned, other workspace
        QTest::addColumn<QStringList>("reports");
        // A preview has no sync id, so promoting it in place reports nothing.
        QTest::newRow("preview becomes permanent in place, unreported")
            << "preview" << QStringList{};
        QTest::newRow("pinned loses its pin") << "pinned" << QStringList{"open_state update"};
        // Opening the item in workspace 1 while its tab lives in workspace 2 keeps the row in
        // workspace 2.
        QTest::newRow("open in another workspace stays there")
            << "other" << QStringList{"open_state update"};
    }
    void openPermanentKeepsAnExistingTabWhereItIs()
    {
        QFETCH(QString, existing);
        QFETCH(QStringList, reports);
        const qint64 item = m_items[0];
        qint64 rowId = 0;
        if (existing == "preview") {
            rowId = awaitTask(f.openStates().openPreview(m_ws1, item));
        } else if (existing == "pinned") {
            rowId = awaitTask(f.openStates().openPermanent(m_ws1, item));
            awaitTask(f.openStates().pin(item));
        } else {
            rowId = awaitTask(f.openStates().openPermanent(m_ws2, item));
        }
        const OpenState before = *tabOf(item);
        f.hooks.calls.clear();

        // Reopening returns the existing row id; the row count stays one, and workspace, sort
        // order and sync id carry over, with only the mode becoming permanent.
        QCOMPARE(awaitTask(f.openStates().openPermanent(m_ws1, item)), rowId);
        const OpenState after = *tabOf(item);
        QCOMPARE(awaitTask(f.openStates().getAll()).size(), size_t(1));
        QCOMPARE(after.mode, QString("permanent"));
        QCOMPARE(after.workspaceId, before.workspaceId);
        QCOMPARE(after.sortOrder, before.sortOrder);
        QCOMPARE(after.syncId, before.syncId);
        QStringList seen;
        // Every report here names the kept row and carries exactly two keys, mode first and
        // last_opened_at.
        for (const auto &call : f.hooks.calls) {
            seen << call.entity + " " + call.action;
            QCOMPARE(call.syncId, *after.syncId);
            QCOMPARE(call.data.size(), size_t(2));
            QVERIFY(call.data.begin().key() == "mode");
            QVERIFY(call.data["mode"] == "permanent");
            QVERIFY(call.data.contains("last_opened_at"));
        }
        QCOMPARE(seen, reports);
    }

    void modeChangesReportTheNewMode()
    {
        awaitTask(f.openStates().openPermanent(m_ws1, m_items[0]));
        f.hooks.calls.clear();
        awaitTask(f.openStates().pin(m_items[0]));
        QCOMPARE(tabOf(m_items[0])->mode, QString("pinned"));
        awaitTask(f.openStates().unpin(m_items[0]));
        QCOMPARE(tabOf(m_items[0])->mode, QString("permanent"));
        awaitTask(f.openStates().pin(m_items[0]));
        awaitTask(f.openStates().promoteToPermament(m_items[0]));
        QCOMPARE(tabOf(m_items[0])->mode, QString("permanent"));
        // Promoting from pinned keeps the tab's original sort order of 1000.
        QCOMPARE(tabOf(m_items[0])->sortOrder, qint64(1000));
        // Each transition reports only the new mode, one update per call.
        QCOMPARE(f.hooks.texts(), (QStringList{R"(open_state update {"mode":"pinned"})",
                                               R"(open_state update {"mode":"permanent"})",
                                               R"(open_state update {"mode":"pinned"})",
                                               R"(open_state update {"mode":"permanent"})"}));
        // A preview kept by the tab bar has no sync identifier: nothing to report.
        awaitTask(f.openStates().openPreview(m_ws1, m_items[1]));
        f.hooks.calls.clear();
        awaitTask(f.openStates().promoteToPermament(m_items[1]));
        awaitTask(f.openStates().pin(m_items[1]));
        QCOMPARE(tabOf(m_items[1])->mode, QString("pinned"));
        awaitTask(f.openStates().pin(m_items[4])); // no tab at all
        // Neither the sync-id-less tab nor an item with no tab produces a hook call.
        QVERIFY(f.hooks.calls.empty());
    }

    void closeAndTouch()
    {
        awaitTask(f.openStates().openPermanent(m_ws1, m_items[0]));
        const QString syncId = *tabOf(m_items[0])->syncId;
        const qint64 row = tabOf(m_items[0])->id;
        // Both times are pushed back to the epoch so touch's refresh to the current time is
        // detectable.
        f.set(f.db().openStates,
              {.lastOpenedAt = QDateTime::fromSecsSinceEpoch(0),
               .updatedAt = QDateTime::fromSecsSinceEpoch(0)},
              row);
        f.hooks.calls.clear();
        awaitTask(f.openStates().touch(m_items[0]));
        QVERIFY(tabOf(m_items[0])->lastOpenedAt.secsTo(QDateTime::currentDateTime()) < 5);
        QVERIFY(tabOf(m_items[0])->updatedAt.secsTo(QDateTime::currentDateTime()) < 5);
        // touch updates the times but sends no report.
        QVERIFY(f.hooks.calls.empty());
        awaitTask(f.openStates().close(m_items[0]));
        // Closing an item that no longer has a tab is a no-op: only one delete is reported, with
        // an empty payload.
        awaitTask(f.openStates().close(m_items[0]));
        QVERIFY(!tabOf(m_items[0]));
        QCOMPARE(f.hooks.texts(), QStringList{"open_state delete {}"});
        // The delete names the row by the sync id read before it was removed.
        QCOMPARE(f.hooks.calls[0].syncId, syncId);
    }

    void reorderByItemIdsNumbersListedTabsAndCallsTheListener()
    {
        for (int i : {0, 1, 2})
            awaitTask(f.openStates().openPermanent(m_ws1, m_items[size_t(i)]));
        awaitTask(f.openStates().openPreview(m_ws1, m_items[3]));
        int listenerCalls = 0;
        f.openStates().setReorderListener([&] { ++listenerCalls; });
        f.hooks.calls.clear();

        // Item 4 has no tab; the preview has no sync identifier.
        awaitTask(
            f.openStates().reorderByItemIds({m_items[2], m_items[4], m_items[3], m_items[0]}));
        // Each listed item is numbered by its list position times 1000: item 2 gets 1000, item 4
        // has no tab so 2000 goes unused, the preview gets 3000, and item 0 gets 4000. The
        // unlisted item 1 keeps its 2000 from opening.
        QCOMPARE(modesAndOrders(), (QStringList{QString("%1:permanent:1000").arg(m_items[2]),
                                                QString("%1:permanent:2000").arg(m_items[1]),
                                                QString("%1:preview:3000").arg(m_items[3]),
                                                QString("%1:permanent:4000").arg(m_items[0])}));
        // Only the two permanent tabs with sync ids are reported, in list order; the preview's
        // change is silent.
        QCOMPARE(f.hooks.texts(), (QStringList{R"(open_state update {"sort_order":1000})",
                                               R"(open_state update {"sort_order":4000})"}));
        QCOMPARE(f.hooks.calls[0].syncId, *tabOf(m_items[2])->syncId);
        // The listener fires once per reorder call, including calls that change nothing.
        QCOMPARE(listenerCalls, 1);

        f.hooks.calls.clear();
        const auto before = awaitTask(f.openStates().getAll());
        // An empty list leaves every row as it was and reports nothing.
        awaitTask(f.openStates().reorderByItemIds({}));
        QVERIFY(awaitTask(f.openStates().getAll()) == before);
        QVERIFY(f.hooks.calls.empty());
        QCOMPARE(listenerCalls, 2);

        // Neither id has a tab (12345 matches no row), so nothing changes.
        awaitTask(f.openStates().reorderByItemIds({m_items[4], 12345}));
        QVERIFY(awaitTask(f.openStates().getAll()) == before);
        QVERIFY(f.hooks.calls.empty());
        QCOMPARE(listenerCalls, 3);
    }

    void deletingTheItemOrWorkspaceClosesItsTabs()
    {
        awaitTask(f.openStates().openPermanent(m_ws1, m_items[0]));
        awaitTask(f.openStates().openPermanent(m_ws2, m_items[1]));
        f.hooks.calls.clear();
        std::vector<size_t> sizes;
        auto sub = f.openStates().watchAll().listen(
            [&](const auto &rows) { sizes.push_back(rows.size()); });
        // The watcher first delivers the current list of two rows.
        QVERIFY(waitUntil([&] { return sizes.size() == 1; }));
        awaitTask(f.items().remove(m_items[0]));
        // Deleting the item takes its tab with it, leaving one row.
        QVERIFY(waitUntil([&] { return sizes.back() == 1; }));
        awaitTask(f.workspaces().remove(m_ws2));
        QVERIFY(waitUntil([&] { return sizes.back() == 0; }));
        // Only the item and workspace deletions are reported; the tab rows removed along with them
        // send no open_state deletes.
        QCOMPARE(f.hooks.texts(), (QStringList{"item delete {}", "workspace delete {}"}));
    }
};

TAVLIN_TEST(OpenStateRepositoryTest)
#include "open_state_repository_test.moc"
