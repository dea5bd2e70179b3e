/*
 * Holds the navigator's selection state. selectNode and setActiveItemId always notify. The
 * multi-selection is anchored to the parent and workspace of its first member; it grows and
 * shrinks through toggleMultiSelect and is emptied by clearMultiSelection.
 */
#include "providers/selection_notifier.h"

namespace tavlin
{

SelectionNotifier::SelectionNotifier(QObject *parent) : QObject(parent) {}

void SelectionNotifier::selectNode(std::optional<TreeNode> node)
{
    m_selectedNode = std::move(node);
    Q_EMIT changed();
}

void SelectionNotifier::setActiveItemId(std::optional<qint64> id)
{
    m_activeItemId = id;
    Q_EMIT changed();
}

void SelectionNotifier::toggleMultiSelect(const TreeNode &node)
{
    if (node.type != TreeNodeType::item)
        return;
    // Example: the first item from group 3 of workspace 1 fixes that pair; an item from group 4 is
    // then ignored.
    if (!m_multiSelectedIds.isEmpty() &&
        (node.parentId != m_multiSelectParentId || node.workspaceId != m_multiSelectWorkspaceId))
        return;

    // removeOne returns true when the id was present, which makes the toggle a removal.
    if (m_multiSelectedIds.removeOne(node.id)) {
        // Emptying by toggle also resets the selected node and active item.
        if (m_multiSelectedIds.isEmpty()) {
            m_multiSelectParentId.reset();
            m_multiSelectWorkspaceId.reset();
            m_selectedNode.reset();
            m_activeItemId.reset();
        }
    } else {
        // The first member sets the anchor that later toggles are checked against.
        if (m_multiSelectedIds.isEmpty()) {
            m_multiSelectParentId = node.parentId;
            m_multiSelectWorkspaceId = node.workspaceId;
        }
        m_multiSelectedIds.append(node.id);
    }
    Q_EMIT changed();
}

void SelectionNotifier::clearMultiSelection()
{
    if (m_multiSelectedIds.isEmpty())
        return;
    // Unlike the last toggle, this keeps the selected node and active item.
    m_multiSelectedIds.clear();
    m_multiSelectParentId.reset();
    m_multiSelectWorkspaceId.reset();
    Q_EMIT changed();
}

} // namespace tavlin
