/*
 * Holds the process-wide environment in two optional statics: initialize fills both once with the
 * compiled endpoint and the prod flavour, the accessors throw until then, and resetForTesting
 * empties both so initialize can run again.
 */
#include "config/environment.h"

#include <stdexcept>

namespace tavlin {

std::optional<Environment> Environment::s_current;
std::optional<Flavor> Environment::s_initialFlavor;

void Environment::initialize()
{
    // Only initialFlavor is checked, so a second call throws before current is touched.
    if (s_initialFlavor)
        throw std::logic_error("Field 'initialFlavor' has already been initialized.");
    s_initialFlavor = Flavor::prod;
    s_current = Environment{buildEndpoint(), Flavor::prod};
}

const Environment &Environment::current()
{
    if (!s_current)
        throw std::logic_error("Field 'current' has not been initialized.");
    return *s_current;
}

Flavor Environment::initialFlavor()
{
    if (!s_initialFlavor)
        throw std::logic_error("Field 'initialFlavor' has not been initialized.");
    return *s_initialFlavor;
}

bool Environment::isNonProductionBuild()
{
    return initialFlavor() != Flavor::prod;
}

QString Environment::buildEndpoint()
{
    return QStringLiteral(TAVLIN_SYNC_ENDPOINT);
}

void Environment::resetForTesting()
{
    s_current.reset();
    s_initialFlavor.reset();
}

} // namespace tavlin
