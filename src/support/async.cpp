/*
 * Writes the failure of a task started with startDetached to the tavlin.async log category as a
 * warning.
 */
#include "support/async.h"

Q_LOGGING_CATEGORY(lcAsync, "tavlin.async")

namespace tavlin::detail {

void reportDetachedFailure(const QString &what, const char *message)
{
    qCWarning(lcAsync).noquote() << "[Async]" << what << "failed:" << message;
}

} // namespace tavlin::detail
