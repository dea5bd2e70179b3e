/*
 * Hands one reported change to the installed hook. Any std::exception the hook throws is caught
 * and logged under the tavlin.repositories category instead of reaching the caller.
 */
#include "data/repositories/hook_support.h"

#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcRepositories, "tavlin.repositories")

namespace tavlin::detail
{

void callHook(const ChangeHook &hook, const char *entity, const std::optional<QString> &syncId,
              const char *action, const Json &data)
{
    // Nothing is called without a hook, and nothing is called for a row without a sync id.
    if (!hook || !syncId)
        return;
    try {
        hook(QString::fromLatin1(entity), *syncId, QString::fromLatin1(action), data);
    } catch (const std::exception &e) {
        qCWarning(lcRepositories).noquote()
            << "[Repositories] change hook failed for" << entity << *syncId << ":" << e.what();
    }
}

} // namespace tavlin::detail
