/*
 * Feeds ListNotifier with the item repository's watchAll stream; the base class handles the list
 * itself.
 */
#include "providers/items_notifier.h"

#include "data/repositories/item_repository.h"

namespace tavlin
{

ItemsNotifier::ItemsNotifier(ItemRepository &repository, QObject *parent)
    : ListNotifier<Item>(repository.watchAll(), parent)
{
}

} // namespace tavlin
