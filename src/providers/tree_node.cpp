/*
 * Maps each node type to its key name and joins that name with the node id, so a group with id 12
 * gets the key "group_12".
 */
#include "providers/tree_node.h"

namespace tavlin
{

QString treeNodeTypeName(TreeNodeType type)
{
    switch (type) {
    case TreeNodeType::workspace:
        return QStringLiteral("workspace");
    case TreeNodeType::group:
        return QStringLiteral("group");
    case TreeNodeType::item:
        return QStringLiteral("item");
    case TreeNodeType::placeholder:
        return QStringLiteral("placeholder");
    case TreeNodeType::dropZone:
        return QStringLiteral("dropZone");
    }
    // An empty name is returned for a value outside the enum, which makes its key start with "_".
    return {};
}

QString TreeNode::uniqueKey() const
{
    return treeNodeTypeName(type) + QLatin1Char('_') + QString::number(id);
}

} // namespace tavlin
