#pragma once

#include <QObject>

#include <functional>
#include <memory>

namespace tavlin::test
{

using TestFactory = std::function<std::unique_ptr<QObject>()>;

// Adds a Qt Test class to the executable's list; the shared main runs each registered class
// in turn, each with a fresh temporary HOME.
int registerTest(const char *name, TestFactory factory);

} // namespace tavlin::test

// Put once after the test class, in its .cpp file.
#define TAVLIN_TEST(Class)                                                                         \
    static const int tavlinTestRegistration_##Class =                                              \
        ::tavlin::test::registerTest(#Class, [] { return std::make_unique<Class>(); });
