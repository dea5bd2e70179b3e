/*
 * Keeps one WebSocket connection to the sync endpoint, carrying msgpack frames, and turns it into
 * request/reply calls and event streams. connect() opens a socket once the transport policy allows
 * the address; the socket's signals drive openSucceeded, openFailed, onStreamError and
 * onStreamDone, which move the connection state and schedule backoff reconnects. send() numbers
 * each request, stores a PendingRequest under that msg_id and waits until handleMessage settles
 * it, a timeout passes, or disconnect fails it. Messages matching no pending request are routed by
 * service and event type to the channels made by subscribe().
 */
#include "services/sync/ws_client.h"

#include "config/environment.h"
#include "services/sync/api_exceptions.h"
#include "services/sync/secret_mask.h"
#include "services/sync/transport_policy.h"
#include "support/async.h"
#include "support/wakeup.h"

#include <QDeadlineTimer>
#include <QLoggingCategory>
#include <QWebSocket>

#include <exception>
#include <stdexcept>
#include <utility>

Q_LOGGING_CATEGORY(lcWsMsgpack, "tavlin.sync.ws")
Q_LOGGING_CATEGORY(lcSyncTransport, "tavlin.sync.transport")

namespace tavlin
{

namespace
{

bool defaultLogging()
{
    // When the build check throws std::logic_error, logging stays off instead of failing
    // construction.
    try {
        return Environment::isNonProductionBuild();
    } catch (const std::logic_error &) {
        return false;
    }
}

QString logForm(const Json &value)
{
    // Secrets are masked before the text form is made, so log lines never carry them verbatim.
    return MsgpackMessageEncoder::textForm(maskSecrets(value));
}

// The error of a reply or event: the top-level "error", else "error" inside "data".
Json errorOf(const Json &message, const Json &data)
{
    // A present but null "error" counts as no error, so lookup falls through to the one inside
    // "data".
    if (auto it = message.find("error"); it != message.end() && !it->is_null())
        return *it;
    if (data.is_object()) {
        if (auto it = data.find("error"); it != data.end() && !it->is_null())
            return *it;
    }
    return nullptr;
}

int codeOf(const Json &errorMap)
{
    // A missing or non-integer code yields 0, which matches none of the codes handled below.
    auto it = errorMap.find("code");
    if (it == errorMap.end() || !it->is_number_integer())
        return 0;
    return static_cast<int>(it->get<qint64>());
}

bool isUnauthorizedText(const Json &error)
{
    // Any string containing "401" is treated as an authorisation failure.
    return error.is_string() && error.get<std::string>().find("401") != std::string::npos;
}

} // namespace

namespace detail
{

// A request waiting for its reply: settled once, with a value or an error.
class PendingRequest
{
public:
    // Only the first of complete or fail takes effect; a late reply after a failure, or a second
    // settle, is ignored.
    void complete(Json data)
    {
        if (wakeup->isWoken())
            return;
        value = std::move(data);
        wakeup->wake();
    }
    void fail(std::exception_ptr e)
    {
        if (wakeup->isWoken())
            return;
        error = std::move(e);
        wakeup->wake();
    }
    bool isSettled() const { return wakeup->isWoken(); }

    // The waiter in send() blocks on this wakeup; waking it is what resumes the request.
    std::shared_ptr<Wakeup> wakeup = Wakeup::create();
    std::optional<Json> value;
    std::exception_ptr error;
};

} // namespace detail

QString wsConnectionStateName(WsConnectionState state)
{
    switch (state) {
    case WsConnectionState::disconnected:
        return QStringLiteral("disconnected");
    case WsConnectionState::connecting:
        return QStringLiteral("connecting");
    case WsConnectionState::connected:
        return QStringLiteral("connected");
    case WsConnectionState::reconnecting:
        return QStringLiteral("reconnecting");
    }
    // Reached only for a value outside the enumerators.
    return QStringLiteral("unknown");
}

WsClient::WsClient(TokenGetter tokenGetter, WsClientOptions options, QObject *parent)
    : QObject(parent), m_tokenGetter(std::move(tokenGetter)), m_options(std::move(options))
{
    // An explicit logging option overrides the build-based default.
    m_logging = m_options.logging.value_or(defaultLogging());
    m_heartbeatTimer.setSingleShot(false);
    QObject::connect(&m_heartbeatTimer, &QTimer::timeout, this, &WsClient::sendHeartbeat);
    m_reconnectTimer.setSingleShot(true);
    // The single-shot timer runs connect() detached, so a reconnect happens without any caller
    // awaiting it.
    QObject::connect(&m_reconnectTimer, &QTimer::timeout, this,
                     [this] { startDetached(connect(), QStringLiteral("Sync reconnection")); });
}

WsClient::~WsClient()
{
    m_reconnectTimer.stop();
    m_heartbeatTimer.stop();
    if (m_socket) {
        // Signals are cut before abort so the socket cannot call back into this object while it is
        // being destroyed.
        QObject::disconnect(m_socket, nullptr, this, nullptr);
        m_socket->abort();
    }
    // The map is swapped out first so failing requests cannot disturb the map being iterated;
    // every waiter sees DisconnectedException.
    auto pending = std::exchange(m_pending, {});
    for (auto &[id, request] : pending)
        request->fail(std::make_exception_ptr(DisconnectedException()));
    wakeStateWaiters();
}

std::unique_ptr<WsClient> WsClient::msgpack(TokenGetter tokenGetter, WsClientOptions options)
{
    return std::make_unique<WsClient>(std::move(tokenGetter), std::move(options));
}

int WsClient::reconnectDelayMs(int attemptsSoFar)
{
    constexpr int kBaseMs = 3000;
    constexpr int kMaxMs = 60000;
    // The cap before shifting also keeps large attempt counts from overflowing the shift. Attempts
    // 0 to 4 give 3000, 6000, 12000, 24000 and 48000 ms; 5 and above give 60000.
    if (attemptsSoFar >= 5)
        return kMaxMs;
    return std::min(kBaseMs << attemptsSoFar, kMaxMs);
}

QString WsClient::address() const
{
    // The endpoint from the options wins over the environment's; "/msgpack" is always appended.
    const QString endpoint =
        m_options.endpoint.isEmpty() ? Environment::current().endpoint : m_options.endpoint;
    return endpoint + QStringLiteral("/msgpack");
}

void WsClient::setUnauthorizedCallback(std::function<void()> callback)
{
    m_unauthorized = std::move(callback);
}

void WsClient::setState(WsConnectionState state)
{
    // Repeating the current state publishes nothing and wakes no waiter.
    if (state == m_state)
        return;
    const WsConnectionState old = std::exchange(m_state, state);
    log(QStringLiteral("State: %1 -> %2")
            .arg(wsConnectionStateName(old), wsConnectionStateName(state)));
    m_stateChannel.publish(state);
    wakeStateWaiters();
}

std::shared_ptr<Wakeup> WsClient::nextStateChange()
{
    // Each call makes a fresh one-shot wakeup, woken and discarded on the next state change or by
    // disconnect.
    m_stateWaiters.push_back(Wakeup::create());
    return m_stateWaiters.back();
}

void WsClient::wakeStateWaiters()
{
    for (auto &waiter : std::exchange(m_stateWaiters, {}))
        waiter->wake();
}

void WsClient::log(const QString &text) const
{
    if (m_logging)
        qCDebug(lcWsMsgpack).noquote() << QStringLiteral("[WS/msgpack] ") + text;
}

QString WsClient::token() const
{
    if (!m_tokenGetter)
        return {};
    return m_tokenGetter().value_or(QString());
}

QCoro::Task<void> WsClient::connect()
{
    // A second connect() while one is in flight returns at once instead of opening another socket.
    if (m_state == WsConnectionState::connected || m_state == WsConnectionState::connecting)
        co_return;
    m_reconnectTimer.stop();
    setState(WsConnectionState::connecting);
    // The attempt number lets the wait at the end tell when this particular attempt has ended.
    const quint64 attempt = ++m_attemptId;

    try {
        const QUrl url(address());
        // The default port is used only for the log line; the socket opens the URL as it is.
        const int defaultPort = url.scheme() == QLatin1String("wss") ? 443 : 80;
        log(QStringLiteral("Connecting to %1:%2%3")
                .arg(url.host(), QString::number(url.port(defaultPort)), url.path()));
        if (const auto refusal = transportRefusal(url)) {
            // A setting of the build, not a network failure: retrying cannot help.
            qCWarning(lcSyncTransport).noquote() << "[Sync] Sync connection refused:" << *refusal;
            m_lastError = *refusal;
            log(QStringLiteral("Connection failed: %1").arg(*refusal));
            // Marking the attempt finished before the state change lets any waiter exit; no
            // reconnect is scheduled here.
            m_finishedAttemptId = attempt;
            setState(WsConnectionState::disconnected);
            co_return;
        }

        dropSocket();
        // The socket is parented to this client, and each handler below captures it so signals
        // from a replaced socket are ignored.
        auto *socket = new QWebSocket(QString(), QWebSocketProtocol::VersionLatest, this);
        m_socket = socket;
        m_socketOpen = false;
        QObject::connect(socket, &QWebSocket::connected, this, [this, socket] {
            if (socket == m_socket && !m_socketOpen)
                openSucceeded();
        });
        // An error before the handshake completes is a failed open; after it, a stream error.
        QObject::connect(socket, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), this,
                         [this, socket] {
                             if (socket != m_socket)
                                 return;
                             if (m_socketOpen)
                                 onStreamError();
                             else
                                 openFailed(socket->errorString());
                         });
        QObject::connect(socket, &QWebSocket::disconnected, this, [this, socket] {
            if (socket != m_socket)
                return;
            if (m_socketOpen)
                onStreamDone();
            else
                openFailed(QStringLiteral("connection closed during the handshake"));
        });
        QObject::connect(socket, &QWebSocket::binaryMessageReceived, this,
                         [this, socket](const QByteArray &bytes) {
                             if (socket == m_socket && m_socketOpen)
                                 onMessage(bytes);
                         });
        QObject::connect(socket, &QWebSocket::textMessageReceived, this,
                         [this, socket](const QString &text) {
                             if (socket == m_socket && m_socketOpen)
                                 onTextMessage(text);
                         });
        // The handlers above must be connected before open() so no early signal is missed.
        socket->open(url);
    } catch (const std::exception &e) {
        openFailed(QString::fromUtf8(e.what()));
    }

    // Wait until this attempt has ended one way or the other.
    QPointer<WsClient> self(this);
    // openSucceeded, openFailed and disconnect all set m_finishedAttemptId, which ends this loop;
    // the QPointer stops it if the client is destroyed meanwhile.
    while (self && self->m_finishedAttemptId < attempt)
        co_await self->nextStateChange()->wait();
}

void WsClient::openSucceeded()
{
    m_socketOpen = true;
    m_finishedAttemptId = m_attemptId;
    m_lastError.clear();
    log(QStringLiteral("Connected"));
    // A successful open resets the backoff, so the next failure waits 3000 ms again.
    m_reconnectAttempts = 0;
    m_heartbeatTimer.start(m_options.heartbeatIntervalMs);
    setState(WsConnectionState::connected);
}

void WsClient::openFailed(const QString &error)
{
    m_finishedAttemptId = m_attemptId;
    m_lastError = error;
    log(QStringLiteral("Connection failed: %1").arg(error));
    // The socket is dropped before the state change so handlers reacting to "disconnected" never
    // see the failed socket.
    dropSocket();
    setState(WsConnectionState::disconnected);
    scheduleReconnect();
}

void WsClient::dropSocket()
{
    QWebSocket *socket = m_socket;
    // m_socket is cleared first, so every captured-socket handler treats this socket as replaced.
    m_socket = nullptr;
    m_socketOpen = false;
    if (!socket)
        return;
    QObject::disconnect(socket, nullptr, this, nullptr);
    if (socket->state() == QAbstractSocket::ConnectedState) {
        // Let the closing handshake finish, but never keep the socket for long.
        QObject::connect(socket, &QWebSocket::disconnected, socket, &QObject::deleteLater);
        // Deletion follows whichever comes first, the close handshake's end or five seconds.
        QTimer::singleShot(5000, socket, &QObject::deleteLater);
        socket->close();
    } else {
        socket->abort();
        socket->deleteLater();
    }
}

void WsClient::disconnect()
{
    log(QStringLiteral("Disconnecting"));
    m_reconnectTimer.stop();
    m_heartbeatTimer.stop();
    dropSocket();
    // Ends any in-flight attempt without scheduling a reconnect, unlike openFailed and
    // onStreamDone.
    m_finishedAttemptId = m_attemptId;
    setState(WsConnectionState::disconnected);
    auto pending = std::exchange(m_pending, {});
    for (auto &[id, request] : pending)
        request->fail(std::make_exception_ptr(DisconnectedException()));
    // A waiting connect() must see its attempt end even when the state did not change.
    wakeStateWaiters();
}

void WsClient::scheduleReconnect()
{
    // After kMaxReconnectAttempts consecutive failures the client stays disconnected until
    // connect() is called again.
    if (m_reconnectAttempts >= kMaxReconnectAttempts) {
        log(QStringLiteral("Max reconnect attempts reached"));
        return;
    }
    m_reconnectTimer.stop();
    const int delay = reconnectDelayMs(m_reconnectAttempts);
    ++m_reconnectAttempts;
    // The reconnectTimer option can change the delay actually used; the log still shows the
    // computed delay.
    m_reconnectTimer.start(m_options.reconnectTimer ? m_options.reconnectTimer(delay) : delay);
    // Setting "reconnecting" also lets the timer's connect() proceed, since connect() returns
    // early only while connected or connecting.
    setState(WsConnectionState::reconnecting);
    log(QStringLiteral("Reconnecting in %1ms (attempt %2)")
            .arg(QString::number(delay), QString::number(m_reconnectAttempts)));
}

void WsClient::sendHeartbeat()
{
    if (m_state != WsConnectionState::connected || !m_socket || !m_socketOpen)
        return;
    log(QStringLiteral(">> PING"));
    Json frame = Json::object();
    // The ping takes a fresh msg_id but no pending entry, so any reply falls to event routing in
    // handleMessage.
    frame["msg_id"] = ++m_lastMessageId;
    frame["service"] = "ping";
    frame["auth_token"] = token().toStdString();
    frame["data"] = Json{{"action", "ping"}};
    m_socket->sendBinaryMessage(m_encoder.encode(frame));
}

void WsClient::onStreamError()
{
    log(QStringLiteral("Stream error: %1").arg(m_socket ? m_socket->errorString() : QString()));
    // The socket is left in place; the scheduled connect() drops it before opening a new one.
    scheduleReconnect();
}

void WsClient::onStreamDone()
{
    log(QStringLiteral("Connection closed by server"));
    m_heartbeatTimer.stop();
    // The heartbeat stops and the socket is dropped before the state change, so no ping goes to
    // the closed socket.
    dropSocket();
    setState(WsConnectionState::disconnected);
    scheduleReconnect();
}

void WsClient::onMessage(const QByteArray &bytes)
{
    try {
        // Decode failures, and any std::exception that handleMessage throws, are logged and the
        // message dropped.
        handleMessage(m_encoder.decode(bytes));
    } catch (const std::exception &e) {
        log(QStringLiteral("Failed to parse message: %1").arg(QString::fromUtf8(e.what())));
    }
}

void WsClient::onTextMessage(const QString &text)
{
    try {
        handleMessage(m_encoder.decode(text));
    } catch (const std::exception &e) {
        log(QStringLiteral("Failed to parse message: %1").arg(QString::fromUtf8(e.what())));
    }
}

void WsClient::callUnauthorized()
{
    if (m_unauthorized)
        m_unauthorized();
}

void WsClient::handleMessage(const Json &message)
{
    Json data = message.value("data", Json());
    // A "data" that is neither a map nor null makes the whole message invalid.
    if (!data.is_null() && !data.is_object())
        throw FormatException(QStringLiteral("Expected Map for data, got %1")
                                  .arg(MsgpackMessageEncoder::kindOf(data)));
    // The error is read before a null "data" is replaced by an empty map.
    const Json error = errorOf(message, data);
    if (data.is_null())
        data = Json::object();

    if (auto idIt = message.find("msg_id"); idIt != message.end() && idIt->is_number_integer()) {
        const qint64 id = idIt->get<qint64>();
        // The entry is removed before settling, so the reply is matched to its request only once.
        if (auto it = m_pending.find(id); it != m_pending.end()) {
            std::shared_ptr<detail::PendingRequest> request = it->second;
            m_pending.erase(it);
            if (error.is_null()) {
                log(QStringLiteral("<< #%1 OK %2").arg(QString::number(id), logForm(data)));
                request->complete(std::move(data));
                return;
            }
            log(QStringLiteral("<< #%1 ERROR (%2): %3")
                    .arg(QString::number(id), MsgpackMessageEncoder::kindOf(error),
                         logForm(error)));
            if (error.is_object()) {
                const int code = codeOf(error);
                auto msg = error.find("msg");
                const QString text = msg == error.end() || msg->is_null()
                                         ? QStringLiteral("Unknown error")
                                         : MsgpackMessageEncoder::textForm(*msg);
                // A -401 code also triggers the unauthorised callback, while the caller still gets
                // an ApiException carrying that code.
                if (code == -401)
                    callUnauthorized();
                request->fail(std::make_exception_ptr(ApiException(text, code)));
            } else if (isUnauthorizedText(error)) {
                callUnauthorized();
                request->fail(std::make_exception_ptr(UnauthorizedException()));
            } else {
                // Any other error form becomes a ServerException with code -500 carrying the
                // error's text form.
                request->fail(std::make_exception_ptr(
                    ServerException(MsgpackMessageEncoder::textForm(error), -500)));
            }
            return;
        }
    }

    // A message with no matching pending request is an event; it can still report an unauthorised
    // error.
    if (!error.is_null()) {
        log(QStringLiteral("<< PUSH ERROR (%1): %2")
                .arg(MsgpackMessageEncoder::kindOf(error), logForm(error)));
        if ((error.is_object() && codeOf(error) == -401) || isUnauthorizedText(error))
            callUnauthorized();
    }
    const auto service = message.find("service");
    const auto eventType = message.find("event_type");
    if (service == message.end() || eventType == message.end() || !service->is_string() ||
        !eventType->is_string())
        return;
    // Events are keyed "service:event_type", the same key that subscribe() uses.
    const QString key = QString::fromStdString(service->get<std::string>()) + u':' +
                        QString::fromStdString(eventType->get<std::string>());
    log(QStringLiteral("<< EVENT %1 %2").arg(key, logForm(data)));
    // An event for a key nobody has subscribed to is dropped.
    if (auto it = m_subscriptions.find(key); it != m_subscriptions.end())
        it->second->publish(data);
}

QCoro::Task<Json> WsClient::send(QString service, QString action, Json payload)
{
    QPointer<WsClient> self(this);
    if (m_state == WsConnectionState::connecting) {
        const QDeadlineTimer deadline(m_options.connectWaitMs);
        // Each wait is bounded by the time left, so the whole wait for a connection never exceeds
        // connectWaitMs.
        while (self && self->m_state == WsConnectionState::connecting) {
            const qint64 remaining = deadline.remainingTime();
            if (remaining <= 0)
                throw ServerException(QStringLiteral("WebSocket connection timed out"), -500);
            co_await self->nextStateChange()->wait(static_cast<int>(remaining));
        }
    }
    if (!self || m_state != WsConnectionState::connected || !m_socket || !m_socketOpen)
        throw ServerException(QStringLiteral("WebSocket not connected"), -500);

    if (payload.is_null())
        payload = Json::object();
    const qint64 id = ++m_lastMessageId;
    auto request = std::make_shared<detail::PendingRequest>();
    // The request is registered before the frame goes out, so even an immediate reply finds its
    // entry.
    m_pending[id] = request;

    Json frame = Json::object();
    frame["msg_id"] = id;
    frame["service"] = service.toStdString();
    frame["auth_token"] = token().toStdString();
    Json body = Json::object();
    body["action"] = action.toStdString();
    body["data"] = payload;
    // The frame is {msg_id, service, auth_token, data: {action, data: payload}}.
    frame["data"] = std::move(body);
    log(QStringLiteral(">> #%1 %2/%3 %4")
            .arg(QString::number(id), service, action, logForm(payload)));
    m_socket->sendBinaryMessage(m_encoder.encode(frame));

    co_await request->wakeup->wait(m_options.requestTimeoutMs);
    if (!request->isSettled()) {
        if (self) {
            self->log(
                QStringLiteral("!! #%1 TIMEOUT %2/%3").arg(QString::number(id), service, action));
            // Only this request's own entry is removed on timeout, and only if it is still there.
            if (auto it = self->m_pending.find(id);
                it != self->m_pending.end() && it->second == request)
                self->m_pending.erase(it);
        }
        throw TimeoutException(QStringLiteral("WebSocket request timed out"), id);
    }
    if (request->error)
        std::rethrow_exception(request->error);
    co_return std::move(*request->value);
}

QCoro::Task<Json> WsClient::sendWithSubAction(QString service, QString action, QString subAction,
                                              std::optional<Json> payload)
{
    Json body = Json::object();
    body["action"] = subAction.toStdString();
    // The sub-action nests one level deeper: the frame's data becomes {action, data: {action:
    // subAction, data: payload}}.
    body["data"] = payload && !payload->is_null() ? std::move(*payload) : Json::object();
    co_return co_await send(std::move(service), std::move(action), std::move(body));
}

Stream<Json> WsClient::subscribe(const QString &service, const QString &eventType)
{
    // One channel per key is made on first use and shared by all later subscribers to it.
    auto &channel = m_subscriptions[service + u':' + eventType];
    if (!channel)
        channel = std::make_unique<Broadcast<Json>>();
    return channel->stream();
}

Stream<WsConnectionState> WsClient::connectionState()
{
    QPointer<WsClient> self(this);
    return Stream<WsConnectionState>(
        [self](Stream<WsConnectionState>::Listener listener) -> Subscription {
            if (!self)
                return {};
            // Each new listener first gets the current state, then every later change.
            listener(self->m_state);
            // The listener may have destroyed the client, so the pointer is checked again before
            // listening.
            if (!self)
                return {};
            return self->m_stateChannel.listen(std::move(listener));
        });
}

} // namespace tavlin
