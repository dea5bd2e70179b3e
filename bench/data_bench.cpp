// The library store against raw SQLite doing the same statements on the same kind of file.
// Each case has a twin "Raw" case; compare their times (ratio = store / raw).

#include "bench_support.h"
#include "data/app_database.h"
#include "data/date_time.h"
#include "data/repositories/item_repository.h"

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

using namespace tavlin;

namespace
{

// Row count of the shared library that the search and watch cases read; it is built once, on the
// first call to bigLibrary.
constexpr int kBigLibrary = 100000;

// Deletes a database file along with its SQLite write-ahead log and shared-memory files, so a
// stale log cannot be replayed into a file rebuilt at the same path. A missing file is skipped
// without error.
void removeFiles(const QString &path)
{
    // The empty suffix removes the main file itself; "-wal" and "-shm" are the names SQLite gives
    // the WAL companion files.
    for (const char *suffix : {"", "-wal", "-shm"})
        QFile::remove(path + QLatin1String(suffix));
}

// ---- raw SQLite ---------------------------------------------------------------------------

struct RawItem {
    // One row of the items table as the raw twin decodes it, field for field in kItemColumns
    // order, so the raw side decodes every column rather than only counting rows.
    sqlite3_int64 id, workspaceId;
    // Holds no value when group_id is SQL NULL.
    std::optional<sqlite3_int64> groupId;
    std::string title, url;
    // An empty optional stands for a NULL icon or sync_id; an empty string is a present value.
    std::optional<std::string> icon, syncId;
    sqlite3_int64 sortOrder;
    bool isPinned, isTitleCustom;
    std::string notes;
    sqlite3_int64 createdAt, updatedAt;
};

// One connection opened in WAL mode with normal sync and foreign keys on, plus the statements
// prepared on it, all finalized and closed together in the destructor.
class Raw
{
public:
    explicit Raw(const std::string &path)
    {
        // READWRITE with CREATE: the file is normally the copy made by Library::build, but an
        // empty one is created if it is missing. A failed open throws through check.
        check(sqlite3_open_v2(path.c_str(), &m_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                              nullptr));
        // WAL mode is stored in the file, but synchronous and foreign_keys last only for this
        // connection, so all three run on every open.
        exec("PRAGMA journal_mode = WAL");
        exec("PRAGMA synchronous = NORMAL");
        exec("PRAGMA foreign_keys = ON");
    }
    // Statements must be finalized before closing; sqlite3_close returns SQLITE_BUSY and leaves
    // the handle open while any remain.
    ~Raw()
    {
        for (auto *s : m_statements)
            sqlite3_finalize(s);
        sqlite3_close(m_db);
    }
    // Runs one or more statements with no result callback; any error becomes an exception.
    void exec(const char *sql) { check(sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr)); }
    // SQLITE_PREPARE_PERSISTENT tells SQLite the statement will be reused many times, as every
    // benchmark loop does. This object owns the statement and frees it in the destructor, so
    // callers must not finalize it.
    sqlite3_stmt *prepare(const char *sql)
    {
        sqlite3_stmt *s = nullptr;
        check(sqlite3_prepare_v3(m_db, sql, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr));
        m_statements.push_back(s);
        return s;
    }
    // Accepts ROW and DONE as well as OK, so the result of sqlite3_step can be checked with the
    // same call; any other code throws the connection's current error message.
    void check(int rc)
    {
        if (rc != SQLITE_OK && rc != SQLITE_ROW && rc != SQLITE_DONE)
            throw std::runtime_error(sqlite3_errmsg(m_db));
    }
    // sqlite3_column_text is called before sqlite3_column_bytes, so the byte count is that of the
    // UTF-8 text just produced; the explicit length keeps embedded zero bytes.
    static std::string text(sqlite3_stmt *s, int i)
    {
        return std::string(reinterpret_cast<const char *>(sqlite3_column_text(s, i)),
                           size_t(sqlite3_column_bytes(s, i)));
    }
    // Tells NULL apart from empty text, which text alone cannot do.
    static std::optional<std::string> optText(sqlite3_stmt *s, int i)
    {
        if (sqlite3_column_type(s, i) == SQLITE_NULL)
            return std::nullopt;
        return text(s, i);
    }
    // Column indices 0 to 12 follow kItemColumns, so any SELECT fed here must list the columns in
    // that order.
    static RawItem readItem(sqlite3_stmt *s)
    {
        RawItem r;
        r.id = sqlite3_column_int64(s, 0);
        r.workspaceId = sqlite3_column_int64(s, 1);
        if (sqlite3_column_type(s, 2) != SQLITE_NULL)
            r.groupId = sqlite3_column_int64(s, 2);
        r.title = text(s, 3);
        r.url = text(s, 4);
        r.icon = optText(s, 5);
        r.syncId = optText(s, 6);
        r.sortOrder = sqlite3_column_int64(s, 7);
        // Booleans are stored as integers; any nonzero value reads as true.
        r.isPinned = sqlite3_column_int64(s, 8) != 0;
        r.isTitleCustom = sqlite3_column_int64(s, 9) != 0;
        r.notes = text(s, 10);
        r.createdAt = sqlite3_column_int64(s, 11);
        r.updatedAt = sqlite3_column_int64(s, 12);
        return r;
    }
    // Steps to the end, then throws if the last step gave an error instead of DONE; the reset
    // readies the statement for the next iteration and keeps its bindings.
    std::vector<RawItem> readItems(sqlite3_stmt *s)
    {
        std::vector<RawItem> rows;
        int rc;
        while ((rc = sqlite3_step(s)) == SQLITE_ROW)
            rows.push_back(readItem(s));
        check(rc);
        sqlite3_reset(s);
        return rows;
    }

    sqlite3 *m_db = nullptr;
    // Every statement from prepare, finalized in the destructor.
    std::vector<sqlite3_stmt *> m_statements;
};

// Quoted column list matching readItem's indices, pasted into SELECTs by string concatenation.
constexpr const char *kItemColumns =
    R"("id", "workspace_id", "group_id", "title", "url", "icon", "sync_id", "sort_order", )"
    R"("is_pinned", "is_title_custom", "notes", "created_at", "updated_at")";

// ---- files --------------------------------------------------------------------------------

// A fresh store file with one workspace and `items` items (every tenth mentions "doc" in its
// notes), and a byte-for-byte copy of it for the raw twin.
struct Library {
    // Evaluated when a Library is constructed, so main must point HOME at the temporary folder
    // before any benchmark creates one.
    QString storePath = AppDatabase::filePath();
    // The raw twin's file sits beside the store's, with ".raw" appended.
    QString rawPath = AppDatabase::filePath() + ".raw";

    // Both old file sets go first: QFile::copy does not overwrite an existing destination, so a
    // leftover raw file would keep the previous rows. With items = 3 the titles are "Item 3
    // title", "Item 2 title", "Item 1 title" with sort orders 1000, 2000, 3000, so title order
    // runs opposite to insertion order.
    void build(int items)
    {
        removeFiles(storePath);
        removeFiles(rawPath);
        {
            AppDatabase db;
            // Copied into locals so the lambda captures the table descriptors by value and not
            // through db.
            const auto table = db.items;
            const auto workspaces = db.workspaces;
            // All inserts share one transaction, so building 100000 rows does not commit once per
            // row.
            bench::wait(db.transaction([=](Connection &c) {
                const qint64 ws = c.insert(workspaces, {.name = "Bench"});
                for (int i = 0; i < items; ++i)
                    c.insert(
                        table,
                        {.workspaceId = ws,
                         .title = QStringLiteral("Item %1 title").arg(items - i),
                         .url = QStringLiteral("https://example.org/page/%1").arg(i),
                         .syncId = QStringLiteral("00000000-0000-4000-8000-%1")
                                       .arg(i, 12, 10, QLatin1Char('0')),
                         .sortOrder = qint64(i + 1) * 1000,
                         .notes = i % 10 == 0 ? QStringLiteral("see the doc")
                                              : QStringLiteral("nothing here"),
                         // distinct times, as a library built over months has
                         .createdAt = QDateTime::fromSecsSinceEpoch(1600000000 + 60 * i, Qt::UTC),
                         .updatedAt = QDateTime::fromSecsSinceEpoch(1650000000 + 60 * i, Qt::UTC)});
            }));
        } // closing checkpoints the log into the file
        // Runs after db is destroyed at the brace above, so the copy holds every row.
        QFile::copy(storePath, rawPath);
    }
};

// Temporary folder used as HOME for the whole run; held globally so it outlives every benchmark
// and is removed when the program exits.
std::unique_ptr<QTemporaryDir> g_home;

// ---- cases --------------------------------------------------------------------------------

QCoro::Task<void> insertItems(ItemRepository &repo, qint64 ws, int count)
{
    // Each insert is awaited before the next starts, so the store handles one item at a time, as
    // the raw twin's loop does.
    for (int i = 0; i < count; ++i) {
        auto job = repo.insert(QStringLiteral("Title %1").arg(i),
                               QStringLiteral("https://x/%1").arg(i), ws);
        co_await std::move(job);
    }
}

// Times count single inserts into an empty library; the untimed part of each iteration rebuilds
// the files so every iteration starts from zero items.
void BM_InsertItemsOneByOne_Store(benchmark::State &state)
{
    const int count = int(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        Library lib;
        lib.build(0);
        AppDatabase db;
        ItemRepository repo(db);
        // The freshly built library holds exactly one workspace, so whatever row selectOne returns
        // is that workspace.
        const qint64 ws = bench::wait(db.selectOne(db.workspaces, {}))->id;
        state.ResumeTiming();
        bench::wait(insertItems(repo, ws, count));
    }
    // Lets the report show items per second next to the time.
    state.SetItemsProcessed(state.iterations() * count);
}

// For each item: find the highest sort order among ungrouped items of workspace 1, add 1000,
// insert. No explicit transaction is open, so SQLite commits every statement on its own.
void BM_InsertItemsOneByOne_Raw(benchmark::State &state)
{
    const int count = int(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        Library lib;
        lib.build(0);
        Raw raw(lib.rawPath.toStdString());
        auto *max =
            raw.prepare(R"(SELECT MAX("sort_order") FROM "items" WHERE ("workspace_id" = ?) )"
                        R"(AND ("group_id" IS NULL))");
        auto *insert = raw.prepare(
            R"(INSERT INTO "items" ("workspace_id", "group_id", "title", "url", "icon", "sync_id", )"
            R"("sort_order") VALUES (?, ?, ?, ?, ?, ?, ?))");
        state.ResumeTiming();
        for (int i = 0; i < count; ++i) {
            const std::string title = "Title " + std::to_string(i);
            const std::string url = "https://x/" + std::to_string(i);
            // 100000000000 + i has 12 digits for these counts, e.g. i = 42 gives "100000000042",
            // so every sync id has the same length and differs per item.
            const std::string syncId =
                "0f0e0d0c-0000-4000-8000-" + std::to_string(100000000000 + i);
            // Workspace id 1 is bound directly instead of being looked up.
            sqlite3_bind_int64(max, 1, 1);
            raw.check(sqlite3_step(max));
            // MAX over no rows is NULL, which column_int64 reads as 0, so the first item gets 1000
            // and the next 2000.
            const sqlite3_int64 sortOrder = sqlite3_column_int64(max, 0) + 1000;
            sqlite3_reset(max);
            sqlite3_bind_int64(insert, 1, 1);
            sqlite3_bind_null(insert, 2);
            // SQLITE_TRANSIENT makes SQLite copy the text, since these strings end with this pass
            // of the loop.
            sqlite3_bind_text(insert, 3, title.c_str(), int(title.size()), SQLITE_TRANSIENT);
            sqlite3_bind_text(insert, 4, url.c_str(), int(url.size()), SQLITE_TRANSIENT);
            sqlite3_bind_null(insert, 5);
            sqlite3_bind_text(insert, 6, syncId.c_str(), int(syncId.size()), SQLITE_TRANSIENT);
            sqlite3_bind_int64(insert, 7, sortOrder);
            raw.check(sqlite3_step(insert));
            sqlite3_reset(insert);
        }
    }
    state.SetItemsProcessed(state.iterations() * count);
}

// Reverses the whole id list each iteration so every row moves, and times one reorder of count
// items in a library built once outside the loop.
void BM_Reorder_Store(benchmark::State &state)
{
    const int count = int(state.range(0));
    Library lib;
    lib.build(count);
    AppDatabase db;
    ItemRepository repo(db);
    std::vector<qint64> ids;
    // Ids in whatever order select returns; only the set matters, since the loop reverses it
    // anyway.
    for (const auto &item : bench::wait(db.select(db.items)))
        ids.push_back(item.id);
    for (auto _ : state) {
        std::reverse(ids.begin(), ids.end());
        bench::wait(repo.reorder(ids));
    }
    state.SetItemsProcessed(state.iterations() * count);
}

// One BEGIN IMMEDIATE transaction per reorder that sets each row's sort_order from its new
// position and stamps updated_at; with 1000 ids the first gets 1000 and the last 1000000.
void BM_Reorder_Raw(benchmark::State &state)
{
    const int count = int(state.range(0));
    Library lib;
    lib.build(count);
    Raw raw(lib.rawPath.toStdString());
    std::vector<sqlite3_int64> ids;
    auto *select = raw.prepare(R"(SELECT "id" FROM "items")");
    while (sqlite3_step(select) == SQLITE_ROW)
        ids.push_back(sqlite3_column_int64(select, 0));
    sqlite3_reset(select);
    // Transaction control is prepared too, so each iteration only steps cached statements.
    auto *begin = raw.prepare("BEGIN IMMEDIATE");
    auto *commit = raw.prepare("COMMIT");
    auto *update =
        raw.prepare(R"(UPDATE "items" SET "sort_order" = ?, "updated_at" = ? WHERE "id" = ?)");
    for (auto _ : state) {
        std::reverse(ids.begin(), ids.end());
        raw.check(sqlite3_step(begin));
        sqlite3_reset(begin);
        // One timestamp per reorder, shared by every row.
        const sqlite3_int64 now = QDateTime::currentSecsSinceEpoch();
        for (size_t i = 0; i < ids.size(); ++i) {
            sqlite3_bind_int64(update, 1, sqlite3_int64(i + 1) * 1000);
            sqlite3_bind_int64(update, 2, now);
            sqlite3_bind_int64(update, 3, ids[i]);
            raw.check(sqlite3_step(update));
            sqlite3_reset(update);
        }
        raw.check(sqlite3_step(commit));
        sqlite3_reset(commit);
    }
    state.SetItemsProcessed(state.iterations() * count);
}

// Built on the first call and kept for the rest of the run, so the search and watch cases share
// one 100000-item library. Only the first case to run pays for the build, and it does so before
// its timed loop.
Library &bigLibrary()
{
    static Library *lib = [] {
        auto *l = new Library;
        l->build(kBigLibrary);
        return l;
    }();
    return *lib;
}

void BM_Search_Store(benchmark::State &state)
{
    // Called only so the files exist before AppDatabase opens.
    bigLibrary();
    AppDatabase db;
    ItemRepository repo(db);
    size_t found = 0;
    // found keeps the last iteration's count. In this library only notes ever contain "doc", so
    // the raw twin finds 10000 rows.
    for (auto _ : state)
        found = bench::wait(repo.search("doc")).size();
    state.counters["rows"] = double(found);
}

// Raw twin of search: the same pattern in title, url or notes, sorted by title then id, with every
// column decoded.
void BM_Search_Raw(benchmark::State &state)
{
    Raw raw(bigLibrary().rawPath.toStdString());
    const std::string sql = std::string("SELECT ") + kItemColumns +
                            R"( FROM "items" WHERE (("title" LIKE ? ESCAPE '\') OR )"
                            R"(("url" LIKE ? ESCAPE '\')) OR ("notes" LIKE ? ESCAPE '\') )"
                            R"(ORDER BY "title" ASC, "id" ASC)";
    auto *search = raw.prepare(sql.c_str());
    size_t found = 0;
    for (auto _ : state) {
        // All three placeholders get "%doc%", a substring match.
        for (int i = 1; i <= 3; ++i)
            sqlite3_bind_text(search, i, "%doc%", -1, SQLITE_TRANSIENT);
        found = raw.readItems(search).size();
    }
    state.counters["rows"] = double(found);
}

// Times one title update plus the wait until the watch delivers the refreshed list of all items.
void BM_WatchRefreshAfterOneWrite_Store(benchmark::State &state)
{
    bigLibrary();
    AppDatabase db;
    ItemRepository repo(db);
    int deliveries = 0;
    size_t rows = 0;
    QEventLoop loop;
    // Each delivery counts itself, records the list size and ends whichever wait on loop is
    // running.
    auto sub = repo.watchAll().listen([&](const std::vector<Item> &items) {
        ++deliveries;
        rows = items.size();
        loop.quit();
    });
    // Waiting for the initial delivery keeps it out of the first timed write.
    loop.exec(); // the first delivery
    int i = 0;
    for (auto _ : state) {
        const int before = deliveries;
        bench::wait(repo.updateItem(1, QStringLiteral("Renamed %1").arg(++i)));
        // If the delivery already came while the update was awaited, the count has moved and no
        // wait happens; otherwise the loop runs until it moves.
        while (deliveries == before)
            loop.exec();
    }
    state.counters["rows"] = double(rows);
}

// Raw twin of the watch: update one row, then reread every item in sort order, as a refresh would.
void BM_WatchRefreshAfterOneWrite_Raw(benchmark::State &state)
{
    Raw raw(bigLibrary().rawPath.toStdString());
    auto *update =
        raw.prepare(R"(UPDATE "items" SET "title" = ?, "updated_at" = ? WHERE "id" = ?)");
    const std::string sql = std::string("SELECT ") + kItemColumns +
                            R"( FROM "items" ORDER BY "sort_order" ASC, "id" ASC)";
    auto *select = raw.prepare(sql.c_str());
    size_t rows = 0;
    int i = 0;
    for (auto _ : state) {
        const std::string title = "Renamed " + std::to_string(++i);
        sqlite3_bind_text(update, 1, title.c_str(), int(title.size()), SQLITE_TRANSIENT);
        sqlite3_bind_int64(update, 2, QDateTime::currentSecsSinceEpoch());
        // The same row, id 1, that the store case renames.
        sqlite3_bind_int64(update, 3, 1);
        raw.check(sqlite3_step(update));
        sqlite3_reset(update);
        rows = raw.readItems(select).size();
    }
    state.counters["rows"] = double(rows);
}

} // namespace

// MeasureProcessCPUTime counts CPU on every thread of the process, so work the store does off the
// calling thread is included. Three iterations, because each one rebuilds the files.
BENCHMARK(BM_InsertItemsOneByOne_Store)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->Iterations(3);
BENCHMARK(BM_InsertItemsOneByOne_Raw)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->Iterations(3);
// Google Benchmark chooses the iteration count here; the library is built once per case, outside
// the loop.
BENCHMARK(BM_Reorder_Store)->Arg(1000)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();
BENCHMARK(BM_Reorder_Raw)->Arg(1000)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();
BENCHMARK(BM_Search_Store)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();
BENCHMARK(BM_Search_Raw)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();
BENCHMARK(BM_WatchRefreshAfterOneWrite_Store)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime();
BENCHMARK(BM_WatchRefreshAfterOneWrite_Raw)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

int main(int argc, char **argv)
{
    tavlin::pinLocalTimeZone(); // as the application does at start
    // Needed before bench::wait or the watch case runs any QEventLoop.
    QCoreApplication app(argc, argv);
    // HOME points at the temporary folder before any benchmark builds a Library, whose paths are
    // taken at construction.
    g_home = std::make_unique<QTemporaryDir>();
    qputenv("HOME", g_home->path().toLocal8Bit());
    benchmark::Initialize(&argc, argv);
    // Unknown flags end the run with status 1 instead of running benchmarks.
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
