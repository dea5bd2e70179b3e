/*
 * Checks Environment's one-time setup: reading it before initialize() throws std::logic_error,
 * initialize() selects the prod flavour with the build's endpoint, and a second initialize()
 * throws. resetForTesting() runs before and after each test so that the state one test sets never
 * reaches the next.
 */
#include "config/environment.h"
#include "harness/test_registry.h"

#include <QtTest/QTest>

#include <stdexcept>

using tavlin::Environment;
using tavlin::Flavor;

class EnvironmentTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init() { Environment::resetForTesting(); }
    void cleanup() { Environment::resetForTesting(); }

    void readingBeforeInitializeIsAnError()
    {
        QVERIFY_THROWS_EXCEPTION(std::logic_error, Environment::isNonProductionBuild());
        QVERIFY_THROWS_EXCEPTION(std::logic_error, Environment::current());
    }

    void initializeSetsProdWithTheBuildEndpoint()
    {
        Environment::initialize();
        QCOMPARE(Environment::initialFlavor(), Flavor::prod);
        QVERIFY(!Environment::isNonProductionBuild());
        QCOMPARE(Environment::current().endpoint, Environment::buildEndpoint());
        QVERIFY(Environment::current().endpoint.endsWith("/v1/socket"));
    }

    void initializeTwiceIsAnError()
    {
        Environment::initialize();
        QVERIFY_THROWS_EXCEPTION(std::logic_error, Environment::initialize());
    }
};

TAVLIN_TEST(EnvironmentTest)
#include "environment_test.moc"
