/*
 * Exercises the item repository against a real database through RepositoryFixture. Each test gets
 * a fresh fixture holding one workspace and one group, calls repository methods through awaitTask,
 * then checks stored rows with f.item and the change-hook reports recorded in f.hooks. Reports are
 * compared as "entity action {json}" text, so key order and explicit nulls in the data are part of
 * what is tested. Some tests install failing SQL triggers to check that a failed call leaves rows
 * as they were and what it reports.
 */
#include "data/repositories/repository_fixture.h"
#include "harness/test_registry.h"

#include <QtTest/QTest>

using namespace tavlin;
using namespace tavlin::test;

class ItemRepositoryTest : public QObject
{
    Q_OBJECT
private:
    // Set up in init and torn down in cleanup, so every test function starts on a new database
    // file.
    RepositoryFixture f;
    qint64 m_ws = 0;
    qint64 m_group = 0;

    // Keeps the repository's result order, so comparisons against a fixed list also test that
    // order.
    QStringList titlesOf(const std::vector<Item> &items)
    {
        QStringList out;
        for (const auto &item : items)
            out << item.title;
        return out;
    }

private Q_SLOTS:
    void init()
    {
        f.setUp();
        m_ws = awaitTask(f.workspaces().insert("W"));
        m_group = awaitTask(f.groups().insert(m_ws, "G"));
        // Drops the reports from creating the workspace and group so tests count only their own
        // calls.
        f.hooks.calls.clear();
    }
    void cleanup() { f.tearDown(); }

    // New items go after the end of their own sibling list: top is pushed to 9000, so the next
    // top-level item gets 10000, while the group, still empty, starts its list at 1000.
    void insertTakesTheEndOfItsOwnSiblingList()
    {
        const qint64 top = awaitTask(f.items().insert("top", "web:t", m_ws));
        f.set(f.db().items, {.sortOrder = 9000}, top);
        const qint64 inGroup = awaitTask(
            f.items().insert("in group", "web:g", m_ws, m_group, QString("web:g/icon.png")));
        const qint64 nextTop = awaitTask(f.items().insert("next", "web:n", m_ws));
        QCOMPARE(f.item(inGroup).sortOrder, qint64(1000));
        QCOMPARE(f.item(nextTop).sortOrder, qint64(10000));

        const Item item = f.item(inGroup);
        QCOMPARE(item.groupId, std::optional<qint64>(m_group));
        QCOMPARE(item.icon, std::optional<QString>("web:g/icon.png"));
        QVERIFY(item.syncId && isUuidV4(*item.syncId));
        QCOMPARE(item.isPinned, false);
        QCOMPARE(item.isTitleCustom, false);
        QCOMPARE(item.notes, QString());
        // One create report per insert: top, inGroup, nextTop, so index 1 is the grouped item.
        QCOMPARE(f.hooks.calls.size(), size_t(3));
        QCOMPARE(f.hooks.calls[1].syncId, *item.syncId);
        QCOMPARE(f.hooks.calls[1].text(),
                 QString(R"(item create {"workspace_sync_id":"%1","group_sync_id":"%2",)"
                         R"("title":"in group","url":"web:g","icon":"web:g/icon.png",)"
                         R"("sort_order":1000})")
                     .arg(*f.workspace(m_ws).syncId, *f.group(m_group).syncId));
        // A top-level item without an icon still reports group_sync_id and icon, as null.
        QCOMPARE(f.hooks.calls[2].text(),
                 QString(R"(item create {"workspace_sync_id":"%1","group_sync_id":null,)"
                         R"("title":"next","url":"web:n","icon":null,"sort_order":10000})")
                     .arg(*f.workspace(m_ws).syncId));
    }

    void insertIntoUnknownParentsFailsBeforeAnyReport_data()
    {
        QTest::addColumn<bool>("unknownWorkspace");
        QTest::newRow("workspace") << true;
        QTest::newRow("group") << false;
    }
    // Parent id 999 does not exist; the insert must throw before any report goes out.
    void insertIntoUnknownParentsFailsBeforeAnyReport()
    {
        QFETCH(bool, unknownWorkspace);
        // The group row keeps the real workspace so only the group is unknown.
        auto insert = unknownWorkspace ? f.items().insert("t", "u", 999)
                                       : f.items().insert("t", "u", m_ws, 999);
        QVERIFY_THROWS_EXCEPTION(DatabaseException, awaitTask(std::move(insert)));
        QVERIFY(f.hooks.calls.empty());
    }

    // The expected reports always list the title, then url, notes and is_title_custom in that
    // order, and only those that were passed.
    void updateItemReportsTheGivenFieldsInOrder_data()
    {
        QTest::addColumn<bool>("withUrl");
        QTest::addColumn<bool>("withNotes");
        QTest::addColumn<bool>("withCustom");
        QTest::addColumn<QString>("report");
        QTest::newRow("title only") << false << false << false << R"({"title":"New"})";
        QTest::newRow("all") << true << true << true
                             << R"({"title":"New","url":"web:new","notes":"# n",)"
                                R"("is_title_custom":true})";
        QTest::newRow("notes") << false << true << false << R"({"title":"New","notes":"# n"})";
    }
    void updateItemReportsTheGivenFieldsInOrder()
    {
        QFETCH(bool, withUrl);
        QFETCH(bool, withNotes);
        QFETCH(bool, withCustom);
        QFETCH(QString, report);
        const qint64 id = awaitTask(f.items().insert("Old", "web:old", m_ws));
        // Notes "keep" and an epoch updatedAt let the test see that unpassed notes survive and
        // that the time is refreshed.
        f.set(f.db().items, {.notes = "keep", .updatedAt = QDateTime::fromSecsSinceEpoch(0)}, id);
        f.hooks.calls.clear();
        awaitTask(f.items().updateItem(id, "New",
                                       withUrl ? std::optional<QString>("web:new") : std::nullopt,
                                       withNotes ? std::optional<QString>("# n") : std::nullopt,
                                       withCustom ? std::optional<bool>(true) : std::nullopt));
        const Item item = f.item(id);
        QCOMPARE(item.title, QString("New"));
        QCOMPARE(item.url, QString(withUrl ? "web:new" : "web:old"));
        QCOMPARE(item.notes, QString(withNotes ? "# n" : "keep"));
        QCOMPARE(item.isTitleCustom, withCustom);
        QVERIFY(item.updatedAt.secsTo(QDateTime::currentDateTime()) < 5);
        QCOMPARE(f.hooks.texts(), QStringList{"item update " + report});
        QCOMPARE(f.hooks.calls[0].syncId, *item.syncId);
    }

    // A browser title replaces the title until markTitleCustom; after that, browser titles are
    // dropped but URLs still apply, and the report lists url before title.
    void browserTitlesNeverReplaceATypedTitle()
    {
        const qint64 id = awaitTask(f.items().insert("Page", "web:a", m_ws));
        f.hooks.calls.clear();
        awaitTask(f.items().updateFromBrowser(id, QString("Browser 1"), QString("web:b")));
        QCOMPARE(f.item(id).title, QString("Browser 1"));
        awaitTask(f.items().markTitleCustom(id));
        awaitTask(f.items().updateFromBrowser(id, QString("Browser 2"), QString("web:c")));
        // With the title ignored and no URL there is nothing to change, so this call adds no
        // report.
        awaitTask(f.items().updateFromBrowser(id, QString("Browser 3"), std::nullopt));
        QCOMPARE(f.item(id).title, QString("Browser 1"));
        QCOMPARE(f.item(id).url, QString("web:c"));
        QCOMPARE(f.item(id).isTitleCustom, true);
        QCOMPARE(f.hooks.texts(), (QStringList{R"(item update {"url":"web:b","title":"Browser 1"})",
                                               R"(item update {"is_title_custom":true})",
                                               R"(item update {"url":"web:c"})"}));
    }

    // A browser update with neither value still refreshes updatedAt but reports nothing, and calls
    // for the unknown id 999 neither throw nor report.
    void browserReportWithNothingStillRefreshesTheTime()
    {
        const qint64 id = awaitTask(f.items().insert("Page", "web:a", m_ws));
        f.set(f.db().items, {.updatedAt = QDateTime::fromSecsSinceEpoch(0)}, id);
        f.hooks.calls.clear();
        awaitTask(f.items().updateFromBrowser(id, std::nullopt, std::nullopt));
        QVERIFY(f.item(id).updatedAt.secsTo(QDateTime::currentDateTime()) < 5);
        QCOMPARE(f.item(id).title, QString("Page"));
        awaitTask(f.items().updateFromBrowser(999, QString("x"), QString("y")));
        awaitTask(f.items().markTitleCustom(999));
        awaitTask(f.items().updateItem(999, "x"));
        QVERIFY(f.hooks.calls.empty());
    }

    // Matches are substrings of title, url or notes, case-insensitive for ASCII, with _, % and
    // backslash taken literally; results sort by title in byte order, so "100% done" and "Docs"
    // come before "a_c file", and '_' sorts before 'b'.
    void searchMatchesTitleUrlOrNotesOrderedByTitle_data()
    {
        QTest::addColumn<QString>("query");
        QTest::addColumn<QStringList>("titles");
        // "Reading list" is found only through its notes, "see the documentation".
        QTest::newRow("doc") << "doc" << QStringList{"Docs", "Reading list"};
        QTest::newRow("case-insensitive ASCII") << "DOCS" << QStringList{"Docs"};
        // Only Zebra's URL is built with example.org; the others use "web:x".
        QTest::newRow("url") << "example.org" << QStringList{"Zebra"};
        // If _ were a wildcard, "abc" would match too.
        QTest::newRow("underscore is literal") << "a_c" << QStringList{"a_c file"};
        QTest::newRow("percent is literal") << "100%" << QStringList{"100% done"};
        QTest::newRow("backslash is literal") << "c:\\" << QStringList{"path c:\\temp"};
        QTest::newRow("empty finds all")
            << "" << QStringList{"100% done", "Docs", "Reading list", "Zebra",
                                 "a_c file",  "abc",  "path c:\\temp"};
        QTest::newRow("none") << "nothing like it" << QStringList{};
    }
    void searchMatchesTitleUrlOrNotesOrderedByTitle()
    {
        QFETCH(QString, query);
        QFETCH(QStringList, titles);
        for (const char *title :
             {"Zebra", "abc", "Docs", "a_c file", "100% done", "Reading list", "path c:\\temp"})
            awaitTask(f.items().insert(
                title, QString("web:") + (title[0] == 'Z' ? "example.org" : "x"), m_ws));
        // Only "Reading list" contains "Reading", so front() is that item.
        const qint64 reading = awaitTask(f.items().search("Reading")).front().id;
        awaitTask(f.items().updateItem(reading, "Reading list", std::nullopt,
                                       QString("see the documentation")));
        QCOMPARE(titlesOf(awaitTask(f.items().search(query))), titles);
    }

    void lookupsByGroupWorkspaceAndUrl()
    {
        const qint64 other = awaitTask(f.workspaces().insert("Other"));
        const qint64 a = awaitTask(f.items().insert("a", "web:same", m_ws, m_group));
        const qint64 b = awaitTask(f.items().insert("b", "web:b", m_ws));
        const qint64 c = awaitTask(f.items().insert("c", "web:c", other));
        QCOMPARE(titlesOf(awaitTask(f.items().getByGroupId(m_group))), QStringList{"a"});
        // Workspace order is not what this test checks, so the titles are sorted first.
        auto inWs = titlesOf(awaitTask(f.items().getByWorkspaceId(m_ws)));
        inWs.sort();
        QCOMPARE(inWs, (QStringList{"a", "b"}));
        QCOMPARE(awaitTask(f.items().getByUrl("web:same"))->id, a);
        // URL lookup is case-sensitive.
        QVERIFY(!awaitTask(f.items().getByUrl("web:SAME")));
        QCOMPARE(awaitTask(f.items().getById(c))->workspaceId, other);
        Q_UNUSED(b);
    }

    // Moving into a group with "there" at 4000 puts the item at 5000, and its open-tab row stays
    // with the old workspace m_ws.
    void moveToTakesTheEndOfTheTargetAndLeavesOpenTabsBehind()
    {
        const qint64 other = awaitTask(f.workspaces().insert("Other"));
        const qint64 target = awaitTask(f.groups().insert(other, "Target"));
        const qint64 there = awaitTask(f.items().insert("there", "u", other, target));
        f.set(f.db().items, {.sortOrder = 4000}, there);
        const qint64 id = awaitTask(f.items().insert("moving", "u", m_ws));
        awaitTask(f.openStates().openPermanent(m_ws, id));
        f.hooks.calls.clear();

        awaitTask(f.items().moveTo(id, other, target));
        QCOMPARE(f.item(id).workspaceId, other);
        QCOMPARE(f.item(id).groupId, std::optional<qint64>(target));
        QCOMPARE(f.item(id).sortOrder, qint64(5000));
        QCOMPARE(awaitTask(f.openStates().getByItemId(id))->workspaceId, m_ws);
        QCOMPARE(f.hooks.texts(),
                 QStringList{QString(R"(item update {"workspace_sync_id":"%1",)"
                                     R"("group_sync_id":"%2","sort_order":5000})")
                                 .arg(*f.workspace(other).syncId, *f.group(target).syncId)});

        // The top level of "other" holds no items yet, so the item starts that list at 1000.
        awaitTask(f.items().moveTo(id, other));
        QCOMPARE(f.item(id).groupId, std::nullopt);
        QCOMPARE(f.item(id).sortOrder, qint64(1000));
        QCOMPARE(f.hooks.calls.back().text(),
                 QString(R"(item update {"workspace_sync_id":"%1","group_sync_id":null,)"
                         R"("sort_order":1000})")
                     .arg(*f.workspace(other).syncId));
        // An unknown id reports nothing, so the count stays at the two earlier moves.
        awaitTask(f.items().moveTo(999, other));
        QCOMPARE(f.hooks.calls.size(), size_t(2));
    }

    // Reorder numbers by position, 1000 times (index + 1), counting ids that do not exist: 555
    // holds slot 3 unused, so ids[0] gets 4000, and only existing items are reported.
    void reorderNumbersAndRollsBackOnFailure()
    {
        std::vector<qint64> ids;
        for (const char *t : {"a", "b", "c"})
            ids.push_back(awaitTask(f.items().insert(t, "u", m_ws)));
        f.hooks.calls.clear();
        awaitTask(f.items().reorder({ids[1], ids[2], 555, ids[0]}));
        QCOMPARE(f.item(ids[1]).sortOrder, qint64(1000));
        QCOMPARE(f.item(ids[2]).sortOrder, qint64(2000));
        QCOMPARE(f.item(ids[0]).sortOrder, qint64(4000));
        QCOMPARE(f.hooks.texts(), (QStringList{R"(item update {"sort_order":1000})",
                                               R"(item update {"sort_order":2000})",
                                               R"(item update {"sort_order":4000})"}));
        QCOMPARE(f.hooks.calls[2].syncId, *f.item(ids[0]).syncId);

        // Aborts the update of c, the second step of the next reorder.
        installFailingTrigger(f.db(), "fail_c",
                              "BEFORE UPDATE ON items WHEN NEW.id = " + std::to_string(ids[2]));
        f.hooks.calls.clear();
        QVERIFY_THROWS_EXCEPTION(DatabaseException, awaitTask(f.items().reorder({ids[0], ids[2]})));
        // a's change to 1000 in the failed reorder is rolled back, and no report comes out of it.
        QCOMPARE(f.item(ids[0]).sortOrder, qint64(4000));
        QVERIFY(f.hooks.calls.empty());
    }

    void deleteRemovesTheItemAndItsTab()
    {
        const qint64 id = awaitTask(f.items().insert("a", "u", m_ws));
        awaitTask(f.openStates().openPermanent(m_ws, id));
        const QString syncId = *f.item(id).syncId;
        f.hooks.calls.clear();
        // remove returns the number of deleted rows: 1, then 0 for the id already gone.
        QCOMPARE(awaitTask(f.items().remove(id)), 1);
        QCOMPARE(awaitTask(f.items().remove(id)), 0);
        // Deleting the item also removes its open-tab row.
        QVERIFY(awaitTask(f.openStates().getAll()).empty());
        QCOMPARE(f.hooks.texts(), QStringList{"item delete {}"});
        QCOMPARE(f.hooks.calls[0].syncId, syncId);
    }

    void deleteByGroupReportsFirstThenDeletes()
    {
        const qint64 a = awaitTask(f.items().insert("a", "u", m_ws, m_group));
        const qint64 b = awaitTask(f.items().insert("b", "u", m_ws, m_group));
        const qint64 outside = awaitTask(f.items().insert("c", "u", m_ws));
        // b loses its sync id, so two rows are deleted but only a is reported.
        f.set(f.db().items, {.syncId = std::nullopt}, b);
        f.hooks.calls.clear();
        QCOMPARE(awaitTask(f.items().deleteByGroupId(m_group)), 2);
        QCOMPARE(f.hooks.texts(), QStringList{"item delete {}"});
        QVERIFY(!awaitTask(f.items().getById(a)));
        QVERIFY(awaitTask(f.items().getById(outside)));

        // The reports go out before the deletion: they stand even when it fails.
        const qint64 d = awaitTask(f.items().insert("d", "u", m_ws, m_group));
        // Blocks every delete on items, so deleteByGroupId must fail after reporting d.
        installFailingTrigger(f.db(), "no_delete", "BEFORE DELETE ON items");
        f.hooks.calls.clear();
        QVERIFY_THROWS_EXCEPTION(DatabaseException, awaitTask(f.items().deleteByGroupId(m_group)));
        QCOMPARE(f.hooks.texts(), QStringList{"item delete {}"});
        QVERIFY(awaitTask(f.items().getById(d)));
    }

    void watchAllFollowsInsertsAndMoves()
    {
        std::vector<std::vector<Item>> seen;
        auto sub =
            f.items().watchAll().listen([&](const std::vector<Item> &i) { seen.push_back(i); });
        const qint64 a = awaitTask(f.items().insert("a", "u", m_ws));
        const qint64 b = awaitTask(f.items().insert("b", "u", m_ws));
        awaitTask(f.items().reorder({b, a}));
        // Polls until at least two lists have arrived and the latest one lists b first, showing
        // that the watch follows the reorder.
        QVERIFY(waitUntil(
            [&] { return seen.size() >= 2 && seen.back().size() == 2 && seen.back()[0].id == b; }));
    }
};

TAVLIN_TEST(ItemRepositoryTest)
#include "item_repository_test.moc"
