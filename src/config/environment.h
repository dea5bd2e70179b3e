#pragma once

#include "config/flavor.h"

#include <QString>

#include <optional>

namespace tavlin {

// The build environment: which sync endpoint this build talks to and its flavour.
// One per process, set once by initialize().
class Environment {
public:
    QString endpoint; // base URL of the sync service, path "/v1/socket"
    Flavor flavor = Flavor::prod;

    // Sets initialFlavor and current. A second call throws std::logic_error.
    static void initialize();

    // Throws std::logic_error before initialize().
    static const Environment &current();
    static Flavor initialFlavor();
    static bool isNonProductionBuild();

    // The endpoint compiled into this build.
    static QString buildEndpoint();

    // Tests only: forget the environment so that initialize() can run again.
    static void resetForTesting();

private:
    static std::optional<Environment> s_current;
    static std::optional<Flavor> s_initialFlavor;
};

} // namespace tavlin
