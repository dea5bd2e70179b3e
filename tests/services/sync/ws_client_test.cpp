/*
 * Exercises WsClient against a ScriptableSyncServer on a local port. The tests cover frame layout
 * and message numbering, how replies and pushed frames turn into results, exceptions and
 * unauthorized callbacks, request timeouts, the reconnection schedule, heartbeat pings,
 * disconnects, the plain ws rule, and log masking. makeClient fills in the test server's endpoint
 * and turns logging on, and its token lambda reads m_token, so a test can change the token between
 * frames. outcomeOf flattens each request's result into a kind and a text, so data rows can state
 * expected errors as plain values. LogCapture collects the log lines that several tests check.
 */
#include "config/environment.h"
#include "services/sync/api_exceptions.h"
#include "services/sync/ws_client.h"

#include "harness/json_compare.h"
#include "harness/log_capture.h"
#include "harness/scriptable_sync_server.h"
#include "harness/sync_test_printers.h"
#include "harness/test_registry.h"
#include "harness/test_support.h"

#include <QNetworkInterface>
#include <QTcpServer>
#include <QtTest/QTest>

using namespace tavlin;
using tavlin::test::awaitTask;
using tavlin::test::deadPort;
using tavlin::test::LogCapture;
using tavlin::test::ScriptableSyncServer;
using tavlin::test::waitUntil;

Q_DECLARE_METATYPE(tavlin::Json)

namespace
{

// The outcome of a request as a test sees it: the error class and text, or "ok" and the data.
struct Outcome {
    QString kind;
    QString text;
};

// Awaits the task with the given timeout and names the result by the first catch clause that
// matches. More specific classes are listed first, so if one derives from a later one it is still
// reported under its own name. A success gives "ok" with the data as JSON text. Tests that expect
// a quick failure pass 1000 instead of the 5000 default.
Outcome outcomeOf(QCoro::Task<Json> task, int timeoutMs = 5000)
{
    try {
        const Json data = awaitTask(std::move(task), timeoutMs);
        return {QStringLiteral("ok"), tavlin::test::jsonText(data)};
    } catch (const UnauthorizedException &e) {
        return {QStringLiteral("UnauthorizedException"), QString::fromUtf8(e.what())};
    } catch (const ServerException &e) {
        return {QStringLiteral("ServerException"), QString::fromUtf8(e.what())};
    } catch (const ApiException &e) {
        return {QStringLiteral("ApiException"), QString::fromUtf8(e.what())};
    } catch (const TimeoutException &e) {
        return {QStringLiteral("TimeoutException"), QString::fromUtf8(e.what())};
    } catch (const DisconnectedException &e) {
        return {QStringLiteral("DisconnectedException"), QString::fromUtf8(e.what())};
    } catch (const std::exception &e) {
        return {QStringLiteral("other"), QString::fromUtf8(e.what())};
    }
}

// Reads msg_id from each frame in the order given. A frame without msg_id makes at() throw.
QList<qint64> messageIds(const QList<Json> &frames)
{
    QList<qint64> ids;
    for (const auto &frame : frames)
        ids << frame.at("msg_id").get<qint64>();
    return ids;
}

} // namespace

class WsClientTest : public QObject
{
    Q_OBJECT

    std::optional<QString> m_token;
    std::unique_ptr<ScriptableSyncServer> m_server;

    // An empty endpoint means the test server's endpoint. The logging check sets it to true
    // whatever was passed, so every client made here logs. That is why the production check at the
    // end builds its WsClient directly.
    std::unique_ptr<WsClient> makeClient(WsClientOptions options = {})
    {
        if (options.endpoint.isEmpty())
            options.endpoint = m_server->endpoint();
        if (!options.logging)
            options.logging = true;
        return std::make_unique<WsClient>([this] { return m_token; }, std::move(options));
    }

private Q_SLOTS:
    void init()
    {
        m_server = std::make_unique<ScriptableSyncServer>();
        QVERIFY(m_server->listen());
        // Set again before each test because framesCarryKeysInOrderAndShareNumbersWithPings clears
        // it partway through.
        m_token = QStringLiteral("tok-1");
    }
    void cleanup()
    {
        m_server.reset();
        // Resets the Environment that logsMaskSecretsAndStaySilentInProduction initializes, so the
        // next test does not start in that state.
        Environment::resetForTesting();
    }

    // A 40 ms heartbeat, together with the wait for a ping between the two requests, puts at least
    // one ping between them. That lets the test see pings and requests drawing numbers from one
    // counter.
    void framesCarryKeysInOrderAndShareNumbersWithPings()
    {
        WsClientOptions options;
        options.heartbeatIntervalMs = 40;
        auto client = makeClient(options);
        awaitTask(client->connect());
        QCOMPARE(client->state(), WsConnectionState::connected);
        QCOMPARE(m_server->requestPaths(), QStringList{QStringLiteral("/v1/socket/msgpack")});

        // The test server's default answer is an empty map, which becomes the result here.
        const Json reply = awaitTask(client->sendWithSubAction(
            "auth", "email", "login", Json{{"email", "a@b.c"}, {"password", "pw"}}));
        TAVLIN_COMPARE_JSON(reply, Json::object());
        QVERIFY(waitUntil([&] { return !m_server->pings().isEmpty(); }));
        m_token.reset(); // the token is read for every frame
        awaitTask(client->sendWithSubAction("sync", "sync", "check_status"));
        client->disconnect();

        const QList<Json> requests = m_server->requests();
        QCOMPARE(requests.size(), 2);
        TAVLIN_COMPARE_JSON(requests[0],
                            (Json{{"msg_id", 1},
                                  {"service", "auth"},
                                  {"auth_token", "tok-1"},
                                  {"data",
                                   {{"action", "email"},
                                    {"data",
                                     {{"action", "login"},
                                      {"data", {{"email", "a@b.c"}, {"password", "pw"}}}}}}}}));
        // The ping's own msg_id is copied into the expected map because its number depends on
        // timing. Everything else must match exactly, including the token that was current when
        // the ping was sent.
        const Json ping = m_server->pings().first();
        TAVLIN_COMPARE_JSON(ping, (Json{{"msg_id", ping.at("msg_id")},
                                        {"service", "ping"},
                                        {"auth_token", "tok-1"},
                                        {"data", {{"action", "ping"}}}}));
        // With m_token reset, the second request still has the auth_token key, set to an empty
        // string.
        TAVLIN_COMPARE_JSON(requests[1].at("auth_token"), Json(""));
        // check_status was given no data, yet the innermost level still carries an empty map.
        TAVLIN_COMPARE_JSON(
            requests[1].at("data"),
            (Json{{"action", "sync"},
                  {"data", {{"action", "check_status"}, {"data", Json::object()}}}}));
        // One counter for requests and pings: 1, 2, 3, ... in the order sent.
        const QList<qint64> ids = messageIds(m_server->frames());
        for (int i = 0; i < ids.size(); ++i)
            QCOMPARE(ids[i], qint64(i + 1));
        // The second request was sent after a ping had arrived, so its number is higher than that
        // ping's.
        QVERIFY(requests[1].at("msg_id").get<qint64>() > ping.at("msg_id").get<qint64>());
    }

    // A data field is the result, and no error or a null error counts as success. An error map at
    // either level gives ApiException with its code and msg, or 0 and Unknown error when those are
    // missing, and the top-level error outranks the inner one. Error text or a number gives
    // ServerException with -500, except text containing 401, which gives UnauthorizedException.
    // The callback fires only for the -401 map and the 401 text.
    void replyKinds_data()
    {
        QTest::addColumn<Json>("reply");
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("unauthorizedCalls");

        QTest::newRow("data") << Json{{"data", {{"n", 1}}}} << "ok"
                              << R"({"n":1})" << 0;
        QTest::newRow("no data, no error") << Json::object() << "ok"
                                           << "{}" << 0;
        QTest::newRow("null error counts as none")
            << Json{{"error", nullptr}, {"data", {{"ok", true}}}} << "ok"
            << R"({"ok":true})" << 0;
        QTest::newRow("error map -401 inside data")
            << Json{{"data", {{"error", {{"code", -401}, {"msg", "Token expired"}}}}}}
            << "ApiException"
            << "ApiException(-401): Token expired" << 1;
        QTest::newRow("error map 500 inside data")
            << Json{{"data", {{"error", {{"code", 500}, {"msg", "boom"}}}}}} << "ApiException"
            << "ApiException(500): boom" << 0;
        QTest::newRow("error map without code or msg")
            << Json{{"error", Json::object()}} << "ApiException"
            << "ApiException(0): Unknown error" << 0;
        QTest::newRow("top-level error wins over data's")
            << Json{{"error", {{"code", 7}, {"msg", "top"}}},
                    {"data", {{"error", {{"code", -401}, {"msg", "inner"}}}}}}
            << "ApiException"
            << "ApiException(7): top" << 0;
        QTest::newRow("error text with 401")
            << Json{{"error", "HTTP 401: token revoked"}} << "UnauthorizedException"
            << "ApiException(-401): Unauthorized" << 1;
        QTest::newRow("other error text") << Json{{"error", "database down"}} << "ServerException"
                                          << "ApiException(-500): database down" << 0;
        QTest::newRow("error number") << Json{{"error", 42}} << "ServerException"
                                      << "ApiException(-500): 42" << 0;
    }
    void replyKinds()
    {
        QFETCH(Json, reply);
        QFETCH(QString, kind);
        QFETCH(QString, text);
        QFETCH(int, unauthorizedCalls);

        // Echoes the request's msg_id and merges in the row's fields, so the reply matches the
        // pending request.
        m_server->setResponder([reply](const Json &frame) -> std::optional<Json> {
            Json answer = Json{{"msg_id", frame.at("msg_id")}};
            answer.update(reply);
            return answer;
        });
        auto client = makeClient();
        int calls = 0;
        client->setUnauthorizedCallback([&] { ++calls; });
        awaitTask(client->connect());

        const Outcome outcome = outcomeOf(client->send("sync", "sync", Json::object()));
        QCOMPARE(outcome.kind, kind);
        QCOMPARE(outcome.text, text);
        QCOMPARE(calls, unauthorizedCalls);
    }

    // Sends frames that answer no pending request: a text frame, a list, pushes, error frames
    // without msg_id, and a reply for a msg_id nothing is waiting on. None of them may close the
    // connection. Each push must reach every listener registered for its service and action.
    void framesThatAnswerNoRequest()
    {
        LogCapture log;
        auto client = makeClient();
        int unauthorized = 0;
        client->setUnauthorizedCallback([&] { ++unauthorized; });
        awaitTask(client->connect());

        QList<Json> first, second, other;
        // Two listeners on the same service and action. Both must get the same pushes in the same
        // order.
        auto a =
            client->subscribe("sync", "sync_update").listen([&](const Json &d) { first << d; });
        auto b =
            client->subscribe("sync", "sync_update").listen([&](const Json &d) { second << d; });
        auto c = client->subscribe("sync", "marker").listen([&](const Json &d) { other << d; });

        m_server->sendText(QStringLiteral("{\"msg_id\":1}"));
        m_server->sendBinary(ScriptableSyncServer::encode(Json::array({1, 2})));
        m_server->pushEvent("sync", "sync_update", Json{{"n", 1}});
        // Decoding of the first two frames fails; the logged parse errors are checked below.
        m_server->pushEvent("sync", "sync_update"); // no data: an empty map
        m_server->pushEvent("sync", "nobody_listens", Json{{"n", 2}});
        // An error without msg_id is a push error. Its -401 calls the unauthorized callback, and
        // the 500 below does not.
        m_server->send(Json{{"error", {{"code", -401}, {"msg", "expired"}}}});
        m_server->send(Json{{"error", {{"code", 500}, {"msg", "not ours"}}}});
        // A push whose data holds error text is still delivered to listeners as data. Its 401 text
        // also calls the unauthorized callback.
        m_server->pushEvent("sync", "sync_update", Json{{"error", "401 gone"}});
        m_server->send(Json{{"msg_id", 99}, {"data", {{"late", true}}}}); // nothing pending
        // marker is pushed last. The test treats its arrival as the point where all earlier frames
        // have been handled.
        m_server->pushEvent("sync", "marker");
        QVERIFY(waitUntil([&] { return !other.isEmpty(); }));

        QVERIFY(
            log.contains(QStringLiteral("[WS/msgpack] Failed to parse message: FormatException: "
                                        "Expected binary data, got String")));
        QVERIFY(log.contains(QStringLiteral(
            "[WS/msgpack] Failed to parse message: FormatException: Expected Map, got List")));
        const QList<Json> expected{Json{{"n", 1}}, Json::object(), Json{{"error", "401 gone"}}};
        QCOMPARE(first.size(), expected.size());
        for (int i = 0; i < expected.size(); ++i) {
            TAVLIN_COMPARE_JSON(first[i], expected[i]);
            TAVLIN_COMPARE_JSON(second[i], expected[i]);
        }
        QCOMPARE(unauthorized, 2); // the -401 map and the "401" text, not the 500
        QVERIFY(log.contains(QStringLiteral("[WS/msgpack] << PUSH ERROR (Map): ")));

        // The connection is still usable.
        QCOMPARE(client->state(), WsConnectionState::connected);
        QCOMPARE(outcomeOf(client->send("sync", "sync", Json::object())).kind,
                 QStringLiteral("ok"));
    }

    // Request 1 times out first. A reply for msg_id 1 that arrives later must be dropped and not
    // handed to request 2.
    void lateReplyNeverAnswersANewerRequest()
    {
        LogCapture log;
        m_server->setResponder([](const Json &) { return std::nullopt; });
        WsClientOptions options;
        // A 100 ms timeout, with a server that never answers, makes the first send fail quickly.
        options.requestTimeoutMs = 100;
        auto client = makeClient(options);
        awaitTask(client->connect());

        const Outcome timedOut = outcomeOf(client->send("sync", "sync", Json::object()));
        QCOMPARE(timedOut.kind, QStringLiteral("TimeoutException"));
        QCOMPARE(timedOut.text, QStringLiteral("TimeoutException(1): WebSocket request timed out"));
        QVERIFY(log.contains(QStringLiteral("[WS/msgpack] !! #1 TIMEOUT sync/sync")));

        auto second = client->send("sync", "sync", Json::object());
        // Both requests have reached the server, so the late reply arrives while request 2 is
        // pending.
        QVERIFY(m_server->waitForRequests(2));
        m_server->send(Json{{"msg_id", 1}, {"data", {{"late", true}}}});
        m_server->send(Json{{"msg_id", 2}, {"data", {{"n", 2}}}});
        const Outcome answered = outcomeOf(std::move(second));
        QCOMPARE(answered.kind, QStringLiteral("ok"));
        QCOMPARE(answered.text, QStringLiteral(R"({"n":2})"));
    }

    // The endpoint has no listener, so every attempt fails. reconnectTimer records the delay the
    // client asks for and returns 1, so the retries happen at once. The recorded delays show the
    // schedule doubling from 3000 to a 60000 cap over ten attempts, after which the client stops.
    void reconnectionScheduleUntilMaxAttempts()
    {
        LogCapture log;
        const quint16 port = deadPort();
        QList<int> delays;
        WsClientOptions options;
        options.endpoint = QStringLiteral("ws://127.0.0.1:%1/v1/socket").arg(port);
        options.reconnectTimer = [&](int ms) {
            delays << ms;
            return 1;
        };
        auto client = makeClient(options);
        QList<WsConnectionState> states;
        auto sub = client->connectionState().listen([&](WsConnectionState s) { states << s; });
        // listen reports the current state at once, which is disconnected before connect.
        QCOMPARE(states, QList<WsConnectionState>{WsConnectionState::disconnected});

        awaitTask(client->connect());
        QVERIFY(waitUntil([&] { return log.contains("Max reconnect attempts reached"); }, 20000));
        QCOMPARE(delays,
                 (QList<int>{3000, 6000, 12000, 24000, 48000, 60000, 60000, 60000, 60000, 60000}));
        QVERIFY(log.contains("[WS/msgpack] Reconnecting in 3000ms (attempt 1)"));
        QVERIFY(log.contains("[WS/msgpack] Reconnecting in 60000ms (attempt 10)"));
        // The first five states are: the initial disconnected, connecting, back to disconnected
        // after the failure, reconnecting while the delay runs, then connecting again.
        QCOMPARE(states.mid(0, 5), (QList<WsConnectionState>{WsConnectionState::disconnected,
                                                             WsConnectionState::connecting,
                                                             WsConnectionState::disconnected,
                                                             WsConnectionState::reconnecting,
                                                             WsConnectionState::connecting}));
        QCOMPARE(client->state(), WsConnectionState::disconnected);
        QTest::qWait(50);
        // Eleven connection attempts, the first connect plus ten reconnects. The extra wait shows
        // that no further attempt starts after the limit.
        QCOMPARE(log.count("[WS/msgpack] Connecting to 127.0.0.1"), 11);

        // A later connect still works, and a success resets the count.
        ScriptableSyncServer server;
        // Listens on the port that was dead until now, so the same client can reach a server on
        // its next connect.
        QVERIFY(server.listen(QHostAddress::LocalHost, port));
        awaitTask(client->connect());
        QCOMPARE(client->state(), WsConnectionState::connected);
        QCOMPARE(client->reconnectAttempts(), 0);
        QCOMPARE(states.last(), WsConnectionState::connected);
    }

    // Both a clean close and a dropped connection lead to reconnection. The second delay is 3000
    // again because the successful reconnection reset the count.
    void reconnectsAfterTheConnectionEnds()
    {
        LogCapture log;
        QList<int> delays;
        WsClientOptions options;
        options.reconnectTimer = [&](int ms) {
            delays << ms;
            return 1;
        };
        auto client = makeClient(options);
        awaitTask(client->connect());
        QCOMPARE(outcomeOf(client->send("sync", "sync", Json::object())).kind, "ok");

        // A close sent by the server. The wait requires a second accepted connection and the
        // client connected again.
        m_server->closeConnections();
        QVERIFY(waitUntil([&] {
            return m_server->acceptedConnections() == 2 &&
                   client->state() == WsConnectionState::connected;
        }));
        QVERIFY(log.contains("[WS/msgpack] Connection closed by server"));
        QCOMPARE(delays, QList<int>{3000});
        QCOMPARE(outcomeOf(client->send("sync", "sync", Json::object())).kind, "ok");

        // A connection lost without a close. This must also lead to a third connection.
        m_server->dropConnections();
        QVERIFY(waitUntil([&] {
            return m_server->acceptedConnections() == 3 &&
                   client->state() == WsConnectionState::connected;
        }));
        QVERIFY(delays.size() >= 2);
        QCOMPARE(delays[1], 3000); // the count started again after the reconnection
        QCOMPARE(outcomeOf(client->send("sync", "sync", Json::object())).kind, "ok");

        // Numbers are never reused across connections.
        QCOMPARE(messageIds(m_server->requests()), (QList<qint64>{1, 2, 3}));
    }

    // Once disconnect runs, no more pings are logged. The server may have received fewer pings
    // than were logged if some were still on the way, so the count there is bounded by sent. Pings
    // are never counted among requests.
    void heartbeatPingsWhileConnectedOnly()
    {
        LogCapture log;
        WsClientOptions options;
        options.heartbeatIntervalMs = 20;
        auto client = makeClient(options);
        awaitTask(client->connect());
        QVERIFY(waitUntil([&] { return m_server->pings().size() >= 3; }));
        client->disconnect();
        const int sent = log.count("[WS/msgpack] >> PING");
        QTest::qWait(100);
        QCOMPARE(log.count("[WS/msgpack] >> PING"), sent);
        QVERIFY(m_server->pings().size() <= sent);
        QCOMPARE(m_server->requests().size(), 0);
    }

    // Two requests wait for replies that never come. A disconnect asked for by the caller must
    // fail both with DisconnectedException and start no reconnection.
    void disconnectFailsRequestsInFlight()
    {
        m_server->setResponder([](const Json &) { return std::nullopt; });
        QList<int> delays;
        WsClientOptions options;
        options.reconnectTimer = [&](int ms) {
            delays << ms;
            return 1;
        };
        auto client = makeClient(options);
        awaitTask(client->connect());
        auto first = client->send("sync", "sync", Json::object());
        auto second = client->sendWithSubAction("sync", "sync", "full_sync");
        QVERIFY(m_server->waitForRequests(2));

        client->disconnect();
        QCOMPARE(client->state(), WsConnectionState::disconnected);
        for (auto *task : {&first, &second}) {
            const Outcome outcome = outcomeOf(std::move(*task));
            QCOMPARE(outcome.kind, QStringLiteral("DisconnectedException"));
            QCOMPARE(outcome.text, QStringLiteral("WebSocket disconnected"));
        }
        QTest::qWait(50);
        QVERIFY(delays.isEmpty()); // a requested disconnect is not followed by reconnection
        QCOMPARE(m_server->acceptedConnections(), 1);
    }

    // send on a client that never connected fails with a not-connected ServerException instead of
    // waiting. After a connect to a dead port, the 60000 ms delay keeps the client in
    // reconnecting, and send fails the same way there.
    void sendWithoutConnection()
    {
        WsClientOptions options;
        options.endpoint = QStringLiteral("ws://127.0.0.1:%1/v1/socket").arg(deadPort());
        options.reconnectTimer = [](int) { return 60000; };
        auto client = makeClient(options);

        const Outcome disconnected = outcomeOf(client->send("sync", "sync", Json::object()), 1000);
        QCOMPARE(disconnected.kind, QStringLiteral("ServerException"));
        QCOMPARE(disconnected.text, QStringLiteral("ApiException(-500): WebSocket not connected"));

        awaitTask(client->connect());
        QCOMPARE(client->state(), WsConnectionState::reconnecting);
        const Outcome reconnecting = outcomeOf(client->send("sync", "sync", Json::object()), 1000);
        QCOMPARE(reconnecting.kind, QStringLiteral("ServerException"));
        QCOMPARE(reconnecting.text, QStringLiteral("ApiException(-500): WebSocket not connected"));
    }

    void sendWhileConnecting_data()
    {
        QTest::addColumn<bool>("serverAnswersHandshake");
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("text");
        QTest::newRow("connection comes up") << true << "ok"
                                             << "{}";
        QTest::newRow("connection never comes up")
            << false << "ServerException"
            << "ApiException(-500): WebSocket connection timed out";
    }
    // A send issued while the client is connecting waits for the connection. It succeeds when the
    // handshake completes. Otherwise it fails after connectWaitMs with the connection-timed-out
    // text.
    void sendWhileConnecting()
    {
        QFETCH(bool, serverAnswersHandshake);
        QFETCH(QString, kind);
        QFETCH(QString, text);

        // A listener that accepts the TCP connection but never answers the WebSocket handshake.
        QTcpServer silent;
        QVERIFY(silent.listen(QHostAddress::LocalHost, 0));
        WsClientOptions options;
        // 150 ms limits how long send waits on the silent listener, and 5000 gives the real server
        // time to answer.
        options.connectWaitMs = serverAnswersHandshake ? 5000 : 150;
        if (!serverAnswersHandshake)
            options.endpoint =
                QStringLiteral("ws://127.0.0.1:%1/v1/socket").arg(silent.serverPort());
        auto client = makeClient(options);

        auto connecting = client->connect();
        QCOMPARE(client->state(), WsConnectionState::connecting);
        const Outcome outcome = outcomeOf(client->send("sync", "sync", Json::object()));
        QCOMPARE(outcome.kind, kind);
        QCOMPARE(outcome.text, text);
        // Only when the connection came up does the real server see the request.
        QCOMPARE(m_server->requests().size(), serverAnswersHandshake ? 1 : 0);

        // Ending the connection attempt lets the connect task finish, so it can be awaited before
        // the listener goes away.
        client->disconnect();
        awaitTask(std::move(connecting));
    }

    // The server listens on all IPv4 addresses, and the endpoint uses this machine's first IPv4
    // address that is not loopback. A connection could therefore succeed, and only the transport
    // rule stops it. A machine without such an address uses a remote name instead.
    void plainWsToOtherHostsIsRefused()
    {
        LogCapture log;
        ScriptableSyncServer server;
        QVERIFY(server.listen(QHostAddress::AnyIPv4, 0));
        QString host = QStringLiteral("sync.example.com");
        for (const QHostAddress &address : QNetworkInterface::allAddresses()) {
            if (address.protocol() == QAbstractSocket::IPv4Protocol && !address.isLoopback()) {
                host = address.toString(); // reachable, so only the policy can keep it closed
                break;
            }
        }
        QList<int> delays;
        WsClientOptions options;
        options.endpoint = QStringLiteral("ws://%1:%2/v1/socket").arg(host).arg(server.port());
        options.reconnectTimer = [&](int ms) {
            delays << ms;
            return 1;
        };
        auto client = makeClient(options);

        // The refusal leaves the client disconnected with lastError set. No reconnection is
        // scheduled, no TCP connection is opened, and send fails as not connected.
        awaitTask(client->connect(), 1000);
        QCOMPARE(client->state(), WsConnectionState::disconnected);
        QVERIFY2(client->lastError().contains("refusing unencrypted ws://"),
                 qPrintable(client->lastError()));
        QVERIFY(log.contains("[Sync] Sync connection refused: refusing unencrypted ws://"));
        QTest::qWait(100);
        QCOMPARE(server.acceptedConnections(), 0);
        QVERIFY(delays.isEmpty());
        QCOMPARE(outcomeOf(client->send("sync", "sync", Json::object()), 1000).text,
                 QStringLiteral("ApiException(-500): WebSocket not connected"));

        // The same server over loopback is fine.
        options.endpoint = QStringLiteral("ws://127.0.0.1:%1/v1/socket").arg(server.port());
        // The same options with only the host changed to loopback connect normally, so the refusal
        // above came from the host alone.
        auto loopback = makeClient(options);
        awaitTask(loopback->connect());
        QCOMPARE(loopback->state(), WsConnectionState::connected);
    }

    // In the first block logging is on: passwords and tokens, both sent and received, appear as
    // ***, and the auth token never appears. The second block runs after
    // Environment::initialize(), with a client that does not have makeClient's forced logging, and
    // expects no WS lines at all.
    void logsMaskSecretsAndStaySilentInProduction()
    {
        m_server->setResponder([](const Json &frame) -> std::optional<Json> {
            return ScriptableSyncServer::reply(
                frame, Json{{"token", "server-secret"}, {"user", {{"email", "a@b.c"}}}});
        });
        {
            LogCapture log;
            auto client = makeClient();
            awaitTask(client->connect());
            awaitTask(client->sendWithSubAction("auth", "email", "login",
                                                Json{{"email", "a@b.c"}, {"password", "hunter2"}}));
            const QString all = log.lines().join(u'\n');
            QVERIFY(!all.contains("hunter2"));
            QVERIFY(!all.contains("server-secret"));
            QVERIFY(!all.contains("tok-1"));
            QVERIFY(log.contains(
                R"([WS/msgpack] >> #1 auth/email {"action":"login","data":{"email":"a@b.c","password":"***"}})"));
            QVERIFY(
                log.contains(R"([WS/msgpack] << #1 OK {"token":"***","user":{"email":"a@b.c"}})"));
            QVERIFY(log.contains("[WS/msgpack] State: disconnected -> connecting"));
        }
        {
            // This program's only flavour is production: no sync socket lines at all.
            Environment::initialize();
            LogCapture log;
            WsClientOptions options;
            options.endpoint = m_server->endpoint();
            // Built directly, not through makeClient, so logging keeps its default and is not
            // forced on.
            auto client = std::make_unique<WsClient>([this] { return m_token; }, options);
            awaitTask(client->connect());
            awaitTask(client->send("sync", "sync", Json::object()));
            QVERIFY(log.linesStartingWith("[WS/msgpack]").isEmpty());
        }
    }
};

TAVLIN_TEST(WsClientTest)
#include "ws_client_test.moc"
