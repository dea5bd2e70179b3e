/*
 * Checks the platform credential store against a real Secret Service: a token written through one
 * store is read back, seen by secret-tool, found by a second store and then deleted. A second test
 * re-runs this same executable under dbus-run-session with a marker variable set. In that child, a
 * D-Bus object that swallows every call owns the Secret Service name, and a store given a 300 ms
 * timeout must still hand back what it was given. The marker decides which half runs: each slot
 * checks it first and skips whatever belongs to the other process.
 */
#include "harness/test_registry.h"
#include "harness/test_support.h"
#include "services/credential_store.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusVirtualObject>
#include <QProcess>
#include <QStandardPaths>
#include <QtTest/QTest>

using namespace std::chrono_literals;
using tavlin::test::awaitTask;

namespace
{

// What the Secret Service holds under the store's entry, read with libsecret's own tool.
std::optional<QString> secretToolLookup()
{
    // The attribute pairs name the store's entry; the lookup goes around the store, so it shows
    // what really reached the keyring.
    QProcess lookup;
    lookup.start("secret-tool", {"lookup", "server", "tavlin-workspaces", "user", "sync-token"});
    // A lookup that does not finish within 10 s, or that exits non-zero, counts as no entry, which
    // is what the checks expect after a delete.
    if (!lookup.waitForFinished(10000) || lookup.exitCode() != 0)
        return std::nullopt;
    // Trimmed so that surrounding whitespace in the tool's output does not spoil the comparison.
    return QString::fromUtf8(lookup.readAllStandardOutput()).trimmed();
}

// Set only in the child process; every slot reads it to tell whether it runs in the parent or in
// the child.
constexpr const char *kHungChildVariable = "TAVLIN_HUNG_SECRET_SERVICE";

// Owns the Secret Service's bus name and answers nothing, like a keyring stuck on an unlock
// prompt that nobody can see.
class SilentSecretService : public QDBusVirtualObject
{
public:
    QString introspect(const QString &) const override { return {}; }
    bool handleMessage(const QDBusMessage &, const QDBusConnection &) override
    {
        // Returning true claims the message, so not even an error reply goes back and the caller
        // waits until its own timeout.
        return true; // taken, never answered
    }
};

} // namespace

class PlatformCredentialStoreTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        // The child needs neither a real keyring nor secret-tool, since it only talks to the
        // silent service.
        if (qEnvironmentVariableIsSet(kHungChildVariable))
            return;
        // A bus address starting with "disabled:" means that no session bus was set up for this
        // run.
        if (qgetenv("DBUS_SESSION_BUS_ADDRESS").startsWith("disabled:"))
            QFAIL("run through with_secret_service.sh (ctest -R '^platform$')");
        QVERIFY2(!QStandardPaths::findExecutable("secret-tool").isEmpty(),
                 "secret-tool is missing (package libsecret-tools)");
    }

    void storesReadsAndDeletesTheTokenInTheSecretService()
    {
        if (qEnvironmentVariableIsSet(kHungChildVariable))
            QSKIP("the parent runs this");
        auto store = tavlin::createPlatformCredentialStore();
        // The run starts from an empty entry; a token left over from an earlier run fails this
        // check.
        QCOMPARE(awaitTask(store->readToken()), std::nullopt);

        awaitTask(store->writeToken("tok-secret-service-1"));
        awaitTask(store->writeToken("tok-secret-service-2")); // replaces the entry
        QCOMPARE(awaitTask(store->readToken()), std::optional<QString>("tok-secret-service-2"));
        QCOMPARE(secretToolLookup(), std::optional<QString>("tok-secret-service-2"));

        // Another run (a new store) finds it in the keyring.
        auto later = tavlin::createPlatformCredentialStore();
        QCOMPARE(awaitTask(later->readToken()), std::optional<QString>("tok-secret-service-2"));

        awaitTask(later->deleteToken());
        QCOMPARE(secretToolLookup(), std::nullopt);
        QCOMPARE(awaitTask(store->readToken()), std::nullopt);
        awaitTask(store->deleteToken()); // deleting a missing entry is fine
    }

    void aStoreThatNeverAnswersFallsBackToMemory()
    {
        if (qEnvironmentVariableIsSet(kHungChildVariable))
            QSKIP("the parent runs this");
        // A bus of its own, where the silent service owns the Secret Service's name.
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(kHungChildVariable, "1");
        // TAVLIN_TEST_CLASS limits the child's main to this class, and the trailing argument
        // reaches Qt Test as a function name, so only hungStoreChild runs there.
        env.insert("TAVLIN_TEST_CLASS", "PlatformCredentialStoreTest");
        child.setProcessEnvironment(env);
        child.setProcessChannelMode(QProcess::MergedChannels);
        child.start("dbus-run-session",
                    {"--", QCoreApplication::applicationFilePath(), "hungStoreChild"});
        // dbus-run-session starts a private session bus for the child and ends it when the child
        // exits.
        QVERIFY(child.waitForFinished(60000));
        const QString output = QString::fromUtf8(child.readAll());
        // The exit code alone would not do, because a child that skipped everything also exits 0;
        // the PASS line proves the slot really ran.
        QVERIFY2(child.exitCode() == 0, qPrintable(output));
        QVERIFY2(output.contains("PASS   : PlatformCredentialStoreTest::hungStoreChild()"),
                 qPrintable(output));
    }

    void hungStoreChild()
    {
        if (!qEnvironmentVariableIsSet(kHungChildVariable))
            QSKIP("runs in the child of aStoreThatNeverAnswersFallsBackToMemory only");
        QDBusConnection bus = QDBusConnection::sessionBus();
        SilentSecretService silent;
        // SubPath makes the object answer for every path below the root, so any call to the
        // service lands in handleMessage.
        QVERIFY(bus.registerVirtualObject("/", &silent, QDBusConnection::SubPath));
        QVERIFY(bus.registerService("org.freedesktop.secrets"));

        // The short timeout keeps each call's wait near 300 ms, far below the 3 s allowed to each
        // awaitTask.
        auto store = tavlin::createPlatformCredentialStore(300ms);
        // Each call is bounded by the store's timeout, well inside these limits.
        awaitTask(store->writeToken("tok-kept-in-memory"), 3000);
        QCOMPARE(awaitTask(store->readToken(), 3000), std::optional<QString>("tok-kept-in-memory"));
        awaitTask(store->deleteToken(), 3000);
        QCOMPARE(awaitTask(store->readToken(), 3000), std::nullopt);
    }
};

TAVLIN_TEST(PlatformCredentialStoreTest)
#include "platform_credential_store_test.moc"
