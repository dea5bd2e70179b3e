/*
 * Screens a new TCP connection before the WebSocket server sees it. The request head is only
 * peeked, never read, so an accepted socket still holds the whole request for the upgrade. A
 * connection ends in one of three ways: accepted is emitted, refuse sends an HTTP answer and
 * closes, or a disconnect or the timeout drops the socket. All three go through finish, which
 * stops the timer, detaches from the socket and schedules the gate's own deletion.
 */
#include "handshake_gate.h"

#include "server_log.h"

#include <QUrl>

namespace tavlin::server
{

namespace
{

// Upper bound on the peeked head. A head that fills it without a blank line gets 431.
constexpr qint64 kMaxHeadBytes = 16 * 1024;

} // namespace

HandshakeGate::HandshakeGate(QTcpSocket *socket, QString path, std::chrono::milliseconds timeout,
                             QObject *parent)
    : QObject(parent), m_socket(socket), m_path(std::move(path))
{
    // Until finish detaches the gate, a peer disconnect or the timeout both delete the socket as
    // well as the gate.
    connect(socket, &QTcpSocket::readyRead, this, &HandshakeGate::inspect);
    connect(socket, &QTcpSocket::disconnected, this, [this] {
        if (m_socket)
            m_socket->deleteLater();
        finish();
    });
    m_timer.setSingleShot(true);
    connect(&m_timer, &QTimer::timeout, this, [this] {
        if (m_socket) {
            m_socket->abort();
            m_socket->deleteLater();
        }
        finish();
    });
    m_timer.start(timeout);
    // Bytes that came in before readyRead was connected will not raise that signal again, so
    // inspect is queued once by hand. It is queued rather than called, so it runs after the
    // constructor returns and accepted is connected.
    if (socket->bytesAvailable() > 0)
        QMetaObject::invokeMethod(this, &HandshakeGate::inspect, Qt::QueuedConnection);
}

void HandshakeGate::finish()
{
    // Guards against a second run, since the timeout, a disconnect and the end of inspect can all
    // reach finish.
    if (m_done)
        return;
    m_done = true;
    m_timer.stop();
    // Once detached, the socket's later disconnects and the lambdas above no longer touch it, so
    // the socket is left to whoever handles it next.
    if (m_socket)
        m_socket->disconnect(this);
    deleteLater();
}

void HandshakeGate::inspect()
{
    if (m_done || !m_socket)
        return;
    // peek leaves the bytes in the socket buffer. Each readyRead peeks again from the start, so a
    // head that arrives in pieces is parsed once it is complete.
    const QByteArray head = m_socket->peek(kMaxHeadBytes);
    const qsizetype end = head.indexOf("\r\n\r\n");
    if (end < 0) {
        if (head.size() >= kMaxHeadBytes)
            refuse(431, "Request Header Fields Too Large", "Request head too large.\n");
        return;
    }
    const QList<QByteArray> lines = head.left(end).split('\n');
    // Lines were split on '\n', and trimming drops the '\r'. For example, "GET /sync HTTP/1.1"
    // splits into three parts.
    const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
    if (requestLine.size() != 3 || !requestLine[2].startsWith("HTTP/")) {
        refuse(400, "Bad Request", "Bad request.\n");
        return;
    }
    if (requestLine[0] != "GET") {
        refuse(405, "Method Not Allowed", "Only WebSocket upgrades are served here.\n");
        return;
    }
    // QUrl::path drops any query string, so "/sync?x=1" matches a path of "/sync".
    const QString path = QUrl(QString::fromLatin1(requestLine[1])).path();
    if (path != m_path) {
        refuse(
            404, "Not Found",
            QStringLiteral("Not found. The Tavlin sync socket is at %1.\n").arg(m_path).toUtf8());
        return;
    }
    bool upgrade = false;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines[i].trimmed();
        const qsizetype colon = line.indexOf(':');
        if (colon < 0)
            continue;
        // The header name is compared without regard to case, and the value only has to contain
        // "websocket" somewhere.
        if (line.left(colon).trimmed().toLower() == "upgrade" &&
            line.mid(colon + 1).trimmed().toLower().contains("websocket"))
            upgrade = true;
    }
    if (!upgrade) {
        refuse(426, "Upgrade Required",
               "This is the Tavlin sync socket; connect with a WebSocket client.\n");
        return;
    }
    // The socket is copied into a QPointer before finish, and the emit is skipped if the socket
    // has been deleted in the meantime.
    QPointer<QTcpSocket> socket = m_socket;
    finish();
    if (socket)
        Q_EMIT accepted(socket);
}

void HandshakeGate::refuse(int status, const char *reason, const QByteArray &body)
{
    qCInfo(lcSyncServer).noquote() << "[SyncServer] Refused HTTP request with" << status << "from"
                                   << m_socket->peerAddress().toString();
    QByteArray response = "HTTP/1.1 " + QByteArray::number(status) + ' ' + reason + "\r\n";
    response += "Content-Type: text/plain; charset=utf-8\r\n";
    response += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
    if (status == 426)
        response += "Upgrade: websocket\r\n";
    response += "Connection: close\r\n\r\n";
    response += body;
    // The raw pointer is kept because finish detaches the gate. Unread request bytes are dropped,
    // and the socket's own disconnected signal deletes it. If it is already unconnected after
    // disconnectFromHost, it is deleted directly instead.
    QTcpSocket *socket = m_socket;
    finish();
    socket->readAll();
    socket->write(response);
    connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    socket->disconnectFromHost();
    if (socket->state() == QAbstractSocket::UnconnectedState)
        socket->deleteLater();
}

} // namespace tavlin::server
