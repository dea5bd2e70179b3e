/*
 * Runs the loopback WebSocket server against raw TCP heads and real QWebSocket clients. A refused
 * head must get an empty 403 with nothing published, and extension origins must connect. A newer
 * client displaces the older one, losing the current client publishes false once, and unusable
 * messages are dropped without closing the link. A taken port makes start throw. init builds a new
 * channel and server for every test and subscribes before starting, so each published value lands
 * in m_published in order; cleanup tears them down in reverse.
 */
#include "services/web_socket_server.h"

#include "harness/test_registry.h"
#include "harness/test_support.h"
#include "link_test_support.h"

#include <QSignalSpy>
#include <QTcpSocket>
#include <QWebSocket>
#include <QtTest/QTest>

#include <memory>

using namespace tavlin;
using namespace tavlin::test;
using namespace std::chrono_literals;

namespace
{

// A null origin leaves the Origin header out, while an empty one still sends it with no value.
// Extra lines go just before the blank line that ends the head, so rows can add duplicate or
// malformed headers.
QByteArray upgradeHead(const QByteArray &origin, const QByteArray &method = "GET",
                       const QByteArray &extra = {})
{
    QByteArray head = method + " / HTTP/1.1\r\n"
                               "Host: 127.0.0.1\r\n"
                               "Upgrade: websocket\r\n"
                               "Connection: Upgrade\r\n"
                               "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                               "Sec-WebSocket-Version: 13\r\n";
    if (!origin.isNull())
        head += "Origin: " + origin + "\r\n";
    return head + extra + "\r\n";
}

// True only for a 403 status line that declares Content-Length: 0 and ends exactly at the header
// terminator; a body byte after it, or no terminator at all (indexOf gives -1), fails.
bool isEmpty403(const QByteArray &answer)
{
    const qsizetype end = answer.indexOf("\r\n\r\n");
    return answer.startsWith("HTTP/1.1 403 ") && end > 0 && end + 4 == answer.size() &&
           answer.contains("Content-Length: 0\r\n");
}

} // namespace

class WebSocketServerTest : public QObject
{
    Q_OBJECT

    std::unique_ptr<Broadcast<bool>> m_channel;
    std::unique_ptr<WebSocketServer> m_server;
    // One entry per published value: true for each accepted client, false when the current client
    // goes.
    QList<bool> m_published;
    Subscription m_watch;
    quint16 m_port = 0;

private Q_SLOTS:
    void init()
    {
        m_channel = std::make_unique<Broadcast<bool>>();
        // Port 0 lets the system pick a free port, which boundPort reports after start.
        m_server = std::make_unique<WebSocketServer>(*m_channel, 0);
        m_published.clear();
        // Subscribed before start so that the first connection's true cannot be missed.
        m_watch = m_server->connectionStream().listen([this](bool v) { m_published << v; });
        awaitTask(m_server->start());
        m_port = m_server->boundPort();
        QVERIFY(m_port != 0);
    }

    void cleanup()
    {
        // The subscription goes first so the server's teardown cannot reach m_published, and the
        // channel goes last because the server was built on a reference to it.
        m_watch.cancel();
        m_server.reset();
        m_channel.reset();
    }

    void refusesWith403_data()
    {
        QTest::addColumn<QByteArray>("request");
        const QByteArray ext = "chrome-extension://abcdefghijklmnop";
        QTest::newRow("plain GET") << QByteArray("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        QTest::newRow("upgrade without Origin") << upgradeHead(QByteArray());
        QTest::newRow("http origin") << upgradeHead("http://example.com");
        QTest::newRow("https origin") << upgradeHead("https://evil.example");
        QTest::newRow("null origin") << upgradeHead("null");
        QTest::newRow("empty origin") << upgradeHead("");
        QTest::newRow("extension scheme without id") << upgradeHead("chrome-extension://");
        QTest::newRow("extension origin with a path") << upgradeHead(ext + "/page.html");
        QTest::newRow("extension-like web scheme") << upgradeHead("chrome-extensions://abc");
        // A second Origin header is refused even though the first one is a valid extension origin.
        QTest::newRow("two origins") << upgradeHead(ext, "GET", "Origin: https://evil.example\r\n");
        QTest::newRow("POST with extension origin") << upgradeHead(ext, "POST");
        QTest::newRow("HTTP/1.0") << upgradeHead(ext).replace("HTTP/1.1", "HTTP/1.0");
        QTest::newRow("no Upgrade header")
            << upgradeHead(ext).replace("Upgrade: websocket\r\n", "");
        QTest::newRow("no key") << upgradeHead(ext).replace("Sec-WebSocket-Key", "X-Key");
        QTest::newRow("garbage") << QByteArray("\x01\x02 hello\r\n\r\n");
        QTest::newRow("header without colon") << upgradeHead(ext, "GET", "Broken header\r\n");
        QTest::newRow("folded header") << upgradeHead(ext, "GET", "X-A: 1\r\n  continued\r\n");
        // A head of over 40000 bytes must still get the empty 403, not just a dropped connection.
        QTest::newRow("oversize head")
            << upgradeHead(ext, "GET", "X-Filler: " + QByteArray(40000, 'a') + "\r\n");
    }

    void refusesWith403()
    {
        QFETCH(QByteArray, request);
        const QByteArray answer = rawExchange(m_port, request);
        QVERIFY2(isEmpty403(answer), answer.left(200).constData());
        QVERIFY(m_published.isEmpty());
        QVERIFY(!m_server->hasClient());
    }

    void refusesAHeadThatArrivesTooSlowly()
    {
        // Keeps the default byte limit but allows only 150 ms for the head. The head written below
        // never reaches its closing blank line, so the server has to end the connection itself,
        // still with an empty 403.
        m_server->setHeadLimits(WebSocketServer::kDefaultMaxHeadBytes, 150ms);
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, m_port);
        QVERIFY(socket.waitForConnected(3000));
        socket.write("GET / HTTP/1.1\r\nOrigin: chrome-extension://abc\r\n");
        QVERIFY(waitUntil([&] { return socket.state() == QAbstractSocket::UnconnectedState; }));
        QVERIFY(isEmpty403(socket.readAll()));
    }

    // Each origin here is a scheme and an id with nothing after it; compare the refused
    // 'chrome-extensions' row and the row with a path in the refusal table.
    void acceptsExtensionOrigins_data()
    {
        QTest::addColumn<QString>("origin");
        QTest::newRow("chrome") << "chrome-extension://abcdefghijklmnopabcdefghijklmnop";
        QTest::newRow("firefox") << "moz-extension://0f6c1c1e-4d3b-4a55-9d6a-1c2b3d4e5f60";
        QTest::newRow("safari") << "safari-web-extension://8A1B2C3D-0000-4000-8000-ABCDEFABCDEF";
        QTest::newRow("legacy edge") << "ms-browser-extension://Tavlin_abc123";
        QTest::newRow("generic") << "extension://abc";
    }

    void acceptsExtensionOrigins()
    {
        QFETCH(QString, origin);
        auto client = connectClient(m_port, origin);
        QVERIFY(client);
        QCOMPARE(m_published, QList<bool>{true});
        QVERIFY(m_server->hasClient());
    }

    // Expects two trues and no false: the server closes the first client, that client's end is not
    // published, and a later send reaches only the second client.
    void newClientReplacesTheOldOneSilently()
    {
        auto first = connectClient(m_port);
        QVERIFY(first);
        QSignalSpy firstGone(first.get(), &QWebSocket::disconnected);
        QStringList firstReceived;
        connect(first.get(), &QWebSocket::textMessageReceived, this,
                [&](const QString &m) { firstReceived << m; });

        auto second = connectClient(m_port);
        QVERIFY(second);
        QStringList secondReceived;
        connect(second.get(), &QWebSocket::textMessageReceived, this,
                [&](const QString &m) { secondReceived << m; });
        QCOMPARE(m_published, (QList<bool>{true, true}));
        QVERIFY(waitUntil([&] { return firstGone.count() == 1; }));
        QTest::qWait(50); // let the server see the first client's end as well
        QCOMPARE(m_published, (QList<bool>{true, true}));

        m_server->send(Json{{"type", "focus_tab"}, {"itemId", 7}});
        QVERIFY(waitUntil([&] { return secondReceived.size() == 1; }));
        QCOMPARE(secondReceived.first(), jsonText("{'type':'focus_tab','itemId':7}"));
        QVERIFY(firstReceived.isEmpty());
    }

    // After a clean close the published list must be exactly true, false; the short wait catches a
    // second false arriving late.
    void currentClientLeavingPublishesFalseOnce()
    {
        auto client = connectClient(m_port);
        QVERIFY(client);
        client->close();
        QVERIFY(waitUntil([&] { return m_published.size() == 2; }));
        QTest::qWait(50);
        QCOMPARE(m_published, (QList<bool>{true, false}));
        QVERIFY(!m_server->hasClient());
        m_server->send(Json{{"type", "pull_tabs"}}); // no client: dropped without a sign

        // A client that just drops the TCP connection counts as gone too.
        auto rude = connectClient(m_port);
        QVERIFY(rude);
        rude->abort();
        // Four entries: the true and false of the closed client, then those of the aborted one.
        QVERIFY(waitUntil([&] { return m_published.size() == 4; }));
        QCOMPARE(m_published.last(), false);
    }

    // The handler throws on its first call, and the server must carry on. Of the later frames only
    // the last object reaches the handler, as calls == 2 shows. The arrays, bare number, broken or
    // cut-off text, 100000-bracket run, well-formed object nesting 100 arrays and binary frame are
    // all dropped before it.
    void dropsWhatIsNotAnObjectAndKeepsTheConnection()
    {
        QList<Json> handled;
        int calls = 0;
        m_server->setMessageHandler([&](const Json &m) {
            if (++calls == 1)
                throw std::runtime_error("handler failure");
            handled << m;
        });
        auto client = connectClient(m_port);
        QVERIFY(client);
        client->sendTextMessage(
            jsonText("{'type':'first','n':1}")); // the handler throws on this one
        client->sendTextMessage("[1,2,3]");
        client->sendTextMessage("not json at all");
        client->sendTextMessage("42");
        client->sendTextMessage(jsonText("{'type':'truncated'"));
        client->sendTextMessage(QString(100000, '['));
        client->sendTextMessage(
            jsonText("{'type':'deep','x':" + QString(100, '[') + QString(100, ']') + "}"));
        client->sendBinaryMessage(jsonText("{'type':'binary'}").toUtf8());
        client->sendTextMessage(jsonText("{'type':'last','n':2}"));
        // Frames arrive in send order, so once the last one is handled every earlier one has been
        // dealt with.
        QVERIFY(waitUntil([&] { return handled.size() == 1; }));
        QCOMPARE(QString::fromStdString(handled.first().dump()), jsonText("{'type':'last','n':2}"));
        QCOMPARE(calls, 2);
        QCOMPARE(client->state(), QAbstractSocket::ConnectedState);
        QCOMPARE(m_published, QList<bool>{true});
    }

    void startFailsWhenThePortIsTaken()
    {
        Broadcast<bool> channel;
        WebSocketServer other(channel, m_port);
        // The fixture's server still holds m_port, so binding it again must throw ServerBindError
        // out of start and leave this server not listening.
        QVERIFY_THROWS_EXCEPTION(ServerBindError, awaitTask(other.start()));
        QVERIFY(!other.isListening());
    }
};

TAVLIN_TEST(WebSocketServerTest)
#include "web_socket_server_test.moc"
