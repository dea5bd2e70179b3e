/*
 * Exercises the sync server's wire protocol. Requests are WebSocket frames holding MessagePack
 * maps with msg_id, service and data. The tests cover error replies to malformed or unreadable
 * frames, a flood of junk and an oversized message, HTTP routing of the socket path, and serving
 * over TLS. Two local helpers build raw input: msgpack turns a Json value into the bytes of one
 * frame, and httpStatus speaks plain HTTP over TCP to read back a status line. Each test starts
 * its own ServerFixture and afterwards checks that the same or a new connection still works.
 */
#include "sync_test_client.h"

#include "harness/test_registry.h"
#include "harness/test_support.h"

#include <QProcess>
#include <QRandomGenerator>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTcpSocket>
#include <QtTest/QTest>

using namespace tavlin::test;

namespace
{

QByteArray msgpack(const Json &value)
{
    const auto bytes = Json::to_msgpack(value);
    // Json::to_msgpack yields a byte vector; wrapping it in a QByteArray lets it go out as one
    // binary frame.
    return QByteArray(reinterpret_cast<const char *>(bytes.data()), qsizetype(bytes.size()));
}

// What a plain HTTP request for `path` gets back: the status line.
QByteArray httpStatus(quint16 port, const QByteArray &path, const QByteArray &extraHeaders = {})
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    // An empty result after 5 s without a connection makes any status comparison fail.
    if (!socket.waitForConnected(5000))
        return {};
    // Each entry in extraHeaders must end with CRLF; the final CRLF is the blank line that ends
    // the request.
    socket.write("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extraHeaders + "\r\n");
    QByteArray response;
    // Keeps reading until a line break arrives or the server closes, for at most 5 s.
    waitUntil(
        [&] {
            response += socket.readAll();
            return response.contains("\r\n") || socket.state() == QAbstractSocket::UnconnectedState;
        },
        5000);
    // Only the status line is returned.
    return response.left(response.indexOf("\r\n"));
}

} // namespace

class ServerProtocolTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // Frames that can be read but are not a request the server knows: an error reply that
    // carries the frame's msg_id, and nothing stored.
    void malformedRequestsGetAnErrorReply_data()
    {
        QTest::addColumn<QByteArray>("frame"); // JSON of the frame, msg_id 7 added
        QTest::addColumn<int>("code");
        // -400 marks a frame whose shape or types are wrong, and -404 marks a service, action or
        // sub-action name the server does not have.
        QTest::newRow("no service") << QByteArray(R"({"data":{}})") << -400;
        QTest::newRow("service of another type") << QByteArray(R"({"service":1})") << -400;
        QTest::newRow("unknown service") << QByteArray(R"({"service":"files"})") << -404;
        QTest::newRow("data not a map") << QByteArray(R"({"service":"auth","data":[1]})") << -400;
        // The action key sits one level too deep, so the outer data map has none.
        QTest::newRow("no action")
            << QByteArray(R"({"service":"auth","data":{"data":{"action":"login"}}})") << -400;
        QTest::newRow("no sub-action")
            << QByteArray(R"({"service":"auth","data":{"action":"email"}})") << -400;
        QTest::newRow("unknown sub-action")
            << QByteArray(R"({"service":"auth","data":{"action":"email","data":{"action":"x"}}})")
            << -404;
        QTest::newRow("unknown action")
            << QByteArray(R"({"service":"auth","data":{"action":"sms","data":{"action":"login"}}})")
            << -404;
        QTest::newRow("payload not a map")
            << QByteArray(
                   R"({"service":"auth","data":{"action":"email","data":{"action":"login","data":"x"}}})")
            << -400;
        // Sync rows get a valid token added below, so they reach the payload checks instead of
        // stopping at -401.
        QTest::newRow("full sync list not a list")
            << QByteArray(
                   R"({"service":"sync","data":{"action":"sync","data":{"action":"full_sync","data":{"workspaces":{}}}}})")
            << -400;
        QTest::newRow("record field of the wrong type")
            << QByteArray(
                   R"({"service":"sync","data":{"action":"sync","data":{"action":"full_sync","data":{"workspaces":[{"sync_id":"w9","name":5}]}}}})")
            << -400;
        QTest::newRow("record without sync id")
            << QByteArray(
                   R"({"service":"sync","data":{"action":"sync","data":{"action":"full_sync","data":{"items":[{"title":"t"}]}}}})")
            << -400;
        // Record fields must be scalar values; a map inside a record is refused.
        QTest::newRow("nested value in a record")
            << QByteArray(
                   R"({"service":"sync","data":{"action":"sync","data":{"action":"push_change","data":{"entity_type":"item","sync_id":"i9","action":"create","data":{"notes":{"a":1}}}}}})")
            << -400;
        QTest::newRow("unknown entity")
            << QByteArray(
                   R"({"service":"sync","data":{"action":"sync","data":{"action":"push_change","data":{"entity_type":"user","sync_id":"u","action":"create"}}}})")
            << -400;
        QTest::newRow("unknown change action")
            << QByteArray(
                   R"({"service":"sync","data":{"action":"sync","data":{"action":"push_change","data":{"entity_type":"item","sync_id":"i9","action":"merge"}}}})")
            << -400;
    }
    void malformedRequestsGetAnErrorReply()
    {
        QFETCH(QByteArray, frame);
        QFETCH(int, code);
        ServerFixture fx;
        fx.start();
        auto client = fx.signedIn("p@x.org");
        Json json = Json::parse(frame.data());
        // Every row is sent with msg_id 7, so waitReply can match the reply to it.
        json["msg_id"] = 7;
        // Only sync frames carry the token. Auth requests need none, and without it the sync rows
        // would all stop at -401.
        if (json.value("service", Json()) == Json("sync"))
            json["auth_token"] = client->token;
        client->sendFrame(json);
        Reply reply = client->waitReply(7);
        QVERIFY(reply.received);
        QCOMPARE(reply.code(), code);
        QVERIFY(!reply.msg().empty());
        // The error details come as an object under error.
        QVERIFY(reply.frame["error"].is_object());
        // has_data false afterwards shows that none of the sync rows stored a record.
        JSON_COMPARE(client->sync("check_status").data()["has_data"], Json(false));
    }

    // A frame that fails to decode as a whole still gets an answer when its msg_id can be read, so
    // the error reaches the right request.
    void unreadableFramesWithAMsgIdAreAnswered()
    {
        ServerFixture fx;
        fx.start();
        auto client = fx.connect();
        // A map whose msg_id can be read but whose content cannot: {msg_id: 11, service:
        // "ping", x: <binary>}.
        const QByteArray binaryValue =
            QByteArray::fromHex("83a66d73675f69640ba773657276696365a470696e67a178c40100");
        client->sendBinary(binaryValue);
        Reply reply = client->waitReply(11);
        QCOMPARE(reply.code(), -400);
        // A find result of 0 means the message begins with this phrase; more detail may follow it.
        QVERIFY(reply.msg().find("Invalid frame") == 0);

        // {msg_id: 12, service: "\xc3\x28"}: not UTF-8.
        const QByteArray badUtf8 = QByteArray::fromHex("82a66d73675f69640ca773657276696365a2c328");
        client->sendBinary(badUtf8);
        QCOMPARE(client->waitReply(12).code(), -400);
    }

    // Thousands of frames that are not requests: the server drops or answers each and keeps
    // serving the same connection.
    void survivesAFloodOfGarbage()
    {
        // The flood mixes random bytes, MessagePack values that are not maps, maps without a
        // usable msg_id, length headers far larger than their frame, deep nesting, trailing bytes,
        // an empty frame and a text frame. If the final ping fails, the count in sent is printed.
        ServerFixture fx;
        // A 256 KiB limit lets the 300 KiB message below exceed it, while the largest flood frame,
        // 100001 bytes, stays under it.
        fx.options.maxMessageBytes = 256 * 1024;
        fx.start();
        auto client = fx.connect();
        // A fixed seed makes the random frames the same on every run.
        QRandomGenerator random(20250301);
        int sent = 0;
        auto send = [&](const QByteArray &bytes) {
            client->sendBinary(bytes);
            ++sent;
        };
        for (int i = 0; i < 2000; ++i) {
            // bounded(200) yields 0 to 199, so each random frame is 1 to 200 bytes long.
            QByteArray bytes(1 + random.bounded(200), Qt::Uninitialized);
            for (auto &b : bytes)
                b = char(random.bounded(256));
            send(bytes);
        }
        // Six values sent in 300 rounds make 1800 frames.
        const Json notMaps[] = {Json(1),       Json("text"), Json::array({1, 2}),
                                Json(nullptr), Json(3.5),    Json(true)};
        for (int i = 0; i < 300; ++i)
            for (const Json &value : notMaps)
                send(msgpack(value));
        // Each round sends 10 frames: nine binary frames through send and one text frame counted
        // by hand, 2000 frames over 200 rounds.
        for (int i = 0; i < 200; ++i) {
            send(msgpack(Json{{"msg_id", "seven"}, {"service", "ping"}})); // no integer msg_id
            send(msgpack(Json{{"service", "sync"}}));                      // no msg_id at all
            send(QByteArray::fromHex("dd7fffffff"));   // an array claiming 2^31 items
            send(QByteArray::fromHex("df7fffffff01")); // a map claiming 2^31 entries
            send(QByteArray::fromHex("dbffffffff61")); // text claiming 4 GiB
            send(QByteArray::fromHex("81") + QByteArray::fromHex("0101"));    // integer key
            send(QByteArray(100000, char(0x91)) + QByteArray(1, char(0x01))); // deep nesting
            send(msgpack(Json{{"msg_id", 1}}) + QByteArray(1, char(0xc0)));   // trailing byte
            send(QByteArray());
            client->sendText(QStringLiteral("{\"msg_id\":1,\"service\":\"ping\"}"));
            ++sent;
        }
        // By this point sent is 2000 + 1800 + 2000 = 5800. A working ping shows the same
        // connection is still served.
        Reply pong = client->ping();
        QVERIFY2(pong.ok(), qPrintable(QString("after %1 frames").arg(sent)));
        QVERIFY(client->isConnected());

        // A message over the size limit closes that connection only.
        client->sendBinary(msgpack(Json{{"msg_id", 99}, {"blob", std::string(300 * 1024, 'x')}}));
        QVERIFY(waitUntil([&] { return !client->isConnected(); }, 5000));
        // CloseCodeTooMuchData is the WebSocket close code 1009 for a message that is too big.
        QCOMPARE(client->closeCode(), int(QWebSocketProtocol::CloseCodeTooMuchData));
        // A newly signed-in client shows the server itself stayed up after closing the other
        // connection.
        auto next = fx.signedIn("after@x.org");
        QVERIFY(next->ping().ok());
        QVERIFY(next->sync("check_status").ok());
    }

    // Plain HTTP to any other path gets 404, and the socket path without an upgrade gets 426. A
    // WebSocket open on a different path fails, while a query string on the right path is
    // accepted.
    void onlyTheSyncSocketIsServed()
    {
        ServerFixture fx;
        fx.start();
        const quint16 port = fx.server().port();
        QCOMPARE(httpStatus(port, "/"), QByteArray("HTTP/1.1 404 Not Found"));
        QCOMPARE(httpStatus(port, "/v1/socket"), QByteArray("HTTP/1.1 404 Not Found"));
        QCOMPARE(httpStatus(port, "/v1/socket/msgpack"),
                 QByteArray("HTTP/1.1 426 Upgrade Required"));

        SyncTestClient wrongPath;
        QUrl url = fx.url();
        url.setPath("/v1/socket/json");
        QVERIFY(!wrongPath.open(url, 3000));

        SyncTestClient right;
        url.setPath("/v1/socket/msgpack");
        url.setQuery("v=1");
        QVERIFY(right.open(url));
        QVERIFY(right.ping().ok());
    }

    void servesSecureWebSocketsWithTheGivenCertificate()
    {
        if (!QSslSocket::supportsSsl())
            QSKIP("no TLS backend");
        QTemporaryDir dir;
        const QString cert = dir.filePath("cert.pem");
        const QString key = dir.filePath("key.pem");
        QProcess openssl;
        openssl.start("openssl",
                      {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                       "-nodes", "-keyout", key, "-out", cert, "-days", "2", "-subj",
                       "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"});
        // waitForFinished also returns false when openssl cannot be started at all.
        if (!openssl.waitForFinished(20000) || openssl.exitCode() != 0)
            QSKIP("openssl cannot make a test certificate here");

        ServerFixture fx;
        fx.options.tlsCertificateFile = cert;
        fx.options.tlsKeyFile = key;
        fx.start();
        // Giving both a certificate file and a key file makes the fixture's URL use wss.
        QVERIFY(fx.url().scheme() == "wss");

        SyncTestClient client;
        QSslConfiguration config = QSslConfiguration::defaultConfiguration();
        // Trusting just this certificate as a CA lets the self-signed chain verify, and its IP
        // subjectAltName matches the host.
        config.setCaCertificates(QSslCertificate::fromPath(cert));
        client.socket().setSslConfiguration(config);
        QVERIFY(client.open(fx.url()));
        QVERIFY(client.registerAccount("tls@x.org", "pw", "T").ok());
        QVERIFY(client.sync("check_status").ok());

        // Plain ws:// to the TLS port gets nowhere.
        SyncTestClient plain;
        QUrl url = fx.url();
        url.setScheme("ws");
        // The TLS port expects a handshake, so a plain upgrade fails, and the secure client keeps
        // working afterwards.
        QVERIFY(!plain.open(url, 3000));
        QVERIFY(client.ping().ok());
    }
};

TAVLIN_TEST(ServerProtocolTest)
#include "server_protocol_test.moc"
