/*
 * Checks drag-and-drop reordering against a real database. Each test seeds three workspaces with
 * nested groups and items. It builds the displayed tree with buildTreeRoots and passes
 * ReorderService a dragged node, a target row and a drop position. It then reloads every table and
 * compares a compact rendering of labels and sort orders with the expected string. init seeds the
 * data and verifies the starting layout, and cleanup releases the repositories before the database
 * and deletes its files, so every data row starts from the same state. CanDropTest checks the
 * static canDrop rules on hand-built nodes, with no database.
 */
#include "services/reorder_service.h"

#include "data/app_database.h"
#include "data/repositories/group_repository.h"
#include "data/repositories/item_repository.h"
#include "data/repositories/workspace_repository.h"
#include "providers/tree_model.h"

#include "harness/test_registry.h"
#include "harness/test_support.h"

#include <QFile>
#include <QHash>
#include <QtTest/QTest>

#include <memory>

using namespace tavlin;
using tavlin::test::awaitTask;

namespace
{

// Rows of the three tables in the order loadLists asks for; both render and displayedRoots pass
// them to buildTreeRoots.
struct Lists {
    std::vector<Workspace> workspaces;
    std::vector<Group> groups;
    std::vector<Item> items;
};

QCoro::Task<Lists> loadLists(AppDatabase &db)
{
    // Orders every table by sort_order with id breaking ties, so rows with equal sort orders still
    // come back in the same order on every run.
    const QueryOptions bySortOrder{{}, {{"sort_order"}, {"id"}}, std::nullopt};
    Lists lists;
    lists.workspaces = co_await db.select(db.workspaces, bySortOrder);
    lists.groups = co_await db.select(db.groups, bySortOrder);
    lists.items = co_await db.select(db.items, bySortOrder);
    co_return lists;
}

// Alpha: Inbox (Sub (Deep), a1 a2 a3), Reading (b1 b2), t1.  Beta: c1.  Gamma: empty.
QCoro::Task<void> seed(WorkspaceRepository &workspaces, GroupRepository &groups,
                       ItemRepository &items)
{
    // Sort orders come from the repositories: kStart shows Alpha, Beta and Gamma at 1000, 2000 and
    // 3000 in insertion order.
    const qint64 alpha = co_await workspaces.insert("Alpha");
    const qint64 beta = co_await workspaces.insert("Beta");
    co_await workspaces.insert("Gamma");
    const qint64 inbox = co_await groups.insert(alpha, "Inbox");
    const qint64 reading = co_await groups.insert(alpha, "Reading");
    const qint64 sub = co_await groups.insert(alpha, "Sub");
    // insert takes only a workspace and a name, so Sub and Deep are created at Alpha's top level
    // and then nested with moveTo. The starting render shows each ends at sort order 1000 inside
    // its new parent.
    co_await groups.moveTo(sub, alpha, inbox);
    const qint64 deep = co_await groups.insert(alpha, "Deep");
    co_await groups.moveTo(deep, alpha, sub);
    // Items in one container get 1000, 2000, 3000 in insertion order, as kStart records for a1 to
    // a3.
    for (const char *title : {"a1", "a2", "a3"})
        co_await items.insert(title, QStringLiteral("https://%1.test").arg(title), alpha, inbox);
    for (const char *title : {"b1", "b2"})
        co_await items.insert(title, QStringLiteral("https://%1.test").arg(title), alpha, reading);
    // With no group argument t1 sits at Alpha's top level, beside the groups.
    co_await items.insert("t1", "https://t1.test", alpha);
    co_await items.insert("c1", "https://c1.test", beta);
}

// "Label@sortOrder[children]" per container, placeholders and drop zones left out.
QString render(const TreeNodeList &nodes, const QHash<QString, qint64> &sortOrders)
{
    QStringList parts;
    for (const TreeNode &n : nodes) {
        // Placeholders and drop zones are skipped along with their children, so only stored rows
        // appear in the string.
        if (n.type == TreeNodeType::placeholder || n.type == TreeNodeType::dropZone)
            continue;
        // A key missing from sortOrders renders as 0, the default of QHash::value, so a mismatch
        // between keys shows up as @0 in a failed comparison.
        QString part =
            n.label + QLatin1Char('@') + QString::number(sortOrders.value(n.uniqueKey()));
        // Every non-item node gets brackets, even when empty, which is why Gamma renders as
        // Gamma@3000[].
        if (n.type != TreeNodeType::item)
            part += QLatin1Char('[') + render(n.children, sortOrders) + QLatin1Char(']');
        parts << part;
    }
    return parts.join(QLatin1Char(' '));
}

QString render(const Lists &lists)
{
    // These keys must match what TreeNode::uniqueKey returns for each row, or every sort order
    // would render as 0.
    QHash<QString, qint64> sortOrders;
    for (const auto &w : lists.workspaces)
        sortOrders.insert(QStringLiteral("workspace_%1").arg(w.id), w.sortOrder);
    for (const auto &g : lists.groups)
        sortOrders.insert(QStringLiteral("group_%1").arg(g.id), g.sortOrder);
    for (const auto &i : lists.items)
        sortOrders.insert(QStringLiteral("item_%1").arg(i.id), i.sortOrder);
    // Rebuilding from freshly loaded rows makes the string show what the database holds, not the
    // roots the service was given.
    return render(buildTreeRoots(lists.workspaces, lists.groups, lists.items), sortOrders);
}

// A row by its label; "zone:<group>" is the drop zone closing that group.
const TreeNode *find(const TreeNodeList &nodes, const QString &path)
{
    const bool zone = path.startsWith(QStringLiteral("zone:"));
    const QString label = zone ? path.mid(5) : path;
    // Depth-first search where the first match in tree order wins, so seeded labels must stay
    // unique. A placeholder is never returned, even when its label matches. For a zone path the
    // matching group's dropZone child is returned. If that group has none, the search goes on into
    // its children and later siblings.
    for (const TreeNode &n : nodes) {
        if (n.label == label && n.type != TreeNodeType::placeholder) {
            if (!zone)
                return &n;
            for (const TreeNode &c : n.children)
                if (c.type == TreeNodeType::dropZone)
                    return &c;
        }
        if (const TreeNode *found = find(n.children, path))
            return found;
    }
    return nullptr;
}

// The render of the freshly seeded library. init checks it, and rows that expect no change reuse
// it. It has no Unknown root because the database holds no item without a workspace.
const QString kStart =
    QStringLiteral("Alpha@1000[Inbox@1000[Sub@1000[Deep@1000[]] a1@1000 a2@2000 a3@3000] "
                   "Reading@2000[b1@1000 b2@2000] t1@1000] Beta@2000[c1@1000] Gamma@3000[]");

} // namespace

class ReorderServiceTest : public QObject
{
    Q_OBJECT
private:
    // Each test owns a new database and repositories built over *m_db, so cleanup must release the
    // repositories first.
    std::unique_ptr<AppDatabase> m_db;
    std::unique_ptr<WorkspaceRepository> m_workspaces;
    std::unique_ptr<GroupRepository> m_groups;
    std::unique_ptr<ItemRepository> m_items;
    // Every id list the service reports through its callback, one entry per call, in call order.
    QList<QList<qint64>> m_toldOrders;

    // Each call builds a new service over the same repositories, and every instance appends what
    // it reports to m_toldOrders.
    std::unique_ptr<ReorderService> service()
    {
        return std::make_unique<ReorderService>(
            *m_workspaces, *m_groups, *m_items,
            [this](const QList<qint64> &ids) { m_toldOrders << ids; });
    }

    // The tree as displayed: the library plus one item whose workspace is gone, so that the
    // "Unknown" root is shown last.
    TreeNodeList displayedRoots()
    {
        Lists lists = awaitTask(loadLists(*m_db));
        // lost is never written to the database. The service sees it through these roots, while
        // current() reloads without it, which is why no expected string contains an Unknown root.
        Item lost;
        lost.id = 999;
        lost.workspaceId = 99;
        lost.title = QStringLiteral("lost");
        lists.items.push_back(lost);
        return buildTreeRoots(lists.workspaces, lists.groups, lists.items);
    }

    QString current() { return render(awaitTask(loadLists(*m_db))); }

private Q_SLOTS:
    void init()
    {
        // Qt runs init before every data row as well, so each row of moves starts from kStart. The
        // QCOMPARE fails the row at once if seeding no longer gives that layout.
        m_db = std::make_unique<AppDatabase>();
        m_workspaces = std::make_unique<WorkspaceRepository>(*m_db);
        m_groups = std::make_unique<GroupRepository>(*m_db);
        m_items = std::make_unique<ItemRepository>(*m_db);
        m_toldOrders.clear();
        awaitTask(seed(*m_workspaces, *m_groups, *m_items));
        QCOMPARE(current(), kStart);
    }

    void cleanup()
    {
        m_items.reset();
        m_groups.reset();
        m_workspaces.reset();
        m_db.reset();
        // Deletes the database file and the -wal and -shm files beside it, so the next init does
        // not open rows left over from this test.
        for (const char *suffix : {"", "-wal", "-shm"})
            QFile::remove(AppDatabase::filePath() + QLatin1String(suffix));
    }

    void moves_data()
    {
        QTest::addColumn<QStringList>("dragged");
        QTest::addColumn<QString>("target");
        QTest::addColumn<DropPosition>("position");
        QTest::addColumn<QString>("expected");
        QTest::addColumn<QStringList>("toldOrder"); // workspace order sent to the extension

        // Only the target list is renumbered, in steps of 1000. b2 joins Inbox's items as b2@1000
        // and pushes a1 to a3 up one step, while Reading keeps b1@1000 as it was.
        QTest::newRow("item before the first item of another group")
            << QStringList{"b2"} << "a1" << DropPosition::before
            << "Alpha@1000[Inbox@1000[Sub@1000[Deep@1000[]] b2@1000 a1@2000 a2@3000 a3@4000] "
               "Reading@2000[b1@1000] t1@1000] Beta@2000[c1@1000] Gamma@3000[]"
            << QStringList{};
        QTest::newRow("item after the last item of its own list")
            << QStringList{"a1"} << "a3" << DropPosition::after
            << "Alpha@1000[Inbox@1000[Sub@1000[Deep@1000[]] a2@1000 a3@2000 a1@3000] "
               "Reading@2000[b1@1000 b2@2000] t1@1000] Beta@2000[c1@1000] Gamma@3000[]"
            << QStringList{};
        // before on a group row counts as a drop inside it: t1 goes after b2 at 3000 and leaves
        // Alpha's top level.
        QTest::newRow("item on the upper edge of a group row goes inside, last")
            << QStringList{"t1"} << "Reading" << DropPosition::before
            << "Alpha@1000[Inbox@1000[Sub@1000[Deep@1000[]] a1@1000 a2@2000 a3@3000] "
               "Reading@2000[b1@1000 b2@2000 t1@3000]] Beta@2000[c1@1000] Gamma@3000[]"
            << QStringList{};
        // after on a workspace row lands at Beta's top level after c1. Reading keeps b2@2000
        // because the source list is not renumbered.
        QTest::newRow("item on a workspace row goes to its top level, last")
            << QStringList{"b1"} << "Beta" << DropPosition::after
            << "Alpha@1000[Inbox@1000[Sub@1000[Deep@1000[]] a1@1000 a2@2000 a3@3000] "
               "Reading@2000[b2@2000] t1@1000] Beta@2000[c1@1000 b1@2000] Gamma@3000[]"
            << QStringList{};
        // The block keeps tree order a1 then a3 and goes after b2. Inbox is left with a2@2000, its
        // old number.
        QTest::newRow("items on a drop zone go to the end of its group, in tree order")
            << QStringList{"a1", "a3"} << "zone:Reading" << DropPosition::inside
            << "Alpha@1000[Inbox@1000[Sub@1000[Deep@1000[]] a2@2000] "
               "Reading@2000[b1@1000 b2@2000 a1@3000 a3@4000] t1@1000] Beta@2000[c1@1000] "
               "Gamma@3000[]"
            << QStringList{};
        // The three items are inserted as one block before b2, then Reading is renumbered:
        // b1@1000, a1@2000, a2@3000, a3@4000, b2@5000.
        QTest::newRow("three selected items arrive as one block before the target")
            << QStringList{"a1", "a2", "a3"} << "b2" << DropPosition::before
            << "Alpha@1000[Inbox@1000[Sub@1000[Deep@1000[]]] "
               "Reading@2000[b1@1000 a1@2000 a2@3000 a3@4000 b2@5000] t1@1000] "
               "Beta@2000[c1@1000] Gamma@3000[]"
            << QStringList{};
        // The target is itself dragged, so it is missing from what remains of its list.
        QTest::newRow("target missing from its list: block goes to the start")
            << QStringList{"a2", "a3"} << "a3" << DropPosition::after
            << "Alpha@1000[Inbox@1000[Sub@1000[Deep@1000[]] a2@1000 a3@2000 a1@3000] "
               "Reading@2000[b1@1000 b2@2000] t1@1000] Beta@2000[c1@1000] Gamma@3000[]"
            << QStringList{};
        // inside on a group row puts Reading right after Sub within Inbox, at 2000. Inbox's items
        // keep 1000 to 3000, so groups and items in one container are numbered separately.
        QTest::newRow("group on the middle of a group row becomes its next sibling")
            << QStringList{"Reading"} << "Sub" << DropPosition::inside
            << "Alpha@1000[Inbox@1000[Sub@1000[Deep@1000[]] Reading@2000[b1@1000 b2@2000] "
               "a1@1000 a2@2000 a3@3000] t1@1000] Beta@2000[c1@1000] Gamma@3000[]"
            << QStringList{};
        // Reading becomes Inbox's previous sibling, and Alpha's groups are renumbered Reading@1000
        // and Inbox@2000.
        QTest::newRow("group before a group row")
            << QStringList{"Reading"} << "Inbox" << DropPosition::before
            << "Alpha@1000[Reading@1000[b1@1000 b2@2000] "
               "Inbox@2000[Sub@1000[Deep@1000[]] a1@1000 a2@2000 a3@3000] t1@1000] "
               "Beta@2000[c1@1000] Gamma@3000[]"
            << QStringList{};
        // Sub moves with Deep still beneath it. Beta's groups start at 1000 beside c1@1000, again
        // showing separate numbering for groups and items.
        QTest::newRow("group inside a workspace goes last among its top groups, with its subtree")
            << QStringList{"Sub"} << "Beta" << DropPosition::inside
            << "Alpha@1000[Inbox@1000[a1@1000 a2@2000 a3@3000] Reading@2000[b1@1000 b2@2000] "
               "t1@1000] Beta@2000[Sub@1000[Deep@1000[]] c1@1000] Gamma@3000[]"
            << QStringList{};
        // canDrop accepts this pair, yet the database stays at kStart and nothing is reported.
        QTest::newRow("group on the edge of a workspace row does not move")
            << QStringList{"Reading"} << "Beta" << DropPosition::before << kStart << QStringList{};
        // inside on a workspace row places Alpha after Beta. Workspaces are renumbered, and the
        // service reports the new order once, Unknown included.
        QTest::newRow("workspace on the middle of another is placed after it")
            << QStringList{"Alpha"} << "Beta" << DropPosition::inside
            << "Beta@1000[c1@1000] "
               "Alpha@2000[Inbox@1000[Sub@1000[Deep@1000[]] a1@1000 a2@2000 a3@3000] "
               "Reading@2000[b1@1000 b2@2000] t1@1000] Gamma@3000[]"
            << QStringList{"Beta", "Alpha", "Gamma", "Unknown"};
        // Unknown is not stored but still takes a step: Beta@1000, Gamma@2000, 3000 for Unknown,
        // Alpha@4000.
        QTest::newRow("workspace after \"Unknown\": its -1 keeps a place in the numbering")
            << QStringList{"Alpha"} << "Unknown" << DropPosition::after
            << "Beta@1000[c1@1000] Gamma@2000[] "
               "Alpha@4000[Inbox@1000[Sub@1000[Deep@1000[]] a1@1000 a2@2000 a3@3000] "
               "Reading@2000[b1@1000 b2@2000] t1@1000]"
            << QStringList{"Beta", "Gamma", "Unknown", "Alpha"};
        // Gamma moves to the front, and every other workspace shifts up one step.
        QTest::newRow("workspace before the first")
            << QStringList{"Gamma"} << "Alpha" << DropPosition::before
            << "Gamma@1000[] "
               "Alpha@2000[Inbox@1000[Sub@1000[Deep@1000[]] a1@1000 a2@2000 a3@3000] "
               "Reading@2000[b1@1000 b2@2000] t1@1000] Beta@3000[c1@1000]"
            << QStringList{"Gamma", "Alpha", "Beta", "Unknown"};
    }

    void moves()
    {
        QFETCH(QStringList, dragged);
        QFETCH(QString, target);
        QFETCH(DropPosition, position);
        QFETCH(QString, expected);
        QFETCH(QStringList, toldOrder);

        // Dragged and target nodes are copied from one displayed tree, and the service is also
        // given that tree as the current view.
        const TreeNodeList roots = displayedRoots();
        QList<TreeNode> nodes;
        for (const QString &label : dragged) {
            const TreeNode *node = find(roots, label);
            QVERIFY2(node, qPrintable(label));
            nodes << *node;
        }
        const TreeNode *targetNode = find(roots, target);
        QVERIFY2(targetNode, qPrintable(target));
        // Only the first dragged node is checked. Every row here, including the one that leaves
        // kStart unchanged, is expected to be an allowed pair.
        QVERIFY(ReorderService::canDrop(nodes.front(), *targetNode));

        {
            // The service may go away as soon as the move has started.
            auto move = nodes.size() == 1
                            ? service()->moveNode(nodes.front(), *targetNode, position, roots)
                            : service()->moveMultipleItems(nodes, *targetNode, position, roots);
            awaitTask(std::move(move));
        }
        QCOMPARE(current(), expected);

        // Labels resolve to ids through the same displayed roots, so Unknown resolves too. An
        // empty list means the callback must never have run; a non-empty one means it ran exactly
        // once, with these ids.
        QList<qint64> expectedIds;
        for (const QString &label : toldOrder)
            expectedIds << find(roots, label)->id;
        QCOMPARE(m_toldOrders, expectedIds.isEmpty() ? QList<QList<qint64>>{}
                                                     : QList<QList<qint64>>{expectedIds});
    }

    void groupIsNeverMovedIntoItsOwnSubtree_data()
    {
        QTest::addColumn<QString>("target");
        QTest::addColumn<DropPosition>("position");
        // Sub is Inbox's child and Deep its grandchild, so both a direct and a deeper descendant
        // are covered, with different drop positions.
        QTest::newRow("onto its child") << "Sub" << DropPosition::before;
        QTest::newRow("onto a deeper descendant") << "Deep" << DropPosition::inside;
    }

    void groupIsNeverMovedIntoItsOwnSubtree()
    {
        QFETCH(QString, target);
        QFETCH(DropPosition, position);
        const TreeNodeList roots = displayedRoots();
        const TreeNode inbox = *find(roots, "Inbox");
        const TreeNode targetNode = *find(roots, target);

        QVERIFY(!ReorderService::canDrop(inbox, targetNode));
        // A caller that moves anyway changes nothing, also with a dragged node that carries
        // no subtree of its own.
        TreeNode bare = inbox;
        // With its children cleared, the dragged node shows no descendants. The only record of Sub
        // and Deep being below Inbox is in roots, which moveNode also receives.
        bare.children = {};
        awaitTask(service()->moveNode(bare, targetNode, position, roots));
        QCOMPARE(current(), kStart);
    }
};

class CanDropTest : public QObject
{
    Q_OBJECT
private:
    // Only type, id and children are set; every other field keeps its default.
    static TreeNode node(TreeNodeType type, qint64 id, TreeNodeList children = {})
    {
        TreeNode n;
        n.type = type;
        n.id = id;
        n.children = std::move(children);
        return n;
    }

private Q_SLOTS:
    void rules_data()
    {
        using T = TreeNodeType;
        QTest::addColumn<TreeNode>("dragged");
        QTest::addColumn<TreeNode>("target");
        QTest::addColumn<bool>("allowed");

        const TreeNode grandchild = node(T::group, 12);
        // Group 10 holds 11, which holds 12, so the descendant row needs a search two levels down
        // through the dragged node's children.
        const TreeNode group = node(T::group, 10, {node(T::group, 11, {grandchild})});

        // Same type and same id count as the same row. The next rows show that an item may go on a
        // group with an equal id, so identity includes the type.
        QTest::newRow("item on itself") << node(T::item, 4) << node(T::item, 4) << false;
        QTest::newRow("item on another item") << node(T::item, 4) << node(T::item, 5) << true;
        QTest::newRow("item on a group with its id")
            << node(T::item, 4) << node(T::group, 4) << true;
        QTest::newRow("item on a placeholder")
            << node(T::item, 4) << node(T::placeholder, -3) << true;
        // A group may go only on workspaces and on groups other than itself and those below it;
        // items and drop zones refuse it.
        QTest::newRow("group on an item") << group << node(T::item, 4) << false;
        QTest::newRow("group on a drop zone") << group << node(T::dropZone, -10) << false;
        QTest::newRow("group on a workspace") << group << node(T::workspace, 1) << true;
        QTest::newRow("group on another group") << group << node(T::group, 20) << true;
        QTest::newRow("group on itself") << group << node(T::group, 10) << false;
        QTest::newRow("group on its descendant") << group << grandchild << false;
        // A workspace may go only on a workspace, including one with a negative id.
        QTest::newRow("workspace on a workspace")
            << node(T::workspace, 1) << node(T::workspace, -1) << true;
        QTest::newRow("workspace on a group")
            << node(T::workspace, 1) << node(T::group, 2) << false;
        // Placeholders and drop zones can never be dragged, whatever the target.
        QTest::newRow("placeholder") << node(T::placeholder, -1) << node(T::workspace, 2) << false;
        QTest::newRow("drop zone") << node(T::dropZone, -1) << node(T::item, 2) << false;
    }

    void rules()
    {
        QFETCH(TreeNode, dragged);
        QFETCH(TreeNode, target);
        QFETCH(bool, allowed);
        QCOMPARE(ReorderService::canDrop(dragged, target), allowed);
    }
};

// Registers both classes with the harness. The .moc include supplies the meta-object code for the
// Q_OBJECT classes declared in this .cpp.
TAVLIN_TEST(ReorderServiceTest)
TAVLIN_TEST(CanDropTest)
#include "reorder_service_test.moc"
