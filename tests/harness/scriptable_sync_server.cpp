/*
 * Lets tests script a WebSocket peer: each binary message is decoded from MessagePack into JSON,
 * recorded, and handed to the responder, whose optional answer goes back to the same socket
 * encoded the same way. Text messages and binaries that do not decode are kept apart in
 * m_undecodable. Recorded frames are split into requests and pings by whether their service is
 * "ping". Tests can also push frames to every open socket, drop or close connections, and wait for
 * frames with QTest::qWaitFor, which keeps the event loop running while it waits.
 */
#include "harness/scriptable_sync_server.h"

#include <QTest>
#include <QWebSocket>
#include <QWebSocketServer>

#include <vector>

namespace tavlin::test
{

ScriptableSyncServer::ScriptableSyncServer(QObject *parent)
    : QObject(parent),
      m_server(std::make_unique<QWebSocketServer>(QStringLiteral("scriptable-sync-server"),
                                                  QWebSocketServer::NonSecureMode))
{
    // The default answers any frame with a msg_id with just that id, e.g.
    // {"msg_id":7,"service":"x"} gets {"msg_id":7}; frames without one get no reply.
    m_responder = [](const Json &frame) -> std::optional<Json> {
        if (!frame.contains("msg_id"))
            return std::nullopt;
        return reply(frame);
    };
    connect(m_server.get(), &QWebSocketServer::newConnection, this,
            &ScriptableSyncServer::onNewConnection);
}

ScriptableSyncServer::~ScriptableSyncServer()
{
    close();
}

bool ScriptableSyncServer::listen(const QHostAddress &address, quint16 port)
{
    return m_server->listen(address, port);
}

void ScriptableSyncServer::close()
{
    m_server->close();
    dropConnections();
}

bool ScriptableSyncServer::isListening() const
{
    return m_server->isListening();
}

quint16 ScriptableSyncServer::port() const
{
    return m_server->serverPort();
}

QString ScriptableSyncServer::endpoint() const
{
    // The path is fixed to "/v1/socket"; the path a client actually used is recorded in m_paths.
    return QStringLiteral("ws://127.0.0.1:%1/v1/socket").arg(port());
}

void ScriptableSyncServer::setResponder(Responder responder)
{
    m_responder = std::move(responder);
}

QList<ScriptableSyncServer::Json> ScriptableSyncServer::requests() const
{
    QList<Json> result;
    for (const auto &frame : m_frames) {
        // Frames without a service field count as requests.
        if (frame.value("service", Json()) != "ping")
            result << frame;
    }
    return result;
}

QList<ScriptableSyncServer::Json> ScriptableSyncServer::pings() const
{
    QList<Json> result;
    for (const auto &frame : m_frames) {
        if (frame.value("service", Json()) == "ping")
            result << frame;
    }
    return result;
}

int ScriptableSyncServer::openConnections() const
{
    return static_cast<int>(m_sockets.size());
}

void ScriptableSyncServer::onNewConnection()
{
    while (QWebSocket *socket = m_server->nextPendingConnection()) {
        // Parenting ties every socket's lifetime to this object even if it never disconnects.
        socket->setParent(this);
        m_sockets << socket;
        const QUrl url = socket->requestUrl();
        // Keeps the path with its query, e.g. "/v1/socket?token=a".
        m_paths << url.path() + (url.hasQuery() ? u'?' + url.query() : QString());
        connect(socket, &QWebSocket::binaryMessageReceived, this,
                [this, socket](const QByteArray &bytes) { onBinary(socket, bytes); });
        connect(socket, &QWebSocket::textMessageReceived, this,
                [this](const QString &text) { m_undecodable << text; });
        connect(socket, &QWebSocket::disconnected, this, [this, socket] {
            m_sockets.removeAll(socket);
            socket->deleteLater();
        });
    }
}

void ScriptableSyncServer::onBinary(QWebSocket *socket, const QByteArray &bytes)
{
    Json frame;
    try {
        frame = Json::from_msgpack(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
    } catch (const std::exception &) {
        // Malformed MessagePack is kept as hex text instead of a frame, and no responder runs.
        m_undecodable << QString::fromLatin1(bytes.toHex());
        return;
    }
    // Recorded before the responder runs, so frames it ignores are still counted.
    m_frames << frame;
    m_rawFrames << bytes;
    if (!m_responder)
        return;
    // The socket is checked again because the responder may have dropped the connections.
    if (const auto answer = m_responder(frame); answer && m_sockets.contains(socket))
        socket->sendBinaryMessage(encode(*answer));
}

void ScriptableSyncServer::send(const Json &frame)
{
    sendBinary(encode(frame));
}

void ScriptableSyncServer::pushEvent(const QString &service, const QString &eventType,
                                     std::optional<Json> data)
{
    Json frame = Json::object();
    frame["service"] = service.toStdString();
    frame["event_type"] = eventType.toStdString();
    if (data)
        frame["data"] = *data;
    send(frame);
}

// Goes to every open socket; with none open nothing is sent.
void ScriptableSyncServer::sendBinary(const QByteArray &bytes)
{
    for (QWebSocket *socket : std::as_const(m_sockets))
        socket->sendBinaryMessage(bytes);
}

void ScriptableSyncServer::sendText(const QString &text)
{
    for (QWebSocket *socket : std::as_const(m_sockets))
        socket->sendTextMessage(text);
}

void ScriptableSyncServer::dropConnections()
{
    // The list is emptied first and our signal connections cut, so the disconnected handler does
    // not touch m_sockets during the abort.
    const auto sockets = std::exchange(m_sockets, {});
    for (QWebSocket *socket : sockets) {
        socket->disconnect(this);
        socket->abort();
        socket->deleteLater();
    }
}

void ScriptableSyncServer::closeConnections()
{
    // Iterates over a copy because the disconnected handler may remove sockets from m_sockets;
    // sockets stay listed until that signal arrives after the closing handshake.
    const auto sockets = m_sockets;
    for (QWebSocket *socket : sockets)
        socket->close();
}

ScriptableSyncServer::Json ScriptableSyncServer::reply(const Json &request,
                                                       std::optional<Json> data,
                                                       std::optional<Json> error)
{
    Json frame = Json::object();
    // A request without a msg_id gets a null one back.
    frame["msg_id"] = request.value("msg_id", Json());
    if (data)
        frame["data"] = *data;
    if (error)
        frame["error"] = *error;
    return frame;
}

QByteArray ScriptableSyncServer::encode(const Json &frame)
{
    const auto bytes = Json::to_msgpack(frame);
    return QByteArray(reinterpret_cast<const char *>(bytes.data()),
                      static_cast<qsizetype>(bytes.size()));
}

bool ScriptableSyncServer::waitForFrames(int count, int timeoutMs) const
{
    // Returns whether the count was reached before the timeout.
    return QTest::qWaitFor([&] { return m_frames.size() >= count; }, timeoutMs);
}

bool ScriptableSyncServer::waitForRequests(int count, int timeoutMs) const
{
    return QTest::qWaitFor([&] { return requests().size() >= count; }, timeoutMs);
}

} // namespace tavlin::test
