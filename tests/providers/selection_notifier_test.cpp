/*
 * Checks the selection notifier's rules for multi-selection. The first item picked fixes a sibling
 * list, given by its workspace and its parent group, and later toggles count only for items of
 * that same list. Non-item rows and items of other lists change nothing and send no signal;
 * removing the last member clears the multi-selection, the selected node and the active item,
 * after which any list may start anew. Plain selection and the active item notify on every call,
 * while the active workspace notifies only on a real change.
 */
#include "providers/active_workspace_notifier.h"
#include "providers/selection_notifier.h"

#include "harness/test_registry.h"

#include <QSignalSpy>
#include <QtTest/QTest>

using namespace tavlin;

namespace
{

// An item row whose parentId is its group, or none for an item placed straight in the workspace.
TreeNode itemNode(qint64 id, std::optional<qint64> workspaceId, std::optional<qint64> groupId)
{
    TreeNode n;
    n.id = id;
    n.type = TreeNodeType::item;
    n.label = QStringLiteral("item %1").arg(id);
    n.workspaceId = workspaceId;
    n.parentId = groupId;
    return n;
}

// A bare row of any type, with no label and no parent set.
TreeNode node(TreeNodeType type, qint64 id, std::optional<qint64> workspaceId = std::nullopt)
{
    TreeNode n;
    n.id = id;
    n.type = type;
    n.workspaceId = workspaceId;
    return n;
}

} // namespace

class SelectionNotifierTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void multiSelectionStaysInOneSiblingList()
    {
        SelectionNotifier selection;
        QSignalSpy spy(&selection, &SelectionNotifier::changed);

        // Two items of group 100 in workspace 10: each toggle adds one member and sends one
        // signal.
        selection.toggleMultiSelect(itemNode(1, 10, 100));
        selection.toggleMultiSelect(itemNode(2, 10, 100));
        QCOMPARE(spy.size(), 2);
        QCOMPARE(selection.multiSelectParentId(), std::optional<qint64>(100));
        QCOMPARE(selection.multiSelectWorkspaceId(), std::optional<qint64>(10));

        // Another group, the workspace level, another workspace, non-item rows: all ignored.
        selection.toggleMultiSelect(itemNode(3, 10, 101));
        selection.toggleMultiSelect(itemNode(4, 10, std::nullopt));
        selection.toggleMultiSelect(itemNode(5, 11, 100));
        selection.toggleMultiSelect(node(TreeNodeType::group, 100, 10));
        selection.toggleMultiSelect(node(TreeNodeType::workspace, 10));
        // Still two signals: none of the five refused toggles notified.
        QCOMPARE(spy.size(), 2);
        // Members stay in the order they were added.
        QCOMPARE(selection.multiSelectedIds(), (QList<qint64>{1, 2}));
    }

    void workspaceLevelItemsMatchOnlyWorkspaceLevel()
    {
        SelectionNotifier selection;
        selection.toggleMultiSelect(itemNode(1, 10, std::nullopt));
        // Item 1 at workspace level fixed the list, so item 2 in group 100 is refused, while item
        // 3, also at workspace level, joins.
        selection.toggleMultiSelect(itemNode(2, 10, 100));
        selection.toggleMultiSelect(itemNode(3, 10, std::nullopt));
        QCOMPARE(selection.multiSelectedIds(), (QList<qint64>{1, 3}));
        // An empty parent here means workspace level, not an empty selection.
        QCOMPARE(selection.multiSelectParentId(), std::nullopt);
    }

    void nonItemRowOnEmptySelectionChangesNothing()
    {
        SelectionNotifier selection;
        QSignalSpy spy(&selection, &SelectionNotifier::changed);
        // Group and placeholder rows neither start a multi-selection nor notify, even when nothing
        // is selected yet.
        selection.toggleMultiSelect(node(TreeNodeType::group, 5, 1));
        selection.toggleMultiSelect(node(TreeNodeType::placeholder, -5, 1));
        QCOMPARE(spy.size(), 0);
        QVERIFY(selection.multiSelectedIds().isEmpty());
        QCOMPARE(selection.multiSelectParentId(), std::nullopt);
    }

    void removingTheLastMemberClearsSelectionAndActiveItem()
    {
        SelectionNotifier selection;
        selection.selectNode(itemNode(1, 10, 100));
        selection.setActiveItemId(1);
        QSignalSpy spy(&selection, &SelectionNotifier::changed);

        // Toggling an item adds it, and toggling it again removes it; each of these calls sends a
        // signal.
        selection.toggleMultiSelect(itemNode(1, 10, 100));
        selection.toggleMultiSelect(itemNode(2, 10, 100));
        selection.toggleMultiSelect(itemNode(1, 10, 100));
        QCOMPARE(selection.multiSelectedIds(), (QList<qint64>{2}));
        QVERIFY(selection.selectedNode().has_value()); // not the last one yet
        selection.toggleMultiSelect(itemNode(2, 10, 100));
        // Four toggles give four signals: clearing the selected node and the active item rides on
        // the last one rather than sending more.
        QCOMPARE(spy.size(), 4);
        QVERIFY(selection.multiSelectedIds().isEmpty());
        QCOMPARE(selection.multiSelectParentId(), std::nullopt);
        QCOMPARE(selection.multiSelectWorkspaceId(), std::nullopt);
        QCOMPARE(selection.selectedNode(), std::nullopt);
        QCOMPARE(selection.activeItemId(), std::nullopt);

        // A new multi-selection takes its sibling list from its new first member.
        selection.toggleMultiSelect(itemNode(7, 12, 300));
        QCOMPARE(selection.multiSelectParentId(), std::optional<qint64>(300));
    }

    void clearNotifiesOnlyWhenSomethingWasSelected()
    {
        SelectionNotifier selection;
        selection.selectNode(itemNode(9, 10, 100));
        selection.setActiveItemId(9);
        QSignalSpy spy(&selection, &SelectionNotifier::changed);

        // Clearing an empty multi-selection is silent, even though a node and an active item are
        // set.
        selection.clearMultiSelection();
        QCOMPARE(spy.size(), 0);

        selection.toggleMultiSelect(itemNode(1, 10, 100));
        selection.clearMultiSelection();
        // One signal for the toggle and one for the clear.
        QCOMPARE(spy.size(), 2);
        QVERIFY(selection.multiSelectedIds().isEmpty());
        QCOMPARE(selection.multiSelectParentId(), std::nullopt);
        // Selected node and active item are left alone.
        QCOMPARE(selection.selectedNode()->uniqueKey(), QStringLiteral("item_9"));
        QCOMPARE(selection.activeItemId(), std::optional<qint64>(9));
        // After clearing, items of another list may start a new multi-selection.
        selection.toggleMultiSelect(itemNode(3, 11, std::nullopt));
        QCOMPARE(selection.multiSelectedIds(), (QList<qint64>{3}));
    }

    void selectNodeAndActiveItemAlwaysNotify()
    {
        SelectionNotifier selection;
        QSignalSpy spy(&selection, &SelectionNotifier::changed);
        // Six calls give six signals: repeating the same node or the same id still notifies.
        selection.selectNode(itemNode(1, 10, 100));
        selection.selectNode(itemNode(1, 10, 100));
        selection.selectNode(std::nullopt);
        selection.setActiveItemId(1);
        selection.setActiveItemId(1);
        selection.setActiveItemId(std::nullopt);
        QCOMPARE(spy.size(), 6);
        QCOMPARE(selection.selectedNode(), std::nullopt);
        QCOMPARE(selection.activeItemId(), std::nullopt);
    }

    void activeWorkspaceNotifiesOnlyOnChange()
    {
        ActiveWorkspaceNotifier active;
        QSignalSpy spy(&active, &ActiveWorkspaceNotifier::changed);
        // Setting none while none is active sends nothing.
        active.set(std::nullopt);
        QCOMPARE(spy.size(), 0);
        active.set(3);
        // Repeating 3 is not a change, so the count stays at one.
        active.set(3);
        QCOMPARE(spy.size(), 1);
        active.set(std::nullopt);
        QCOMPARE(spy.size(), 2);
        QCOMPARE(active.activeWorkspaceId(), std::nullopt);
    }
};

TAVLIN_TEST(SelectionNotifierTest)
#include "selection_notifier_test.moc"
