/*
 * Runs the built program as separate processes under this test's HOME and checks its
 * single-instance behaviour through their merged output and the settings folder. App starts one
 * process with an offscreen platform, D-Bus turned off and the tavlin log categories turned on. It
 * then gathers output while waiting for a marker line or for the process to end. One test checks
 * that a second start leaves with code 0, brings the first copy forward and writes nothing; the
 * other checks that a lock left by a killed copy does not block the next start.
 */
#include "app/single_instance.h"
#include "harness/test_registry.h"
#include "harness/test_support.h"
#include "services/session_manager.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QProcess>
#include <QtTest/QTest>

#include <memory>

using tavlin::SessionManager;
using tavlin::test::waitUntil;

namespace
{

// The tests match these as substrings of everything the process printed, so a pass needs these
// exact bytes in the output.
constexpr const char *kWindowShown = "[App] Window shown";
constexpr const char *kBroughtToFront = "[App] Brought the window to the front for a second start";

// A non-empty TAVLIN_BINARY_DIR overrides the path compiled in through TAVLIN_APP_EXECUTABLE.
QString appExecutable()
{
    const QString binaryDir = qEnvironmentVariable("TAVLIN_BINARY_DIR");
    if (!binaryDir.isEmpty())
        return binaryDir + "/src/tavlin-workspaces";
    return QStringLiteral(TAVLIN_APP_EXECUTABLE);
}

// The built program, run under this test's HOME; killed when it goes out of scope.
class App
{
public:
    App()
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // The offscreen platform lets the window be shown without a display; the logging rule
        // turns on every tavlin category so that the marker lines are printed.
        env.insert("QT_QPA_PLATFORM", "offscreen");
        env.insert("DBUS_SESSION_BUS_ADDRESS", "disabled:");
        env.insert("QT_LOGGING_RULES", "tavlin.*=true");
        m_process.setProcessEnvironment(env);
        // Merged channels put stderr, where the log lines go, into the same stream that readAll()
        // reads.
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        m_process.start(appExecutable(), {});
    }
    ~App()
    {
        // Kills any process still running, with a wait of at most 5 s, so a copy that never left
        // does not outlive its test.
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }

    bool waitForOutput(const QByteArray &text, int timeoutMs = 15000)
    {
        // Also stops once the process has ended, so a start that crashed fails at once instead of
        // after the full 15 s; the read after the wait picks up output that arrived after the last
        // poll.
        waitUntil(
            [&] {
                m_output += m_process.readAll();
                return m_output.contains(text) || m_process.state() == QProcess::NotRunning;
            },
            timeoutMs);
        m_output += m_process.readAll();
        return m_output.contains(text);
    }
    bool waitForExit(int timeoutMs = 15000)
    {
        // Output is read after the end too, so output() holds everything the process wrote, for
        // the failure messages.
        const bool done =
            waitUntil([&] { return m_process.state() == QProcess::NotRunning; }, timeoutMs);
        m_output += m_process.readAll();
        return done;
    }

    QProcess &process() { return m_process; }
    QByteArray output() const { return m_output; }

private:
    QProcess m_process;
    QByteArray m_output;
};

// Names, sizes and modification times of everything in the settings folder.
QStringList settingsFolderListing()
{
    // Each entry carries size and modification time in milliseconds, so two equal listings mean no
    // file was added, removed or rewritten; sorting makes the listing independent of the order the
    // directory walk happens to take.
    QStringList listing;
    QDirIterator it(SessionManager::settingsFolder(),
                    QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QFileInfo info(it.next());
        listing << QStringLiteral("%1 %2 %3")
                       .arg(info.filePath())
                       .arg(info.size())
                       .arg(info.lastModified().toMSecsSinceEpoch());
    }
    listing.sort();
    return listing;
}

} // namespace

class AppProcessTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        // Fails every test up front with a readable message when the program is not at the
        // expected path or cannot be run.
        QVERIFY2(QFileInfo(appExecutable()).isExecutable(),
                 qPrintable(appExecutable() + " is not built"));
    }

    // Each test starts from an empty settings folder, with no lock or settings left by an earlier
    // copy.
    void cleanup() { QDir(SessionManager::settingsFolder()).removeRecursively(); }

    void aSecondStartBringsTheFirstForwardAndLeaves()
    {
        App first;
        QVERIFY2(first.waitForOutput(kWindowShown), first.output().constData());
        // Taken only after the first copy shows its window, so whatever it writes while starting
        // is already part of the listing.
        const QStringList before = settingsFolderListing();

        App second;
        // The second copy has to leave by itself within 15 s; if it does not, the destructor kills
        // it.
        QVERIFY2(second.waitForExit(), "the second start did not leave by itself");
        QCOMPARE(second.process().exitStatus(), QProcess::NormalExit);
        QCOMPARE(second.process().exitCode(), 0);
        QVERIFY2(!second.output().contains(kWindowShown), second.output().constData());

        // Checked after the second copy has left; the first copy must log the marker and still be
        // running.
        QVERIFY2(first.waitForOutput(kBroughtToFront), first.output().constData());
        QCOMPARE(first.process().state(), QProcess::Running);
        QCOMPARE(settingsFolderListing(), before); // the second start wrote nothing
    }

    void aLockLeftByAKilledCopyDoesNotStopTheNextStart()
    {
        {
            App crashed;
            QVERIFY2(crashed.waitForOutput(kWindowShown), crashed.output().constData());
            // The killed process gets no chance to remove its lock file, so the check below finds
            // it still there.
            crashed.process().kill(); // SIGKILL: no cleanup at all
            QVERIFY(crashed.waitForExit());
        }
        QVERIFY(QFileInfo::exists(
            tavlin::SingleInstance::lockFilePath(SessionManager::settingsFolder())));

        // The next start has to get past the stale lock, show its window and then answer a second
        // start itself.
        App next;
        QVERIFY2(next.waitForOutput(kWindowShown), next.output().constData());
        // The new copy answers second starts itself.
        App second;
        QVERIFY(second.waitForExit());
        QCOMPARE(second.process().exitCode(), 0);
        QVERIFY2(next.waitForOutput(kBroughtToFront), next.output().constData());
    }
};

TAVLIN_TEST(AppProcessTest)
#include "app_process_test.moc"
