/*
 * A test client that sends MessagePack-encoded JSON frames over a QWebSocket and sorts what comes
 * back: frames with an integer msg_id go into a reply table keyed by that id, and all others are
 * appended to events. request wraps a payload in three levels of action/data, adds the current
 * token, and then spins the event loop in waitReply until its reply arrives, the socket drops or
 * the timeout passes. registerAccount and login store the returned token for later requests.
 * ServerFixture sets up a server in a temporary folder and hands out connected or signed-in
 * clients.
 */
#include "sync_test_client.h"

#include "harness/test_support.h"

#include <QtTest/QTest>

#include <stdexcept>

namespace tavlin::test
{

SyncTestClient::SyncTestClient(QObject *parent) : QObject(parent)
{
    connect(&m_socket, &QWebSocket::binaryMessageReceived, this, &SyncTestClient::onMessage);
    // Records the close code on disconnect, so open() can stop waiting early; closeCode() stays -1
    // until a disconnect has been seen.
    connect(&m_socket, &QWebSocket::disconnected, this,
            [this] { m_closeCode = int(m_socket.closeCode()); });
}

bool SyncTestClient::open(const QUrl &url, int timeoutMs)
{
    m_socket.open(url);
    // The wait also ends on a recorded close or on timeout, so the state is checked again: the
    // result is true only in ConnectedState.
    return waitUntil([this] { return isConnected() || m_closeCode >= 0; }, timeoutMs) &&
           isConnected();
}

void SyncTestClient::close()
{
    m_socket.close();
}

bool SyncTestClient::isConnected() const
{
    return m_socket.state() == QAbstractSocket::ConnectedState;
}

void SyncTestClient::onMessage(const QByteArray &message)
{
    const Json frame = Json::from_msgpack(message.begin(), message.end());
    // A frame whose msg_id is missing or not an integer counts as an event. A second reply with
    // the same id replaces the first.
    if (frame.contains("msg_id") && frame["msg_id"].is_number_integer())
        m_replies.insert(frame["msg_id"].get<qint64>(), frame);
    else
        events.append(frame);
}

void SyncTestClient::sendFrame(const Json &frame)
{
    const auto bytes = Json::to_msgpack(frame);
    sendBinary(QByteArray(reinterpret_cast<const char *>(bytes.data()), qsizetype(bytes.size())));
}

void SyncTestClient::sendBinary(const QByteArray &bytes)
{
    m_socket.sendBinaryMessage(bytes);
}

void SyncTestClient::sendText(const QString &text)
{
    m_socket.sendTextMessage(text);
}

Reply SyncTestClient::waitReply(qint64 msgId, int timeoutMs)
{
    // The wait's own result is ignored because the table decides. take() removes the frame, so
    // waiting again on the same id needs a new reply. A Reply with received false means a timeout
    // or a disconnect.
    waitUntil([&] { return m_replies.contains(msgId) || !isConnected(); }, timeoutMs);
    Reply reply;
    if (m_replies.contains(msgId)) {
        reply.received = true;
        reply.frame = m_replies.take(msgId);
    }
    return reply;
}

Reply SyncTestClient::request(const std::string &service, const std::string &action,
                              const std::string &subAction, const Json &payload, int timeoutMs)
{
    // Ids count up from 1 for each client, so they only have to be unique within this client's
    // reply table.
    const qint64 id = nextMsgId();
    Json inner = Json::object();
    inner["action"] = subAction;
    inner["data"] = payload;
    Json outer = Json::object();
    outer["action"] = action;
    outer["data"] = inner;
    Json frame = Json::object();
    frame["msg_id"] = id;
    frame["service"] = service;
    frame["auth_token"] = token;
    frame["data"] = outer;
    sendFrame(frame);
    return waitReply(id, timeoutMs);
}

Reply SyncTestClient::sync(const std::string &subAction, const Json &payload)
{
    return request("sync", "sync", subAction, payload);
}

Reply SyncTestClient::ping()
{
    const qint64 id = nextMsgId();
    Json frame = Json::object();
    frame["msg_id"] = id;
    frame["service"] = "ping";
    frame["auth_token"] = token;
    frame["data"] = Json{{"action", "ping"}};
    sendFrame(frame);
    return waitReply(id);
}

Reply SyncTestClient::registerAccount(const std::string &email, const std::string &password,
                                      const std::string &fullName)
{
    Reply reply = request("auth", "email", "register",
                          Json{{"email", email}, {"password", password}, {"full_name", fullName}});
    // A successful reply without a token key leaves the token empty.
    if (reply.ok())
        token = reply.data().value("token", std::string());
    return reply;
}

Reply SyncTestClient::login(const std::string &email, const std::string &password)
{
    Reply reply = request("auth", "email", "login", Json{{"email", email}, {"password", password}});
    if (reply.ok())
        token = reply.data().value("token", std::string());
    return reply;
}

ServerFixture::ServerFixture() : now(QDate(2025, 3, 1), QTime(12, 0), QTimeZone::utc())
{
    // Port 0 lets the system choose a port; url() asks the running server for it, so start() must
    // come first.
    options.port = 0;
    options.dataDir = m_dir.path();
    options.passwordHashing = server::PasswordHashing::minimal;
    options.eventDelay = std::chrono::milliseconds(0);
    // The clock is read at each call, so a test moves the server's time by changing now, with no
    // restart.
    options.clock = [this] { return now; };
    options.timeZone = QTimeZone::utc();
}

ServerFixture::~ServerFixture()
{
    stop();
}

void ServerFixture::start()
{
    m_server = std::make_unique<server::SyncServer>(options);
    m_server->start();
}

void ServerFixture::stop()
{
    m_server.reset();
}

void ServerFixture::restart()
{
    // The new server gets the same options, including the same dataDir.
    stop();
    start();
}

QUrl ServerFixture::url() const
{
    return QUrl(m_server->url());
}

std::unique_ptr<SyncTestClient> ServerFixture::connect()
{
    auto client = std::make_unique<SyncTestClient>();
    if (!client->open(url()))
        throw std::runtime_error("cannot connect to the test server");
    return client;
}

std::unique_ptr<SyncTestClient> ServerFixture::signedIn(const std::string &email,
                                                        const std::string &password)
{
    auto client = connect();
    Reply reply = client->login(email, password);
    // Login comes first and registration only on failure, so the first call for an email creates
    // the account and later calls sign into it. When both fail, the error text comes from the
    // register reply.
    if (!reply.ok())
        reply = client->registerAccount(email, password, "Test User");
    if (!reply.ok())
        throw std::runtime_error("cannot sign in: " + reply.msg());
    return client;
}

std::string ServerFixture::at(qint64 seconds) const
{
    // Example: with now at noon, at(90) gives the same day at T12:01:30.000 and at(-60) gives
    // T11:59:00.000, with no zone suffix.
    return now.addSecs(seconds).toString("yyyy-MM-ddTHH:mm:ss.zzz").toStdString();
}

} // namespace tavlin::test
