/*
 * Checks Broadcast and its Stream: listeners get published values in subscription order, a
 * cancelled Subscription gets nothing more, cancelling during delivery takes effect at once, and a
 * Subscription or Stream can still be used after the channel is destroyed.
 */
#include "support/stream.h"

#include "harness/test_registry.h"

#include <QtTest/QTest>

using namespace tavlin;

class StreamTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void deliversInOrderAndStopsAfterCancel()
    {
        Broadcast<int> channel;
        QList<QString> seen;
        auto a = channel.stream().listen([&](int v) { seen << QString("a%1").arg(v); });
        auto b = channel.listen([&](int v) { seen << QString("b%1").arg(v); });
        channel.publish(1);
        a.cancel();
        channel.publish(2);
        // Listener a saw only the first value, while b saw both, and a came before b for that
        // first value.
        QCOMPARE(seen, (QList<QString>{"a1", "b1", "b2"}));
    }

    void listenerMayCancelAnotherDuringDelivery()
    {
        Broadcast<int> channel;
        int secondCalls = 0;
        Subscription second;
        // The first listener runs before the second, so cancelling the second here must keep it
        // from being called for this same value.
        auto first = channel.listen([&](int) { second.cancel(); });
        second = channel.listen([&](int) { ++secondCalls; });
        channel.publish(1);
        QCOMPARE(secondCalls, 0);
    }

    void subscriptionMayOutliveChannel()
    {
        Subscription sub;
        Stream<int> stream;
        {
            Broadcast<int> channel;
            stream = channel.stream();
            sub = channel.listen([](int) {});
        }
        sub.cancel();
        // With the channel gone, listening on its stream still returns a subscription, but an
        // inactive one.
        QVERIFY(!stream.listen([](int) {}).active());
    }
};

TAVLIN_TEST(StreamTest)
#include "stream_test.moc"
