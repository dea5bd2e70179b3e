/*
 * Creates a random UUID and writes it without braces.
 */
#include "data/sync_id.h"

#include <QUuid>

namespace tavlin
{

QString newSyncId()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

} // namespace tavlin
