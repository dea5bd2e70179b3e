#pragma once

// The navigator tree: immutable node values. A node's children live in one shared, read-only
// vector, so copying a node (into a selection, a drag payload, a model) never copies a subtree.

#include <QString>
#include <QtGlobal>

#include <algorithm>
#include <initializer_list>
#include <memory>
#include <optional>
#include <vector>

namespace tavlin
{

enum class TreeNodeType { workspace, group, item, placeholder, dropZone };

// The value name used in keys: "workspace", "group", "item", "placeholder", "dropZone".
QString treeNodeTypeName(TreeNodeType type);

struct TreeNode;

// An ordered, immutable list of nodes with shared storage.
class TreeNodeList
{
public:
    using const_iterator = std::vector<TreeNode>::const_iterator;

    TreeNodeList() = default;
    TreeNodeList(std::vector<TreeNode> nodes);
    TreeNodeList(std::initializer_list<TreeNode> nodes);

    bool empty() const { return !m_nodes || m_nodes->empty(); }
    qsizetype size() const;
    const TreeNode &operator[](qsizetype i) const;
    const TreeNode &front() const { return (*this)[0]; }
    const TreeNode &back() const { return (*this)[size() - 1]; }
    const_iterator begin() const;
    const_iterator end() const;

    // Same storage (not merely equal content).
    bool isSharedWith(const TreeNodeList &other) const { return m_nodes == other.m_nodes; }

    bool operator==(const TreeNodeList &other) const;

private:
    std::shared_ptr<const std::vector<TreeNode>> m_nodes;
};

struct TreeNode {
    // Workspace, group or item id; for a placeholder or drop zone the negated id of its parent
    // workspace or group; -1 for the "Unknown" root.
    qint64 id = 0;
    TreeNodeType type = TreeNodeType::item;
    QString label;
    std::optional<QString> icon;
    std::optional<QString> url;
    std::optional<qint64> workspaceId;
    // Item rows: the stored group id. Drop zones: the group the zone closes.
    std::optional<qint64> parentId;
    // Group rows: the stored parent group id.
    std::optional<qint64> parentGroupId;
    TreeNodeList children;

    // "<type>_<id>", e.g. "item_40", "placeholder_-3", "workspace_-1".
    QString uniqueKey() const;

    // Structural equality, children included.
    bool operator==(const TreeNode &other) const = default;
};

inline TreeNodeList::TreeNodeList(std::vector<TreeNode> nodes)
    : m_nodes(nodes.empty() ? nullptr
                            : std::make_shared<const std::vector<TreeNode>>(std::move(nodes)))
{
}

inline TreeNodeList::TreeNodeList(std::initializer_list<TreeNode> nodes)
    : TreeNodeList(std::vector<TreeNode>(nodes))
{
}

inline qsizetype TreeNodeList::size() const
{
    return m_nodes ? qsizetype(m_nodes->size()) : 0;
}

inline const TreeNode &TreeNodeList::operator[](qsizetype i) const
{
    return (*m_nodes)[size_t(i)];
}

namespace detail
{
inline const std::vector<TreeNode> &emptyTreeNodes()
{
    static const std::vector<TreeNode> empty;
    return empty;
}
} // namespace detail

inline TreeNodeList::const_iterator TreeNodeList::begin() const
{
    return m_nodes ? m_nodes->begin() : detail::emptyTreeNodes().begin();
}

inline TreeNodeList::const_iterator TreeNodeList::end() const
{
    return m_nodes ? m_nodes->end() : detail::emptyTreeNodes().end();
}

inline bool TreeNodeList::operator==(const TreeNodeList &other) const
{
    if (m_nodes == other.m_nodes)
        return true;
    if (size() != other.size())
        return false;
    return std::equal(begin(), end(), other.begin());
}

} // namespace tavlin
