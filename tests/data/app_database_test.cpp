/*
 * Tests AppDatabase against a real SQLite file under the test's HOME. The areas covered are lazy
 * opening and schema creation, upgrades from each older user_version to 6, a failing upgrade step,
 * a file newer than the program, date and name rules, JSON forms of the records, constraint
 * errors, and change delivery to watchers. buildVersionedFile writes an older file through a raw
 * connection; userVersion, columnsOf and openStateOrders read the result back. DeliveryCounter
 * listens to all four tables and, through settle(), waits for pending deliveries, so counts can be
 * compared before and after a write.
 */
#include "data/app_database.h"
#include "data/date_time.h"
#include "data/repositories/group_repository.h"
#include "data/repositories/item_repository.h"
#include "data/repositories/open_state_repository.h"
#include "data/repositories/workspace_repository.h"

#include "data/data_test_support.h"
#include "harness/test_registry.h"
#include "harness/test_support.h"

#include <QtTest/QTest>

#include <SQLiteCpp/Statement.h>

using namespace tavlin;
using namespace tavlin::test;

namespace
{

// Columns added by each upgrade step, as files of older versions carry them (at the end).
void buildVersionedFile(int version, bool openStatesHasSortOrder)
{
    // Writes straight to the file, bypassing AppDatabase, so the old schema goes in exactly as
    // given.
    auto raw = openRawFile();
    // These four tables are the version 1 schema; each version check below appends what later
    // versions added.
    raw->exec(R"(CREATE TABLE workspaces (id INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT,
        name TEXT NOT NULL, icon TEXT NULL, sort_order INTEGER NOT NULL DEFAULT 0,
        created_at INTEGER NOT NULL DEFAULT 0, updated_at INTEGER NOT NULL DEFAULT 0))");
    raw->exec(R"(CREATE TABLE "groups" (id INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT,
        workspace_id INTEGER NOT NULL REFERENCES workspaces (id) ON DELETE CASCADE,
        parent_group_id INTEGER NULL, name TEXT NOT NULL, sort_order INTEGER NOT NULL DEFAULT 0,
        created_at INTEGER NOT NULL DEFAULT 0, updated_at INTEGER NOT NULL DEFAULT 0))");
    raw->exec(R"(CREATE TABLE items (id INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT,
        workspace_id INTEGER NOT NULL REFERENCES workspaces (id) ON DELETE CASCADE,
        group_id INTEGER NULL REFERENCES "groups" (id) ON DELETE SET NULL,
        title TEXT NOT NULL DEFAULT '', url TEXT NOT NULL DEFAULT '', icon TEXT NULL,
        sort_order INTEGER NOT NULL DEFAULT 0,
        is_pinned INTEGER NOT NULL DEFAULT 0 CHECK (is_pinned IN (0, 1)),
        notes TEXT NOT NULL DEFAULT '',
        created_at INTEGER NOT NULL DEFAULT 0, updated_at INTEGER NOT NULL DEFAULT 0))");
    raw->exec(R"(CREATE TABLE open_states (id INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT,
        workspace_id INTEGER NOT NULL REFERENCES workspaces (id) ON DELETE CASCADE,
        item_id INTEGER NOT NULL REFERENCES items (id) ON DELETE CASCADE,
        mode TEXT NOT NULL DEFAULT 'preview', last_opened_at INTEGER NOT NULL DEFAULT 0,
        created_at INTEGER NOT NULL DEFAULT 0, updated_at INTEGER NOT NULL DEFAULT 0))");
    // Version 2 adds items.is_title_custom, version 3 adds sync_id to workspaces, groups and
    // items, version 4 adds it to open_states, and version 5 adds open_states.sort_order;
    // openStatesHasSortOrder adds that last column to a lower version as well.
    if (version >= 2)
        raw->exec("ALTER TABLE items ADD COLUMN is_title_custom INTEGER NOT NULL DEFAULT 0 "
                  "CHECK (is_title_custom IN (0, 1))");
    if (version >= 3) {
        raw->exec("ALTER TABLE workspaces ADD COLUMN sync_id TEXT NULL");
        raw->exec(R"(ALTER TABLE "groups" ADD COLUMN sync_id TEXT NULL)");
        raw->exec("ALTER TABLE items ADD COLUMN sync_id TEXT NULL");
    }
    if (version >= 4)
        raw->exec("ALTER TABLE open_states ADD COLUMN sync_id TEXT NULL");
    if (version >= 5 || openStatesHasSortOrder)
        raw->exec("ALTER TABLE open_states ADD COLUMN sort_order INTEGER NOT NULL DEFAULT 0");

    // Ids 1 and 2 are taken, so the next workspace inserted into an upgraded file gets id 3 from
    // AUTOINCREMENT.
    raw->exec("INSERT INTO workspaces (id, name, sort_order, created_at, updated_at) VALUES "
              "(1, 'Work', 1000, 100, 100), (2, 'Home', 2000, 100, 100)");
    raw->exec(R"(INSERT INTO "groups" (id, workspace_id, parent_group_id, name, sort_order)
                 VALUES (1, 1, NULL, 'Docs', 1000), (2, 1, 1, 'Nested', 1000))");
    // Item ids skip from 3 to 7, so item ids and open-state ids cannot match by accident.
    raw->exec("INSERT INTO items (id, workspace_id, group_id, title, url, sort_order) VALUES "
              "(1, 1, 1, 'A', 'https://a', 1000), (2, 1, NULL, 'B', 'https://b', 1000), "
              "(3, 2, NULL, 'C', 'https://c', 1000), (7, 1, NULL, 'D', 'https://d', 2000)");
    // Workspace 1: tabs at 10:00 (id 5), 09:00 (ids 7 and 3); workspace 2: one tab.
    raw->exec("INSERT INTO open_states (id, workspace_id, item_id, mode, last_opened_at) VALUES "
              "(5, 1, 1, 'pinned', 36000), (7, 1, 2, 'permanent', 32400), "
              "(3, 1, 7, 'preview', 32400), (9, 2, 3, 'permanent', 99999)");
    // The version number stored in the file header, which userVersion() reads back.
    raw->exec("PRAGMA user_version = " + std::to_string(version));
}

int userVersion(AppDatabase &db)
{
    return onWorker(db, [](Connection &c) {
        int v = -1;
        c.forEachRow("PRAGMA user_version", {}, [&v](SqlRow &row) { v = int(row.integer(0)); });
        return v;
    });
}

QStringList columnsOf(AppDatabase &db, const char *table)
{
    return onWorker(db, [table](Connection &c) {
        QStringList names;
        c.forEachRow(std::string("SELECT name FROM pragma_table_info('") + table + "')", {},
                     [&names](SqlRow &row) { names << row.text(0); });
        return names;
    });
}

std::vector<std::pair<qint64, qint64>> openStateOrders(AppDatabase &db)
{
    std::vector<std::pair<qint64, qint64>> out;
    // Rows ordered by id give a stable list of (id, sort order) pairs for comparison.
    for (const auto &row : awaitTask(db.select(db.openStates, {{}, {{"id"}}})))
        out.emplace_back(row.id, row.sortOrder);
    return out;
}

// Counts deliveries of a watched table, by table.
struct DeliveryCounter {
    // Subscriptions cancel when they are destroyed, so the counter stops hearing deliveries when
    // it goes out of scope.
    std::vector<Subscription> subscriptions;
    std::map<QString, int> counts;

    void watchAll(AppDatabase &db)
    {
        watch(db, db.workspaces, "workspaces");
        watch(db, db.groups, "groups");
        watch(db, db.items, "items");
        watch(db, db.openStates, "open_states");
    }
    template <typename Table> void watch(AppDatabase &db, const Table &table, const QString &name)
    {
        subscriptions.push_back(db.watch(table).listen([this, name](const auto &) {
            // Every delivery must arrive on the application thread; QVERIFY here leaves only the
            // lambda but still fails the running test.
            QVERIFY(QThread::currentThread() == qApp->thread());
            ++counts[name];
        }));
    }
    // Waits until every delivery caused by what ran before has happened.
    void settle(AppDatabase &db)
    {
        // Re-queries are queued on the worker before this job; their deliveries precede it.
        onWorker(db, [](Connection &) {});
        onWorker(db, [](Connection &) {});
    }
    QStringList changedSince(const std::map<QString, int> &before) const
    {
        QStringList out;
        // before.at(name) throws for a table missing from before, so the snapshot must already
        // hold all four tables; because std::map sorts by name, the result is in alphabetical
        // order, for example "groups+1", "items+1".
        for (const auto &[name, count] : counts)
            if (count != before.at(name))
                out << QStringLiteral("%1+%2").arg(name).arg(count - before.at(name));
        return out;
    }
};

} // namespace

class AppDatabaseTest : public QObject
{
    Q_OBJECT
private:
    // Held by pointer so that a test can close the database, rebuild the file and open a new one.
    std::unique_ptr<AppDatabase> m_db;

    qint64 addWorkspace(const QString &name = "W")
    {
        return awaitTask(m_db->insert(m_db->workspaces, {.name = name}));
    }

private Q_SLOTS:
    void init()
    {
        // Removes files left by an earlier run, so each test begins with no database file.
        removeDatabaseFiles();
        m_db = std::make_unique<AppDatabase>();
    }
    void cleanup()
    {
        // The database is closed before its files are removed.
        m_db.reset();
        removeDatabaseFiles();
    }

    void constructingOpensNothingAndFirstStatementCreatesTheFile()
    {
        // Construction alone creates no file; the first statement creates it and brings the schema
        // to version 6.
        QVERIFY(!QFile::exists(AppDatabase::filePath()));
        QCOMPARE(awaitTask(m_db->select(m_db->workspaces)).size(), size_t(0));
        QVERIFY(QFile::exists(AppDatabase::filePath()));
        // The file sits under HOME at .config/tavlin-workspaces/tavlin.db.
        QCOMPARE(
            AppDatabase::filePath(),
            QDir(qEnvironmentVariable("HOME")).filePath(".config/tavlin-workspaces/tavlin.db"));
        QCOMPARE(userVersion(*m_db), 6);
        const auto pragmas = onWorker(*m_db, [](Connection &c) {
            QStringList out;
            for (const char *p : {"foreign_keys", "journal_mode", "synchronous"})
                c.forEachRow(std::string("PRAGMA ") + p, {},
                             [&out](SqlRow &row) { out << row.text(0); });
            return out;
        });
        // Foreign keys are on, the journal runs in WAL mode, and synchronous is 1, which SQLite
        // calls NORMAL.
        QCOMPARE(pragmas, (QStringList{"1", "wal", "1"}));
        // A new file puts sync_id and is_title_custom inside the column order, unlike upgraded
        // files, which carry them at the end.
        QCOMPARE(columnsOf(*m_db, "items"),
                 (QStringList{"id", "workspace_id", "group_id", "title", "url", "icon", "sync_id",
                              "sort_order", "is_pinned", "is_title_custom", "notes", "created_at",
                              "updated_at"}));
        QCOMPARE(columnsOf(*m_db, "open_states"),
                 (QStringList{"id", "workspace_id", "item_id", "sync_id", "mode", "sort_order",
                              "last_opened_at", "created_at", "updated_at"}));
    }

    void folderFallsBackToWorkingDirectoryWithoutHome()
    {
        const QByteArray home = qgetenv("HOME");
        // HOME is put back before the comparison, so a failing QCOMPARE cannot leave later tests
        // without HOME.
        qunsetenv("HOME");
        const QString folder = AppDatabase::folderPath();
        qputenv("HOME", home);
        // With no HOME, the folder is taken relative to the working directory.
        QCOMPARE(folder, QDir(".").filePath(".config/tavlin-workspaces"));
    }

    void upgradesOlderFilesWithoutLosingRows_data()
    {
        QTest::addColumn<int>("version");
        QTest::addColumn<bool>("hadSortOrder");
        QTest::newRow("v1") << 1 << false;
        QTest::newRow("v2") << 2 << false;
        QTest::newRow("v3") << 3 << false;
        QTest::newRow("v4") << 4 << false;
        // A version 4 file that already has open_states.sort_order, the column a version 5 file
        // carries.
        QTest::newRow("v4 with sort_order already there") << 4 << true;
        QTest::newRow("v5") << 5 << false;
    }
    void upgradesOlderFilesWithoutLosingRows()
    {
        QFETCH(int, version);
        QFETCH(bool, hadSortOrder);
        // The open database is closed before its files are replaced by the hand-built older file.
        m_db.reset();
        removeDatabaseFiles();
        // Whatever the starting version, the open tabs come back numbered per workspace. In
        // workspace 1, ids 3 and 7 (both at 32400) get 1000 and 2000 by id, then id 5 (36000) gets
        // 3000; id 9, alone in workspace 2, gets 1000.
        buildVersionedFile(version, hadSortOrder);
        m_db = std::make_unique<AppDatabase>();

        // The first statement runs the upgrade before it reads, so the version is already 6 when
        // it is checked on the next line.
        const auto workspaces = awaitTask(m_db->select(m_db->workspaces, {{}, {{"id"}}}));
        QCOMPARE(userVersion(*m_db), 6);
        QCOMPARE(workspaces.size(), size_t(2));
        QCOMPARE(workspaces[0].name, QString("Work"));
        // Upgraded rows keep their data, get no sync id, and read created_at 100 back as 100
        // seconds since the epoch.
        QCOMPARE(workspaces[0].syncId, std::nullopt);
        QCOMPARE(workspaces[0].createdAt, QDateTime::fromSecsSinceEpoch(100));
        QCOMPARE(awaitTask(m_db->select(m_db->groups)).size(), size_t(2));
        const auto items = awaitTask(m_db->select(m_db->items, {{}, {{"id"}}}));
        QCOMPARE(items.size(), size_t(4));
        QCOMPARE(items[0].groupId, std::optional<qint64>(1));
        QCOMPARE(items[0].isTitleCustom, false);
        QCOMPARE(items[0].syncId, std::nullopt);
        // Renumbered per workspace, oldest first, ties by id.
        QCOMPARE(openStateOrders(*m_db), (std::vector<std::pair<qint64, qint64>>{
                                             {3, 1000}, {5, 3000}, {7, 2000}, {9, 1000}}));

        // The upgraded file takes new rows with every column.
        WorkspaceRepository workspacesRepo(*m_db);
        ItemRepository itemsRepo(*m_db);
        // After the upgrade the new item gets a sync id, which the old rows lack, and sort order
        // 2000.
        const qint64 id = awaitTask(itemsRepo.insert("New", "https://n", 1, 1));
        const auto item = awaitTask(itemsRepo.getById(id));
        QVERIFY(item && item->syncId && item->sortOrder == 2000);
        QCOMPARE(awaitTask(workspacesRepo.insert("Third")), qint64(3));
    }

    void failedUpgradeStepFailsTheStatementAndLeavesTheFileAsItWas()
    {
        m_db.reset();
        removeDatabaseFiles();
        buildVersionedFile(2, false);
        // Adds workspaces.sync_id to a version 2 file ahead of time, so the version 3 step's own
        // ALTER of that column fails with "duplicate column name".
        openRawFile()->exec("ALTER TABLE workspaces ADD COLUMN sync_id TEXT NULL");
        m_db = std::make_unique<AppDatabase>();
        try {
            // The upgrade failure reaches the caller of the first statement as a
            // DatabaseException.
            awaitTask(m_db->select(m_db->workspaces));
            QFAIL("opening should fail");
        } catch (const DatabaseException &e) {
            QVERIFY2(QString(e.what()).contains("duplicate column name: sync_id"), e.what());
        }
        m_db.reset();
        // Opened only after m_db is closed, to read what actually reached the disk: still version
        // 2, and groups has no sync_id either.
        SQLite::Database raw(AppDatabase::filePath().toStdString());
        QCOMPARE(raw.execAndGet("PRAGMA user_version").getInt(), 2);
        QCOMPARE(raw.execAndGet("SELECT COUNT(*) FROM pragma_table_info('groups') "
                                "WHERE name = 'sync_id'")
                     .getInt(),
                 0);
    }

    void fileAboveCurrentVersionIsOnlyMarked()
    {
        m_db.reset();
        removeDatabaseFiles();
        buildVersionedFile(5, false);
        // A version above 6 gets no upgrade step; the file is only marked 6.
        openRawFile()->exec("PRAGMA user_version = 9");
        m_db = std::make_unique<AppDatabase>();
        QCOMPARE(userVersion(*m_db), 6);
        // No step ran: no renumbering, no new columns.
        QCOMPARE(openStateOrders(*m_db),
                 (std::vector<std::pair<qint64, qint64>>{{3, 0}, {5, 0}, {7, 0}, {9, 0}}));
    }

    void dateTimesAreWholeSecondsReadBackAsLocalTime()
    {
        // The 900 ms are dropped on storage: only whole seconds are kept.
        const QDateTime written(QDate(2024, 5, 1), QTime(12, 0, 0, 900));
        const qint64 id =
            awaitTask(m_db->insert(m_db->workspaces, {.name = "W", .createdAt = written}));
        const auto row = awaitTask(m_db->selectOne(m_db->workspaces, Filter::eq("id", id)));
        QCOMPARE(row->createdAt, QDateTime(QDate(2024, 5, 1), QTime(12, 0, 0)));
        // Read back as local time, whatever form it was stored in.
        QCOMPARE(row->createdAt.timeSpec(), Qt::LocalTime);
        // Defaults take SQLite's current time.
        QVERIFY(qAbs(row->updatedAt.secsTo(QDateTime::currentDateTime())) < 5);
    }

    void toIsoLocalGivesMillisecondsAndMicrosecondsWhenNotZero()
    {
        const QDateTime t(QDate(2024, 5, 1), QTime(14, 3, 7, 123));
        // Milliseconds always take three digits; a non-zero second argument adds three more digits
        // of microseconds, zero-padded, so 7 gives .123007.
        QCOMPARE(toIsoLocal(t), QString("2024-05-01T14:03:07.123"));
        QCOMPARE(toIsoLocal(t, 456), QString("2024-05-01T14:03:07.123456"));
        QCOMPARE(toIsoLocal(t, 7), QString("2024-05-01T14:03:07.123007"));
    }

    void namesMustBeOneTo255Utf16Units_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("valid");
        const QString emoji = QString::fromUtf8("\xF0\x9F\x98\x80"); // two UTF-16 units
        QTest::newRow("empty") << QString() << false;
        QTest::newRow("one") << QString("a") << true;
        QTest::newRow("255") << QString(255, 'a') << true;
        QTest::newRow("256") << QString(256, 'a') << false;
        // 127 emoji take 254 UTF-16 units, plus "a" makes 255, the largest name allowed; 128 emoji
        // take 256 units and are refused.
        QTest::newRow("254 units of emoji + 1") << emoji.repeated(127) + "a" << true;
        QTest::newRow("256 units of emoji") << emoji.repeated(128) << false;
    }
    void namesMustBeOneTo255Utf16Units()
    {
        QFETCH(QString, name);
        QFETCH(bool, valid);
        // The name is checked on workspace insert, group insert and workspace rename, in that
        // order. An invalid name throws at the first insert, leaving only this workspace and no
        // group; a valid one adds a second workspace and one group.
        const qint64 ws = addWorkspace();
        bool threw = false;
        try {
            awaitTask(m_db->insert(m_db->workspaces, {.name = name}));
            awaitTask(m_db->insert(m_db->groups, {.workspaceId = ws, .name = name}));
            awaitTask(m_db->update(m_db->workspaces, {.name = name}, Filter::eq("id", ws)));
        } catch (const InvalidDataException &) {
            threw = true;
        }
        QCOMPARE(threw, !valid);
        QCOMPARE(awaitTask(m_db->select(m_db->workspaces)).size(), size_t(valid ? 2 : 1));
        QCOMPARE(awaitTask(m_db->select(m_db->groups)).size(), size_t(valid ? 1 : 0));
    }

    void partialRowsTellAbsentFromNull()
    {
        const qint64 ws = addWorkspace();
        const qint64 group =
            awaitTask(m_db->insert(m_db->groups, {.workspaceId = ws, .name = "G"}));
        const qint64 item = awaitTask(m_db->insert(
            m_db->items, {.workspaceId = ws, .groupId = group, .title = "T", .icon = "i"}));
        // An update that names only the title leaves groupId and icon as they were.
        awaitTask(m_db->update(m_db->items, {.title = "T2"}, Filter::eq("id", item)));
        auto row = awaitTask(m_db->selectOne(m_db->items, Filter::eq("id", item)));
        QCOMPARE(row->groupId, std::optional<qint64>(group));
        QCOMPARE(row->icon, std::optional<QString>("i"));
        // Fields set to std::nullopt are written as NULL, unlike fields left out of the partial
        // row.
        awaitTask(m_db->update(m_db->items, {.groupId = std::nullopt, .icon = std::nullopt},
                               Filter::eq("id", item)));
        row = awaitTask(m_db->selectOne(m_db->items, Filter::eq("id", item)));
        QCOMPARE(row->groupId, std::nullopt);
        QCOMPARE(row->icon, std::nullopt);
        QCOMPARE(row->title, QString("T2"));
        // url and notes were never given, so they hold the column default, the empty string, which
        // QString() compares equal to.
        QCOMPARE(row->url, QString());   // column default
        QCOMPARE(row->notes, QString()); // column default
    }

    void recordsHaveJsonFormInFieldOrder()
    {
        const Item item{.id = 4,
                        .workspaceId = 1,
                        .groupId = std::nullopt,
                        .title = "T",
                        .url = "u",
                        .icon = std::nullopt,
                        .syncId = "s",
                        .sortOrder = 1000,
                        .isPinned = false,
                        .isTitleCustom = true,
                        .notes = "n",
                        .createdAt = QDateTime::fromSecsSinceEpoch(10),
                        .updatedAt = QDateTime::fromSecsSinceEpoch(11)};
        const Json json = item.toJson();
        // Keys follow field order, absent optionals become null, and dates become milliseconds
        // since the epoch: 10 seconds is written as 10000.
        QCOMPARE(
            QString::fromStdString(json.dump()),
            QString(R"({"id":4,"workspaceId":1,"groupId":null,"title":"T","url":"u",)"
                    R"("icon":null,"syncId":"s","sortOrder":1000,"isPinned":false,)"
                    R"("isTitleCustom":true,"notes":"n","createdAt":10000,"updatedAt":11000})"));
        // fromJson reads back the same record, so the JSON form loses nothing.
        QVERIFY(Item::fromJson(json) == item);
        const OpenState tab{.id = 1,
                            .workspaceId = 2,
                            .itemId = 3,
                            .syncId = std::nullopt,
                            .mode = "pinned",
                            .sortOrder = 0,
                            .lastOpenedAt = QDateTime::fromMSecsSinceEpoch(5000),
                            .createdAt = QDateTime::fromMSecsSinceEpoch(6000),
                            .updatedAt = QDateTime::fromMSecsSinceEpoch(7000)};
        QCOMPARE(
            QString::fromStdString(tab.toJson().dump()),
            QString(R"({"id":1,"workspaceId":2,"itemId":3,"syncId":null,"mode":"pinned",)"
                    R"("sortOrder":0,"lastOpenedAt":5000,"createdAt":6000,"updatedAt":7000})"));
        QVERIFY(OpenState::fromJson(tab.toJson()) == tab);
        const Group group{.id = 1,
                          .workspaceId = 2,
                          .parentGroupId = 3,
                          .syncId = "g",
                          .name = "N",
                          .sortOrder = 9,
                          .createdAt = QDateTime::fromMSecsSinceEpoch(0),
                          .updatedAt = QDateTime::fromMSecsSinceEpoch(1000)};
        QVERIFY(Group::fromJson(group.toJson()) == group);
        const Workspace ws{.id = 1,
                           .name = "W",
                           .icon = "i",
                           .syncId = std::nullopt,
                           .sortOrder = 1,
                           .createdAt = QDateTime::fromMSecsSinceEpoch(0),
                           .updatedAt = QDateTime::fromMSecsSinceEpoch(0)};
        QCOMPARE(QString::fromStdString(ws.toJson().dump()),
                 QString(R"({"id":1,"name":"W","icon":"i","syncId":null,"sortOrder":1,)"
                         R"("createdAt":0,"updatedAt":0})"));
    }

    void constraintErrorsReachTheCallerWithSqliteMessage()
    {
        try {
            // No workspace has id 999, and with foreign keys on the insert fails.
            awaitTask(m_db->insert(m_db->items, {.workspaceId = 999, .title = "x"}));
            QFAIL("insert should fail");
        } catch (const DatabaseException &e) {
            // The message is SQLite's own text, with nothing added to it.
            QCOMPARE(QString(e.what()), QString("FOREIGN KEY constraint failed"));
            QCOMPARE(e.code(), 19); // SQLITE_CONSTRAINT
        }
    }

    // A delete announces the tables its foreign keys change, each once per commit.
    void cascadesReachTheWatchersOfEveryTouchedTable_data()
    {
        QTest::addColumn<QString>("deleted");
        QTest::addColumn<QStringList>("announced");
        // Deleting a workspace cascades to its groups, items and open states; each of the four
        // tables is announced once, listed in name order.
        QTest::newRow("workspace")
            << "workspace" << QStringList{"groups+1", "items+1", "open_states+1", "workspaces+1"};
        // Deleting a group sets its items' group_id to NULL, which announces items as well; the
        // child group is not a cascade.
        QTest::newRow("group") << "group" << QStringList{"groups+1", "items+1"};
        // Deleting an item cascades to its open state.
        QTest::newRow("item") << "item" << QStringList{"items+1", "open_states+1"};
    }
    void cascadesReachTheWatchersOfEveryTouchedTable()
    {
        QFETCH(QString, deleted);
        QFETCH(QStringList, announced);
        const qint64 ws = addWorkspace();
        const qint64 group =
            awaitTask(m_db->insert(m_db->groups, {.workspaceId = ws, .name = "G"}));
        // A child group whose parent_group_id points at the group deleted in the "group" case.
        const qint64 child = awaitTask(m_db->insert(
            m_db->groups, {.workspaceId = ws, .parentGroupId = group, .name = "Child"}));
        const qint64 item = awaitTask(
            m_db->insert(m_db->items, {.workspaceId = ws, .groupId = group, .title = "I"}));
        awaitTask(m_db->insert(m_db->openStates, {.workspaceId = ws, .itemId = item}));

        DeliveryCounter counter;
        counter.watchAll(*m_db);
        // Each watcher delivers once when it starts, so after settling, before holds all four
        // tables, as changedSince requires.
        counter.settle(*m_db);
        const auto before = counter.counts;
        QCOMPARE(before.size(), size_t(4));

        if (deleted == "workspace")
            awaitTask(m_db->remove(m_db->workspaces, Filter::eq("id", ws)));
        else if (deleted == "group")
            awaitTask(m_db->remove(m_db->groups, Filter::eq("id", group)));
        else
            awaitTask(m_db->remove(m_db->items, Filter::eq("id", item)));
        counter.settle(*m_db);
        QCOMPARE(counter.changedSince(before), announced);

        const auto groups = awaitTask(m_db->select(m_db->groups));
        const auto items = awaitTask(m_db->select(m_db->items));
        const auto tabs = awaitTask(m_db->select(m_db->openStates));
        if (deleted == "workspace") {
            QVERIFY(groups.empty() && items.empty() && tabs.empty());
        } else if (deleted == "group") {
            QCOMPARE(groups.size(), size_t(1));
            QCOMPARE(groups[0].id, child); // child groups stay, pointing at the deleted id
            QCOMPARE(groups[0].parentGroupId, std::optional<qint64>(group));
            QCOMPARE(items.size(), size_t(1));
            QCOMPARE(items[0].groupId, std::nullopt);
            QCOMPARE(tabs.size(), size_t(1));
        } else {
            QVERIFY(items.empty() && tabs.empty());
            QCOMPARE(groups.size(), size_t(2));
        }
    }

    void writesThatChangeNothingAnnounceNothing()
    {
        DeliveryCounter counter;
        counter.watchAll(*m_db);
        counter.settle(*m_db);
        const auto before = counter.counts;
        // No row has id 42: both writes change nothing, so no table is announced.
        awaitTask(m_db->update(m_db->items, {.title = "x"}, Filter::eq("id", 42)));
        awaitTask(m_db->remove(m_db->workspaces, Filter::eq("id", 42)));
        counter.settle(*m_db);
        QCOMPARE(counter.changedSince(before), QStringList());
    }

    void transactionIsOneCommitAndOneDelivery()
    {
        const qint64 ws = addWorkspace();
        std::vector<std::vector<Item>> seen;
        auto sub = m_db->watch(m_db->items).listen([&](const std::vector<Item> &rows) {
            seen.push_back(rows);
        });
        // The first delivery comes without any write, with the empty current contents.
        QVERIFY(waitUntil([&] { return seen.size() == 1; }));
        QVERIFY(seen[0].empty()); // delivered at once
        const auto table = m_db->items;
        // Fifty inserts inside one transaction give exactly one further delivery, holding all 50
        // rows.
        awaitTask(m_db->transaction([=](Connection &c) {
            for (int i = 0; i < 50; ++i)
                c.insert(table, {.workspaceId = ws, .title = QString::number(i)});
        }));
        // A temporary counter, used only for its settle().
        DeliveryCounter().settle(*m_db);
        QCOMPARE(seen.size(), size_t(2));
        QCOMPARE(seen[1].size(), size_t(50));
    }

    void failedTransactionRollsBackAndAnnouncesNothing()
    {
        const qint64 ws = addWorkspace();
        int deliveries = 0;
        auto sub = m_db->watch(m_db->items).listen([&](const auto &) { ++deliveries; });
        DeliveryCounter().settle(*m_db);
        QCOMPARE(deliveries, 1);
        const auto table = m_db->items;
        try {
            // The first insert is valid and the second breaks the foreign key; the whole
            // transaction rolls back, so the valid row is gone and watchers hear nothing.
            awaitTask(m_db->transaction([=](Connection &c) {
                c.insert(table, {.workspaceId = ws, .title = "kept?"});
                c.insert(table, {.workspaceId = 999, .title = "breaks the foreign key"});
            }));
            QFAIL("transaction should fail");
        } catch (const DatabaseException &e) {
            QCOMPARE(QString(e.what()), QString("FOREIGN KEY constraint failed"));
        }
        DeliveryCounter().settle(*m_db);
        QCOMPARE(deliveries, 1);
        QVERIFY(awaitTask(m_db->select(m_db->items)).empty());
        // The connection is usable again, outside any transaction.
        awaitTask(m_db->insert(m_db->items, {.workspaceId = ws, .title = "after"}));
        QCOMPARE(awaitTask(m_db->select(m_db->items)).size(), size_t(1));
    }

    void statementsStartedDuringATransactionSeeItsOutcome()
    {
        const qint64 ws = addWorkspace();
        const auto table = m_db->items;
        // Started but not yet awaited; the select started after it sees all 20 rows, so it never
        // runs in the middle of the transaction.
        auto tx = m_db->transaction([=](Connection &c) {
            for (int i = 0; i < 20; ++i)
                c.insert(table, {.workspaceId = ws});
        });
        auto read = m_db->select(m_db->items); // started while the transaction runs
        QCOMPARE(awaitTask(std::move(read)).size(), size_t(20));
        awaitTask(std::move(tx));
    }

    void burstOfWritesIsCoalesced()
    {
        const qint64 ws = addWorkspace();
        std::vector<size_t> sizes;
        auto sub = m_db->watch(m_db->items).listen([&](const std::vector<Item> &rows) {
            sizes.push_back(rows.size());
        });
        DeliveryCounter().settle(*m_db);
        std::vector<QCoro::Task<qint64>> writes;
        // A hundred inserts are started before any is awaited.
        for (int i = 0; i < 100; ++i)
            writes.push_back(m_db->insert(m_db->items, {.workspaceId = ws}));
        for (auto &w : writes)
            awaitTask(std::move(w));
        DeliveryCounter().settle(*m_db);
        // The hundred inserts give at most four deliveries, and the last one holds all 100 rows.
        QVERIFY2(sizes.size() <= 4, qPrintable(QString::number(sizes.size())));
        QCOMPARE(sizes.back(), size_t(100));
    }

    void cancelledSubscriptionHearsNoMore()
    {
        int deliveries = 0;
        auto sub = m_db->watch(m_db->workspaces).listen([&](const auto &) { ++deliveries; });
        DeliveryCounter().settle(*m_db);
        // After cancel, the insert below causes no delivery, so the count stays at the one
        // delivery the watch gave when it started.
        sub.cancel();
        addWorkspace();
        DeliveryCounter().settle(*m_db);
        QCOMPARE(deliveries, 1);
    }

    void watchSingleFollowsOneRow()
    {
        const qint64 ws = addWorkspace();
        const qint64 item = awaitTask(m_db->insert(m_db->items, {.workspaceId = ws, .title = "a"}));
        std::vector<std::optional<QString>> titles;
        // Delivers the matching row or none: "a" at start, "b" after the update, and std::nullopt
        // once the row is deleted.
        auto sub = m_db->watchSingle(m_db->items, Filter::eq("id", item))
                       .listen([&](const std::optional<Item> &row) {
                           titles.push_back(row ? std::optional(row->title) : std::nullopt);
                       });
        DeliveryCounter().settle(*m_db);
        awaitTask(m_db->update(m_db->items, {.title = "b"}, Filter::eq("id", item)));
        DeliveryCounter().settle(*m_db);
        awaitTask(m_db->remove(m_db->items, Filter::eq("id", item)));
        DeliveryCounter().settle(*m_db);
        QCOMPARE(titles, (std::vector<std::optional<QString>>{"a", "b", std::nullopt}));
    }
};

TAVLIN_TEST(AppDatabaseTest)
#include "app_database_test.moc"
