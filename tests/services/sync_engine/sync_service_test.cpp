/*
 * Tests the sync service of a device against a scripted server. QtTest runs init before each test
 * and cleanup after it, so each test gets a new ScriptedService and a Device pointed at its
 * endpoint. A test seeds local rows through the small insert helpers, scripts the server's
 * full_sync reply or error, connects the client and awaits a service call. It then inspects the
 * device's tables, its logs, the stored last sync time and the requests the server recorded. Merge
 * behaviour is table-driven: mergeCases pairs each server reply with a check, merge_data names one
 * row per case, and merge seeds the same library before applying that reply.
 */
#include "scripted_service.h"
#include "sync_fixture.h"

#include "data/date_time.h"
#include "services/sync/api_exceptions.h"

#include "harness/log_capture.h"
#include "harness/test_registry.h"
#include "harness/test_support.h"

#include <QRegularExpression>
#include <QtTest/QTest>

#include <functional>

using namespace tavlin;
using namespace tavlin::test;

namespace
{

// Inserts a workspace row through its companion and returns what the awaited insert yields, which
// callers pass on as the workspace's row id; a nullopt syncId leaves the record without one.
qint64 addWorkspace(Device &d, const QString &name, std::optional<QString> syncId, qint64 sortOrder,
                    std::optional<QString> icon = std::nullopt)
{
    WorkspacesCompanion row;
    row.name = name;
    row.syncId = syncId;
    row.sortOrder = sortOrder;
    row.icon = icon;
    return awaitTask(d.db().insert(d.db().workspaces, row));
}

// Inserts a group; a nullopt parentId makes it a top-level group of the workspace, and the sort
// order defaults to 1000.
qint64 addGroup(Device &d, qint64 workspaceId, std::optional<qint64> parentId, const QString &name,
                std::optional<QString> syncId, qint64 sortOrder = 1000)
{
    GroupsCompanion row;
    row.workspaceId = workspaceId;
    row.parentGroupId = parentId;
    row.name = name;
    row.syncId = syncId;
    row.sortOrder = sortOrder;
    return awaitTask(d.db().insert(d.db().groups, row));
}

qint64 addItem(Device &d, qint64 workspaceId, std::optional<qint64> groupId, const QString &title,
               std::optional<QString> syncId, qint64 sortOrder = 1000)
{
    ItemsCompanion row;
    row.workspaceId = workspaceId;
    row.groupId = groupId;
    row.title = title;
    row.url = QStringLiteral("https://example.org/") + title;
    row.syncId = syncId;
    row.sortOrder = sortOrder;
    return awaitTask(d.db().insert(d.db().items, row));
}

// Inserts an open tab (open state) for an item; mode is one of the kMode constants, and the tests
// give preview tabs no sync id.
qint64 addTab(Device &d, qint64 workspaceId, qint64 itemId, const QString &mode,
              std::optional<QString> syncId, qint64 sortOrder)
{
    OpenStatesCompanion row;
    row.workspaceId = workspaceId;
    row.itemId = itemId;
    row.mode = mode;
    row.syncId = syncId;
    row.sortOrder = sortOrder;
    return awaitTask(d.db().insert(d.db().openStates, row));
}

// Collects the keys in the order the Json iterates them; the expected lists the tests compare
// against are not alphabetical, so these checks also cover key order.
QStringList keysOf(const Json &map)
{
    QStringList keys;
    for (auto it = map.begin(); it != map.end(); ++it)
        keys << QString::fromStdString(it.key());
    return keys;
}

QString str(const Json &value)
{
    // Any non-string value, including null or a number, comes back as an empty QString, so a
    // comparison against expected text fails instead of throwing.
    return value.is_string() ? QString::fromStdString(value.get<std::string>()) : QString();
}

bool closeToNow(const QDateTime &time)
{
    // Accepts times up to 5 seconds on either side of now, for fields the merge fills with the
    // current time instead of a server value.
    return qAbs(time.secsTo(QDateTime::currentDateTime())) <= 5;
}

// The library every merge case starts from:
//   workspace ws-1 "Local" (icon "star", sort 1000)
//     group g-1 "Folder"
//       item i-1 "Doc" (pinned, custom title, notes, icon) with permanent tab o-1
//     item i-2 "Loose" at the top level, open as a preview
void seedLibrary(Device &d)
{
    // Item i-1 is built by hand below because addItem cannot set pinned, custom-title, notes or
    // icon, which the merge cases check are kept or cleared.
    const qint64 ws = addWorkspace(d, QStringLiteral("Local"), QStringLiteral("ws-1"), 1000,
                                   QStringLiteral("star"));
    const qint64 g = addGroup(d, ws, std::nullopt, QStringLiteral("Folder"), QStringLiteral("g-1"));
    ItemsCompanion item;
    item.workspaceId = ws;
    item.groupId = g;
    item.title = QStringLiteral("Doc");
    item.url = QStringLiteral("https://a.example");
    item.icon = std::optional<QString>(QStringLiteral("https://a.example/favicon.ico"));
    item.syncId = std::optional<QString>(QStringLiteral("i-1"));
    item.sortOrder = 1000;
    item.isPinned = true;
    item.isTitleCustom = true;
    item.notes = QStringLiteral("notes");
    const qint64 i1 = awaitTask(d.db().insert(d.db().items, item));
    const qint64 i2 = addItem(d, ws, std::nullopt, QStringLiteral("Loose"), QStringLiteral("i-2"));
    addTab(d, ws, i1, kModePermanent, QStringLiteral("o-1"), 1000);
    // The preview tab has no sync id and sort order 0, as a preview would; merge cases count it
    // among the two local tabs.
    addTab(d, ws, i2, kModePreview, std::nullopt, 0);
}

// One table-driven merge case: name labels the QTest data row, reply is the full_sync reply the
// server sends, and check runs against the device once the merge is done.
struct MergeCase {
    const char *name;
    Json reply;
    std::function<void(Device &)> check;
};

const std::vector<MergeCase> &mergeCases()
{
    // Built once as a function-local static, so merge_data and merge index into the same vector.
    static const std::vector<MergeCase> cases = {
        {"deleted records unknown here change nothing",
         Json{{"workspaces", Json::array({{{"sync_id", "ws-x"}, {"is_deleted", true}}})},
              {"groups", Json::array({{{"sync_id", "g-x"}, {"is_deleted", true}}})},
              {"items", Json::array({{{"sync_id", "i-x"}, {"is_deleted", true}}})},
              {"open_states", Json::array({{{"sync_id", "o-x"}, {"is_deleted", true}}})}},
         [](Device &d) {
             // Sync ids ending in -x exist nowhere locally, so the counts stay at what seedLibrary
             // made: 1 workspace, 1 group, 2 items, 2 tabs.
             QCOMPARE(int(d.workspaces().size()), 1);
             QCOMPARE(int(d.groups().size()), 1);
             QCOMPARE(int(d.items().size()), 2);
             QCOMPARE(int(d.openStates().size()), 2);
         }},
        {"deleted workspace takes its contents along",
         Json{{"workspaces", Json::array({{{"sync_id", "ws-1"}, {"is_deleted", true}}})}},
         [](Device &d) {
             // Removing ws-1 also removes g-1, both items and both tabs, the preview included.
             QVERIFY(d.workspaces().empty());
             QVERIFY(d.groups().empty());
             QVERIFY(d.items().empty());
             QVERIFY(d.openStates().empty());
         }},
        {"deleted group leaves its items at the top level",
         Json{{"groups", Json::array({{{"sync_id", "g-1"}, {"is_deleted", true}}})}},
         [](Device &d) {
             QVERIFY(d.groups().empty());
             // i-1 lived in g-1; it survives the group's deletion with its group cleared.
             QCOMPARE(Device::bySyncId(d.items(), "i-1")->groupId, std::nullopt);
         }},
        {"deleted item and tab",
         Json{{"items", Json::array({{{"sync_id", "i-2"}, {"is_deleted", true}}})},
              {"open_states", Json::array({{{"sync_id", "o-1"}, {"is_deleted", true}}})}},
         [](Device &d) {
             // i-2 is gone and o-1 was deleted directly, leaving i-1 as the only item.
             QCOMPARE(int(d.items().size()), 1);
             QVERIFY(d.openStates().empty()); // the preview went with its item
         }},
        {"absent name and sort order kept, absent icon cleared",
         Json{{"workspaces", Json::array({{{"sync_id", "ws-1"}, {"name", nullptr}}})},
              {"groups", Json::array({{{"sync_id", "g-1"}, {"workspace_sync_id", "ws-1"}}})}},
         [](Device &d) {
             // An explicit null name is treated like an absent one and the name is kept, while the
             // absent icon becomes null; updatedAt is set to the time of the merge.
             const Workspace w = d.workspaces().at(0);
             QCOMPARE(w.name, QStringLiteral("Local"));
             QCOMPARE(w.sortOrder, qint64(1000));
             QCOMPARE(w.icon, std::nullopt);
             QVERIFY(closeToNow(w.updatedAt));
             // A group record carrying only its sync id and workspace keeps its local name.
             QCOMPARE(d.groups().at(0).name, QStringLiteral("Folder"));
         }},
        {"server values win",
         Json{{"workspaces", Json::array({{{"sync_id", "ws-1"},
                                           {"name", "Remote"},
                                           {"icon", "moon"},
                                           {"sort_order", 5000},
                                           {"updated_at", "1999-01-01T00:00:00.000"}}})},
              {"items", Json::array({{{"sync_id", "i-1"},
                                      {"workspace_sync_id", "ws-1"},
                                      {"group_sync_id", "g-1"},
                                      {"title", "New"},
                                      {"is_pinned", false}}})}},
         [](Device &d) {
             const Workspace w = d.workspaces().at(0);
             QCOMPARE(w.name, QStringLiteral("Remote"));
             QCOMPARE(w.icon, QStringLiteral("moon"));
             QCOMPARE(w.sortOrder, qint64(5000));
             // Fields the record leaves out follow the rules in the comments below: flags and
             // notes stay, the icon is cleared.
             const Item i = *Device::bySyncId(d.items(), "i-1");
             QCOMPARE(i.title, QStringLiteral("New"));
             QCOMPARE(i.isPinned, false);
             QCOMPARE(i.isTitleCustom, true);            // absent: kept
             QCOMPARE(i.notes, QStringLiteral("notes")); // absent: kept
             QCOMPARE(i.icon, std::nullopt);             // absent: cleared
             // group_sync_id g-1 resolves to the local group, so i-1 stays inside it.
             QVERIFY(i.groupId.has_value());
         }},
        {"item or group of an unknown workspace is skipped",
         Json{{"groups",
               Json::array(
                   {{{"sync_id", "g-2"}, {"workspace_sync_id", "ws-nowhere"}, {"name", "Lost"}}})},
              {"items",
               Json::array(
                   {{{"sync_id", "i-3"}, {"workspace_sync_id", "ws-nowhere"}, {"title", "Lost"}},
                    {{"sync_id", "i-1"}, {"title", "No workspace"}}})}},
         [](Device &d) {
             // g-2 and i-3 name an unknown workspace, and the i-1 record names none at all, so
             // nothing in this reply is applied and i-1 keeps the title "Doc".
             QCOMPARE(int(d.groups().size()), 1);
             QCOMPARE(int(d.items().size()), 2);
             QCOMPARE(Device::bySyncId(d.items(), "i-1")->title, QStringLiteral("Doc"));
         }},
        {"item of an unknown group goes to the top level",
         Json{{"items", Json::array({{{"sync_id", "i-3"},
                                      {"workspace_sync_id", "ws-1"},
                                      {"group_sync_id", "g-nowhere"}},
                                     {{"sync_id", "i-1"},
                                      {"workspace_sync_id", "ws-1"},
                                      {"group_sync_id", "g-nowhere"}}})}},
         [](Device &d) {
             // A new item whose group cannot be found is created at the top level, and each field
             // the record leaves out gets an empty or zero default.
             const Item added = *Device::bySyncId(d.items(), "i-3");
             QCOMPARE(added.groupId, std::nullopt);
             QCOMPARE(added.title, QString());
             QCOMPARE(added.url, QString());
             QCOMPARE(added.notes, QString());
             QCOMPARE(added.sortOrder, qint64(0));
             QCOMPARE(added.isPinned, false);
             // An existing item is moved to the top level the same way, but its absent title is
             // kept.
             QCOMPARE(Device::bySyncId(d.items(), "i-1")->groupId, std::nullopt);
             QCOMPARE(Device::bySyncId(d.items(), "i-1")->title, QStringLiteral("Doc"));
         }},
        {"open tab beside a local preview of the same item",
         Json{{"open_states", Json::array({{{"sync_id", "o-2"},
                                            {"item_sync_id", "i-2"},
                                            {"workspace_sync_id", "ws-1"},
                                            {"mode", "pinned"},
                                            {"sort_order", 3000},
                                            {"last_opened_at", "2024-05-01T14:03:07.123456"}}})}},
         [](Device &d) {
             // Three tabs: o-1, the preview of i-2 and the new o-2; the pinned tab is added beside
             // the preview instead of replacing it.
             const auto tabs = d.openStates();
             QCOMPARE(int(tabs.size()), 3);
             const OpenState added = *Device::bySyncId(tabs, "o-2");
             QCOMPARE(added.mode, kModePinned);
             QCOMPARE(added.sortOrder, qint64(3000));
             // "14:03:07.123456" is read as local time and compares equal to 14:03:07 with zero
             // milliseconds, so the fractional part does not survive.
             QCOMPARE(added.lastOpenedAt,
                      QDateTime(QDate(2024, 5, 1), QTime(14, 3, 7), Qt::LocalTime));
             QCOMPARE(added.itemId, Device::bySyncId(d.items(), "i-2")->id);
         }},
        {"open tab defaults and unreadable times",
         Json{{"open_states", Json::array({{{"sync_id", "o-1"},
                                            {"item_sync_id", "i-1"},
                                            {"workspace_sync_id", "ws-1"},
                                            {"last_opened_at", "yesterday"}},
                                           {{"sync_id", "o-3"},
                                            {"item_sync_id", "i-2"},
                                            {"workspace_sync_id", "ws-1"},
                                            {"last_opened_at", "2024-05-01T12:00:00Z"}}})}},
         [](Device &d) {
             // o-1 is updated from a record with no mode, no sort order and the unreadable time
             // "yesterday".
             const auto tabs = d.openStates();
             const OpenState updated = *Device::bySyncId(tabs, "o-1");
             // o-1 was permanent before the merge and is still permanent after it.
             QCOMPARE(updated.mode, kModePermanent);
             QCOMPARE(updated.sortOrder, qint64(0)); // absent sort order gives 0 on update too
             // An unreadable last_opened_at is replaced by the time of the merge.
             QVERIFY(closeToNow(updated.lastOpenedAt));
             const OpenState added = *Device::bySyncId(tabs, "o-3");
             // A new tab without a mode gets the permanent mode.
             QCOMPARE(added.mode, kModePermanent);
             // The "Z" suffix is honoured: the time is read as 12:00 UTC, whatever the local zone
             // is.
             QCOMPARE(added.lastOpenedAt.toUTC(),
                      QDateTime(QDate(2024, 5, 1), QTime(12, 0), Qt::UTC));
         }},
        {"open tab of an unknown item or workspace is skipped",
         Json{{"open_states", Json::array({{{"sync_id", "o-4"},
                                            {"item_sync_id", "i-nowhere"},
                                            {"workspace_sync_id", "ws-1"}},
                                           {{"sync_id", "o-5"},
                                            {"item_sync_id", "i-1"},
                                            {"workspace_sync_id", "ws-nowhere"}},
                                           {{"sync_id", "o-6"}, {"workspace_sync_id", "ws-1"}}})}},
         [](Device &d) { QCOMPARE(int(d.openStates().size()), 2); }},
        {"records reach items created in the same reply",
         Json{{"workspaces", Json::array({{{"sync_id", "ws-2"}, {"name", "Second"}}})},
              {"groups", Json::array({{{"sync_id", "g-2"},
                                       {"workspace_sync_id", "ws-2"},
                                       {"name", "Inner"},
                                       {"sort_order", 1000}}})},
              {"items", Json::array({{{"sync_id", "i-3"},
                                      {"workspace_sync_id", "ws-2"},
                                      {"group_sync_id", "g-2"},
                                      {"title", "Deep"}}})},
              {"open_states", Json::array({{{"sync_id", "o-3"},
                                            {"item_sync_id", "i-3"},
                                            {"workspace_sync_id", "ws-2"}}})}},
         [](Device &d) {
             // Lists are applied as workspaces, groups, items, then open tabs, so each record
             // finds the parent created earlier in the same reply; the new workspace gets sort
             // order 0 and no icon.
             const Workspace w = *Device::bySyncId(d.workspaces(), "ws-2");
             QCOMPARE(w.sortOrder, qint64(0));
             QCOMPARE(w.icon, std::nullopt);
             const Group g = *Device::bySyncId(d.groups(), "g-2");
             QCOMPARE(g.workspaceId, w.id);
             QCOMPARE(g.parentGroupId, std::nullopt);
             const Item i = *Device::bySyncId(d.items(), "i-3");
             QCOMPARE(i.groupId, g.id);
             QCOMPARE(Device::bySyncId(d.openStates(), "o-3")->itemId, i.id);
         }},
    };
    return cases;
}

} // namespace

// Each test owns a fresh scripted server and a device connected to it, both replaced by init and
// cleanup.
class SyncServiceTest : public QObject
{
    Q_OBJECT

    std::unique_ptr<ScriptedService> m_server;
    std::unique_ptr<Device> m_device;

    // Only valid between init and cleanup, while m_device is set.
    Device &device() { return *m_device; }
    // Awaits the connection and compares state names instead of enum values so a failure prints
    // readable text.
    void connectClient()
    {
        awaitTask(device().client->connect());
        QCOMPARE(wsConnectionStateName(device().client->state()),
                 wsConnectionStateName(WsConnectionState::connected));
    }

private Q_SLOTS:
    void init()
    {
        m_server = std::make_unique<ScriptedService>();
        // The server is created first because the device is built from its endpoint.
        m_device = std::make_unique<Device>(m_server->endpoint());
    }
    void cleanup()
    {
        // The device is destroyed before the server it talks to, reverse of creation order.
        m_device.reset();
        m_server.reset();
    }

    // Mixes records with and without sync ids to check that the full sync assigns the missing ids
    // and sends every record by id.
    void fullSyncSendsEveryRecordBySyncId()
    {
        Device &d = device();
        const qint64 wsA = addWorkspace(d, "A", QStringLiteral("ws-a"), 2000, QStringLiteral("i"));
        const qint64 wsB = addWorkspace(d, "B", std::nullopt, 1000);
        const qint64 g1 = addGroup(d, wsA, std::nullopt, "G1", QStringLiteral("g-1"));
        const qint64 g2 = addGroup(d, wsA, g1, "G2", std::nullopt);
        const qint64 i1 = addItem(d, wsA, g2, "I1", QStringLiteral("i-1"));
        const qint64 i2 = addItem(d, wsB, std::nullopt, "I2", std::nullopt);
        addTab(d, wsA, i1, kModePermanent, QStringLiteral("o-1"), 1000);
        addTab(d, wsB, i2, kModePinned, std::nullopt, 2000);
        addTab(d, wsA, i2, kModePreview, std::nullopt, 0);
        // The only workspace with no sync id is B; its stored state is captured before the sync
        // assigns one.
        const Workspace bBefore = *Device::bySyncId(d.workspaces(), std::nullopt);

        // An empty workspace list with an explicit null error; the log checks below show how each
        // key is reported.
        m_server->fullSyncReply = Json{{"workspaces", Json::array()},
                                       {"sync_timestamp", "2026-01-01T00:00:00Z"},
                                       {"error", nullptr}};
        connectClient();
        awaitTask(d.service->fullSync());

        const QList<Json> requests = m_server->requests();
        QCOMPARE(subActions(requests), QStringList{"full_sync"});
        const Json payload = payloadOf(requests.at(0));
        // Nothing was stored yet, so last_sync_at goes out as null.
        QCOMPARE(keysOf(payload),
                 (QStringList{"last_sync_at", "workspaces", "groups", "items", "open_states"}));
        QVERIFY(payload["last_sync_at"].is_null());

        // Every record has its sync identifier before anything is sent; previews never do.
        const auto workspaces = d.workspaces();
        const auto groups = d.groups();
        const auto items = d.items();
        const auto tabs = d.openStates();
        for (const auto &w : workspaces)
            QVERIFY(w.syncId);
        for (const auto &g : groups)
            QVERIFY(g.syncId);
        for (const auto &i : items)
            QVERIFY(i.syncId);
        // The pinned tab got a sync id while the preview stayed without one.
        for (const auto &t : tabs)
            QCOMPARE(t.syncId.has_value(), t.mode != kModePreview);
        // Looks up a record by row id and returns its sync id as text, or an empty string when no
        // record has that id.
        const auto syncIdOf = [](const auto &records, qint64 id) {
            for (const auto &r : records) {
                if (r.id == id)
                    return r.syncId.value().toStdString();
            }
            return std::string();
        };
        // Giving a sync identifier is not an edit.
        const Workspace bAfter =
            *Device::bySyncId(workspaces, QString::fromStdString(syncIdOf(workspaces, wsB)));
        // B's updatedAt is unchanged although it now has a sync id.
        QCOMPARE(bAfter.updatedAt, bBefore.updatedAt);

        const Json &ws = payload["workspaces"];
        QCOMPARE(int(ws.size()), 2);
        QCOMPARE(keysOf(ws[0]),
                 (QStringList{"sync_id", "name", "icon", "sort_order", "updated_at"}));
        COMPARE_JSON(ws[0]["sync_id"], syncIdOf(workspaces, wsB)); // ascending sort order
        QVERIFY(ws[0]["icon"].is_null());
        // A's updated_at is its stored time formatted by toIsoLocal.
        COMPARE_JSON(ws[1],
                     (Json{{"sync_id", "ws-a"},
                           {"name", "A"},
                           {"icon", "i"},
                           {"sort_order", 2000},
                           {"updated_at", toIsoLocal(workspaces[0].updatedAt).toStdString()}}));
        // The time is sent to millisecond precision with no zone suffix.
        QVERIFY(QRegularExpression(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}$)")
                    .match(str(ws[1]["updated_at"]))
                    .hasMatch());

        const Json &gs = payload["groups"];
        QCOMPARE(int(gs.size()), 2);
        QCOMPARE(keysOf(gs[0]), (QStringList{"sync_id", "workspace_sync_id", "parent_group_sync_id",
                                             "name", "sort_order", "updated_at"}));
        // Both groups belong to ws-a; only G2, nested under G1, carries a parent sync id.
        for (const Json &g : gs) {
            COMPARE_JSON(g["workspace_sync_id"], "ws-a");
            if (g["name"] == "G2")
                COMPARE_JSON(g["parent_group_sync_id"], "g-1");
            else
                QVERIFY(g["parent_group_sync_id"].is_null());
        }

        const Json &is = payload["items"];
        QCOMPARE(int(is.size()), 2);
        QCOMPARE(keysOf(is[0]), (QStringList{"sync_id", "workspace_sync_id", "group_sync_id",
                                             "title", "url", "icon", "sort_order", "is_pinned",
                                             "is_title_custom", "notes", "updated_at"}));
        // I1 sits in G2, whose sync id was generated during this sync; its notes go out as an
        // empty string, not null.
        for (const Json &i : is) {
            if (i["title"] == "I1") {
                COMPARE_JSON(i["group_sync_id"], syncIdOf(groups, g2));
                COMPARE_JSON(i["workspace_sync_id"], "ws-a");
                COMPARE_JSON(i["is_pinned"], false);
                COMPARE_JSON(i["notes"], "");
            } else {
                // I2 sits at the top level of B, so it carries no group and B's generated sync id.
                QVERIFY(i["group_sync_id"].is_null());
                COMPARE_JSON(i["workspace_sync_id"], syncIdOf(workspaces, wsB));
            }
        }

        const Json &os = payload["open_states"];
        QCOMPARE(int(os.size()), 2); // the preview is not sent
        QCOMPARE(keysOf(os[0]), (QStringList{"sync_id", "item_sync_id", "workspace_sync_id", "mode",
                                             "sort_order", "last_opened_at", "updated_at"}));
        // o-1 has sort order 1000 and the pinned tab 2000, matching the ascending order of the
        // workspace list.
        COMPARE_JSON(os[0]["sync_id"], "o-1");
        COMPARE_JSON(os[0]["item_sync_id"], "i-1");
        COMPARE_JSON(os[1]["item_sync_id"], syncIdOf(items, i2));
        COMPARE_JSON(os[1]["workspace_sync_id"], syncIdOf(workspaces, wsB));
        COMPARE_JSON(os[1]["mode"], "pinned");
        // The sync id sent for the pinned tab is the one now stored locally.
        const auto pinned = Device::bySyncId(tabs, str(os[1]["sync_id"]));
        QVERIFY(pinned);
        QCOMPARE(pinned->mode, kModePinned);

        // The counts sent exclude the preview tab, and the response keys are logged in the reply's
        // order.
        QCOMPARE(d.log, (QStringList{
                            "Last sync at: null",
                            "Full sync: sending 2 workspaces, 2 groups, 2 items, 2 open tabs",
                            "Response keys: [workspaces, sync_timestamp, error]",
                            "Received 0 workspaces, 0 groups, 0 items, 0 open tabs from server",
                            "Sync timestamp: 2026-01-01T00:00:00Z",
                        }));
        // The null error key is still logged as an error line.
        QCOMPARE(d.errorLog, QStringList{"Server error: null"});
        // The server's sync_timestamp is stored verbatim.
        QCOMPARE(d.session.lastSyncAt(), QStringLiteral("2026-01-01T00:00:00Z"));

        // The next full sync sends the timestamp back.
        awaitTask(d.service->fullSync());
        // The scripted reply is reused, so the second request is at index 1.
        COMPARE_JSON(payloadOf(m_server->requests().at(1))["last_sync_at"], "2026-01-01T00:00:00Z");
    }

    void merge_data()
    {
        // A row carries only an index into mergeCases; merge looks up the case itself.
        QTest::addColumn<int>("index");
        for (std::size_t i = 0; i < mergeCases().size(); ++i)
            QTest::newRow(mergeCases()[i].name) << int(i);
    }
    void merge()
    {
        QFETCH(int, index);
        const MergeCase &c = mergeCases()[std::size_t(index)];
        seedLibrary(device());
        m_server->fullSyncReply = c.reply;
        // Every case gets the same timestamp so merge can also check that it is stored.
        m_server->fullSyncReply["sync_timestamp"] = "T1";
        connectClient();
        awaitTask(device().service->fullSync());
        c.check(device());
        // QCOMPARE and QVERIFY inside check return only from the lambda, so a failure there must
        // stop this function before the timestamp check.
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(device().session.lastSyncAt(), QStringLiteral("T1"));
    }

    // The reply lists the child before its parent, so the first merge cannot find the parent yet.
    void newGroupUnderNewParentSettlesOnTheNextSync()
    {
        Device &d = device();
        addWorkspace(d, "W", QStringLiteral("ws-1"), 1000);
        m_server->fullSyncReply = Json{{"groups", Json::array({{{"sync_id", "child"},
                                                                {"workspace_sync_id", "ws-1"},
                                                                {"parent_group_sync_id", "parent"},
                                                                {"name", "Child"}},
                                                               {{"sync_id", "parent"},
                                                                {"workspace_sync_id", "ws-1"},
                                                                {"name", "Parent"}}})}};
        connectClient();
        awaitTask(d.service->fullSync());
        // The child is created without a parent instead of being skipped.
        QCOMPARE(Device::bySyncId(d.groups(), "child")->parentGroupId, std::nullopt);

        // The same reply is merged again; the parent now exists and the child is linked to it.
        awaitTask(d.service->fullSync());
        // Rows are matched by sync id, so the second merge creates no duplicates.
        QCOMPARE(int(d.groups().size()), 2);
        QCOMPARE(Device::bySyncId(d.groups(), "child")->parentGroupId,
                 Device::bySyncId(d.groups(), "parent")->id);
    }

    // Only a text sync_timestamp replaces the stored value; absent, integer and null replies keep
    // "before".
    void timestampKeptOnlyFromText_data()
    {
        QTest::addColumn<QString>("reply");
        QTest::addColumn<QString>("lastSyncAt");
        QTest::newRow("absent") << R"({})"
                                << "before";
        QTest::newRow("integer") << R"({"sync_timestamp": 17})"
                                 << "before";
        QTest::newRow("null") << R"({"sync_timestamp": null})"
                              << "before";
        QTest::newRow("text") << R"({"sync_timestamp": "after"})"
                              << "after";
    }
    void timestampKeptOnlyFromText()
    {
        QFETCH(QString, reply);
        QFETCH(QString, lastSyncAt);
        // Stores a known value so a reply that does not replace it can be told apart.
        awaitTask(device().session.saveLastSyncAt(QStringLiteral("before")));
        m_server->fullSyncReply = Json::parse(reply.toStdString());
        connectClient();
        awaitTask(device().service->fullSync());
        QCOMPARE(device().session.lastSyncAt(), lastSyncAt);
    }

    // Each row is a workspace record that cannot be merged; a new workspace with no name counts as
    // one, unlike an existing workspace whose name is kept.
    void unreadableRecordEndsTheMerge_data()
    {
        QTest::addColumn<QString>("records");
        QTest::newRow("no sync_id") << R"([{"name": "x"}])";
        QTest::newRow("numeric sync_id") << R"([{"sync_id": 7}])";
        QTest::newRow("text sort order") << R"([{"sync_id": "w", "sort_order": "3"}])";
        QTest::newRow("text is_deleted") << R"([{"sync_id": "w", "is_deleted": "yes"}])";
        QTest::newRow("not a map") << R"(["w"])";
        QTest::newRow("empty name") << R"([{"sync_id": "w"}])";
    }
    void unreadableRecordEndsTheMerge()
    {
        QFETCH(QString, records);
        Device &d = device();
        awaitTask(d.session.saveLastSyncAt(QStringLiteral("before")));
        // The bad record sits between a good "first" and a good "last", showing where the merge
        // stops.
        Json list = Json::array({{{"sync_id", "first"}, {"name", "First"}}});
        for (const Json &r : Json::parse(records.toStdString()))
            list.push_back(r);
        list.push_back({{"sync_id", "last"}, {"name", "Last"}});
        m_server->fullSyncReply = Json{{"workspaces", list}, {"sync_timestamp", "after"}};
        connectClient();
        // The error reaches the awaited fullSync as an exception.
        QVERIFY_THROWS_EXCEPTION(std::exception, awaitTask(d.service->fullSync()));
        // What came before the bad record stays; the timestamp does not move.
        QVERIFY(Device::bySyncId(d.workspaces(), "first"));
        QVERIFY(!Device::bySyncId(d.workspaces(), "last"));
        QCOMPARE(d.session.lastSyncAt(), QStringLiteral("before"));
    }

    // The server answers full_sync with code 500, which surfaces as an ApiException carrying that
    // code.
    void failedFullSyncMergesNothing()
    {
        Device &d = device();
        m_server->fullSyncError = Json{{"code", 500}, {"msg", "down"}};
        connectClient();
        try {
            awaitTask(d.service->fullSync());
            QFAIL("no error");
        } catch (const ApiException &e) {
            QCOMPARE(e.code(), 500);
        }
        // No timestamp was ever stored and the failure does not store one.
        QVERIFY(!d.session.lastSyncAt());
    }

    // The reply of a full sync can predate a change made here while it was on its way: such a
    // change (reported through pushChange, which sends it on its own) is not undone by the merge,
    // and a deleted record does not come back.
    void changesDuringAFullSyncKeepTheirLocalVersion()
    {
        Device &d = device();
        const qint64 ws = addWorkspace(d, "Work", QStringLiteral("ws-1"), 1000);
        addItem(d, ws, std::nullopt, "Kept", QStringLiteral("i-kept"));
        const qint64 gone = addItem(d, ws, std::nullopt, "Gone", QStringLiteral("i-gone"), 2000);
        // The server holds the full_sync request unanswered until the test sends the reply itself.
        m_server->holdFullSync = true;
        connectClient();
        // Started but not awaited, so local changes can be made while it waits for the reply.
        QCoro::Task<void> sync = d.service->fullSync();
        QVERIFY(m_server->server->waitForRequests(1));
        const Json request = m_server->requests().first();
        QCOMPARE(subActions({request}), QStringList{"full_sync"});

        // Local rename and delete, each reported through pushChange while the full sync is still
        // open.
        awaitTask(d.database.workspaceRepo().rename(ws, QStringLiteral("Mine")));
        awaitTask(d.service->pushChange("workspace", "ws-1", "update", Json{{"name", "Mine"}}));
        awaitTask(d.database.itemRepo().remove(gone));
        awaitTask(d.service->pushChange("item", "i-gone", "delete", Json::object()));

        // Builds a server item record in workspace ws-1.
        const auto item = [](const char *syncId, const char *title, int sortOrder) {
            return Json{{"sync_id", syncId},
                        {"workspace_sync_id", "ws-1"},
                        {"title", title},
                        {"url", "https://example.org/"},
                        {"sort_order", sortOrder}};
        };
        // The reply still shows the state from before the local changes: the workspace named
        // "Work" and i-gone present.
        const Json reply{
            {"workspaces", {Json{{"sync_id", "ws-1"}, {"name", "Work"}, {"sort_order", 1000}}}},
            {"items",
             {item("i-kept", "Kept, renamed elsewhere", 1000), item("i-gone", "Gone", 2000)}},
            {"sync_timestamp", "7"}};
        m_server->server->send(ScriptableSyncServer::reply(request, reply));
        awaitTask(std::move(sync));

        // The local name stays and i-gone is not restored, while i-kept, untouched here, takes the
        // server's title.
        QCOMPARE(Device::bySyncId(d.workspaces(), "ws-1")->name, QStringLiteral("Mine"));
        const auto items = d.items();
        QCOMPARE(items.size(), size_t(1));
        QCOMPARE(items[0].title, QStringLiteral("Kept, renamed elsewhere"));
        // The timestamp is still stored even though parts of the reply were not applied.
        QCOMPARE(d.session.lastSyncAt(), std::optional<QString>("7"));

        // Only that sync spared them: the next one merges them as usual.
        m_server->holdFullSync = false;
        // The same reply, now answered at once, is merged with no local changes in flight.
        m_server->fullSyncReply = reply;
        awaitTask(d.service->fullSync());
        // The server's name now wins and i-gone comes back, giving 2 items.
        QCOMPARE(Device::bySyncId(d.workspaces(), "ws-1")->name, QStringLiteral("Work"));
        QCOMPARE(d.items().size(), size_t(2));
    }

    // The log line names the change by its title if that is text, else its name, else its url,
    // else its sync id; "then name" gives a numeric title to skip it.
    void pushWhileConnected_data()
    {
        QTest::addColumn<QString>("entity");
        QTest::addColumn<QString>("data");
        QTest::addColumn<QString>("line");
        QTest::newRow("title first") << "item"
                                     << R"({"title":"T","name":"N","url":"U"})"
                                     << "Push update item: T";
        QTest::newRow("then name") << "workspace"
                                   << R"({"title":5,"name":"N","url":"U"})"
                                   << "Push update workspace: N";
        QTest::newRow("then url") << "item"
                                  << R"({"url":"U"})"
                                  << "Push update item: U";
        QTest::newRow("else sync id") << "open_state"
                                      << R"({"mode":"pinned"})"
                                      << "Push update open_state: id-1";
    }
    void pushWhileConnected()
    {
        QFETCH(QString, entity);
        QFETCH(QString, data);
        QFETCH(QString, line);
        connectClient();
        const Json map = Json::parse(data.toStdString());
        // While connected, the change is sent at once as its own push_change request.
        awaitTask(device().service->pushChange(entity, "id-1", "update", map));
        QCOMPARE(device().log, QStringList{line});
        const QList<Json> requests = m_server->requests();
        QCOMPARE(subActions(requests), QStringList{"push_change"});
        const Json payload = payloadOf(requests[0]);
        QCOMPARE(keysOf(payload), (QStringList{"entity_type", "sync_id", "action", "data"}));
        COMPARE_JSON(payload, (Json{{"entity_type", entity.toStdString()},
                                    {"sync_id", "id-1"},
                                    {"action", "update"},
                                    {"data", map}}));
        // A change sent while connected is not kept in the queue.
        QCOMPARE(device().service->pendingChangeCount(), 0);
    }

    void failedPushIsDropped()
    {
        LogCapture capture;
        // Refuses every push; the error text is the one the scripted server returns.
        m_server->pushError = [](const Json &) { return true; };
        connectClient();
        awaitTask(device().service->pushChange("workspace", "ws-1", "delete", Json::object()));
        // A refused push is only logged and is not queued for a retry.
        QVERIFY(capture.contains("[Sync] Push change failed: ApiException(500): push refused"));
        QCOMPARE(device().service->pendingChangeCount(), 0);
    }

    // The client is not connected yet, so the pushChange calls below are queued.
    void queuedChangesGoFirstOnTheNextFullSync()
    {
        LogCapture capture;
        Device &d = device();
        awaitTask(d.service->pushChange("workspace", "ws-1", "update", Json{{"name", "A"}}));
        awaitTask(d.service->pushChange("workspace", "ws-1", "update", Json{{"name", "B"}}));
        awaitTask(d.service->pushChange("item", "i-1", "delete", Json::object()));
        QCOMPARE(d.service->pendingChangeCount(), 3);
        QCOMPARE(capture.linesStartingWith("[Sync] Queued"),
                 (QStringList{"[Sync] Queued update workspace:ws-1 (disconnected)",
                              "[Sync] Queued update workspace:ws-1 (disconnected)",
                              "[Sync] Queued delete item:i-1 (disconnected)"}));
        // Queuing writes to the capture log only, not to the device log.
        QVERIFY(d.log.isEmpty());

        // The second one is refused: dropped, the others still go.
        m_server->pushError = [](const Json &p) { return p.at("data") == Json{{"name", "B"}}; };
        // Connecting alone sends nothing; the queue is flushed by the next full sync.
        connectClient();
        QVERIFY(m_server->requests().isEmpty());
        awaitTask(d.service->fullSync());
        const QList<Json> requests = m_server->requests();
        // The queued changes go out in order, before the full_sync request itself.
        QCOMPARE(subActions(requests),
                 (QStringList{"push_change", "push_change", "push_change", "full_sync"}));
        COMPARE_JSON(payloadOf(requests[0])["data"], (Json{{"name", "A"}}));
        COMPARE_JSON(payloadOf(requests[1])["data"], (Json{{"name", "B"}}));
        COMPARE_JSON(payloadOf(requests[2])["sync_id"], "i-1");
        // The flush lines come before the full sync's own first line.
        QCOMPARE(d.log.mid(0, 5),
                 (QStringList{"Flushing 3 queued changes...", "Push queued update workspace: A",
                              "Push queued update workspace: B", "Push queued delete item: i-1",
                              "Last sync at: null"}));
        QCOMPARE(
            capture.linesStartingWith("[Sync] Failed to flush"),
            QStringList{
                "[Sync] Failed to flush update workspace:ws-1: ApiException(500): push refused"});
        // The refused change is dropped, so nothing is left queued.
        QCOMPARE(d.service->pendingChangeCount(), 0);

        // Nothing is sent twice.
        awaitTask(d.service->fullSync());
        // The third full sync sends only its own request, after the four earlier ones.
        QCOMPARE(subActions(m_server->requests()).mid(4), QStringList{"full_sync"});
    }

    // A sync_update event pushed by the server starts a full sync once the service has subscribed.
    void pushedUpdatesStartFullSyncs()
    {
        LogCapture capture;
        Device &d = device();
        connectClient();
        awaitTask(d.service->subscribeToUpdates());
        QCOMPARE(subActions(m_server->requests()), QStringList{"subscribe"});
        m_server->server->pushEvent("sync", "sync_update", Json{{"from", "elsewhere"}});
        // The full sync runs in the background, so the test polls the server's count.
        QVERIFY(waitUntil([&] { return m_server->fullSyncs == 1; }));
        QVERIFY(capture.contains(R"([Sync] Received sync update: {"from":"elsewhere"})"));
        QVERIFY(d.log.contains("Subscribing to server updates..."));
        QVERIFY(d.log.contains("Server pushed update, re-syncing..."));
        // Waits for the sync to log its received counts, so it has finished before the next step.
        QVERIFY(waitUntil([&] { return d.log.last().startsWith("Received "); }));

        // A second subscription replaces the first: one event, one sync.
        awaitTask(d.service->subscribeToUpdates());
        m_server->server->pushEvent("sync", "sync_update");
        QVERIFY(waitUntil([&] { return m_server->fullSyncs == 2; }));

        // After dispose, a pushed event no longer starts a sync.
        d.service->dispose();
        m_server->server->pushEvent("sync", "sync_update");
        // The round trip makes sure the event has been delivered before the count is checked.
        awaitTask(d.service->checkServerStatus()); // the event came before this reply
        // Gives a sync started by the event time to reach the server before the count is read.
        QTest::qWait(50);
        QCOMPARE(m_server->fullSyncs, 2);
    }

    // The status reply is returned unchanged and logged as compact JSON.
    void statusCheckLogsTheReply()
    {
        m_server->status = Json{{"has_data", true}, {"workspace_count", 2}};
        connectClient();
        const Json status = awaitTask(device().service->checkServerStatus());
        COMPARE_JSON(status, m_server->status);
        QCOMPARE(device().log,
                 (QStringList{"Checking server status...",
                              R"(Server status: {"has_data":true,"workspace_count":2})"}));
    }

    void pullReplacesTheLocalLibrary()
    {
        Device &d = device();
        seedLibrary(d);
        awaitTask(d.session.saveLastSyncAt(QStringLiteral("before")));
        // Queued while disconnected; the test checks that a pull leaves it queued.
        awaitTask(d.service->pushChange("workspace", "ws-1", "update", Json{{"name", "A"}}));
        m_server->fullSyncReply =
            Json{{"workspaces", Json::array({{{"sync_id", "ws-9"}, {"name", "Server"}}})},
                 {"sync_timestamp", "after"}};
        connectClient();
        // Drops any earlier lines so the check below shows that a pull writes nothing to the
        // device log.
        d.log.clear();
        awaitTask(d.service->pullFromServer());

        const QList<Json> requests = m_server->requests();
        QCOMPARE(subActions(requests), QStringList{"full_sync"}); // the queue stays
        // The pull asks for everything: null last_sync_at despite the stored "before", empty lists
        // and no open_states key.
        COMPARE_JSON(payloadOf(requests[0]), (Json{{"last_sync_at", nullptr},
                                                   {"workspaces", Json::array()},
                                                   {"groups", Json::array()},
                                                   {"items", Json::array()}}));
        // The local library is replaced by the server's single workspace, with every group, item
        // and tab removed.
        QCOMPARE(int(d.workspaces().size()), 1);
        QCOMPARE(d.workspaces()[0].name, QStringLiteral("Server"));
        QVERIFY(d.groups().empty());
        QVERIFY(d.items().empty());
        QVERIFY(d.openStates().empty());
        QCOMPARE(d.session.lastSyncAt(), QStringLiteral("after"));
        QVERIFY(d.log.isEmpty());
        QCOMPARE(d.service->pendingChangeCount(), 1);
    }

    // Sends the local library as if never synced: null last_sync_at despite the stored "before",
    // with the preview tab left out of the open states.
    void pushSendsLocalStateAsNew()
    {
        Device &d = device();
        seedLibrary(d);
        awaitTask(d.session.saveLastSyncAt(QStringLiteral("before")));
        connectClient();
        awaitTask(d.service->pushToServer());
        const Json payload = payloadOf(m_server->requests().at(0));
        QVERIFY(payload["last_sync_at"].is_null());
        QCOMPARE(int(payload["workspaces"].size()), 1);
        QCOMPARE(int(payload["items"].size()), 2);
        QCOMPARE(int(payload["open_states"].size()), 1);
    }
};

TAVLIN_TEST(SyncServiceTest)
#include "sync_service_test.moc"
