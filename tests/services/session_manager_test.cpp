/*
 * Tests SessionManager, which loads a JSON settings file into an in-memory map and offers typed
 * getters that fall back to defaults on missing, null or mistyped values. Every save writes the
 * whole map back as compact JSON. The sync token is kept in a credential store instead:
 * loadedStore gives the manager a MemoryCredentialStore and keeps a pointer to it, and load moves
 * any legacy syncToken out of the file into that store. Each test writes the file it needs before
 * loading. cleanup deletes the whole .config folder under the home directory, or the plain file
 * one test puts there, so no test sees another's settings.
 */
#include "harness/test_registry.h"
#include "harness/test_support.h"
#include "services/credential_store.h"
#include "services/session_manager.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest/QTest>

#include <memory>
#include <vector>

using tavlin::Json;
using tavlin::MemoryCredentialStore;
using tavlin::SessionManager;
using tavlin::SettingsWriteError;
using tavlin::test::awaitTask;

namespace
{

// Creates the settings folder first, since there is none after cleanup, and truncates any older
// file. A failed QVERIFY here returns from this helper only, not from the calling test.
void writeSettingsFile(const QByteArray &bytes)
{
    QVERIFY(QDir().mkpath(SessionManager::settingsFolder()));
    QFile file(SessionManager::settingsFilePath());
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

// A missing or unreadable file reads as an empty array, the same as an empty file.
QByteArray readSettingsFile()
{
    QFile file(SessionManager::settingsFilePath());
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

// A loaded store over a memory credential store that the test can inspect.
struct Fixture {
    // Points into the store that settings owns after the move in loadedStore, so it is valid only
    // while settings lives.
    MemoryCredentialStore *credentials = nullptr;
    std::unique_ptr<SessionManager> settings;
};

// An optional token is written to the credential store before the manager takes it over, as if
// kept from an earlier run. load is awaited, so the getters already reflect the file.
Fixture loadedStore(std::optional<QString> storedToken = std::nullopt)
{
    auto credentials = std::make_unique<MemoryCredentialStore>();
    if (storedToken)
        awaitTask(credentials->writeToken(*storedToken));
    Fixture f;
    f.credentials = credentials.get();
    f.settings = std::make_unique<SessionManager>(std::move(credentials));
    awaitTask(f.settings->load());
    return f;
}

} // namespace

class SessionManagerTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void cleanup()
    {
        QDir(QDir::homePath() + "/.config").removeRecursively();
        QFile::remove(QDir::homePath() + "/.config");
    }

    void typedReadsFollowTheFile_data()
    {
        QTest::addColumn<bool>("exists");
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<bool>("verticalTabs");
        QTest::addColumn<double>("sidebarWidth"); // -1: none
        QTest::addColumn<double>("verticalTabsWidth");
        QTest::addColumn<QStringList>("expandedKeys");
        QTest::addColumn<QList<qint64>>("collapsedTabGroups");
        QTest::addColumn<qint64>("lastActiveItemId"); // -1: none
        QTest::addColumn<QString>("lastSyncAt");      // empty: none
        QTest::addColumn<bool>("hasSyncUser");

        const QStringList noKeys;
        const QList<qint64> noIds;
        // With no file every getter takes its default: verticalTabs false, no sidebar width, 220
        // for verticalTabsWidth, empty lists, and no id, sync time or user.
        QTest::newRow("no file") << false << QByteArray() << false << -1.0 << 220.0 << noKeys
                                 << noIds << qint64(-1) << QString() << false;
        // An integer JSON width is read as a real: 300 comes back as 300.0.
        QTest::newRow("integer width becomes real")
            << true << QByteArray(R"({"verticalTabs":true,"sidebarWidth":300})") << true << 300.0
            << 220.0 << noKeys << noIds << qint64(-1) << QString() << false;
        // A top-level array, truncated text, an empty file and bytes that are not valid UTF-8 all
        // load as an empty map, so each of these rows expects the no-file defaults.
        QTest::newRow("array instead of object")
            << true << QByteArray(R"([{"verticalTabs":true}])") << false << -1.0 << 220.0 << noKeys
            << noIds << qint64(-1) << QString() << false;
        QTest::newRow("truncated json")
            << true << QByteArray("{\"verticalTabs\":true,\"side") << false << -1.0 << 220.0
            << noKeys << noIds << qint64(-1) << QString() << false;
        QTest::newRow("empty file") << true << QByteArray() << false << -1.0 << 220.0 << noKeys
                                    << noIds << qint64(-1) << QString() << false;
        QTest::newRow("invalid utf-8")
            << true << QByteArray("{\"lastSyncAt\":\"\xff\xfe\"}") << false << -1.0 << 220.0
            << noKeys << noIds << qint64(-1) << QString() << false;
        QTest::newRow("nulls take defaults")
            << true
            << QByteArray(R"({"sidebarWidth":null,"verticalTabsWidth":null,"verticalTabs":null,)"
                          R"("lastActiveItemId":null,"syncUser":null,"lastSyncAt":null,)"
                          R"("expandedKeys":null,"collapsedTabGroups":null})")
            << false << -1.0 << 220.0 << noKeys << noIds << qint64(-1) << QString() << false;
        // Each key of the wrong JSON type is ignored rather than converted, so a string "7" is not
        // read as an item id.
        QTest::newRow("other types take defaults")
            << true
            << QByteArray(R"({"verticalTabs":"yes","sidebarWidth":"wide","verticalTabsWidth":[1],)"
                          R"("lastActiveItemId":"7","syncUser":["bob"],"lastSyncAt":5,)"
                          R"("expandedKeys":"a","collapsedTabGroups":{"1":true}})")
            << false << -1.0 << 220.0 << noKeys << noIds << qint64(-1) << QString() << false;
        // expandedKeys keeps strings only and drops repeats after the first, giving group_2 then
        // workspace_1. collapsedTabGroups keeps integers only, so [3,1,3,"x",2.5] becomes {3, 1}.
        // The integer width 250 reads as 250.0.
        QTest::newRow("stored values, duplicates collapse in first order")
            << true
            << QByteArray(
                   R"({"syncUser":{"id":7,"email":"a@b.c"},"lastSyncAt":"2024-05-01T10:00:00Z",)"
                   R"("lastActiveItemId":42,"sidebarWidth":312.5,"verticalTabs":false,)"
                   R"("verticalTabsWidth":250,"expandedKeys":["group_2","workspace_1",)"
                   R"("group_2",3],"collapsedTabGroups":[3,1,3,"x",2.5]})")
            << false << 312.5 << 250.0 << QStringList{"group_2", "workspace_1"}
            << QList<qint64>{3, 1} << qint64(42) << QString("2024-05-01T10:00:00Z") << true;
    }

    void typedReadsFollowTheFile()
    {
        QFETCH(bool, exists);
        QFETCH(QByteArray, file);
        if (exists)
            writeSettingsFile(file);

        const Fixture f = loadedStore();
        const SessionManager &s = *f.settings;

        QTEST(s.verticalTabs(), "verticalTabs");
        QFETCH(double, sidebarWidth);
        if (sidebarWidth < 0)
            QVERIFY(!s.sidebarWidth().has_value());
        else
            QCOMPARE(s.sidebarWidth(), std::optional<double>(sidebarWidth));
        QTEST(s.verticalTabsWidth(), "verticalTabsWidth");
        QTEST(s.expandedKeys(), "expandedKeys");
        QTEST(s.collapsedTabGroups(), "collapsedTabGroups");
        QFETCH(qint64, lastActiveItemId);
        QCOMPARE(s.lastActiveItemId(),
                 lastActiveItemId < 0 ? std::nullopt : std::optional<qint64>(lastActiveItemId));
        QFETCH(QString, lastSyncAt);
        QCOMPARE(s.lastSyncAt(),
                 lastSyncAt.isEmpty() ? std::nullopt : std::optional<QString>(lastSyncAt));
        QTEST(s.syncUser().has_value(), "hasSyncUser");
        // No credential entry and no syncToken key, so there is no token.
        QVERIFY(!s.syncToken().has_value());
        // Loading alone never writes the file.
        QCOMPARE(QFile::exists(SessionManager::settingsFilePath()), exists);
        // Even malformed content stays exactly as written.
        if (exists)
            QCOMPARE(readSettingsFile(), file);
    }

    void savesWriteCompactJsonInFirstInsertionOrder()
    {
        // The spaces in this file must not survive the rewrite, while unknown keys such as custom
        // must survive untouched.
        writeSettingsFile(
            R"({"themeMode":"dark", "sidebarWidth": 300, "custom": {"x": [1, null]}})");
        Fixture f = loadedStore();
        SessionManager &s = *f.settings;

        awaitTask(s.saveVerticalTabs(true));
        awaitTask(s.saveSidebarWidth(280)); // overwritten keys keep their place
        // A nullopt id is stored as an explicit null, so the key stays in the file.
        awaitTask(s.saveLastActiveItemId(std::nullopt));
        awaitTask(s.saveVerticalTabsWidth(220));
        // Repeats are dropped before writing: {"b","a","b"} becomes ["b","a"] and {5,2,5} becomes
        // [5,2].
        awaitTask(s.saveExpandedKeys({"b", "a", "b"}));
        awaitTask(s.saveCollapsedTabGroups({5, 2, 5}));
        awaitTask(s.saveSyncLogOpen(true));
        awaitTask(s.saveThemeMode("light"));
        awaitTask(s.saveSyncUser(Json{{"id", 3}, {"name", "Ada"}}));
        awaitTask(s.saveLastSyncAt(QString("2024-05-01T10:00:00.000Z")));

        // Keys already in the file keep their places, and new keys follow in the order of their
        // first save. Widths are written as reals, such as 280.0, and no spaces remain.
        QCOMPARE(readSettingsFile(),
                 QByteArray(R"({"themeMode":"light","sidebarWidth":280.0,"custom":{"x":[1,null]},)"
                            R"("verticalTabs":true,"lastActiveItemId":null,)"
                            R"("verticalTabsWidth":220.0,"expandedKeys":["b","a"],)"
                            R"("collapsedTabGroups":[5,2],"syncLogOpen":true,)"
                            R"("syncUser":{"id":3,"name":"Ada"},)"
                            R"("lastSyncAt":"2024-05-01T10:00:00.000Z"})"));

        // The raw reads of the keys without a typed getter, and what a fresh load gives back.
        QVERIFY(s.value("themeMode") == Json("light"));
        QVERIFY(s.value("syncLogOpen") == Json(true));
        QVERIFY(s.value("missing").is_null());
        // A second manager reads the file just written; the stored null id comes back as no value.
        const Fixture again = loadedStore();
        QCOMPARE(again.settings->lastActiveItemId(), std::nullopt);
        QVERIFY(again.settings->value("lastActiveItemId").is_null());
        QCOMPARE(again.settings->sidebarWidth(), std::optional<double>(280.0));
        QCOMPARE(again.settings->expandedKeys(), (QStringList{"b", "a"}));
        QVERIFY(again.settings->syncUser() ==
                std::optional<Json>(Json{{"id", 3}, {"name", "Ada"}}));
    }

    void aMalformedFileIsReplacedByTheNextSave()
    {
        // Malformed content loads as an empty map, so the first save writes only its own key and
        // the old text is lost.
        writeSettingsFile("{not json");
        Fixture f = loadedStore();
        awaitTask(f.settings->saveVerticalTabs(true));
        QCOMPARE(readSettingsFile(), QByteArray(R"({"verticalTabs":true})"));
    }

    void overlappingSavesLeaveTheLastMapOnDisk()
    {
        Fixture f = loadedStore();
        // All 400 saves are started before any is awaited, so their writes overlap.
        std::vector<QCoro::Task<void>> pending;
        for (int i = 1; i <= 200; ++i) {
            pending.push_back(f.settings->saveSidebarWidth(i));
            QStringList keys;
            // i % 37 varies the list length from one save to the next. For the last i, 200 % 37 =
            // 15, giving group_0 to group_14.
            for (int k = 0; k < i % 37; ++k)
                keys << QStringLiteral("group_%1").arg(k);
            pending.push_back(f.settings->saveExpandedKeys(keys));
        }
        for (auto &task : pending)
            awaitTask(std::move(task));
        QStringList last;
        for (int k = 0; k < 200 % 37; ++k)
            last << QStringLiteral("group_%1").arg(k);
        // Both the file and memory must hold the values from the last calls: width 200 written as
        // 200.0, and 15 keys.
        const Json onDisk = Json::parse(readSettingsFile().toStdString());
        QVERIFY(onDisk["sidebarWidth"] == Json(200.0));
        QCOMPARE(onDisk["expandedKeys"].size(), size_t(last.size()));
        QCOMPARE(f.settings->expandedKeys(), last);
    }

    void saveFailuresReachTheCaller()
    {
        // A plain file where the settings folder's parent should be: the folder cannot be made.
        QFile blocker(QDir::homePath() + "/.config");
        // cleanup deletes this file through its QFile::remove call.
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();

        Fixture f = loadedStore();
        // The write error reaches the code awaiting the save, as a SettingsWriteError.
        QVERIFY_THROWS_EXCEPTION(SettingsWriteError, awaitTask(f.settings->saveVerticalTabs(true)));
        // The in-memory value keeps the new setting.
        QVERIFY(f.settings->verticalTabs());
    }

    void withoutHomeTheFolderIsUnderTheWorkingDirectory()
    {
        QTemporaryDir work;
        // Working directory and HOME are saved first. The guard is declared after work, so it runs
        // before work is destroyed, and the old directory is restored before the temporary folder
        // is deleted, even when a check fails early.
        const QString savedCwd = QDir::currentPath();
        const QByteArray savedHome = qgetenv("HOME");
        QVERIFY(QDir::setCurrent(work.path()));
        // With HOME unset, the settings path resolves against the working directory, which is now
        // the temporary folder.
        qunsetenv("HOME");
        auto restore = qScopeGuard([&] {
            qputenv("HOME", savedHome);
            QDir::setCurrent(savedCwd);
        });

        Fixture f = loadedStore();
        awaitTask(f.settings->saveVerticalTabs(true));
        QVERIFY(QFile::exists(work.filePath(".config/tavlin-workspaces/settings.json")));
    }

    void legacyTokenMovesToTheCredentialStore_data()
    {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<QString>("storedBefore"); // empty: no entry
        QTest::addColumn<QString>("token");        // empty: none
        QTest::addColumn<QByteArray>("rewritten");

        // Load moves a syncToken found in the file into the credential store and rewrites the file
        // without it, keeping the other keys in their order.
        QTest::newRow("text token")
            << QByteArray(R"({"sidebarWidth":1,"syncToken":"tok-123","verticalTabs":true})")
            << QString() << QString("tok-123")
            << QByteArray(R"({"sidebarWidth":1,"verticalTabs":true})");
        // A token in the file overwrites an entry already in the store.
        QTest::newRow("replaces an older entry")
            << QByteArray(R"({"syncToken":"tok-new"})") << QString("tok-old") << QString("tok-new")
            << QByteArray("{}");
        // Empty text is not taken as a token: the stored entry stays, and the key is still removed
        // from the file.
        QTest::newRow("empty text is dropped")
            << QByteArray(R"({"syncToken":"","verticalTabs":true})") << QString("tok-old")
            << QString("tok-old") << QByteArray(R"({"verticalTabs":true})");
        // null removes the key and leaves the store empty, so the rewritten file is {}.
        QTest::newRow("null is dropped")
            << QByteArray(R"({"syncToken":null})") << QString() << QString() << QByteArray("{}");
    }

    void legacyTokenMovesToTheCredentialStore()
    {
        QFETCH(QByteArray, file);
        QFETCH(QString, storedBefore);
        QFETCH(QString, token);
        writeSettingsFile(file);

        // storedBefore is put in the store before load, so each row can show whether the file's
        // token replaces it.
        const Fixture f = loadedStore(
            storedBefore.isEmpty() ? std::nullopt : std::optional<QString>(storedBefore));
        const auto expected = token.isEmpty() ? std::nullopt : std::optional<QString>(token);
        QCOMPARE(f.settings->syncToken(), expected);
        QCOMPARE(f.credentials->stored(), expected);
        QTEST(readSettingsFile(), "rewritten");
        // The token is not kept in the in-memory map, so a raw read does not see it.
        QVERIFY(f.settings->value("syncToken").is_null());
    }

    void tokenNeverReachesTheFileAndSignOutClearsIt()
    {
        Fixture f = loadedStore();
        SessionManager &s = *f.settings;
        // Sign-in.
        awaitTask(s.saveSyncToken(QString("secret-token-1")));
        awaitTask(s.saveSyncUser(Json{{"id", 1}}));
        awaitTask(s.saveLastSyncAt(QString("t1")));
        QCOMPARE(s.syncToken(), std::optional<QString>("secret-token-1"));
        QCOMPARE(f.credentials->stored(), std::optional<QString>("secret-token-1"));
        // Only the credential store holds the token; the file written by the other two saves must
        // not contain it.
        QVERIFY(!readSettingsFile().contains("secret-token-1"));

        // A later start reads the token from the credential store.
        {
            // A second manager over a store holding a copy of the token, as on a later run, gets
            // the token back through load alone.
            auto credentials = std::make_unique<MemoryCredentialStore>();
            awaitTask(credentials->writeToken(*f.credentials->stored()));
            SessionManager next(std::move(credentials));
            awaitTask(next.load());
            QCOMPARE(next.syncToken(), std::optional<QString>("secret-token-1"));
        }

        // Sign-out.
        awaitTask(s.saveSyncToken(std::nullopt));
        awaitTask(s.saveSyncUser(std::nullopt));
        awaitTask(s.saveLastSyncAt(std::nullopt));
        QCOMPARE(s.syncToken(), std::nullopt);
        QCOMPARE(f.credentials->stored(), std::nullopt);
        // Clearing the token empties the store and writes no key for it, while syncUser and
        // lastSyncAt stay in the file as nulls.
        QCOMPARE(readSettingsFile(), QByteArray(R"({"syncUser":null,"lastSyncAt":null})"));
    }
};

// Registers the class with the harness. The .moc include supplies the meta-object code for the
// Q_OBJECT class declared in this .cpp.
TAVLIN_TEST(SessionManagerTest)
#include "session_manager_test.moc"
