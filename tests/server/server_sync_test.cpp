/*
 * Covers the sync service over the wire. push_change sends single record changes, full_sync merges
 * a device's records with the server's, check_status reports counts, and subscribe turns on
 * events; WallClock orders device time strings. Small builders make the JSON of push requests and
 * of workspace, group, item and open-tab records. byId indexes a list from a full-sync reply by
 * sync_id, and requireOk fails the test on an error reply. SimDevice plays a device that keeps
 * records and merges replies, used where several devices must agree. Sync timestamps are change
 * counters sent as strings, one step per stored change, and a device sends back the last one it
 * saw as last_sync_at.
 */
#include "sim_device.h"
#include "sync_test_client.h"
#include "wall_clock.h"

#include "harness/test_registry.h"
#include "harness/test_support.h"

#include <QtTest/QTest>

using namespace tavlin::test;
using Kind = tavlin::server::RecordKind;

namespace
{

Json push(const std::string &entity, const std::string &syncId, const std::string &action,
          const Json &data = Json::object())
{
    // Builds the payload of one push_change: which record, which change, and the fields for a
    // create or update. A delete sends the empty default map.
    return Json{{"entity_type", entity}, {"sync_id", syncId}, {"action", action}, {"data", data}};
}

Json workspace(const std::string &name, int sortOrder = 1000)
{
    // The icon is sent as an explicit null.
    return Json{{"name", name}, {"icon", nullptr}, {"sort_order", sortOrder}};
}

// parent is a Json value, so a caller can pass nullptr for a top-level group or a sync id string
// for a nested one.
Json group(const std::string &ws, const Json &parent, const std::string &name)
{
    return Json{{"workspace_sync_id", ws},
                {"parent_group_sync_id", parent},
                {"name", name},
                {"sort_order", 1000}};
}

Json item(const std::string &ws, const Json &group, const std::string &title)
{
    // The url ends in the title, so the title guide gives a url ending in /guide. A test can then
    // tell which record a stored url came from.
    return Json{{"workspace_sync_id", ws},
                {"group_sync_id", group},
                {"title", title},
                {"url", "https://example.org/" + title},
                {"icon", nullptr},
                {"sort_order", 1000},
                {"is_pinned", false},
                {"is_title_custom", false},
                {"notes", ""}};
}

Json openTab(const std::string &itemId, const std::string &ws)
{
    // Only the item and workspace links vary; the mode, sort order and open time are fixed.
    return Json{{"item_sync_id", itemId},
                {"workspace_sync_id", ws},
                {"mode", "permanent"},
                {"sort_order", 1000},
                {"last_opened_at", "2025-03-01T11:00:00.000"}};
}

// An empty full sync: everything the server holds for a device that holds nothing.
Json fresh()
{
    // A null last_sync_at asks for the whole state, and sending no lists means the device offers
    // nothing to merge.
    return Json{{"last_sync_at", nullptr}};
}

// The records of one list of a full-sync reply, by sync id.
std::map<std::string, Json> byId(const Json &data, const char *list)
{
    // A later record with the same sync_id replaces an earlier one, and a missing list gives an
    // empty map. get<std::string> throws if a record lacks a string sync_id.
    std::map<std::string, Json> result;
    for (const Json &r : data.value(list, Json::array()))
        result[r["sync_id"].get<std::string>()] = r;
    return result;
}

void requireOk(const Reply &reply)
{
    if (!reply.ok())
        QFAIL(("request failed: " + reply.msg()).c_str());
}

} // namespace

class ServerSyncTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // Counts include only records that are not deleted. Deleting w2 also removes i2 and t1,
    // leaving 1 workspace, 1 group, 1 item and 0 open states.
    void statusCountsLiveRecords()
    {
        ServerFixture fx;
        fx.start();
        auto a = fx.signedIn("a@x.org");
        // Before any push the account reports no data and zero counts.
        Json empty = a->sync("check_status").data();
        JSON_COMPARE(empty["has_data"], Json(false));
        JSON_COMPARE(empty["workspace_count"], Json(0));

        requireOk(a->sync("push_change", push("workspace", "w1", "create", workspace("One"))));
        requireOk(a->sync("push_change", push("workspace", "w2", "create", workspace("Two"))));
        requireOk(a->sync("push_change", push("group", "g1", "create", group("w1", nullptr, "G"))));
        requireOk(a->sync("push_change", push("item", "i1", "create", item("w1", "g1", "a"))));
        requireOk(a->sync("push_change", push("item", "i2", "create", item("w2", nullptr, "b"))));
        requireOk(a->sync("push_change", push("open_state", "t1", "create", openTab("i2", "w2"))));
        // Deleting a workspace takes its groups, items and tabs with it, as on the devices.
        requireOk(a->sync("push_change", push("workspace", "w2", "delete")));

        Json status = a->sync("check_status").data();
        JSON_COMPARE(status["has_data"], Json(true));
        JSON_COMPARE(status["workspace_count"], Json(1));
        JSON_COMPARE(status["group_count"], Json(1));
        JSON_COMPARE(status["item_count"], Json(1));
        JSON_COMPARE(status["open_state_count"], Json(0));
    }

    // A second device with nothing stored must get every record in its latest form. Each update's
    // fields are merged into the record that the create made.
    void pushedChangesReachAFreshDevice()
    {
        ServerFixture fx;
        fx.start();
        auto a = fx.signedIn("a@x.org");
        requireOk(a->sync("push_change", push("workspace", "w1", "create", workspace("Work"))));
        requireOk(
            a->sync("push_change", push("group", "g1", "create", group("w1", nullptr, "Docs"))));
        requireOk(a->sync("push_change", push("item", "i1", "create", item("w1", "g1", "guide"))));
        // An update carries only the changed fields; the url and other fields from the create stay
        // as they were.
        requireOk(a->sync("push_change", push("item", "i1", "update",
                                              Json{{"title", "Guide"}, {"notes", "# n"}})));
        requireOk(a->sync("push_change", push("workspace", "w1", "update", Json{{"name", "Job"}})));

        auto b = fx.signedIn("a@x.org");
        Reply reply = b->sync("full_sync", fresh());
        requireOk(reply);
        const Json data = reply.data();
        // Five pushes were stored, the creates of w1, g1 and i1 and the updates of i1 and w1, so
        // the counter reads "5".
        JSON_COMPARE(data["sync_timestamp"], Json("5"));
        auto workspaces = byId(data, "workspaces");
        auto items = byId(data, "items");
        QCOMPARE(workspaces.size(), size_t(1));
        JSON_COMPARE(workspaces["w1"]["name"], Json("Job"));
        JSON_COMPARE(workspaces["w1"]["is_deleted"], Json(false));
        JSON_COMPARE(byId(data, "groups")["g1"]["workspace_sync_id"], Json("w1"));
        const Json &i1 = items["i1"];
        JSON_COMPARE(i1["title"], Json("Guide"));
        JSON_COMPARE(i1["notes"], Json("# n"));
        JSON_COMPARE(i1["url"], Json("https://example.org/guide"));
        JSON_COMPARE(i1["group_sync_id"], Json("g1"));
        JSON_COMPARE(i1["is_pinned"], Json(false));
        // The server fills in updated_at as a string.
        QVERIFY(i1["updated_at"].is_string());
        JSON_COMPARE(data["open_states"], Json::array());
    }

    // Which copy wins when a device sends a record the server knows.
    void newerCopyWins_data()
    {
        QTest::addColumn<QString>("deviceTime"); // the device copy's updated_at
        QTest::addColumn<bool>("deviceWins");
        // The server stored its version at now (UTC zone).
        QTest::newRow("device a minute later") << "2025-03-01T12:01:00.000" << true;
        QTest::newRow("device a millisecond later") << "2025-03-01T12:00:00.001" << true;
        // Digits below a millisecond count, so 500 microseconds later still wins.
        QTest::newRow("microseconds later") << "2025-03-01T12:00:00.000500" << true;
        // A tie keeps the server's copy.
        QTest::newRow("same time") << "2025-03-01T12:00:00.000" << false;
        QTest::newRow("device a minute earlier") << "2025-03-01T11:59:00.000" << false;
        // Offsets are converted before comparing: 13:01 at +01:00 is 12:01 UTC, a minute later,
        // and 12:30 at +01:00 is 11:30 UTC, half an hour earlier.
        QTest::newRow("with a zone: later") << "2025-03-01T13:01:00+01:00" << true;
        QTest::newRow("with a zone: earlier") << "2025-03-01T12:30:00+01:00" << false;
        // A time string that cannot be read never wins.
        QTest::newRow("unreadable") << "yesterday" << false;
    }
    void newerCopyWins()
    {
        QFETCH(QString, deviceTime);
        QFETCH(bool, deviceWins);
        ServerFixture fx;
        fx.start();
        auto a = fx.signedIn("a@x.org");
        requireOk(a->sync("push_change", push("workspace", "w1", "create", workspace("Server"))));
        fx.now = fx.now.addSecs(0);

        // The device copy differs in both name and sort order, so the stored result shows which
        // copy won.
        Json mine = workspace("Device", 5000);
        mine["sync_id"] = "w1";
        mine["updated_at"] = deviceTime.toStdString();
        auto b = fx.signedIn("a@x.org");
        // last_sync_at "1" matches the single change already stored, so w1 does not show up in the
        // reply just for being new to the device.
        Reply reply = b->sync("full_sync", Json{{"last_sync_at", "1"}, {"workspaces", {mine}}});
        requireOk(reply);
        auto back = byId(reply.data(), "workspaces");
        // The winner is stored; the reply carries the server's copy only when the device lost.
        QCOMPARE(back.count("w1") == 1, !deviceWins);
        Json stored = byId(fx.connect()->sync("full_sync", fresh()).data(), "workspaces")["w1"];
        auto c = fx.signedIn("a@x.org");
        // A fresh full sync from another device reads what was actually stored.
        stored = byId(c->sync("full_sync", fresh()).data(), "workspaces")["w1"];
        JSON_COMPARE(stored["name"], Json(deviceWins ? "Device" : "Server"));
        JSON_COMPARE(stored["sort_order"], Json(deviceWins ? 5000 : 1000));
    }

    // A partial record made by an update keeps its own fields when a device later offers an older
    // full copy. It takes the fields it lacked, such as url and workspace_sync_id, from that copy.
    void unknownRecordsAreAddedAndFieldsTheServerLacksAreFilled()
    {
        ServerFixture fx;
        fx.start();
        auto a = fx.signedIn("a@x.org");
        // An update for a record the server never saw created holds only the changed field.
        requireOk(a->sync("push_change", push("item", "i1", "update", Json{{"title", "Late"}})));
        // After this step, fx.at(-60) lies 50 s before the partial update, so the device's copy is
        // older.
        fx.now = fx.now.addSecs(10);

        Json full = item("w1", nullptr, "Old");
        full["sync_id"] = "i1";
        full["updated_at"] = fx.at(-60); // older than the server's version
        Json newWorkspace = workspace("W");
        newWorkspace["sync_id"] = "w1";
        newWorkspace["updated_at"] = fx.at(-60);
        Reply reply = a->sync(
            "full_sync",
            Json{{"last_sync_at", nullptr}, {"workspaces", {newWorkspace}}, {"items", {full}}});
        requireOk(reply);
        // The title stays the server's; the fields it lacked come from the device.
        const Json i1 = byId(reply.data(), "items")["i1"];
        JSON_COMPARE(i1["title"], Json("Late"));
        JSON_COMPARE(i1["url"], Json("https://example.org/Old"));
        JSON_COMPARE(i1["workspace_sync_id"], Json("w1"));
        QVERIFY(byId(reply.data(), "workspaces").empty()); // the device holds it as stored
    }

    // Deletion is final. Neither a push nor a full sync brings the record back, whatever time the
    // device copy carries.
    void deletedRecordsStayDeleted()
    {
        ServerFixture fx;
        fx.start();
        auto a = fx.signedIn("a@x.org");
        requireOk(a->sync("push_change", push("workspace", "w1", "create", workspace("W"))));
        requireOk(a->sync("push_change", push("item", "i1", "create", item("w1", nullptr, "x"))));
        requireOk(a->sync("push_change", push("item", "i1", "delete")));

        // A later create or update does not bring it back.
        Reply revive = a->sync("push_change", push("item", "i1", "update", Json{{"title", "y"}}));
        requireOk(revive);
        // accepted false means the push got an answer but nothing was stored, so requireOk still
        // passes.
        JSON_COMPARE(revive.data()["accepted"], Json(false));
        revive = a->sync("push_change", push("item", "i1", "create", item("w1", nullptr, "z")));
        JSON_COMPARE(revive.data()["accepted"], Json(false));

        // A device that still holds it, even with a newer copy, is told to delete it.
        Json stale = item("w1", nullptr, "x");
        stale["sync_id"] = "i1";
        // fx.at(3600) is an hour ahead of the fixture clock, yet the deletion still wins.
        stale["updated_at"] = fx.at(3600);
        Reply reply = a->sync("full_sync", Json{{"last_sync_at", nullptr}, {"items", {stale}}});
        const Json i1 = byId(reply.data(), "items")["i1"];
        JSON_COMPARE(i1["is_deleted"], Json(true));
        // The deleted item is not counted.
        JSON_COMPARE(a->sync("check_status").data()["item_count"], Json(0));

        // Records created under a deleted workspace go the way the devices' databases take
        // them: deleted with it.
        requireOk(a->sync("push_change", push("workspace", "w1", "delete")));
        Reply orphan =
            a->sync("push_change", push("item", "i2", "create", item("w1", nullptr, "late")));
        JSON_COMPARE(orphan.data()["accepted"], Json(false));
        Json offline = item("w1", nullptr, "offline");
        offline["sync_id"] = "i3";
        // i3 is new to the server but points at the deleted w1, so the reply marks it deleted as
        // well.
        offline["updated_at"] = fx.at(60);
        Json oldWorkspace = workspace("W");
        oldWorkspace["sync_id"] = "w1";
        oldWorkspace["updated_at"] = fx.at(60);
        reply = a->sync(
            "full_sync",
            Json{{"last_sync_at", nullptr}, {"workspaces", {oldWorkspace}}, {"items", {offline}}});
        JSON_COMPARE(byId(reply.data(), "workspaces")["w1"]["is_deleted"], Json(true));
        JSON_COMPARE(byId(reply.data(), "items")["i3"]["is_deleted"], Json(true));
        const Json status = a->sync("check_status").data();
        // has_data is false because nothing live remains after w1 is deleted.
        JSON_COMPARE(status["has_data"], Json(false));

        // A deletion of a record the server never had is kept, so it cannot arrive later.
        requireOk(a->sync("push_change", push("item", "ghost", "delete")));
        // ghost points at a workspace the server never had. The stored deletion outranks a copy
        // that is an hour newer.
        Json ghost = item("w9", nullptr, "ghost");
        ghost["sync_id"] = "ghost";
        ghost["updated_at"] = fx.at(3600);
        reply = a->sync("full_sync", Json{{"last_sync_at", nullptr}, {"items", {ghost}}});
        JSON_COMPARE(byId(reply.data(), "items")["ghost"]["is_deleted"], Json(true));
    }

    void replyHoldsWhatChangedSinceTheLastSync()
    {
        ServerFixture fx;
        fx.start();
        auto a = fx.signedIn("a@x.org");
        // SimDevice b keeps the lastSyncAt of each full sync and sends it next time, so replies
        // then hold only changes made after that counter.
        SimDevice b(fx, fx.signedIn("a@x.org"));
        for (const char *id : {"w1", "w2", "w3"})
            requireOk(a->sync("push_change", push("workspace", id, "create", workspace(id))));
        requireOk(a->sync("push_change", push("item", "i1", "create", item("w1", nullptr, "i"))));
        requireOk(b.fullSync());
        QCOMPARE(b.records[0].size(), size_t(3));
        const Json first = b.lastSyncAt;

        // Nothing changed: an empty reply, the same timestamp.
        fx.now = fx.now.addSecs(5);
        Reply idle = b.fullSync();
        requireOk(idle);
        for (const char *list : {"workspaces", "groups", "items", "open_states"})
            JSON_COMPARE(idle.data()[list], Json::array());
        // When nothing changes the counter does not move, so lastSyncAt stays the same.
        JSON_COMPARE(b.lastSyncAt, first);

        // One rename and one deletion elsewhere: the reply holds exactly those.
        fx.now = fx.now.addSecs(5);
        requireOk(a->sync("push_change", push("workspace", "w2", "update", Json{{"name", "Two"}})));
        requireOk(a->sync("push_change", push("item", "i1", "delete")));
        fx.now = fx.now.addSecs(5);
        // The reply holds w2 with its new name and i1 marked deleted; the unchanged w1 and w3 are
        // left out.
        Reply reply = b.fullSync();
        auto workspaces = byId(reply.data(), "workspaces");
        QCOMPARE(workspaces.size(), size_t(1));
        JSON_COMPARE(workspaces["w2"]["name"], Json("Two"));
        auto items = byId(reply.data(), "items");
        QCOMPARE(items.size(), size_t(1));
        JSON_COMPARE(items["i1"]["is_deleted"], Json(true));
        JSON_COMPARE(b.find(Kind::workspace, "w2")->fields["name"], Json("Two"));
        // The device drops the deleted item instead of keeping it as a deleted record.
        QVERIFY(!b.find(Kind::item, "i1"));

        // A timestamp this server never handed out counts as none: the whole state comes back.
        Reply unknown = a->sync("full_sync", Json{{"last_sync_at", "2025-01-01T00:00:00"}});
        QCOMPARE(byId(unknown.data(), "workspaces").size(), size_t(3));
        // A counter above any the server handed out also counts as none.
        Reply ahead = a->sync("full_sync", Json{{"last_sync_at", "999999"}});
        QCOMPARE(byId(ahead.data(), "workspaces").size(), size_t(3));
    }

    // A device's merge places a group whose parent is new in the same reply at the top level
    // (and an item whose group it cannot resolve). The next full sync must not store that
    // placement but put the record back under its parent.
    void groupsNewWithTheirParentSettleUnderIt()
    {
        ServerFixture fx;
        fx.start();
        // Device a creates the chain workspace, parent group, child group, item, with the child
        // and the item each pointing at the record above it.
        SimDevice a(fx, fx.signedIn("a@x.org"));
        a.create(Kind::workspace, "w1", workspace("W"));
        a.create(Kind::group, "parent", group("w1", nullptr, "Parent"));
        a.create(Kind::group, "child", group("w1", "parent", "Child"));
        a.create(Kind::item, "i1", item("w1", "child", "deep"));

        fx.now = fx.now.addSecs(60);
        SimDevice b(fx, fx.signedIn("a@x.org"));
        requireOk(b.fullSync());
        // After b's first merge the child sits at the top level, the placement described above.
        JSON_COMPARE(b.find(Kind::group, "child")->fields["parent_group_sync_id"], Json());

        fx.now = fx.now.addSecs(60);
        // A second full sync a minute later puts the child and the item back under their parents,
        // and both devices then hold the same records.
        requireOk(b.fullSync());
        JSON_COMPARE(b.find(Kind::group, "child")->fields["parent_group_sync_id"], Json("parent"));
        JSON_COMPARE(b.find(Kind::item, "i1")->fields["group_sync_id"], Json("child"));
        JSON_COMPARE(b.snapshot(), a.snapshot());

        // A real move to the top level, pushed as the app pushes it, is kept.
        fx.now = fx.now.addSecs(60);
        // b pushes the explicit null parent as a change, and a's next full sync takes it.
        b.update(Kind::group, "child", Json{{"parent_group_sync_id", nullptr}});
        fx.now = fx.now.addSecs(60);
        requireOk(a.fullSync());
        JSON_COMPARE(a.find(Kind::group, "child")->fields["parent_group_sync_id"], Json());
    }

    void eventsGoOnlyToOtherSubscribedConnectionsOfTheAccount()
    {
        ServerFixture fx;
        fx.start();
        auto a = fx.signedIn("a@x.org");
        auto b = fx.signedIn("a@x.org");
        auto quiet = fx.signedIn("a@x.org"); // same account, not subscribed
        auto stranger = fx.signedIn("s@x.org");
        // Only three of the four connections subscribe; quiet stays unsubscribed, to show that
        // events need a subscription.
        for (auto *c : {a.get(), b.get(), stranger.get()})
            requireOk(c->sync("subscribe"));

        requireOk(a->sync("push_change", push("workspace", "w1", "create", workspace("W"))));
        // Each client's ping reply comes after any event sent to it before.
        for (auto *c : {a.get(), b.get(), quiet.get(), stranger.get()})
            requireOk(c->ping());
        // Only b gets the event: it is subscribed, on the same account, and not the sender.
        QCOMPARE(b->events.size(), 1);
        JSON_COMPARE(b->events[0]["service"], Json("sync"));
        JSON_COMPARE(b->events[0]["event_type"], Json("sync_update"));
        QVERIFY(b->events[0]["data"].is_object());
        QVERIFY(a->events.isEmpty());
        QVERIFY(quiet->events.isEmpty());
        QVERIFY(stranger->events.isEmpty());

        // Requests that change nothing stored tell no one.
        requireOk(a->sync("push_change", push("workspace", "w1", "update", Json{{"name", "W"}})));
        Json same = workspace("W");
        same["sync_id"] = "w1";
        same["updated_at"] = fx.at(60);
        requireOk(a->sync("full_sync", Json{{"last_sync_at", "1"}, {"workspaces", {same}}}));
        requireOk(a->sync("check_status"));
        requireOk(b->ping());
        QCOMPARE(b->events.size(), 1);

        // A full sync that stores something does tell the others.
        same["name"] = "Renamed";
        // This time b sends a changed copy. a, which is subscribed, gets one event, and b, the
        // sender, gets none.
        requireOk(b->sync("full_sync", Json{{"last_sync_at", "1"}, {"workspaces", {same}}}));
        requireOk(a->ping());
        QCOMPARE(a->events.size(), 1);
        QCOMPARE(b->events.size(), 1);
    }

    // A reorder pushes one change per record; the other device is woken once for the burst.
    void aBurstOfChangesWakesADeviceOnce()
    {
        ServerFixture fx;
        // A 200 ms delay gathers the ten pushes into a single event.
        fx.options.eventDelay = std::chrono::milliseconds(200);
        fx.start();
        auto a = fx.signedIn("a@x.org");
        auto b = fx.signedIn("a@x.org");
        requireOk(b->sync("subscribe"));
        // Sent without waiting for each reply, as the app's reorder does.
        QList<qint64> ids;
        for (int i = 0; i < 10; ++i) {
            const std::string id = "w" + std::to_string(i);
            // The frames are built by hand so that all ten pushes go out before any reply is read.
            // Their msg_ids are kept to collect the replies afterwards.
            Json frame{{"msg_id", a->nextMsgId()},
                       {"service", "sync"},
                       {"auth_token", a->token},
                       {"data",
                        {{"action", "sync"},
                         {"data",
                          {{"action", "push_change"},
                           {"data", push("workspace", id, "create", workspace(id, i))}}}}}};
            ids << frame["msg_id"].get<qint64>();
            a->sendFrame(frame);
        }
        for (qint64 id : ids)
            requireOk(a->waitReply(id));
        QVERIFY(waitUntil([&] { return !b->events.isEmpty(); }, 5000));
        // Waiting past another full delay shows that no second event follows.
        QTest::qWait(250);
        QCOMPARE(b->events.size(), 1);
        // Ten creates make ten changes, so the event reports counter "10", the last of the burst.
        JSON_COMPARE(b->events[0]["data"]["sync_timestamp"], Json("10"));
    }

    // The same sync ids in two accounts are separate records. The second account's update, delete
    // and newer full sync touch only its own records, and its replies never show the first
    // account's.
    void accountsNeverSeeOrChangeEachOthersRecords()
    {
        ServerFixture fx;
        fx.start();
        auto alice = fx.signedIn("alice@x.org");
        auto mallory = fx.signedIn("mallory@x.org");
        requireOk(alice->sync("push_change", push("workspace", "w1", "create", workspace("Mine"))));
        requireOk(
            alice->sync("push_change", push("item", "i1", "create", item("w1", nullptr, "a"))));

        // Same sync ids from the other account: updates, deletions and a newer full sync.
        requireOk(mallory->sync("push_change",
                                push("workspace", "w1", "update", Json{{"name", "Hacked"}})));
        requireOk(mallory->sync("push_change", push("item", "i1", "delete")));
        Json theirs = workspace("Theirs");
        theirs["sync_id"] = "w1";
        theirs["updated_at"] = fx.at(3600);
        Reply malloryView =
            mallory->sync("full_sync", Json{{"last_sync_at", nullptr}, {"workspaces", {theirs}}});
        requireOk(malloryView);
        const Json malloryData = malloryView.data();
        // None of the workspaces in the second account's reply carries the first account's name.
        for (const Json &w : malloryData["workspaces"])
            QVERIFY(w["name"] != Json("Mine"));
        // The second account's delete stored a deletion of its own, so any item in its reply is
        // marked deleted.
        for (const Json &i : malloryData["items"])
            JSON_COMPARE(i["is_deleted"], Json(true));
        JSON_COMPARE(mallory->sync("check_status").data()["item_count"], Json(0));

        Reply aliceView = alice->sync("full_sync", fresh());
        JSON_COMPARE(byId(aliceView.data(), "workspaces")["w1"]["name"], Json("Mine"));
        JSON_COMPARE(byId(aliceView.data(), "items")["i1"]["is_deleted"], Json(false));
        const Json status = alice->sync("check_status").data();
        JSON_COMPARE(status["workspace_count"], Json(1));
        JSON_COMPARE(status["item_count"], Json(1));
    }

    // A restart keeps sessions, records, deletions, the change counter and the password hash,
    // since the server reopens the same data.
    void dataSurvivesARestart()
    {
        ServerFixture fx;
        fx.start();
        auto a = fx.signedIn("a@x.org", "pw");
        const std::string token = a->token;
        requireOk(a->sync("push_change", push("workspace", "w1", "create", workspace("Kept"))));
        requireOk(a->sync("push_change", push("workspace", "w2", "create", workspace("Gone"))));
        requireOk(a->sync("push_change", push("workspace", "w2", "delete")));
        // Dropping the client closes its connection before the restart.
        a.reset();

        fx.restart();
        auto again = fx.connect();
        again->token = token; // the session outlives the restart
        Reply reply = again->sync("full_sync", fresh());
        requireOk(reply);
        auto workspaces = byId(reply.data(), "workspaces");
        QCOMPARE(workspaces.size(), size_t(1));
        JSON_COMPARE(workspaces["w1"]["name"], Json("Kept"));
        // Three changes were stored before the restart, the creates of w1 and w2 and the delete of
        // w2, so the counter reads "3".
        JSON_COMPARE(reply.data()["sync_timestamp"], Json("3"));
        // Change numbers go on from where they were.
        requireOk(
            again->sync("push_change", push("workspace", "w1", "update", Json{{"name", "K"}})));
        // The next change gets number 4, right after the counter from before the restart.
        JSON_COMPARE(again->sync("full_sync", Json{{"last_sync_at", "3"}}).data()["sync_timestamp"],
                     Json("4"));
        QVERIFY(fx.connect()->login("a@x.org", "pw").ok());
    }

    // Two subscribed devices that answer every event with a full sync, as the app does, fall
    // quiet after a change instead of waking each other up forever.
    void idleDevicesFallQuiet()
    {
        ServerFixture fx;
        fx.start();
        SimDevice a(fx, fx.signedIn("a@x.org"));
        SimDevice b(fx, fx.signedIn("a@x.org"));
        for (SimDevice *d : {&a, &b}) {
            requireOk(d->subscribe());
            requireOk(d->fullSync());
        }
        a.create(Kind::workspace, "w1", workspace("W"));
        a.create(Kind::group, "g1", group("w1", nullptr, "G"));
        a.create(Kind::group, "g2", group("w1", "g1", "Nested"));
        a.create(Kind::item, "i1", item("w1", "g2", "x"));

        // settle pings both devices to deliver pending events and stops when neither has any.
        // Otherwise it moves the clock one second and has each device answer its events with full
        // syncs, adding up how many. A result of -1 means the devices never fell quiet within 20
        // rounds.
        auto settle = [&] {
            int exchanges = 0;
            for (int round = 0; round < 20; ++round) {
                for (SimDevice *d : {&a, &b})
                    requireOk(d->client().ping()); // delivers any event already sent
                if (a.client().events.isEmpty() && b.client().events.isEmpty())
                    return exchanges;
                fx.now = fx.now.addSecs(1);
                exchanges += a.answerEvents();
                exchanges += b.answerEvents();
            }
            return -1;
        };
        const int first = settle();
        qInfo() << "exchanges after the first change:" << first;
        // Between 1 and 4 exchanges: the change must reach the other device, and the
        // back-and-forth must then stop.
        QVERIFY2(first >= 1 && first <= 4, qPrintable(QString::number(first)));
        JSON_COMPARE(b.snapshot(), a.snapshot());

        fx.now = fx.now.addSecs(30);
        // This change comes from b, so the devices must agree in the other direction.
        b.update(Kind::item, "i1", Json{{"title", "Edited"}});
        const int second = settle();
        qInfo() << "exchanges after the second change:" << second;
        QVERIFY2(second >= 1 && second <= 4, qPrintable(QString::number(second)));
        JSON_COMPARE(a.find(Kind::item, "i1")->fields["title"], Json("Edited"));
        JSON_COMPARE(b.snapshot(), a.snapshot());
    }

    // A device that missed an update and merged earlier replies (so its copy carries a recent
    // time) must not overwrite the update with its old copy.
    void staleCopyWithARecentMergeTimeLoses()
    {
        ServerFixture fx;
        fx.start();
        SimDevice a(fx, fx.signedIn("a@x.org"));
        SimDevice b(fx, fx.signedIn("a@x.org"));
        a.create(Kind::item, "i1", item("w1", nullptr, "first"));
        a.create(Kind::workspace, "w1", workspace("W"));
        fx.now = fx.now.addSecs(10);
        // Offsets are from the fixture clock at the start: b merges at +10 s, a updates at +20 s,
        // and b syncs again at +30 s. b must take the update instead of pushing back its copy from
        // +10 s.
        requireOk(b.fullSync()); // b's copy is stamped at its merge
        fx.now = fx.now.addSecs(10);
        a.update(Kind::item, "i1", Json{{"title", "second"}});
        fx.now = fx.now.addSecs(10);
        requireOk(b.fullSync());
        JSON_COMPARE(b.find(Kind::item, "i1")->fields["title"], Json("second"));
        requireOk(a.fullSync());
        JSON_COMPARE(a.find(Kind::item, "i1")->fields["title"], Json("second"));
    }

    void wallClockOrdersDeviceTimes_data()
    {
        QTest::addColumn<QString>("earlier");
        QTest::addColumn<QString>("later");
        QTest::newRow("seconds") << "2025-03-01T12:00:00"
                                 << "2025-03-01T12:00:01";
        // Extra digits order correctly: .123001 is one microsecond after .123.
        QTest::newRow("ms vs micros") << "2025-03-01T12:00:00.123"
                                      << "2025-03-01T12:00:00.123001";
        // A space between date and time is accepted in place of T.
        QTest::newRow("space separator") << "2025-03-01 12:00:00"
                                         << "2025-03-01T12:00:00.5";
        // 13:59 at +02:00 is 11:59 UTC, a minute before 12:00.
        QTest::newRow("offset converts") << "2025-03-01T13:59:00+02:00"
                                         << "2025-03-01T12:00:00";
        // Z marks UTC, so 11:59:59Z is one second earlier.
        QTest::newRow("Z converts") << "2025-03-01T11:59:59Z"
                                    << "2025-03-01T12:00:00";
        QTest::newRow("across a day") << "2025-02-28T23:59:59.999"
                                      << "2025-03-01T00:00:00";
    }
    void wallClockOrdersDeviceTimes()
    {
        QFETCH(QString, earlier);
        QFETCH(QString, later);
        // The clock is given UTC as its zone. order yields a value that sorts in time order, or
        // nothing when the string cannot be read.
        const tavlin::server::WallClock clock({}, QTimeZone::utc());
        const auto a = clock.order(earlier.toStdString());
        const auto b = clock.order(later.toStdString());
        QVERIFY(a && b);
        QVERIFY(*a < *b);
        // An empty string, month 13, a date without a time, a time without a date and a dangling
        // offset sign are all refused.
        for (const char *bad :
             {"", "2025-13-01T00:00:00", "2025-03-01", "12:00", "2025-03-01T12:00:00+"})
            QVERIFY2(!clock.order(bad), bad);
    }
};

TAVLIN_TEST(ServerSyncTest)
#include "server_sync_test.moc"
