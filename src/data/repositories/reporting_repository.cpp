/*
 * Passes a write report to the helper that calls the installed change hook, adding this
 * repository's entity name.
 */
#include "data/repositories/reporting_repository.h"

#include "data/repositories/hook_support.h"

namespace tavlin
{

void ReportingRepository::report(const std::optional<QString> &syncId, const char *action,
                                 Json data) const
{
    detail::callHook(m_hook, m_entity, syncId, action, data);
}

} // namespace tavlin
