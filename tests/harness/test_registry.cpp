/*
 * Holds the registered test classes, in registration order, for the shared main to run.
 */
#include "test_registry.h"

#include <string>
#include <utility>
#include <vector>

namespace tavlin::test {

struct RegisteredTest {
    std::string name;
    TestFactory factory;
};

std::vector<RegisteredTest> &registeredTests()
{
    // Built on first use, so registrations made by static initializers in other files find it
    // already constructed.
    static std::vector<RegisteredTest> tests;
    return tests;
}

int registerTest(const char *name, TestFactory factory)
{
    registeredTests().push_back({name, std::move(factory)});
    return static_cast<int>(registeredTests().size());
}

} // namespace tavlin::test
