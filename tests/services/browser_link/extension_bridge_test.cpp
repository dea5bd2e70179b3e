/*
 * Tests ExtensionBridge through a BridgeRig that init() builds for each test function and
 * cleanup() destroys, so the database, the received list and the delays start empty every time.
 * Some tests call bridge commands and compare what the fake extension received. Others send
 * extension messages and then poll repositories or the received list, because the flows those
 * messages start are not awaited. Received messages are compared as dumped text, so both key order
 * and message order count. The rig's onDelay hook lets a test act while a flow is paused.
 */
#include "services/extension_bridge.h"

#include "bridge_rig.h"
#include "harness/test_registry.h"
#include "harness/test_support.h"
#include "providers/connection_notifier.h"
#include "services/workspace_colors.h"

#include <QSignalSpy>
#include <QtTest/QTest>

#include <memory>

using namespace tavlin;
using namespace tavlin::test;

namespace
{

QString dumped(const QList<Json> &messages)
{
    // The messages are collected into one JSON array so that a single text comparison checks them
    // all.
    Json all = Json::array();
    for (const Json &m : messages)
        all.push_back(m);
    return QString::fromStdString(all.dump());
}

} // namespace

class ExtensionBridgeTest : public QObject
{
    Q_OBJECT

    std::unique_ptr<BridgeRig> rig;

private Q_SLOTS:
    void init()
    {
        rig = std::make_unique<BridgeRig>();
        // A failed start fails this test function before its body runs.
        QVERIFY(rig->start());
    }

    void cleanup() { rig.reset(); }

    void commandsPutTypeFirstAndFieldsInOrder()
    {
        Item item;
        item.id = 7;
        item.workspaceId = 3;
        item.url = "https://example.com/ä";
        auto &bridge = *rig->bridge;
        // With an empty workspace name and no colour, the expected output still has workspaceName
        // '' but no groupColor key. The non-ASCII URL has to arrive unchanged.
        bridge.openPreview(item, "Work", QString("green"));
        bridge.openPermanent(item, "", std::nullopt);
        bridge.focusTab(7);
        bridge.closeTab(7);
        bridge.navigateTab(7, "https://new.example");
        bridge.promoteTab(7, 3);
        bridge.refreshAllTabs();
        bridge.pullTabs();
        bridge.syncTabs();
        bridge.reorderTabGroups({3, 1, 2});
        // Ten commands were issued, so all ten messages are waited for before the comparison.
        QVERIFY(rig->waitForMessages(10));
        QCOMPARE(
            dumped(rig->received),
            jsonText("[{'type':'open_preview','url':'https://example.com/"
                     "ä','workspaceId':3,'itemId':7,'workspaceName':'Work','groupColor':'green'},"
                     "{'type':'open_permanent','url':'https://example.com/"
                     "ä','workspaceId':3,'itemId':7,'workspaceName':''},"
                     "{'type':'focus_tab','itemId':7},{'type':'close_tab','itemId':7},"
                     "{'type':'navigate_tab','itemId':7,'url':'https://new.example'},"
                     "{'type':'promote_tab','itemId':7,'workspaceId':3},"
                     "{'type':'refresh_all_tabs'},{'type':'pull_tabs'},{'type':'sync_tabs'},"
                     "{'type':'reorder_tab_groups','workspaceIds':[3,1,2]}]"));
    }

    void colourFollowsTheWorkspacePosition()
    {
        std::vector<Workspace> ordered(10);
        for (qint64 i = 0; i < 10; ++i)
            ordered[std::size_t(i)].id = 100 + i;
        // The colour depends on the id's index in the list: index 0 gives blue, 7 gives pink and 9
        // gives green. An id that is not in the list gives nullopt.
        QCOMPARE(ExtensionBridge::groupColorOf(ordered, 100), QString("blue"));
        QCOMPARE(ExtensionBridge::groupColorOf(ordered, 107), QString("pink"));
        QCOMPARE(ExtensionBridge::groupColorOf(ordered, 109), QString("green"));
        QCOMPARE(ExtensionBridge::groupColorOf(ordered, 5), std::nullopt);
        // Index 9 is checked both by name above and here as a packed 32-bit value.
        QCOMPARE(workspace_colors::colorAt(9), 0xFF34A853u);
    }

    void refreshSendsEveryTabThenDone()
    {
        const qint64 work = rig->addWorkspace("Work");
        const qint64 home = rig->addWorkspace("Home");
        const qint64 preview = rig->addItem(work, "https://preview.example");
        const qint64 permanent = rig->addItem(work, "https://permanent.example");
        const qint64 doomed = rig->addItem(work, "https://doomed.example");
        const qint64 pinned = rig->addItem(home, "https://pinned.example");
        auto &tabs = rig->openStates();
        awaitTask(tabs.openPreview(work, preview));
        awaitTask(tabs.openPermanent(work, permanent));
        awaitTask(tabs.openPermanent(work, doomed));
        awaitTask(tabs.openPermanent(home, pinned));
        awaitTask(tabs.pin(pinned));
        // Tab order is preview, permanent, doomed, pinned; the pinned tab sits in the second
        // workspace.
        awaitTask(tabs.reorderByItemIds({preview, permanent, doomed, pinned}));

        // The item of the third tab disappears while the flow pauses after the first one.
        bool deleted = false;
        rig->onDelay = [&]() -> QCoro::Task<void> {
            // std::exchange returns false only the first time, so only the first pause removes the
            // doomed item; later pauses are merely recorded.
            if (!std::exchange(deleted, true))
                co_await rig->items().remove(doomed);
        };
        rig->sendFromExtension(Json{{"type", "request_refresh"}});
        QVERIFY(rig->waitForMessages(4));
        // The short wait leaves room for any extra message to arrive, so the exact comparison
        // below would catch it.
        QTest::qWait(20);
        const auto expected = QString("["
                                      "{'type':'open_preview','url':'https://"
                                      "preview.example','workspaceId':%1,'itemId':%3,'"
                                      "workspaceName':'Work','groupColor':'blue'},"
                                      "{'type':'open_permanent','url':'https://"
                                      "permanent.example','workspaceId':%1,'itemId':%4,'"
                                      "workspaceName':'Work','groupColor':'blue'},"
                                      "{'type':'open_permanent','url':'https://"
                                      "pinned.example','workspaceId':%2,'itemId':%5,'workspaceName'"
                                      ":'Home','groupColor':'green'},"
                                      "{'type':'refresh_done'}]")
                                  .arg(work)
                                  .arg(home)
                                  .arg(preview)
                                  .arg(permanent)
                                  .arg(pinned);
        // The preview tab is sent as open_preview; the pinned tab is sent as open_permanent. Work
        // gets blue and Home gets green, matching their positions. Doomed is skipped and
        // refresh_done comes last.
        QCOMPARE(dumped(rig->received), jsonText(expected));
        // One pause per tab sent; none for the tab whose item was gone.
        QCOMPARE(rig->delays, (QList<qint64>{100, 100, 100}));
    }

    void refreshWithoutTabsStillEnds()
    {
        // With no tab rows the flow answers refresh_done at once and never pauses.
        rig->sendFromExtension(Json{{"type", "request_refresh"}});
        QVERIFY(rig->waitForMessages(1));
        QCOMPARE(dumped(rig->received), jsonText("[{'type':'refresh_done'}]"));
        QVERIFY(rig->delays.isEmpty());
    }

    void pullOpensPermanentTabsForItemsWithoutOne()
    {
        const qint64 work = rig->addWorkspace("Work");
        const qint64 home = rig->addWorkspace("Home");
        const qint64 a = rig->addItem(work, "https://a.example");
        const qint64 b = rig->addItem(home, "https://b.example");
        const qint64 c = rig->addItem(home, "https://c.example");
        const qint64 last = rig->addItem(home, "https://last.example");
        awaitTask(rig->openStates().openPreview(home, b));

        // Entries: a comes with a wrong workspace id; b already has a tab; c has no workspaceId; a
        // differs from a only in case and trailing slash; one URL matches no item; last is valid.
        rig->sendFromExtension(jsonOf("{'type':'pull_tabs_response','tabs':["
                                      "{'url':'https://a.example','workspaceId':999},"
                                      "{'url':'https://b.example','workspaceId':1},"
                                      "{'url':'https://c.example'},"
                                      "{'url':'https://A.example/','workspaceId':1},"
                                      "{'url':'https://unknown.example','workspaceId':1},"
                                      "{'url':'https://last.example','workspaceId':1}]}"));
        // The last entry's tab is the signal that the list has been handled.
        QVERIFY(rig->waitForTab(last));

        const auto tabA = rig->tabOf(a);
        QVERIFY(tabA);
        QCOMPARE(tabA->mode, kModePermanent);
        QCOMPARE(tabA->workspaceId, work); // the item's own workspace, not the one reported
        QCOMPARE(rig->tabOf(b)->mode, kModePreview); // had a tab already: untouched
        QVERIFY(!rig->tabOf(c));                     // no workspaceId: skipped
        // Three rows: a, b and last. The case and slash variant of a adds no fourth row.
        QCOMPARE(awaitTask(rig->openStates().getAll()).size(), std::size_t(3));
        QVERIFY(rig->received.isEmpty()); // nothing is answered
    }

    void pullStopsAtAnEntryOfTheWrongType()
    {
        const qint64 work = rig->addWorkspace("Work");
        const qint64 a = rig->addItem(work, "https://a.example");
        const qint64 b = rig->addItem(work, "https://b.example");
        // The string workspaceId on b's entry stops the handling, so only a gets a tab.
        rig->sendFromExtension(jsonOf("{'type':'pull_tabs_response','tabs':["
                                      "{'url':'https://a.example','workspaceId':1},"
                                      "{'url':'https://b.example','workspaceId':'1'}]}"));
        // Here a non-object entry comes first and stops the handling before the valid b entry.
        rig->sendFromExtension(
            jsonOf("{'type':'pull_tabs_response','tabs':["
                   "'not an object', {'url':'https://b.example','workspaceId':1}]}"));
        QVERIFY(rig->waitForTab(a));
        // The next flow's answer marks that both pulls have ended.
        rig->sendFromExtension(Json{{"type", "request_refresh"}});
        // The two messages are a's open_permanent from the refresh and refresh_done.
        QVERIFY(rig->waitForMessages(2));
        QVERIFY(!rig->tabOf(b));
    }

    void syncMapsGroupsAndTabs()
    {
        const qint64 work = rig->addWorkspace("Work");
        const qint64 home = rig->addWorkspace("Home");
        // "Dup" and "dup" differ only in case and hold items with the same URL; the expected
        // answer uses the later one.
        const qint64 dupFirst = rig->addWorkspace("Dup");
        const qint64 dupLater = rig->addWorkspace("dup");
        const qint64 root = rig->addItem(work, "https://site.com");
        const qint64 docs = rig->addItem(work, "https://site.com/docs");
        // Items with empty and slash-only URLs must match no tab.
        rig->addItem(work, "");
        rig->addItem(work, "///");
        rig->addItem(dupFirst, "https://dup.com");
        const qint64 dupItem = rig->addItem(dupLater, "https://dup.com");
        awaitTask(rig->openStates().openPermanent(work, docs));
        awaitTask(rig->openStates().pin(docs));

        // Group work: tab 101 (other scheme, longer path) maps to docs, 102 (case and trailing
        // slash) maps to root, and the empty URL, the missing tabId and the unknown site give no
        // mapping. Nowhere matches no workspace, so its tab 105 is dropped. HOME has no tabs but
        // still gets a group mapping. DUP has no groupId, so it gives a tab mapping only. The
        // group without a title is skipped.
        rig->sendFromExtension(jsonOf(
            "{'type':'sync_tabs_response','groups':["
            "{'title':'work','groupId':11,'tabs':["
            "{'url':'http://site.com/docs/page','tabId':101},"
            "{'url':'https://SITE.com/blog/','tabId':102},"
            "{'url':'','tabId':103},"
            "{'url':'https://site.com/x'},"
            "{'url':'https://nomatch.org','tabId':104}]},"
            "{'title':'Nowhere','groupId':12,'tabs':[{'url':'https://site.com','tabId':105}]},"
            "{'title':'HOME','groupId':13},"
            "{'title':'DUP','tabs':[{'url':'dup.com/','tabId':106}]},"
            "{'groupId':14,'tabs':[{'url':'https://site.com','tabId':107}]}]}"));
        QVERIFY(rig->waitForMessages(1));
        // For each group, its tab mappings come before its group mapping, and each tab mapping
        // carries the item's stored URL, not the tab's.
        const QString expected =
            QString("{'type':'sync_tabs_done','mappings':["
                    "{'itemId':%1,'tabId':101,'workspaceId':%3,'url':'https://site.com/docs'},"
                    "{'itemId':%2,'tabId':102,'workspaceId':%3,'url':'https://site.com'},"
                    "{'workspaceId':%3,'groupId':11,'workspaceName':'Work','groupColor':'blue'},"
                    "{'workspaceId':%4,'groupId':13,'workspaceName':'Home','groupColor':'green'},"
                    "{'itemId':%5,'tabId':106,'workspaceId':%6,'url':'https://dup.com'}]}")
                .arg(docs)
                .arg(root)
                .arg(work)
                .arg(home)
                .arg(dupItem)
                .arg(dupLater);
        QCOMPARE(QString::fromStdString(rig->received.first().dump()), jsonText(expected));
        QCOMPARE(rig->tabOf(docs)->mode, kModePinned); // had a tab: left alone
        QCOMPARE(rig->tabOf(root)->mode, kModePermanent);
        QCOMPARE(rig->tabOf(dupItem)->workspaceId, dupLater);
    }

    void syncWithoutGroupsOrWithABadGroupGivesNoAnswer()
    {
        const qint64 work = rig->addWorkspace("Work");
        const qint64 root = rig->addItem(work, "https://site.com");
        // Without a groups key there is no answer.
        rig->sendFromExtension(Json{{"type", "sync_tabs_response"}});
        // The title 5 stops the handling after the first group, whose tab is still opened.
        rig->sendFromExtension(
            jsonOf("{'type':'sync_tabs_response','groups':["
                   "{'title':'Work','tabs':[{'url':'https://site.com','tabId':1}]},"
                   "{'title':5}]}"));
        QVERIFY(rig->waitForTab(root)); // what was done before the bad group stays
        rig->sendFromExtension(jsonOf("{'type':'sync_tabs_response','groups':[]}"));
        QVERIFY(rig->waitForMessages(1));
        QTest::qWait(20);
        // Only the answer to the empty groups list arrives; neither earlier message produced one.
        QCOMPARE(dumped(rig->received), jsonText("[{'type':'sync_tabs_done','mappings':[]}]"));
    }

    void tabsReorderedRenumbersOnlyForTwoOrMore()
    {
        const qint64 work = rig->addWorkspace("Work");
        const qint64 a = rig->addItem(work, "https://a.example");
        const qint64 b = rig->addItem(work, "https://b.example");
        awaitTask(rig->openStates().openPermanent(work, a));
        awaitTask(rig->openStates().openPermanent(work, b));
        int renumberings = 0;
        rig->openStates().setReorderListener([&] { ++renumberings; });

        // ignoreMessage also fails the test if this log line never appears, so each call here
        // asserts that its line is written.
        QTest::ignoreMessage(QtDebugMsg,
                             qPrintable(QString("[Bridge] tabs_reordered: [%1]").arg(b)));
        // A single id is logged but causes no renumbering.
        rig->bridge->handleMessage(Json{{"type", "tabs_reordered"}, {"itemIds", {b}}});
        QTest::ignoreMessage(QtDebugMsg, "[Bridge] tabs_reordered: null");
        rig->bridge->handleMessage(Json{{"type", "tabs_reordered"}});
        // A list holding something else than integers ends the handling before the log line.
        rig->bridge->handleMessage(jsonOf("{'type':'tabs_reordered','itemIds':[1,'2']}"));
        QTest::ignoreMessage(
            QtDebugMsg, qPrintable(QString("[Bridge] tabs_reordered: [%1, %2]").arg(b).arg(a)));
        // Sent through the socket, so the wait below is needed.
        rig->sendFromExtension(Json{{"type", "tabs_reordered"}, {"itemIds", {b, a}}});
        QVERIFY(waitUntil([&] { return renumberings == 1; }));
        const auto all = awaitTask(rig->openStates().getAll());
        QCOMPARE(all.size(), std::size_t(2));
        QCOMPARE(all[0].itemId, b);
        // Renumbering puts b first and gives sort orders in steps of 1000, starting at 1000.
        QCOMPARE(all[0].sortOrder, 1000);
        QCOMPARE(all[1].sortOrder, 2000);
        // Still one after the query, so no further renumbering followed.
        QCOMPARE(renumberings, 1);
    }

    void tabClosedClosesAndCallsBack()
    {
        const qint64 work = rig->addWorkspace("Work");
        const qint64 a = rig->addItem(work, "https://a.example");
        awaitTask(rig->openStates().openPermanent(work, a));
        QList<qint64> closed;
        rig->bridge->setTabClosedCallback([&](qint64 id) { closed << id; });
        rig->sendFromExtension(Json{{"type", "tab_closed"}});
        // A missing itemId and a string itemId are both ignored; only the integer id reaches the
        // callback.
        rig->sendFromExtension(jsonOf("{'type':'tab_closed','itemId':'1'}"));
        rig->sendFromExtension(Json{{"type", "tab_closed"}, {"itemId", a}});
        QVERIFY(waitUntil([&] { return !closed.isEmpty(); }));
        QCOMPARE(closed, QList<qint64>{a});
        QVERIFY(waitUntil([&] { return !rig->tabOf(a); }));
    }

    void tabUpdatedReachesTheItem()
    {
        const qint64 work = rig->addWorkspace("Work");
        const qint64 a = rig->addItem(work, "https://a.example", "Old");
        rig->sendFromExtension(jsonOf(QString("{'type':'tab_updated','itemId':%1,"
                                              "'url':'https://a.example/new','title':'New'}")
                                          .arg(a)));
        // The flow is polled until the URL changes; the title is checked after that.
        QVERIFY(waitUntil(
            [&] { return awaitTask(rig->items().getById(a))->url == "https://a.example/new"; }));
        QCOMPARE(awaitTask(rig->items().getById(a))->title, QString("New"));
    }

    void addCurrentTabInsertsAnItemAtTheTopLevel()
    {
        const qint64 work = rig->addWorkspace("Work");
        // Without a workspaceId, the item must not land in work.
        rig->sendFromExtension(
            jsonOf("{'type':'add_current_tab','url':'https://x.example',"
                   "'title':'X','favIconUrl':'https://x.example/icon.png'}")); // no workspaceId
        rig->sendFromExtension(jsonOf(
            QString("{'type':'add_current_tab',"
                    "'url':'https://y.example','title':'Y','favIconUrl':'https://y.example/i.png',"
                    "'workspaceId':%1}")
                .arg(work)));
        std::vector<Item> items;
        QVERIFY(waitUntil([&] {
            items = awaitTask(rig->items().getByWorkspaceId(work));
            return !items.empty();
        }));
        // Waits a little and reads again, so that a late insert from the first message would show
        // up as a second item.
        QTest::qWait(20);
        items = awaitTask(rig->items().getByWorkspaceId(work));
        QCOMPARE(items.size(), std::size_t(1));
        QCOMPARE(items[0].url, QString("https://y.example"));
        QCOMPARE(items[0].title, QString("Y"));
        QCOMPARE(items[0].icon, QString("https://y.example/i.png"));
        // favIconUrl is stored as the icon, and the new item has no group.
        QCOMPARE(items[0].groupId, std::nullopt);
    }

    void connectionNotifierFollowsTheExtension()
    {
        ConnectionNotifier notifier;
        QSignalSpy changed(&notifier, &ConnectionNotifier::changed);
        notifier.watch(*rig->bridge);
        // The extension connected before watch(), and the notifier still reports false because
        // only changes after watch() count.
        QCOMPARE(notifier.connected(), false); // connected earlier, but no present value
        auto second = connectClient(rig->server->boundPort());
        QVERIFY(second);
        // A second client connecting produces exactly one change, to true.
        QCOMPARE(changed.count(), 1);
        QCOMPARE(notifier.connected(), true);
        second->close();
        QVERIFY(waitUntil([&] { return changed.count() == 2; }));
        QCOMPARE(notifier.connected(), false);
        notifier.dispose();
        auto third = connectClient(rig->server->boundPort());
        QVERIFY(third);
        // After dispose(), a new connection produces no further change.
        QCOMPARE(changed.count(), 2);
    }
};

TAVLIN_TEST(ExtensionBridgeTest)
#include "extension_bridge_test.moc"
