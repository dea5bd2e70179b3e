/*
 * Serves HTTP responses to tests from a loopback port the system picks, reading each connection's
 * bytes until a full head and its Content-Length body have arrived. Each accepted socket gets its
 * own buffer and answered flag, shared by every readyRead call on it. A parsed request is
 * recorded, matched to a route by its path alone, and answered with a status line, headers and
 * body, each optionally delayed, after which the server closes the connection. Connections whose
 * first byte is not an upper-case letter are recorded as foreign openings and aborted unanswered,
 * and a later route for the same path replaces the earlier one.
 */
#include "local_http_server.h"

#include <QHostAddress>
#include <QPointer>
#include <QTcpSocket>
#include <QTimer>

#include <memory>
#include <utility>

namespace tavlin::test
{

namespace
{

// Upper bound on bytes buffered while no blank line ending the head has been seen; past it the
// connection is aborted.
constexpr qsizetype kMaxHeadBytes = 64 * 1024;

// Unknown codes get the generic word "Status", so the status line still has its three parts.
QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 303:
        return "See Other";
    case 307:
        return "Temporary Redirect";
    case 308:
        return "Permanent Redirect";
    case 400:
        return "Bad Request";
    case 404:
        return "Not Found";
    case 500:
        return "Internal Server Error";
    default:
        return "Status";
    }
}

// Header names are matched without case, so a handler's "content-length" also stops the default
// one from being added.
bool hasHeader(const HttpHeaders &headers, const QByteArray &name)
{
    for (const auto &[key, value] : headers)
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return true;
    return false;
}

// Parses the head (request line and headers, without the blank line). False when malformed.
bool parseHead(const QByteArray &head, HttpRequest &request)
{
    const QList<QByteArray> lines = head.split('\n');
    const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
    if (requestLine.size() != 3 || !requestLine[2].startsWith("HTTP/1."))
        return false;
    request.method = requestLine[0];
    request.target = requestLine[1];
    const qsizetype query = request.target.indexOf('?');
    request.path = query < 0 ? request.target : request.target.left(query);
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines[i].trimmed();
        const qsizetype colon = line.indexOf(':');
        if (colon <= 0)
            return false;
        request.headers.append({line.left(colon).trimmed(), line.mid(colon + 1).trimmed()});
    }
    return true;
}

} // namespace

// Returns the first match only, so a repeated header yields its earliest value.
QByteArray HttpRequest::header(const QByteArray &name) const
{
    for (const auto &[key, value] : headers)
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    return {};
}

HttpResponse HttpResponse::html(const QByteArray &body, const QByteArray &contentType)
{
    HttpResponse response;
    response.headers = {{"Content-Type", contentType}};
    response.body = body;
    return response;
}

// Carries no body; the Content-Length of 0 is added when the answer is written.
HttpResponse HttpResponse::redirect(const QByteArray &location, int status)
{
    HttpResponse response;
    response.status = status;
    response.headers = {{"Location", location}};
    return response;
}

LocalHttpServer::LocalHttpServer(QObject *parent) : QObject(parent)
{
    connect(&m_server, &QTcpServer::newConnection, this, &LocalHttpServer::onNewConnection);
    // Port 0 makes the system choose a free port, which port() reads back.
    m_server.listen(QHostAddress::LocalHost, 0);
}

QString LocalHttpServer::baseUrl() const
{
    return QStringLiteral("http://127.0.0.1:%1").arg(port());
}

void LocalHttpServer::route(const QByteArray &path, HttpResponse response)
{
    // The response is captured once and returned unchanged for every request on that path.
    m_routes.insert(path,
                    [response = std::move(response)](const HttpRequest &) { return response; });
}

void LocalHttpServer::route(const QByteArray &path, Handler handler)
{
    m_routes.insert(path, std::move(handler));
}

void LocalHttpServer::onNewConnection()
{
    // Loops because one newConnection signal can stand for several pending sockets.
    while (QTcpSocket *socket = m_server.nextPendingConnection()) {
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        // Shared pointers give this connection's lambda state that survives between readyRead
        // calls.
        auto buffer = std::make_shared<QByteArray>();
        auto answered = std::make_shared<bool>(false);
        connect(socket, &QTcpSocket::readyRead, this, [this, socket, buffer, answered] {
            // Bytes are still read after the answer so they do not pile up, but they are ignored.
            buffer->append(socket->readAll());
            if (*answered)
                return;
            // A request line starts with an upper-case method name.
            const char first = buffer->at(0);
            // A request line starts with a method such as GET, so anything else (a TLS handshake,
            // for instance) is kept as a foreign opening and the socket aborted.
            if (first < 'A' || first > 'Z') {
                *answered = true;
                m_foreignOpenings.append(*buffer);
                socket->abort();
                return;
            }
            const qsizetype headEnd = buffer->indexOf("\r\n\r\n");
            if (headEnd < 0) {
                // An over-long head with no end in sight is cut off without any reply.
                if (buffer->size() > kMaxHeadBytes) {
                    *answered = true;
                    socket->abort();
                }
                return;
            }
            HttpRequest request;
            if (!parseHead(buffer->left(headEnd), request)) {
                *answered = true;
                socket->write(
                    "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
                socket->disconnectFromHost();
                return;
            }
            // A missing or non-numeric Content-Length reads as 0; with the head ending at offset
            // 100 and length 10, the request is complete once the buffer holds 114 bytes.
            const qsizetype length = request.header("Content-Length").toLongLong();
            if (buffer->size() - headEnd - 4 < length)
                return; // wait for the rest of the body
            request.body = buffer->mid(headEnd + 4, length);
            *answered = true;
            // Recorded before routing, so requests that end in 404 also appear in requests().
            m_requests.append(request);

            const auto handler = m_routes.constFind(request.path);
            HttpResponse response;
            if (handler != m_routes.constEnd()) {
                response = (*handler)(request);
            } else {
                response.status = 404;
                response.body = "not found";
            }

            QByteArray head = "HTTP/1.1 " + QByteArray::number(response.status) + ' ' +
                              reasonPhrase(response.status) + "\r\n";
            for (const auto &[name, value] : response.headers)
                head += name + ": " + value + "\r\n";
            // Content-Length defaults to the body size and Connection to close, only when the
            // handler did not set them.
            if (!hasHeader(response.headers, "Content-Length"))
                head += "Content-Length: " + QByteArray::number(response.body.size()) + "\r\n";
            if (!hasHeader(response.headers, "Connection"))
                head += "Connection: close\r\n";
            head += "\r\n";

            // The timers below may fire after the client has gone and the socket was deleted; the
            // QPointer turns null then and the sends are skipped.
            QPointer<QTcpSocket> guard(socket);
            auto sendBody = [guard, body = response.body] {
                if (!guard)
                    return;
                guard->write(body);
                guard->disconnectFromHost();
            };
            auto sendHead = [guard, head, sendBody, bodyDelay = response.bodyDelayMs] {
                if (!guard)
                    return;
                guard->write(head);
                // A body delay writes the head first and the body later, using the socket as the
                // timer's context so a destroyed socket cancels it.
                if (bodyDelay > 0)
                    QTimer::singleShot(bodyDelay, guard.data(), sendBody);
                else
                    sendBody();
            };
            if (response.delayMs > 0)
                QTimer::singleShot(response.delayMs, socket, sendHead);
            else
                sendHead();
        });
    }
}

} // namespace tavlin::test
