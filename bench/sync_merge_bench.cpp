// Merging a full-sync reply of 20 000 records (200 workspaces, 2 000 groups, 17 000 items,
// 800 open tabs) into the database, into an empty library and into one that already holds every
// record, next to plain SQLite doing the same per-record inserts and updates in one transaction
// with prepared statements. Run: scripts/bench --benchmark_filter=Merge

#include "bench_support.h"
#include "data/app_database.h"
#include "data/connection.h"
#include "data/date_time.h"
#include "services/sync/server_state_merge.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QHash>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

using namespace tavlin;

namespace
{

// With 10 groups, 85 items and 4 tabs per workspace, 200 workspaces give 200 + 2000 + 17000 + 800
// = 20000 records, the figure passed to SetItemsProcessed.
constexpr int kWorkspaces = 200;
constexpr int kGroupsPerWorkspace = 10;
constexpr int kItemsPerWorkspace = 85;
constexpr int kTabsPerWorkspace = 4;

// Builds "kind-w-n", e.g. id("g", 3, 7) is "g-3-7".
std::string id(const char *kind, int w, int n)
{
    return std::string(kind) + "-" + std::to_string(w) + "-" + std::to_string(n);
}

// The full-sync reply, built once on the first call and shared by the store merges and the raw
// merges.
const Json &reply()
{
    static const Json r = [] {
        Json workspaces = Json::array(), groups = Json::array(), items = Json::array(),
             tabs = Json::array();
        const std::string time = "2024-05-01T14:03:07.123";
        for (int w = 0; w < kWorkspaces; ++w) {
            const std::string ws = "ws-" + std::to_string(w);
            workspaces.push_back({{"sync_id", ws},
                                  {"name", "Workspace " + std::to_string(w)},
                                  {"icon", "folder"},
                                  {"sort_order", (w + 1) * 1000},
                                  {"updated_at", time},
                                  {"is_deleted", false}});
            for (int g = 0; g < kGroupsPerWorkspace; ++g) {
                // Groups 5 to 9 take group g - 5 of the same workspace as parent, so g-w-7 sits
                // under g-w-2; a parent always comes earlier in the list.
                groups.push_back(
                    {{"sync_id", id("g", w, g)},
                     {"workspace_sync_id", ws},
                     {"parent_group_sync_id", g >= 5 ? Json(id("g", w, g - 5)) : Json(nullptr)},
                     {"name", "Group " + std::to_string(g)},
                     {"sort_order", (g + 1) * 1000},
                     {"updated_at", time},
                     {"is_deleted", false}});
            }
            for (int i = 0; i < kItemsPerWorkspace; ++i) {
                // i % 11 spreads items over the 10 groups, and 10 means no group: items 10, 21,
                // 32, 43, 54, 65 and 76 of each workspace are ungrouped.
                const int g = i % (kGroupsPerWorkspace + 1);
                items.push_back(
                    {{"sync_id", id("i", w, i)},
                     {"workspace_sync_id", ws},
                     {"group_sync_id", g < kGroupsPerWorkspace ? Json(id("g", w, g)) : Json()},
                     {"title", "Item " + std::to_string(i)},
                     {"url", "https://example.org/" + std::to_string(w) + "/" + std::to_string(i)},
                     {"icon", "https://example.org/favicon.ico"},
                     {"sort_order", (i + 1) * 1000},
                     {"is_pinned", i % 7 == 0},
                     {"is_title_custom", i % 3 == 0},
                     {"notes", "Some notes about item " + std::to_string(i)},
                     {"updated_at", time},
                     {"is_deleted", false}});
            }
            // Tab t opens item t of the same workspace; only the first tab is pinned.
            for (int t = 0; t < kTabsPerWorkspace; ++t) {
                tabs.push_back({{"sync_id", id("o", w, t)},
                                {"item_sync_id", id("i", w, t)},
                                {"workspace_sync_id", ws},
                                {"mode", t == 0 ? "pinned" : "permanent"},
                                {"sort_order", (t + 1) * 1000},
                                {"last_opened_at", time},
                                {"updated_at", time},
                                {"is_deleted", false}});
            }
        }
        return Json{{"workspaces", workspaces},
                    {"groups", groups},
                    {"items", items},
                    {"open_states", tabs},
                    {"sync_timestamp", time}};
    }();
    return r;
}

// The database folder lives under HOME; every benchmark gets a fresh one.
struct Home {
    // dir is built before the constructor body runs, so HOME names a folder that exists. A Home
    // must be constructed before the AppDatabase it serves; being destroyed after it, it removes
    // the folder only once the database is closed.
    Home() { qputenv("HOME", dir.path().toLocal8Bit()); }
    QTemporaryDir dir;
};

// Merges the whole reply in one transaction, stamped with a single current time.
void mergeThroughDatabase(AppDatabase &db)
{
    const QDateTime now = QDateTime::currentDateTime();
    bench::wait(db.transaction([now](Connection &c) { mergeServerState(c, reply(), now); }));
}

// Deletes every workspace under an empty filter, clearing the library for the next timed merge.
void clearDatabase(AppDatabase &db)
{
    bench::wait(db.remove(db.workspaces, Filter()));
}

// Times merges into an emptied library, so every record is an insert; clearing runs untimed.
void BM_MergeIntoEmptyLibrary(benchmark::State &state)
{
    Home home;
    AppDatabase db;
    for (auto _ : state) {
        state.PauseTiming();
        clearDatabase(db);
        state.ResumeTiming();
        mergeThroughDatabase(db);
    }
    state.SetItemsProcessed(state.iterations() * 20000);
}

void BM_MergeIntoFullLibrary(benchmark::State &state)
{
    Home home;
    AppDatabase db;
    // This untimed merge fills the library, so every timed merge finds each record already
    // present.
    mergeThroughDatabase(db);
    // Counts are checked per table before timing, so a merge that writes nothing is not reported
    // as fast.
    const bool complete =
        int(bench::wait(db.select(db.workspaces)).size()) == kWorkspaces &&
        int(bench::wait(db.select(db.groups)).size()) == kWorkspaces * kGroupsPerWorkspace &&
        int(bench::wait(db.select(db.items)).size()) == kWorkspaces * kItemsPerWorkspace &&
        int(bench::wait(db.select(db.openStates)).size()) == kWorkspaces * kTabsPerWorkspace;
    if (!complete) {
        state.SkipWithError("the merge did not write every record");
        return;
    }
    for (auto _ : state)
        mergeThroughDatabase(db);
    state.SetItemsProcessed(state.iterations() * 20000);
}

// ---- Plain SQLite: the same reads, lookups and per-record writes with hand-written statements.

class Raw
{
public:
    // Opens the file and creates the four tables if absent; workspace, group, item and tab
    // references are declared as foreign keys, which act only because foreign_keys is switched on
    // for this connection.
    explicit Raw(const QString &path)
    {
        if (sqlite3_open(path.toUtf8().constData(), &m_db) != SQLITE_OK)
            throw std::runtime_error("open");
        exec("PRAGMA journal_mode = WAL");
        exec("PRAGMA synchronous = NORMAL");
        exec("PRAGMA foreign_keys = ON");
        exec("CREATE TABLE IF NOT EXISTS workspaces (id INTEGER NOT NULL PRIMARY KEY "
             "AUTOINCREMENT, name TEXT NOT NULL, icon TEXT NULL, sync_id TEXT NULL, sort_order "
             "INTEGER NOT NULL DEFAULT 0, created_at INTEGER NOT NULL DEFAULT (CAST(strftime('%s', "
             "CURRENT_TIMESTAMP) AS INTEGER)), updated_at INTEGER NOT NULL DEFAULT "
             "(CAST(strftime('%s', CURRENT_TIMESTAMP) AS INTEGER)))");
        exec("CREATE TABLE IF NOT EXISTS \"groups\" (id INTEGER NOT NULL PRIMARY KEY "
             "AUTOINCREMENT, workspace_id INTEGER NOT NULL REFERENCES workspaces (id) ON DELETE "
             "CASCADE, parent_group_id INTEGER NULL, sync_id TEXT NULL, name TEXT NOT NULL, "
             "sort_order INTEGER NOT NULL DEFAULT 0, created_at INTEGER NOT NULL DEFAULT "
             "(CAST(strftime('%s', CURRENT_TIMESTAMP) AS INTEGER)), updated_at INTEGER NOT NULL "
             "DEFAULT (CAST(strftime('%s', CURRENT_TIMESTAMP) AS INTEGER)))");
        // items.group_id becomes NULL when its group is deleted; the other references cascade.
        exec("CREATE TABLE IF NOT EXISTS items (id INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT, "
             "workspace_id INTEGER NOT NULL REFERENCES workspaces (id) ON DELETE CASCADE, group_id "
             "INTEGER NULL REFERENCES \"groups\" (id) ON DELETE SET NULL, title TEXT NOT NULL "
             "DEFAULT '', url TEXT NOT NULL DEFAULT '', icon TEXT NULL, sync_id TEXT NULL, "
             "sort_order INTEGER NOT NULL DEFAULT 0, is_pinned INTEGER NOT NULL DEFAULT 0 CHECK "
             "(is_pinned IN (0, 1)), is_title_custom INTEGER NOT NULL DEFAULT 0 CHECK "
             "(is_title_custom IN (0, 1)), notes TEXT NOT NULL DEFAULT '', created_at INTEGER NOT "
             "NULL DEFAULT (CAST(strftime('%s', CURRENT_TIMESTAMP) AS INTEGER)), updated_at "
             "INTEGER NOT NULL DEFAULT (CAST(strftime('%s', CURRENT_TIMESTAMP) AS INTEGER)))");
        exec("CREATE TABLE IF NOT EXISTS open_states (id INTEGER NOT NULL PRIMARY KEY "
             "AUTOINCREMENT, workspace_id INTEGER NOT NULL REFERENCES workspaces (id) ON DELETE "
             "CASCADE, item_id INTEGER NOT NULL REFERENCES items (id) ON DELETE CASCADE, sync_id "
             "TEXT NULL, mode TEXT NOT NULL DEFAULT 'preview', sort_order INTEGER NOT NULL DEFAULT "
             "0, last_opened_at INTEGER NOT NULL DEFAULT (CAST(strftime('%s', CURRENT_TIMESTAMP) "
             "AS INTEGER)), created_at INTEGER NOT NULL DEFAULT (CAST(strftime('%s', "
             "CURRENT_TIMESTAMP) AS INTEGER)), updated_at INTEGER NOT NULL DEFAULT "
             "(CAST(strftime('%s', CURRENT_TIMESTAMP) AS INTEGER)))");
    }
    // Every cached statement is finalized before the close, as sqlite3_close requires.
    ~Raw()
    {
        for (auto &[sql, s] : m_statements)
            sqlite3_finalize(s);
        sqlite3_close(m_db);
    }

    void exec(const char *sql)
    {
        if (sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
            throw std::runtime_error(sqlite3_errmsg(m_db));
    }

    // Returns the cached statement for this SQL text, reset and cleared of bindings, or prepares
    // and caches a new one. The cache key is the text, so equal SQL built in different buffers
    // shares one statement, and the cache owns it.
    sqlite3_stmt *statement(const char *sql)
    {
        auto it = m_statements.find(sql);
        if (it != m_statements.end()) {
            sqlite3_reset(it->second);
            sqlite3_clear_bindings(it->second);
            return it->second;
        }
        sqlite3_stmt *s = nullptr;
        if (sqlite3_prepare_v2(m_db, sql, -1, &s, nullptr) != SQLITE_OK)
            throw std::runtime_error(sqlite3_errmsg(m_db));
        m_statements.emplace(sql, s);
        return s;
    }

    // Every write here must finish in one step; a returned row or an error throws.
    void run(sqlite3_stmt *s)
    {
        if (sqlite3_step(s) != SQLITE_DONE)
            throw std::runtime_error(sqlite3_errmsg(m_db));
    }

    // Maps sync_id to id for every row of the table that has a sync id. The SELECT is cached too
    // and left stepped to its end; the next statement call for it resets it.
    QHash<std::string, qint64> index(const char *table)
    {
        QHash<std::string, qint64> result;
        const std::string sql =
            std::string("SELECT id, sync_id FROM ") + table + " WHERE sync_id IS NOT NULL";
        sqlite3_stmt *s = statement(sql.c_str());
        while (sqlite3_step(s) == SQLITE_ROW)
            result.insert(reinterpret_cast<const char *>(sqlite3_column_text(s, 1)),
                          sqlite3_column_int64(s, 0));
        return result;
    }

    sqlite3 *m_db = nullptr;

private:
    std::map<std::string, sqlite3_stmt *> m_statements;
};

// Binds a JSON string as text, and anything else, including null or a missing key, as NULL.
void bindText(sqlite3_stmt *s, int i, const Json &v)
{
    if (v.is_string()) {
        const auto &t = v.get_ref<const std::string &>();
        sqlite3_bind_text(s, i, t.data(), int(t.size()), SQLITE_TRANSIENT);
    } else {
        sqlite3_bind_null(s, i);
    }
}

// Resolves a sync id through the given index; a non-string or unknown id binds NULL.
void bindRef(sqlite3_stmt *s, int i, const QHash<std::string, qint64> &index, const Json &v)
{
    const auto it = v.is_string() ? index.constFind(v.get<std::string>()) : index.constEnd();
    if (it == index.constEnd())
        sqlite3_bind_null(s, i);
    else
        sqlite3_bind_int64(s, i, *it);
}

// Hand-written counterpart of the merge, all in one transaction: each table in turn is matched by
// sync_id against an index taken before its loop, known rows are updated and the rest inserted.
// Parent tables are indexed again after they are written, so children can refer to rows inserted
// in this pass.
void rawMerge(Raw &raw, const Json &r)
{
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    raw.exec("BEGIN");
    // Taken before any write: whether a record counts as new depends on this snapshot.
    const auto knownWs = raw.index("workspaces");
    const auto knownGroups = raw.index("\"groups\"");
    const auto knownItems = raw.index("items");
    for (const Json &w : r["workspaces"]) {
        const auto it = knownWs.constFind(w["sync_id"].get<std::string>());
        sqlite3_stmt *s =
            it == knownWs.constEnd()
                ? raw.statement("INSERT INTO workspaces (name, icon, sort_order, sync_id) "
                                "VALUES (?, ?, ?, ?)")
                : raw.statement("UPDATE workspaces SET name = ?, icon = ?, sort_order = ?, "
                                "updated_at = ? WHERE id = ?");
        bindText(s, 1, w["name"]);
        bindText(s, 2, w["icon"]);
        sqlite3_bind_int64(s, 3, w["sort_order"].get<qint64>());
        if (it == knownWs.constEnd()) {
            bindText(s, 4, w["sync_id"]);
        } else {
            // An update stamps updated_at with the merge time; an insert leaves created_at and
            // updated_at to the column defaults.
            sqlite3_bind_int64(s, 4, now);
            sqlite3_bind_int64(s, 5, *it);
        }
        raw.run(s);
    }
    // Read again after the workspace writes, so new workspaces have ids for groups, items and
    // tabs.
    const auto wsIds = raw.index("workspaces");
    for (const Json &g : r["groups"]) {
        const auto it = knownGroups.constFind(g["sync_id"].get<std::string>());
        sqlite3_stmt *s =
            it == knownGroups.constEnd()
                ? raw.statement("INSERT INTO \"groups\" (workspace_id, parent_group_id, name, "
                                "sort_order, sync_id) VALUES (?, ?, ?, ?, ?)")
                : raw.statement("UPDATE \"groups\" SET workspace_id = ?, parent_group_id = ?, "
                                "name = ?, sort_order = ?, updated_at = ? WHERE id = ?");
        bindRef(s, 1, wsIds, g["workspace_sync_id"]);
        // Parents resolve through knownGroups, the index taken before this loop, so only groups
        // that existed before the merge are found as parents; any other parent binds NULL.
        bindRef(s, 2, knownGroups, g["parent_group_sync_id"]);
        bindText(s, 3, g["name"]);
        sqlite3_bind_int64(s, 4, g["sort_order"].get<qint64>());
        if (it == knownGroups.constEnd()) {
            bindText(s, 5, g["sync_id"]);
        } else {
            sqlite3_bind_int64(s, 5, now);
            sqlite3_bind_int64(s, 6, *it);
        }
        raw.run(s);
    }
    // Read again after the group writes, so items can reference groups inserted just now.
    const auto groupIds = raw.index("\"groups\"");
    for (const Json &i : r["items"]) {
        const auto it = knownItems.constFind(i["sync_id"].get<std::string>());
        sqlite3_stmt *s =
            it == knownItems.constEnd()
                ? raw.statement("INSERT INTO items (workspace_id, group_id, title, url, icon, "
                                "sort_order, is_pinned, is_title_custom, notes, sync_id) VALUES "
                                "(?, ?, ?, ?, ?, ?, ?, ?, ?, ?)")
                : raw.statement("UPDATE items SET workspace_id = ?, group_id = ?, title = ?, url "
                                "= ?, icon = ?, sort_order = ?, is_pinned = ?, is_title_custom = "
                                "?, notes = ?, updated_at = ? WHERE id = ?");
        bindRef(s, 1, wsIds, i["workspace_sync_id"]);
        bindRef(s, 2, groupIds, i["group_sync_id"]);
        bindText(s, 3, i["title"]);
        bindText(s, 4, i["url"]);
        bindText(s, 5, i["icon"]);
        sqlite3_bind_int64(s, 6, i["sort_order"].get<qint64>());
        // Booleans bind as 0 or 1, within the CHECK constraints.
        sqlite3_bind_int(s, 7, i["is_pinned"].get<bool>());
        sqlite3_bind_int(s, 8, i["is_title_custom"].get<bool>());
        bindText(s, 9, i["notes"]);
        if (it == knownItems.constEnd()) {
            bindText(s, 10, i["sync_id"]);
        } else {
            sqlite3_bind_int64(s, 10, now);
            sqlite3_bind_int64(s, 11, *it);
        }
        raw.run(s);
    }
    // Items are indexed again for the tab references; tabs are indexed just before their own loop,
    // since nothing earlier writes them.
    const auto itemIds = raw.index("items");
    const auto knownTabs = raw.index("open_states");
    for (const Json &t : r["open_states"]) {
        const auto it = knownTabs.constFind(t["sync_id"].get<std::string>());
        sqlite3_stmt *s =
            it == knownTabs.constEnd()
                ? raw.statement("INSERT INTO open_states (workspace_id, item_id, mode, sort_order, "
                                "last_opened_at, sync_id) VALUES (?, ?, ?, ?, ?, ?)")
                : raw.statement("UPDATE open_states SET workspace_id = ?, item_id = ?, mode = ?, "
                                "sort_order = ?, last_opened_at = ?, updated_at = ? WHERE id = ?");
        bindRef(s, 1, wsIds, t["workspace_sync_id"]);
        bindRef(s, 2, itemIds, t["item_sync_id"]);
        bindText(s, 3, t["mode"]);
        sqlite3_bind_int64(s, 4, t["sort_order"].get<qint64>());
        // last_opened_at takes the merge time, not the record's value.
        sqlite3_bind_int64(s, 5, now);
        if (it == knownTabs.constEnd()) {
            bindText(s, 6, t["sync_id"]);
        } else {
            sqlite3_bind_int64(s, 6, now);
            sqlite3_bind_int64(s, 7, *it);
        }
        raw.run(s);
    }
    raw.exec("COMMIT");
}

// Emptied untimed before each merge; with foreign keys on, deleting the workspaces cascades to
// groups, items and tabs.
void BM_RawSqliteIntoEmptyLibrary(benchmark::State &state)
{
    Home home;
    Raw raw(home.dir.filePath("raw.db"));
    for (auto _ : state) {
        state.PauseTiming();
        raw.exec("DELETE FROM workspaces");
        state.ResumeTiming();
        rawMerge(raw, reply());
    }
    state.SetItemsProcessed(state.iterations() * 20000);
}

// One untimed merge fills the file, so every timed merge takes the update path for all 20000
// records.
void BM_RawSqliteIntoFullLibrary(benchmark::State &state)
{
    Home home;
    Raw raw(home.dir.filePath("raw.db"));
    rawMerge(raw, reply());
    for (auto _ : state)
        rawMerge(raw, reply());
    state.SetItemsProcessed(state.iterations() * 20000);
}

} // namespace

// UseRealTime paces and reports by wall-clock time rather than CPU time of the calling thread.
BENCHMARK(BM_MergeIntoEmptyLibrary)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RawSqliteIntoEmptyLibrary)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MergeIntoFullLibrary)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RawSqliteIntoFullLibrary)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char **argv)
{
    tavlin::pinLocalTimeZone(); // as the application does at start
    QCoreApplication app(argc, argv);
    reply(); // built once, outside the measurements
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
