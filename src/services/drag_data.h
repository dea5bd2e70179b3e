#pragma once

#include "providers/tree_node.h"

#include <QList>

namespace tavlin
{

// Where a drop lands relative to the row under the pointer. Drop zones always use `inside`.
enum class DropPosition { before, after, inside };

// The payload of a drag in the navigator: one node, or the multi-selected items in tree order.
struct DragData {
    QList<TreeNode> nodes; // never empty
    const TreeNode &primary() const { return nodes.front(); }
};

} // namespace tavlin
