#pragma once

#include "data/records.h"
#include "providers/list_notifier.h"

namespace tavlin
{

class ItemRepository;

// All items of all workspaces, ascending sort order. Starts empty; the first list arrives shortly
// after creation.
class ItemsNotifier : public ListNotifier<Item>
{
public:
    explicit ItemsNotifier(ItemRepository &repository, QObject *parent = nullptr);

    const ListPtr &items() const { return list(); }
};

} // namespace tavlin
