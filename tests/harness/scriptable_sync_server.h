#pragma once

// A sync service for tests: a WebSocket server on the loopback interface that decodes every
// binary MessagePack frame it receives, records it, and answers as the test says.

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <optional>

class QWebSocket;
class QWebSocketServer;

namespace tavlin::test
{

class ScriptableSyncServer : public QObject
{
    Q_OBJECT
public:
    using Json = nlohmann::ordered_json;
    // Called for every decoded frame; what it returns is sent back on the same connection
    // (nothing when it returns none). The default answers every frame with a msg_id with an
    // empty data map.
    using Responder = std::function<std::optional<Json>(const Json &frame)>;

    explicit ScriptableSyncServer(QObject *parent = nullptr);
    ~ScriptableSyncServer() override;

    // Starts listening (port 0: any free port). Returns false when that fails.
    bool listen(const QHostAddress &address = QHostAddress::LocalHost, quint16 port = 0);
    // Stops listening and aborts every connection.
    void close();
    bool isListening() const;
    quint16 port() const;
    // The base URL a client is given: "ws://127.0.0.1:<port>/v1/socket".
    QString endpoint() const;

    void setResponder(Responder responder);

    // Every frame received, in order: decoded, and as the bytes that came.
    const QList<Json> &frames() const { return m_frames; }
    const QList<QByteArray> &rawFrames() const { return m_rawFrames; }
    // The received frames other than pings.
    QList<Json> requests() const;
    // The received ping frames.
    QList<Json> pings() const;
    // Text messages and binary messages that were not a MessagePack value.
    const QStringList &undecodable() const { return m_undecodable; }
    // The path (and query) each accepted connection asked for, in order.
    const QStringList &requestPaths() const { return m_paths; }
    int openConnections() const;
    int acceptedConnections() const { return m_paths.size(); }

    // Sends a map as one binary MessagePack message to every open connection.
    void send(const Json &frame);
    // Sends an event frame {service, event_type[, data]}.
    void pushEvent(const QString &service, const QString &eventType,
                   std::optional<Json> data = std::nullopt);
    void sendBinary(const QByteArray &bytes);
    void sendText(const QString &text);
    // Ends every connection without a closing handshake (a broken link).
    void dropConnections();
    // Ends every connection with a closing handshake.
    void closeConnections();

    // A reply to a request frame: {msg_id, data} with data (default {}) and error when given.
    static Json reply(const Json &request, std::optional<Json> data = Json::object(),
                      std::optional<Json> error = std::nullopt);
    static QByteArray encode(const Json &frame);

    // Processes events until at least count frames were received.
    bool waitForFrames(int count, int timeoutMs = 5000) const;
    bool waitForRequests(int count, int timeoutMs = 5000) const;

private:
    void onNewConnection();
    void onBinary(QWebSocket *socket, const QByteArray &bytes);

    std::unique_ptr<QWebSocketServer> m_server;
    QList<QWebSocket *> m_sockets;
    Responder m_responder;
    QList<Json> m_frames;
    QList<QByteArray> m_rawFrames;
    QStringList m_undecodable;
    QStringList m_paths;
};

} // namespace tavlin::test
