// Shared main of every test executable: runs each registered test class with its own
// temporary HOME, so settings and database files are real and isolated.
//
//   TAVLIN_TEST_CLASS=Name  runs only that class; further arguments go to Qt Test.

#include "test_registry.h"

#include <QApplication>
#include <QTemporaryDir>
#include <QTest>

#include <cstdio>
#include <string>
#include <vector>

namespace tavlin::test {
struct RegisteredTest {
    std::string name;
    TestFactory factory;
};
std::vector<RegisteredTest> &registeredTests();
} // namespace tavlin::test

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const QByteArray only = qgetenv("TAVLIN_TEST_CLASS");

    int failures = 0;
    for (const auto &test : tavlin::test::registeredTests()) {
        if (!only.isEmpty() && only != test.name.c_str())
            continue;
        QTemporaryDir home;
        if (!home.isValid()) {
            std::fprintf(stderr, "cannot create a temporary HOME\n");
            return 2;
        }
        qputenv("HOME", home.path().toLocal8Bit());
        auto object = test.factory();
        failures += QTest::qExec(object.get(), argc, argv);
    }
    return failures == 0 ? 0 : 1;
}
