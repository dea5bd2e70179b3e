/*
 * Serves one browser extension over a local WebSocket. Each TCP connection is held unread while
 * onIncoming and inspectHead peek at its HTTP head. An upgrade that isAcceptableUpgrade accepts
 * goes to QWebSocketServer with its bytes intact, and anything else gets a 403 from reject. A
 * newly upgraded client replaces the current one, and each change of current client is published
 * on the shared broadcast. Text messages pass the depth-limited parse in decodeMessage before
 * reaching the handler.
 */
#include "services/web_socket_server.h"

#include <QHostAddress>
#include <QList>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QWebSocket>
#include <QWebSocketServer>

#include <sys/socket.h>

#include <string>

namespace tavlin
{

namespace
{

// Written raw by reject, before any WebSocket layer sees the connection.
constexpr char kForbidden[] = "HTTP/1.1 403 Forbidden\r\n"
                              "Content-Length: 0\r\n"
                              "Connection: close\r\n"
                              "\r\n";

// How long a refused peer may keep sending before its connection is cut.
constexpr int kLingerMs = 2000;

// Schemes under which browsers run their extensions' pages and workers.
const QList<QByteArray> &extensionSchemes()
{
    // isExtensionOrigin lower-cases the scheme before the lookup, so these entries must stay lower
    // case.
    static const QList<QByteArray> schemes{
        "chrome-extension", "moz-extension",        "safari-web-extension",
        "safari-extension", "ms-browser-extension", "extension",
    };
    return schemes;
}

// Ignores surrounding spaces and letter case, so "keep-alive, Upgrade" contains "upgrade".
bool hasToken(const QByteArray &value, const QByteArray &token)
{
    for (const QByteArray &part : value.split(',')) {
        if (part.trimmed().compare(token, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

struct RequestHead {
    QByteArray method;
    QByteArray version;
    QList<QPair<QByteArray, QByteArray>> headers;

    // Returns every value of a name in order, which lets the handshake insist on exactly one
    // occurrence.
    QList<QByteArray> values(const QByteArray &name) const
    {
        QList<QByteArray> out;
        for (const auto &[key, value] : headers) {
            if (key.compare(name, Qt::CaseInsensitive) == 0)
                out << value;
        }
        return out;
    }
};

// Parses "METHOD target HTTP/x.y" and "Name: value" lines; false when the head is malformed.
bool parseHead(const QByteArray &head, RequestHead &out)
{
    const QList<QByteArray> lines = head.split('\n');
    if (lines.isEmpty())
        return false;
    auto stripCr = [](QByteArray line) {
        if (line.endsWith('\r'))
            line.chop(1);
        return line;
    };
    const QList<QByteArray> request = stripCr(lines.first()).split(' ');
    // A double space or a missing part gives a count other than three.
    if (request.size() != 3 || request[0].isEmpty() || request[1].isEmpty())
        return false;
    out.method = request[0];
    out.version = request[2];
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = stripCr(lines[i]);
        if (line.isEmpty())
            continue; // the blank line that ends the head
        if (line.startsWith(' ') || line.startsWith('\t'))
            return false; // folded header lines are obsolete and refused
        const qsizetype colon = line.indexOf(':');
        if (colon <= 0)
            return false;
        const QByteArray name = line.left(colon);
        if (name.contains(' ') || name.contains('\t'))
            return false;
        out.headers.append({name, line.mid(colon + 1).trimmed()});
    }
    return true;
}

} // namespace

// Every check must pass. A duplicated handshake header is refused just as a missing one is, and a
// request without an Origin fails.
bool WebSocketServer::isAcceptableUpgrade(const QByteArray &head)
{
    RequestHead request;
    if (!parseHead(head, request))
        return false;
    if (request.method != "GET" || request.version != "HTTP/1.1")
        return false;
    auto single = [&](const QByteArray &name, QByteArray &value) {
        const QList<QByteArray> found = request.values(name);
        if (found.size() != 1)
            return false;
        value = found.first();
        return true;
    };
    QByteArray upgrade, connection, key, version, origin;
    if (!single("Upgrade", upgrade) || !hasToken(upgrade, "websocket"))
        return false;
    if (!single("Connection", connection) || !hasToken(connection, "upgrade"))
        return false;
    if (!single("Sec-WebSocket-Key", key) || key.isEmpty())
        return false;
    if (!single("Sec-WebSocket-Version", version) || version.isEmpty())
        return false;
    return single("Origin", origin) && isExtensionOrigin(origin);
}

// The parser callback sees each nesting depth, and going past kMaxMessageDepth throws a local type
// that only this function catches, so parsing stops at that point. With exceptions turned off,
// other syntax errors give a discarded value. Arrays and scalars are refused like malformed text.
std::optional<Json> WebSocketServer::decodeMessage(std::string_view text)
{
    struct TooDeep {
    };
    try {
        Json value = Json::parse(
            text.begin(), text.end(),
            [](int depth, Json::parse_event_t, Json &) {
                if (depth > kMaxMessageDepth)
                    throw TooDeep{};
                return true;
            },
            false);
        if (value.is_discarded() || !value.is_object())
            return std::nullopt;
        return value;
    } catch (const TooDeep &) {
        return std::nullopt;
    }
}

// m_connection is only a reference, so the broadcast must outlive the server. The listener and
// upgrader are children and are deleted with it.
WebSocketServer::WebSocketServer(Broadcast<bool> &connection, quint16 port, QObject *parent)
    : QObject(parent), m_connection(connection), m_port(port), m_listener(new QTcpServer(this)),
      m_upgrader(new QWebSocketServer(QStringLiteral("Tavlin Workspaces"),
                                      QWebSocketServer::NonSecureMode, this))
{
    connect(m_listener, &QTcpServer::newConnection, this, &WebSocketServer::onIncoming);
    connect(m_upgrader, &QWebSocketServer::newConnection, this, &WebSocketServer::onUpgraded);
}

WebSocketServer::~WebSocketServer()
{
    // Connections go first and quietly: nothing is published while the server is torn down.
    const auto clients = findChildren<QWebSocket *>(Qt::FindDirectChildrenOnly);
    for (QWebSocket *client : clients) {
        // Cutting the signals first keeps the disconnected signal raised during deletion from
        // reaching onClientGone.
        client->disconnect(this);
        delete client;
    }
}

void WebSocketServer::setMessageHandler(MessageHandler handler)
{
    m_handler = std::move(handler);
}

// The timeout and read buffer size are applied when a connection is accepted, so they reach only
// later connections. inspectHead reads the byte cap on every call.
void WebSocketServer::setHeadLimits(qsizetype maxBytes, std::chrono::milliseconds timeout)
{
    m_maxHeadBytes = maxBytes;
    m_headTimeout = timeout;
}

QCoro::Task<void> WebSocketServer::start()
{
    if (m_listener->isListening())
        co_return;
    if (!m_listener->listen(QHostAddress::LocalHost, m_port)) {
        throw ServerBindError(
            QStringLiteral("SocketException: Failed to create server socket (%1), "
                           "address = 127.0.0.1, port = %2")
                .arg(m_listener->errorString())
                .arg(m_port)
                .toStdString(),
            m_listener->serverError(), m_listener->errorString());
    }
}

void WebSocketServer::send(const Json &message)
{
    if (!m_client)
        return;
    // The compact dump replaces invalid UTF-8 in strings instead of throwing.
    const std::string text = message.dump(-1, ' ', false, Json::error_handler_t::replace);
    m_client->sendTextMessage(QString::fromStdString(text));
}

Stream<bool> WebSocketServer::connectionStream() const
{
    return m_connection.stream();
}

bool WebSocketServer::isListening() const
{
    return m_listener->isListening();
}

quint16 WebSocketServer::boundPort() const
{
    return m_listener->isListening() ? m_listener->serverPort() : 0;
}

bool WebSocketServer::hasClient() const
{
    return !m_client.isNull();
}

bool WebSocketServer::isExtensionOrigin(const QByteArray &origin)
{
    // scheme "://" extension id; an origin carries neither path, port nor user part.
    static const QRegularExpression shape(QStringLiteral("^([A-Za-z][A-Za-z0-9+.-]*)://"
                                                         "[A-Za-z0-9](?:[A-Za-z0-9._-]*)$"));
    const QRegularExpressionMatch match = shape.match(QString::fromLatin1(origin));
    if (!match.hasMatch())
        return false;
    const QByteArray scheme = match.captured(1).toLatin1().toLower();
    return extensionSchemes().contains(scheme);
}

void WebSocketServer::onIncoming()
{
    while (QTcpSocket *socket = m_listener->nextPendingConnection()) {
        // Keep at most one byte over the cap in memory while the head is read.
        socket->setReadBufferSize(m_maxHeadBytes + 1);
        auto *deadline = new QTimer(socket);
        deadline->setObjectName(QStringLiteral("headDeadline"));
        deadline->setSingleShot(true);
        // A connection whose head is not complete and acceptable before the deadline is refused.
        connect(deadline, &QTimer::timeout, this, [this, socket] { reject(socket); });
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { inspectHead(socket); });
        // A peer that leaves before a decision frees its socket. This link is cut on hand-off, so
        // the upgrader then governs the socket's lifetime.
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        deadline->start(m_headTimeout);
        // Bytes may already be buffered, so the head is checked at once rather than only on
        // readyRead.
        inspectHead(socket);
    }
}

void WebSocketServer::inspectHead(QTcpSocket *socket)
{
    // peek leaves the bytes in place for the handshake. With a cap of 8192, a head whose
    // terminator ends at byte 8192 is inspected. A terminator ending later, or 8193 bytes with no
    // terminator, leads to a refusal.
    const QByteArray seen = socket->peek(m_maxHeadBytes + 1);
    const qsizetype end = seen.indexOf("\r\n\r\n");
    if (end < 0 || end + 4 > m_maxHeadBytes) {
        if (seen.size() > m_maxHeadBytes)
            reject(socket);
        return; // wait for more
    }
    if (!isAcceptableUpgrade(seen.left(end + 4))) {
        reject(socket);
        return;
    }
    // Hand the untouched bytes to the WebSocket handshake.
    socket->disconnect(this);
    // This link has the socket as receiver, so socket->disconnect(this) leaves it in place and it
    // has to be cut on its own.
    disconnect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    delete socket->findChild<QTimer *>(QStringLiteral("headDeadline"));
    socket->setReadBufferSize(0);
    socket->setParent(m_upgrader);
    m_upgrader->handleConnection(socket);
}

// Reached from inspectHead or from the deadline. Cutting this server's slots stops further
// inspection, and deleting the timer prevents a second reject.
void WebSocketServer::reject(QTcpSocket *socket)
{
    socket->disconnect(this);
    delete socket->findChild<QTimer *>(QStringLiteral("headDeadline"));
    socket->setReadBufferSize(0);
    socket->readAll();
    // Answer, stop sending, and discard what the peer still sends until it closes, so that the
    // answer is not lost to a reset caused by unread input.
    connect(socket, &QTcpSocket::readyRead, socket, [socket] { socket->readAll(); });
    auto shutDownSending = [socket] {
        // Half-closes only once all queued bytes are out and a descriptor still exists. It runs
        // after each write and once directly, because flush may already have sent everything.
        if (socket->bytesToWrite() == 0 && socket->socketDescriptor() != -1)
            ::shutdown(static_cast<int>(socket->socketDescriptor()), SHUT_WR);
    };
    connect(socket, &QTcpSocket::bytesWritten, socket, shutDownSending);
    // Whatever the peer does, the connection is aborted and freed after kLingerMs.
    QTimer::singleShot(kLingerMs, socket, [socket] {
        socket->abort();
        socket->deleteLater();
    });
    socket->write(kForbidden, sizeof(kForbidden) - 1);
    socket->flush();
    shutDownSending();
}

// The newest client always becomes current. The previous one is asked to close normally and
// aborted after kLingerMs. true is published once per upgraded client, even when that client
// replaces another.
void WebSocketServer::onUpgraded()
{
    while (QWebSocket *client = m_upgrader->nextPendingConnection()) {
        // Moves the client from the upgrader to this server, so the destructor finds it among its
        // direct children.
        client->setParent(this);
        QWebSocket *previous = m_client.data();
        m_client = client;
        if (previous) {
            previous->close(QWebSocketProtocol::CloseCodeNormal);
            QTimer::singleShot(kLingerMs, previous, [previous] { previous->abort(); });
        }
        connect(client, &QWebSocket::textMessageReceived, this, &WebSocketServer::onTextMessage);
        // Either disconnection or an error ends the client. onClientGone cuts the client's signals
        // to this server at once, so only the first of the two takes effect.
        connect(client, &QWebSocket::disconnected, this, [this, client] { onClientGone(client); });
        connect(client, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), this,
                [this, client] { onClientGone(client); });
        m_connection.publish(true);
    }
}

void WebSocketServer::onTextMessage(const QString &text)
{
    if (!m_handler)
        return;
    const std::string bytes = text.toStdString();
    const std::optional<Json> message = decodeMessage(bytes);
    if (!message)
        return;
    try {
        m_handler(*message);
    } catch (...) {
        // A message that cannot be handled is dropped.
    }
}

void WebSocketServer::onClientGone(QWebSocket *client)
{
    client->disconnect(this);
    // deleteLater rather than delete, because this runs inside one of the client's own signals.
    if (client->state() != QAbstractSocket::UnconnectedState)
        client->abort();
    client->deleteLater();
    if (client != m_client)
        return; // replaced earlier: its end is silent
    m_client.clear();
    m_connection.publish(false);
}

} // namespace tavlin
