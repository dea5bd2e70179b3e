#include "harness/test_registry.h"
#include "harness/test_support.h"
#include "services/credential_store.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QtTest/QTest>

using tavlin::test::awaitTask;

namespace
{
// Well below the store's own timeout: an answer within it comes from the store, not the timer.
constexpr int kQuickMs = 2000;

bool anyFileUnderHomeContains(const QByteArray &needle)
{
    QDirIterator it(QDir::homePath(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        QFile file(it.next());
        if (file.open(QIODevice::ReadOnly) && file.readAll().contains(needle))
            return true;
    }
    return false;
}
} // namespace

class CredentialStoreTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        // No desktop bus here, as on a machine without a credential store.
        qputenv("DBUS_SESSION_BUS_ADDRESS", "disabled:");
    }

    void withoutAStoreTheTokenLivesInMemoryForTheRun()
    {
        auto store = tavlin::createPlatformCredentialStore();
        QCOMPARE(awaitTask(store->readToken(), kQuickMs), std::nullopt);
        awaitTask(store->writeToken("tok-memory-only"), kQuickMs);
        QCOMPARE(awaitTask(store->readToken(), kQuickMs),
                 std::optional<QString>("tok-memory-only"));
        // Never written anywhere in the clear (no plain-file fallback).
        QVERIFY(!anyFileUnderHomeContains("tok-memory-only"));
        awaitTask(store->deleteToken(), kQuickMs);
        QCOMPARE(awaitTask(store->readToken(), kQuickMs), std::nullopt);
    }

    void memoryStoreKeepsOneToken()
    {
        tavlin::MemoryCredentialStore store;
        awaitTask(store.writeToken("a"));
        awaitTask(store.writeToken("b"));
        QCOMPARE(awaitTask(store.readToken()), std::optional<QString>("b"));
        QCOMPARE(store.stored(), std::optional<QString>("b")); // reading leaves it in place
        awaitTask(store.deleteToken());
        QCOMPARE(awaitTask(store.readToken()), std::nullopt);
    }
};

TAVLIN_TEST(CredentialStoreTest)
#include "credential_store_test.moc"
