#pragma once

#include "providers/tree_node.h"

#include <QList>
#include <QObject>

#include <optional>

namespace tavlin
{

// The navigator's selection: the selected row, the active item (shown in the content pane and
// marked in the tab bar) and a multi-selection of sibling items for dragging several at once.
// Observers hear `changed` synchronously, in connection order.
class SelectionNotifier : public QObject
{
    Q_OBJECT
public:
    explicit SelectionNotifier(QObject *parent = nullptr);

    const std::optional<TreeNode> &selectedNode() const { return m_selectedNode; }
    std::optional<qint64> activeItemId() const { return m_activeItemId; }
    // Item ids in the order they were added.
    const QList<qint64> &multiSelectedIds() const { return m_multiSelectedIds; }
    bool isMultiSelected(qint64 itemId) const { return m_multiSelectedIds.contains(itemId); }
    std::optional<qint64> multiSelectParentId() const { return m_multiSelectParentId; }
    std::optional<qint64> multiSelectWorkspaceId() const { return m_multiSelectWorkspaceId; }

    // Both always notify, even when the value is unchanged.
    void selectNode(std::optional<TreeNode> node);
    void setActiveItemId(std::optional<qint64> id);

    // Adds or removes an item row. Only items of one sibling list (same workspace, same group)
    // can be multi-selected; other rows and items of another list are ignored without a
    // notification. Removing the last member also clears the selected node and active item.
    void toggleMultiSelect(const TreeNode &node);
    // Empties the multi-selection; does nothing (and does not notify) when it is empty.
    void clearMultiSelection();

Q_SIGNALS:
    void changed();

private:
    std::optional<TreeNode> m_selectedNode;
    std::optional<qint64> m_activeItemId;
    QList<qint64> m_multiSelectedIds;
    std::optional<qint64> m_multiSelectParentId;
    std::optional<qint64> m_multiSelectWorkspaceId;
};

} // namespace tavlin
