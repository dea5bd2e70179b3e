#pragma once

#include "services/sync/msgpack_message_encoder.h"
#include "support/stream.h"
#include "support/wakeup.h"

#include <QCoro/QCoroTask>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QUrl>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

class QWebSocket;

namespace tavlin
{

namespace detail
{
class PendingRequest;
}

enum class WsConnectionState { disconnected, connecting, connected, reconnecting };

QString wsConnectionStateName(WsConnectionState state);

// Timing of the client. The defaults are the product's; tests shorten them.
struct WsClientOptions {
    // Base URL of the sync service (path "/v1/socket"); empty means Environment::current().
    QString endpoint;
    // How long send() waits while a connection is being opened.
    int connectWaitMs = 15000;
    // How long send() waits for a reply.
    int requestTimeoutMs = 30000;
    // Interval of the keep-alive ping.
    int heartbeatIntervalMs = 30000;
    // Maps a delay of the reconnection schedule (3000, 6000, ... ms) to the time actually
    // waited before reconnecting. Identity when not set.
    std::function<int(int scheduledMs)> reconnectTimer;
    // Whether "[WS/msgpack]" lines are written; by default only in non-production builds.
    std::optional<bool> logging;
};

// The one connection to the sync service: MessagePack maps over a WebSocket, requests matched
// to replies by message number, events pushed by the service delivered to subscribers, a
// keep-alive ping, and reconnection with growing delays after the connection drops.
class WsClient : public QObject
{
    Q_OBJECT
public:
    using TokenGetter = std::function<std::optional<QString>()>;

    static constexpr int kMaxReconnectAttempts = 10;

    // The token getter is asked for the session token each time a frame is built.
    explicit WsClient(TokenGetter tokenGetter, WsClientOptions options = {},
                      QObject *parent = nullptr);
    ~WsClient() override;

    // The client speaking MessagePack, in state disconnected.
    static std::unique_ptr<WsClient> msgpack(TokenGetter tokenGetter, WsClientOptions options = {});

    // The delay of the reconnection schedule before attempt attemptsSoFar + 1.
    static int reconnectDelayMs(int attemptsSoFar);

    // The address connected to: the endpoint followed by "/msgpack".
    QString address() const;

    WsConnectionState state() const { return m_state; }
    int reconnectAttempts() const { return m_reconnectAttempts; }
    // Why the last connection attempt failed; empty after a successful one.
    QString lastError() const { return m_lastError; }

    // Called (without arguments) whenever the service reports the session invalid.
    void setUnauthorizedCallback(std::function<void()> callback);

    // Opens the connection; completes when connected or when the attempt failed (a reconnection
    // is then scheduled). Never throws. Returns at once while connected or connecting.
    QCoro::Task<void> connect();
    // Closes the connection on purpose; waiting requests fail with "WebSocket disconnected".
    void disconnect();

    // Sends one request and gives the reply's data map. Throws ServerException (-500) when not
    // connected, ApiException / UnauthorizedException / ServerException for error replies,
    // TimeoutException when no reply comes, DisconnectedException when disconnect() cuts it off.
    QCoro::Task<Json> send(QString service, QString action, Json payload);
    // send() with the payload {action: subAction, data: payload or {}}.
    QCoro::Task<Json> sendWithSubAction(QString service, QString action, QString subAction,
                                        std::optional<Json> payload = std::nullopt);

    // The data maps of the events for service ":" eventType.
    Stream<Json> subscribe(const QString &service, const QString &eventType);
    // The current state first, then every change.
    Stream<WsConnectionState> connectionState();

private:
    void setState(WsConnectionState state);
    // Woken at the next change of state (or when an attempt ends, or at destruction).
    std::shared_ptr<Wakeup> nextStateChange();
    void wakeStateWaiters();
    void log(const QString &text) const;
    QString token() const;

    void openSucceeded();
    void openFailed(const QString &error);
    void dropSocket();
    void scheduleReconnect();
    void sendHeartbeat();
    void onStreamError();
    void onStreamDone();
    void onMessage(const QByteArray &bytes);
    void onTextMessage(const QString &text);
    void handleMessage(const Json &message);
    void callUnauthorized();

    TokenGetter m_tokenGetter;
    WsClientOptions m_options;
    MsgpackMessageEncoder m_encoder;
    std::function<void()> m_unauthorized;
    QPointer<QWebSocket> m_socket;
    bool m_socketOpen = false; // the handshake of m_socket has completed
    quint64 m_attemptId = 0;   // connection attempts started
    quint64 m_finishedAttemptId = 0;
    QString m_lastError;
    qint64 m_lastMessageId = 0;
    int m_reconnectAttempts = 0;
    QTimer m_heartbeatTimer;
    QTimer m_reconnectTimer;
    std::map<qint64, std::shared_ptr<detail::PendingRequest>> m_pending;
    Broadcast<WsConnectionState> m_stateChannel;
    std::vector<std::shared_ptr<Wakeup>> m_stateWaiters;
    std::map<QString, std::unique_ptr<Broadcast<Json>>> m_subscriptions;
    WsConnectionState m_state = WsConnectionState::disconnected;
    bool m_logging = false;
};

} // namespace tavlin
