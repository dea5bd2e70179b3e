/*
 * Runs this test binary as two processes. The parent slot starts a copy of the binary with an
 * extra environment variable and the slot name saveLoopChild, and that child saves settings
 * without stopping under the parent's HOME. The parent waits for the child's ready line on
 * standard output, kills it after a random short wait, then reads the settings file and requires
 * one JSON object whose expandedKeys all carry a prefix matching their own count. Each slot skips
 * itself in the other role, so the environment variable is the only switch between the two
 * processes.
 */
#include "harness/test_registry.h"
#include "harness/test_support.h"
#include "services/credential_store.h"
#include "services/session_manager.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QtTest/QTest>

#include <cstdio>

using tavlin::Json;
using tavlin::MemoryCredentialStore;
using tavlin::SessionManager;
using tavlin::test::awaitTask;

namespace
{
// Set in the child process: the HOME it saves under.
constexpr const char *kChildHomeVariable = "TAVLIN_SETTINGS_SAVE_LOOP_HOME";
// The child prints this once, after its first pair of saves has been awaited, so a complete file
// exists before the parent starts killing.
constexpr const char *kReadyLine = "save-loop-ready";
} // namespace

// A process that saves in a loop is killed at random moments; the file it leaves must always be
// one complete settings map.
class SettingsCrashSafetyTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void aKilledWriterNeverLeavesATornFile()
    {
        // The child runs the same binary, so this slot must do nothing there and leave the work to
        // saveLoopChild.
        if (qEnvironmentVariableIsSet(kChildHomeVariable))
            QSKIP("runs as the save loop's parent only");
        const QString path = SessionManager::settingsFilePath();
        auto *random = QRandomGenerator::global();

        for (int round = 0; round < 15; ++round) {
            QProcess child;
            QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
            // The child copies this value back into HOME, so it writes the same settings file that
            // path names here.
            env.insert(kChildHomeVariable, qEnvironmentVariable("HOME"));
            env.insert("TAVLIN_TEST_CLASS", "SettingsCrashSafetyTest");
            child.setProcessEnvironment(env);
            child.start(QCoreApplication::applicationFilePath(), {"saveLoopChild"});
            QVERIFY(child.waitForStarted(5000));
            QVERIFY2(tavlin::test::waitUntil(
                         [&] {
                             return child.readAllStandardOutput().contains(kReadyLine) ||
                                    child.state() != QProcess::Running;
                         },
                         10000),
                     "the save loop did not start");
            QCOMPARE(child.state(), QProcess::Running);
            // bounded(1, 60) gives 1 to 59 ms, so over the 15 rounds the kill lands at different
            // points of the save cycle.
            QTest::qWait(int(random->bounded(1, 60)));
            child.kill(); // SIGKILL
            QVERIFY(child.waitForFinished(5000));

            QFile file(path);
            QVERIFY(file.open(QIODevice::ReadOnly));
            const QByteArray bytes = file.readAll();
            // The last argument turns parse exceptions off, so a torn file gives a discarded value
            // that fails is_object below instead of throwing.
            const Json parsed = Json::parse(bytes.constBegin(), bytes.constEnd(), nullptr, false);
            QVERIFY2(
                parsed.is_object(),
                qPrintable(
                    QString("round %1: %2 bytes that are not a map").arg(round).arg(bytes.size())));
            QVERIFY(parsed["sidebarWidth"].is_number());
            QVERIFY(parsed["expandedKeys"].is_array());
            // Every key names the size of the list it was saved in.
            const Json &keys = parsed["expandedKeys"];
            // For example, a list of 3 keys must all start with batch3_. A file that mixed keys
            // from a 3-key save and a 120-key save fails here even if it still parses.
            const std::string prefix = "batch" + std::to_string(keys.size()) + "_";
            for (const Json &key : keys)
                QVERIFY(key.get<std::string>().starts_with(prefix));
        }
    }

    // The child: saves maps of changing size, one after another, until it is killed.
    void saveLoopChild()
    {
        if (!qEnvironmentVariableIsSet(kChildHomeVariable))
            QSKIP("runs in the child process of aKilledWriterNeverLeavesATornFile only");
        qputenv("HOME", qgetenv(kChildHomeVariable));
        SessionManager settings(std::make_unique<MemoryCredentialStore>());
        awaitTask(settings.load());
        auto *random = QRandomGenerator::global();
        bool announced = false;
        for (;;) {
            // Each key carries the list's size, so the parent can tell a complete list.
            const int count = int(random->bounded(0, 4000));
            QStringList keys;
            keys.reserve(count);
            for (int i = 0; i < count; ++i)
                keys << QStringLiteral("batch%1_%2_group").arg(count).arg(i);
            // Both save tasks are created before either is awaited.
            std::vector<QCoro::Task<void>> saves;
            saves.push_back(settings.saveExpandedKeys(keys));
            saves.push_back(settings.saveSidebarWidth(count));
            for (auto &save : saves)
                awaitTask(std::move(save));
            if (!announced) {
                std::printf("%s\n", kReadyLine);
                std::fflush(stdout);
                announced = true;
            }
        }
    }
};

TAVLIN_TEST(SettingsCrashSafetyTest)
#include "settings_crash_safety_test.moc"
