#pragma once

// The endpoint the companion browser extension connects to: a WebSocket server on the IPv4
// loopback address. Only upgrade requests whose Origin is a browser-extension origin are
// accepted; every other request is answered "403 Forbidden" with an empty body. One client at a
// time: a new client closes the previous one. Text messages holding a JSON object go to the
// message handler; everything else is dropped without a sign.

#include "support/stream.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QAbstractSocket>
#include <QObject>
#include <QPointer>
#include <QString>

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string_view>

class QTcpServer;
class QTcpSocket;
class QWebSocket;
class QWebSocketServer;

namespace tavlin
{

using Json = nlohmann::ordered_json;

// Thrown by WebSocketServer::start when the listening socket cannot be bound.
class ServerBindError : public std::runtime_error
{
public:
    ServerBindError(const std::string &message, QAbstractSocket::SocketError socketError,
                    QString socketErrorText)
        : std::runtime_error(message), m_socketError(socketError),
          m_socketErrorText(std::move(socketErrorText))
    {
    }
    QAbstractSocket::SocketError socketError() const { return m_socketError; }
    QString socketErrorText() const { return m_socketErrorText; }

private:
    QAbstractSocket::SocketError m_socketError;
    QString m_socketErrorText;
};

class WebSocketServer : public QObject
{
    Q_OBJECT
public:
    static constexpr quint16 kDefaultPort = 9876;
    // A request head larger than this, or not complete within the time limit, is refused.
    static constexpr qsizetype kDefaultMaxHeadBytes = 16 * 1024;
    static constexpr std::chrono::milliseconds kDefaultHeadTimeout{10000};

    using MessageHandler = std::function<void(const Json &)>;

    // `connection` publishes true when a client is accepted and false when the current client
    // goes; it must outlive the server. Port 0 binds any free port (see boundPort()).
    explicit WebSocketServer(Broadcast<bool> &connection, quint16 port = kDefaultPort,
                             QObject *parent = nullptr);
    ~WebSocketServer() override;

    void setMessageHandler(MessageHandler handler);
    void setHeadLimits(qsizetype maxBytes, std::chrono::milliseconds timeout);

    // Binds 127.0.0.1 at the configured port and serves requests; throws ServerBindError when
    // the port cannot be bound. A second call on a listening server does nothing.
    QCoro::Task<void> start();

    // Sends the object as one text message to the current client; without a client it is dropped.
    void send(const Json &message);

    // true each time a client is accepted, false when the current client goes; no present value.
    Stream<bool> connectionStream() const;

    bool isListening() const;
    quint16 boundPort() const; // the port actually bound, 0 before start()
    bool hasClient() const;

    // Whether an Origin header value names a browser extension (chrome-extension://<id>, ...).
    static bool isExtensionOrigin(const QByteArray &origin);
    // Whether a complete request head (up to and including the blank line) is a WebSocket
    // opening handshake from a browser extension.
    static bool isAcceptableUpgrade(const QByteArray &head);

    // Messages nest far less deeply than this; deeper text is dropped unread, so that no later
    // copy or walk of a message can exhaust the stack.
    static constexpr int kMaxMessageDepth = 64;
    // The JSON object a text message holds, or none (not JSON, not an object, or too deep).
    static std::optional<Json> decodeMessage(std::string_view text);

private:
    void onIncoming();
    void inspectHead(QTcpSocket *socket);
    void reject(QTcpSocket *socket);
    void onUpgraded();
    void onTextMessage(const QString &text);
    void onClientGone(QWebSocket *client);

    Broadcast<bool> &m_connection;
    quint16 m_port;
    qsizetype m_maxHeadBytes = kDefaultMaxHeadBytes;
    std::chrono::milliseconds m_headTimeout = kDefaultHeadTimeout;
    MessageHandler m_handler;
    QTcpServer *m_listener = nullptr;
    QWebSocketServer *m_upgrader = nullptr;
    QPointer<QWebSocket> m_client;
};

} // namespace tavlin
