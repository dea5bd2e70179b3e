/*
 * Tests Wakeup as a coroutine signal awaited with a time limit: each case checks that a waiter
 * resumes exactly once, that it yields true when woken and false on timeout, and that it resumes
 * from the event loop, not inside wake().
 */
#include "support/wakeup.h"

#include "harness/test_registry.h"
#include "harness/test_support.h"

#include <QtTest/QTest>

using namespace tavlin;
using tavlin::test::awaitTask;

namespace
{

// Counts each resumption, so tests can catch a waiter resumed twice, and returns whether it was
// woken rather than timed out.
QCoro::Task<bool> waitOn(std::shared_ptr<Wakeup> wakeup, int timeoutMs, int *resumed)
{
    const bool woken = co_await wakeup->wait(timeoutMs);
    ++*resumed;
    co_return woken;
}

} // namespace

class WakeupTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void wokenBeforeTheWaitDoesNotSuspend()
    {
        auto wakeup = Wakeup::create();
        wakeup->wake();
        int resumed = 0;
        QVERIFY(awaitTask(waitOn(wakeup, 1000, &resumed)));
        QCOMPARE(resumed, 1);
    }

    void resumesFromTheEventLoopNotInsideWake()
    {
        auto wakeup = Wakeup::create();
        int resumed = 0;
        auto task = waitOn(wakeup, -1, &resumed);
        wakeup->wake();
        // The task is already waiting, yet wake() has not resumed it synchronously.
        QCOMPARE(resumed, 0);
        wakeup->wake();
        QVERIFY(awaitTask(std::move(task)));
        QCOMPARE(resumed, 1);
    }

    void timeLimit()
    {
        auto wakeup = Wakeup::create();
        int resumed = 0;
        QVERIFY(!awaitTask(waitOn(wakeup, 10, &resumed)));
        wakeup->wake(); // after the waiter has gone: nothing happens
        QTest::qWait(20);
        QCOMPARE(resumed, 1);
    }

    void wakeAndTimeLimitInTheSameTurnResumeOnce()
    {
        for (int i = 0; i < 50; ++i) {
            auto wakeup = Wakeup::create();
            int resumed = 0;
            // A zero limit expires in the same turn as the wake; 50 rounds plus a wait after
            // dropping the Wakeup catch any late second resume.
            auto task = waitOn(wakeup, 0, &resumed);
            wakeup->wake();
            awaitTask(std::move(task));
            wakeup.reset();
            QTest::qWait(1);
            QCOMPARE(resumed, 1);
        }
    }
};

TAVLIN_TEST(WakeupTest)
#include "wakeup_test.moc"
