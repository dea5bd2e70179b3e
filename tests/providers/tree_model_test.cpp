/*
 * Checks buildTreeRoots, which turns flat workspace, group and item lists into a tree of rows, by
 * printing the tree as an indented outline and comparing the text. The data-driven cases pin down
 * the layout: groups before items, a placeholder row with a negative key in an empty workspace or
 * itemless group, a drop zone closing a group that holds items, items of missing groups placed
 * after the ungrouped ones, orphans under a last "Unknown" root, unreachable groups dropped, and
 * input order kept. Further tests check the fields copied onto rows and that repeated ids still
 * let the build end.
 */
#include "providers/tree_model.h"

#include "harness/test_registry.h"

#include <QtTest/QTest>

using namespace tavlin;

namespace
{

// Builds a workspace with only id, name and icon set; every other field keeps its default.
Workspace ws(qint64 id, const QString &name, std::optional<QString> icon = std::nullopt)
{
    Workspace w;
    w.id = id;
    w.name = name;
    w.icon = icon;
    return w;
}

Group grp(qint64 id, qint64 workspaceId, std::optional<qint64> parent, const QString &name)
{
    Group g;
    g.id = id;
    g.workspaceId = workspaceId;
    g.parentGroupId = parent;
    g.name = name;
    return g;
}

// The default URL matters: an item with an empty title is labelled by its URL, as the case of
// items directly in a workspace shows.
Item itm(qint64 id, qint64 workspaceId, std::optional<qint64> groupId, const QString &title,
         const QString &url = QStringLiteral("https://x.test"))
{
    Item i;
    i.id = id;
    i.workspaceId = workspaceId;
    i.groupId = groupId;
    i.title = title;
    i.url = url;
    return i;
}

// Prints a reference field as " name=value", or nothing when it is unset, so the outline shows
// exactly which references each row carries.
QString opt(const char *name, const std::optional<qint64> &v)
{
    return v ? QStringLiteral(" %1=%2").arg(QLatin1String(name)).arg(*v) : QString();
}

// One line per row: key, label and the set reference fields, indented two spaces per level.
void outline(const TreeNodeList &nodes, int depth, QStringList &out)
{
    for (const TreeNode &n : nodes) {
        // Labels are quoted so that an empty label, as on drop zones, still shows.
        out << QString(depth * 2, QLatin1Char(' ')) + n.uniqueKey() + QStringLiteral(" \"") +
                   n.label + QLatin1Char('"') + opt("w", n.workspaceId) + opt("p", n.parentId) +
                   opt("pg", n.parentGroupId);
        // Children follow their parent before its next sibling, so the outline is a depth-first
        // listing.
        outline(n.children, depth + 1, out);
    }
}

QStringList outline(const TreeNodeList &roots)
{
    QStringList out;
    outline(roots, 0, out);
    return out;
}

} // namespace

class TreeModelTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // Each row gives the three input lists and the outline expected from them; shapes builds the
    // tree and compares.
    void shapes_data()
    {
        QTest::addColumn<std::vector<Workspace>>("workspaces");
        QTest::addColumn<std::vector<Group>>("groups");
        QTest::addColumn<std::vector<Item>>("items");
        QTest::addColumn<QStringList>("expected");

        // No workspaces give no rows at all: the Unknown root appears only when some orphan
        // exists.
        QTest::newRow("empty") << std::vector<Workspace>{} << std::vector<Group>{}
                               << std::vector<Item>{} << QStringList{};

        // Placeholder keys are the negated owner id, -3 under workspace 3 and -12 under group 12.
        // The workspace placeholder reads "No groups yet" and the group one "No items yet"; both
        // carry the workspace id and no parent.
        QTest::newRow("empty workspace and empty group get placeholders")
            << std::vector<Workspace>{ws(3, "A"), ws(4, "B")}
            << std::vector<Group>{grp(12, 4, {}, "G")} << std::vector<Item>{}
            << QStringList{
                   R"(workspace_3 "A")",
                   R"(  placeholder_-3 "No groups yet" w=3)",
                   R"(workspace_4 "B")",
                   R"(  group_12 "G" w=4)",
                   R"(    placeholder_-12 "No items yet" w=4)",
               };

        // Item 41 has an empty title, so its label falls back to its URL. A workspace that holds
        // items gets no placeholder, and no drop zone is added at workspace level.
        QTest::newRow("items directly in a workspace, no placeholder, no drop zone")
            << std::vector<Workspace>{ws(1, "W")} << std::vector<Group>{}
            << std::vector<Item>{itm(40, 1, {}, "Forty"), itm(41, 1, {}, "", "https://empty.test")}
            << QStringList{
                   R"(workspace_1 "W")",
                   R"(  item_40 "Forty" w=1)",
                   R"(  item_41 "https://empty.test" w=1)",
               };

        // Traced: workspace 1 lists its top groups 5 and 7 in input order, then the ungrouped item
        // 20. Group 5 holds subgroup 6 before its own item 22; group 6 holds items 21 and 23 and,
        // since it has items, ends with dropZone_-6. Group 7 has no items, so it gets a
        // placeholder instead. Subgroups carry pg, items and drop zones carry p.
        QTest::newRow("groups before items, drop zone closes a group with items")
            << std::vector<Workspace>{ws(1, "W")}
            << std::vector<Group>{grp(5, 1, {}, "Outer"), grp(6, 1, 5, "Inner"),
                                  grp(7, 1, {}, "Second")}
            << std::vector<Item>{itm(20, 1, {}, "Top"), itm(21, 1, 6, "Deep"), itm(22, 1, 5, "Mid"),
                                 itm(23, 1, 6, "Deep2")}
            << QStringList{
                   R"(workspace_1 "W")",
                   R"(  group_5 "Outer" w=1)",
                   R"(    group_6 "Inner" w=1 pg=5)",
                   R"(      item_21 "Deep" w=1 p=6)",
                   R"(      item_23 "Deep2" w=1 p=6)",
                   R"(      dropZone_-6 "" w=1 p=6)",
                   R"(    item_22 "Mid" w=1 p=5)",
                   R"(    dropZone_-5 "" w=1 p=5)",
                   R"(  group_7 "Second" w=1)",
                   R"(    placeholder_-7 "No items yet" w=1)",
                   R"(  item_20 "Top" w=1)",
               };

        // Group 5 holds a subgroup but no items and still gets no placeholder; only the leaf group
        // 6 gets one.
        QTest::newRow("group with only subgroups has neither placeholder nor drop zone")
            << std::vector<Workspace>{ws(1, "W")}
            << std::vector<Group>{grp(5, 1, {}, "Only folders"), grp(6, 1, 5, "Sub")}
            << std::vector<Item>{}
            << QStringList{
                   R"(workspace_1 "W")",
                   R"(  group_5 "Only folders" w=1)",
                   R"(    group_6 "Sub" w=1 pg=5)",
                   R"(      placeholder_-6 "No items yet" w=1)",
               };

        // 30 and 31 name groups that do not exist in workspace 1 (31 lives in workspace 2):
        // their buckets follow the ungrouped items, in the order first met.
        QTest::newRow("items of missing groups are re-homed after the ungrouped items")
            << std::vector<Workspace>{ws(1, "W"), ws(2, "V")}
            << std::vector<Group>{grp(31, 2, {}, "Elsewhere")}
            << std::vector<Item>{itm(50, 1, 30, "a"), itm(51, 1, {}, "b"), itm(52, 1, 31, "c"),
                                 itm(53, 1, 30, "d"), itm(54, 1, {}, "e")}
            << QStringList{
                   R"(workspace_1 "W")",
                   R"(  item_51 "b" w=1)",
                   R"(  item_54 "e" w=1)",
                   R"(  item_50 "a" w=1 p=30)",
                   R"(  item_53 "d" w=1 p=30)",
                   R"(  item_52 "c" w=1 p=31)",
                   R"(workspace_2 "V")",
                   R"(  group_31 "Elsewhere" w=2)",
                   R"(    placeholder_-31 "No items yet" w=2)",
               };

        // Group 8 and items 60 and 62 name workspaces 9 and 7, which do not exist. Those items go
        // flat under one root keyed workspace_-1, after all real workspaces, keeping their own w
        // and p fields, and group 8 itself yields no row.
        QTest::newRow("orphaned items go flat under a last root \"Unknown\"")
            << std::vector<Workspace>{ws(1, "W")} << std::vector<Group>{grp(8, 9, {}, "Lost group")}
            << std::vector<Item>{itm(60, 9, 8, "Lost"), itm(61, 1, {}, "Kept"),
                                 itm(62, 7, {}, "Also")}
            << QStringList{
                   R"(workspace_1 "W")",        R"(  item_61 "Kept" w=1)",
                   R"(workspace_-1 "Unknown")", R"(  item_60 "Lost" w=9 p=8)",
                   R"(  item_62 "Also" w=7)",
               };

        // Far-apart ids and an item below the smallest workspace id.
        QTest::newRow("sparse workspace ids")
            << std::vector<Workspace>{ws(9000000000, "Far"), ws(5, "Near")} << std::vector<Group>{}
            << std::vector<Item>{itm(1, 5, {}, "n"), itm(2, 9000000000, {}, "f"),
                                 itm(3, 4, {}, "below"), itm(4, 9000000001, {}, "above")}
            << QStringList{
                   R"(workspace_9000000000 "Far")",
                   R"(  item_2 "f" w=9000000000)",
                   R"(workspace_5 "Near")",
                   R"(  item_1 "n" w=5)",
                   R"(workspace_-1 "Unknown")",
                   R"(  item_3 "below" w=4)",
                   R"(  item_4 "above" w=9000000001)",
               };

        // Workspace 1 below and workspace 4 above the known ids 2 and 3 both count as unknown,
        // just as with sparse ids, while workspace C, holding nothing, gets its placeholder.
        QTest::newRow("dense workspace ids, orphans on both sides")
            << std::vector<Workspace>{ws(3, "C"), ws(2, "B")} << std::vector<Group>{}
            << std::vector<Item>{itm(1, 1, {}, "below"), itm(2, 2, {}, "b"), itm(3, 4, {}, "above")}
            << QStringList{
                   R"(workspace_3 "C")",        R"(  placeholder_-3 "No groups yet" w=3)",
                   R"(workspace_2 "B")",        R"(  item_2 "b" w=2)",
                   R"(workspace_-1 "Unknown")", R"(  item_1 "below" w=1)",
                   R"(  item_3 "above" w=4)",
               };

        // Both placeholders are keyed placeholder_-7, one for workspace 7 and one for group 7, so
        // a placeholder key is not unique across the tree.
        QTest::newRow("workspace and group with one id share a placeholder key")
            << std::vector<Workspace>{ws(7, "Seven"), ws(1, "W")}
            << std::vector<Group>{grp(7, 1, {}, "G7")} << std::vector<Item>{}
            << QStringList{
                   R"(workspace_7 "Seven")",
                   R"(  placeholder_-7 "No groups yet" w=7)",
                   R"(workspace_1 "W")",
                   R"(  group_7 "G7" w=1)",
                   R"(    placeholder_-7 "No items yet" w=1)",
               };

        // 2 <-> 3 form a cycle, 4 hangs below it, 5 is its own parent, 6 has a parent in
        // another workspace: none is reachable from the top level. Item 70 sits in group 2,
        // which exists in the workspace, so it is not re-homed either.
        QTest::newRow("unreachable groups produce no rows")
            << std::vector<Workspace>{ws(1, "W"), ws(9, "Other")}
            << std::vector<Group>{grp(2, 1, 3, "c1"),
                                  grp(3, 1, 2, "c2"),
                                  grp(4, 1, 2, "below"),
                                  grp(5, 1, 5, "self"),
                                  grp(6, 1, 10, "foreign parent"),
                                  grp(10, 9, {}, "G10")}
            << std::vector<Item>{itm(70, 1, 2, "In cycle")}
            << QStringList{
                   R"(workspace_1 "W")",
                   R"(  placeholder_-1 "No groups yet" w=1)",
                   R"(workspace_9 "Other")",
                   R"(  group_10 "G10" w=9)",
                   R"(    placeholder_-10 "No items yet" w=9)",
               };

        // Workspaces, groups and items each appear in the order given: 9 before 2, 8 before 3 and
        // 5 before 1.
        QTest::newRow("input order is kept, never sorted")
            << std::vector<Workspace>{ws(9, "Z"), ws(2, "A")}
            << std::vector<Group>{grp(8, 2, {}, "g8"), grp(3, 2, {}, "g3")}
            << std::vector<Item>{itm(5, 2, {}, "i5"), itm(1, 2, {}, "i1")}
            << QStringList{
                   R"(workspace_9 "Z")",
                   R"(  placeholder_-9 "No groups yet" w=9)",
                   R"(workspace_2 "A")",
                   R"(  group_8 "g8" w=2)",
                   R"(    placeholder_-8 "No items yet" w=2)",
                   R"(  group_3 "g3" w=2)",
                   R"(    placeholder_-3 "No items yet" w=2)",
                   R"(  item_5 "i5" w=2)",
                   R"(  item_1 "i1" w=2)",
               };
    }

    void shapes()
    {
        QFETCH(std::vector<Workspace>, workspaces);
        QFETCH(std::vector<Group>, groups);
        QFETCH(std::vector<Item>, items);
        QFETCH(QStringList, expected);

        const TreeNodeList roots = buildTreeRoots(workspaces, groups, items);
        QCOMPARE(outline(roots), expected);
        // A second build of equal lists gives an equal tree.
        QVERIFY(buildTreeRoots(workspaces, groups, items) == roots);
    }

    // Checks the fields copied onto rows beyond key and label.
    void nodeFields()
    {
        Item item = itm(40, 1, {}, "Title", "https://a.test/page");
        item.icon = QStringLiteral("https://a.test/favicon.ico");
        // The workspace icon is a plain name while the item icon is a URL; each is expected back
        // exactly as given.
        const auto roots = buildTreeRoots({ws(1, "W", QStringLiteral("work"))}, {}, {item});

        const TreeNode &w = roots[0];
        // A workspace row carries its icon, no URL and no workspace id of its own; its children
        // carry that id instead.
        QCOMPARE(w.icon, std::optional<QString>(QStringLiteral("work")));
        QCOMPARE(w.url, std::nullopt);
        QCOMPARE(w.workspaceId, std::nullopt);
        const TreeNode &i = w.children[0];
        // Item rows copy icon and URL from the item and have no children.
        QCOMPARE(i.icon, item.icon);
        QCOMPARE(i.url, std::optional<QString>(item.url));
        QVERIFY(i.children.empty());

        // With no workspaces at all, the item is still placed, under the Unknown root, which has
        // neither icon nor workspace id.
        const auto unknown = buildTreeRoots({}, {}, {item});
        QCOMPARE(unknown.size(), 1);
        QCOMPARE(unknown[0].uniqueKey(), QStringLiteral("workspace_-1"));
        QCOMPARE(unknown[0].icon, std::nullopt);
        QCOMPARE(unknown[0].workspaceId, std::nullopt);
    }

    void repeatedIdsDoNotLoop()
    {
        // Not a state the database can hold, but the build must still end.
        const auto roots =
            buildTreeRoots({ws(1, "W")}, {grp(5, 1, {}, "top"), grp(5, 1, 5, "same id")}, {});
        // Only the workspace root is checked here; what rows the duplicated group yields is left
        // open.
        QCOMPARE(roots.size(), 1);
    }
};

TAVLIN_TEST(TreeModelTest)
#include "tree_model_test.moc"
