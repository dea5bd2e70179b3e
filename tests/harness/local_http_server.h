#pragma once

// A small HTTP/1.1 server on 127.0.0.1 (a free port) for tests that fetch over HTTP.
// Answers are routed by path (without the query); every answer closes its connection.

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPair>
#include <QString>
#include <QTcpServer>

#include <functional>

namespace tavlin::test
{

using HttpHeaders = QList<QPair<QByteArray, QByteArray>>;

struct HttpRequest {
    QByteArray method;
    QByteArray target; // as sent: path and query
    QByteArray path;   // target without the query
    HttpHeaders headers;
    QByteArray body;

    // First header of that name (compared without case), empty when absent.
    QByteArray header(const QByteArray &name) const;
};

struct HttpResponse {
    int status = 200;
    HttpHeaders headers; // Content-Length and Connection are added unless given
    QByteArray body;
    int delayMs = 0;     // wait before sending anything
    int bodyDelayMs = 0; // wait between the head and the body

    static HttpResponse html(const QByteArray &body,
                             const QByteArray &contentType = "text/html; charset=utf-8");
    static HttpResponse redirect(const QByteArray &location, int status = 302);
};

class LocalHttpServer : public QObject
{
    Q_OBJECT
public:
    using Handler = std::function<HttpResponse(const HttpRequest &)>;

    // Listens at once; isListening() tells whether that worked.
    explicit LocalHttpServer(QObject *parent = nullptr);

    bool isListening() const { return m_server.isListening(); }
    quint16 port() const { return m_server.serverPort(); }
    QString baseUrl() const; // "http://127.0.0.1:<port>"
    QString url(const QString &path) const { return baseUrl() + path; }

    // Paths without a route get 404.
    void route(const QByteArray &path, HttpResponse response);
    void route(const QByteArray &path, Handler handler);

    // Every request parsed so far, in arrival order.
    const QList<HttpRequest> &requests() const { return m_requests; }
    // The first bytes of connections that did not open with an HTTP request line
    // (a TLS handshake, for instance); such connections are closed unanswered.
    const QList<QByteArray> &foreignOpenings() const { return m_foreignOpenings; }

    // Stops accepting connections; open ones are left to finish.
    void close() { m_server.close(); }

private:
    void onNewConnection();

    QTcpServer m_server;
    QHash<QByteArray, Handler> m_routes;
    QList<HttpRequest> m_requests;
    QList<QByteArray> m_foreignOpenings;
};

} // namespace tavlin::test
