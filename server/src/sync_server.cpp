/*
 * Runs the sync service's network side: TCP or TLS listening, WebSocket upgrade, and decoding and
 * routing of MessagePack request frames to the account service and the sync engine. Accepted
 * sockets pass from acceptTcp through a HandshakeGate to the WebSocket server, then into
 * acceptWebSocket, which gives each one a Connection. Each binary message goes through
 * onBinaryMessage, dispatch, then handleAuth or handleSync, and ends in reply or replyError.
 * Password hashing runs on m_hashPool, and offThread brings the result back to the server thread.
 * Sync changes are fanned out through m_subscribers, with events per connection batched by its
 * timer.
 */
#include "sync_server.h"

#include "account_service.h"
#include "frame_codec.h"
#include "handshake_gate.h"
#include "password_hasher.h"
#include "server_log.h"
#include "store.h"
#include "sync_engine.h"

#include <QDir>
#include <QFile>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslServer>
#include <QTcpServer>
#include <QTimer>
#include <QWebSocket>
#include <QWebSocketServer>

#include <stdexcept>

namespace tavlin::server
{

// State of one accepted WebSocket. It is created in acceptWebSocket, owned through m_connections
// and deleted only in closeConnection.
struct SyncServer::Connection {
    QWebSocket *socket = nullptr;
    QSet<qint64> subscriptions;
    // A set, so several changes to one account before the timer fires still produce a single
    // event.
    QSet<qint64> pendingEvents; // accounts whose "sync_update" waits for the timer
    QTimer eventTimer;
};

namespace
{

QSslConfiguration tlsConfiguration(const QString &certificateFile, const QString &keyFile)
{
    // The whole chain in the file is used, with the first entry as the server's own certificate.
    const auto chain = QSslCertificate::fromPath(certificateFile, QSsl::Pem);
    if (chain.isEmpty() || chain.first().isNull())
        throw std::runtime_error("cannot read a PEM certificate from " +
                                 certificateFile.toStdString());
    QFile file(keyFile);
    if (!file.open(QIODevice::ReadOnly))
        throw std::runtime_error("cannot read the TLS key " + keyFile.toStdString());
    const QByteArray pem = file.readAll();
    QSslKey key;
    // The key file does not say its algorithm, so each supported one is tried until one parses.
    for (auto algorithm : {QSsl::Rsa, QSsl::Ec, QSsl::Dsa}) {
        key = QSslKey(pem, algorithm, QSsl::Pem, QSsl::PrivateKey);
        if (!key.isNull())
            break;
    }
    if (key.isNull())
        throw std::runtime_error("cannot read a PEM private key from " + keyFile.toStdString());
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    config.setLocalCertificateChain(chain);
    config.setPrivateKey(key);
    // Clients are not asked for a certificate; accounts are authenticated by token inside the
    // protocol instead.
    config.setPeerVerifyMode(QSslSocket::VerifyNone);
    return config;
}

std::string requestName(const std::string &service, const std::string &action,
                        const std::string &subAction)
{
    return service + "/" + action + "/" + subAction;
}

} // namespace

SyncServer::SyncServer(ServerOptions options, QObject *parent)
    : QObject(parent), m_options(std::move(options)), m_clock(m_options.clock, m_options.timeZone)
{
    m_hashPool.setMaxThreadCount(2); // argon2id takes 64 MiB per running hash
}

SyncServer::~SyncServer()
{
    // Pool workers hold a raw pointer to m_hasher, so they must finish before the members are
    // destroyed.
    m_hashPool.waitForDone();
    stop();
}

Store &SyncServer::store()
{
    // The store exists only after start() has succeeded.
    if (!m_store)
        throw std::logic_error("the server has not been started");
    return *m_store;
}

quint16 SyncServer::start()
{
    // A second start() is a no-op that returns the port already bound.
    if (m_listener)
        return port();
    if (m_options.dataDir.isEmpty())
        throw std::runtime_error("no data folder given");
    if (!QDir().mkpath(m_options.dataDir))
        throw std::runtime_error("cannot create the data folder " +
                                 m_options.dataDir.toStdString());
    const QString file = Store::fileIn(m_options.dataDir);
    // The file is created before Store opens it, so that it exists with owner-only permissions
    // from the start.
    if (!QFile::exists(file)) {
        // Readable by its owner only; SQLite gives its journal files the same mode.
        QFile created(file);
        if (created.open(QIODevice::WriteOnly))
            created.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
    }
    try {
        m_store = std::make_unique<Store>(file);
    } catch (const std::exception &e) {
        throw std::runtime_error("cannot open " + file.toStdString() + ": " + e.what());
    }
    m_hasher = std::make_unique<PasswordHasher>(m_options.passwordHashing);
    m_accounts = std::make_unique<AccountService>(*m_store, m_clock, m_options.tokenLifetime);
    m_engine = std::make_unique<SyncEngine>(*m_store, m_clock);

    // Setting either TLS option turns TLS on, and the check below then requires the other one too.
    m_tls = !m_options.tlsCertificateFile.isEmpty() || !m_options.tlsKeyFile.isEmpty();
    if (m_tls) {
        if (m_options.tlsCertificateFile.isEmpty() || m_options.tlsKeyFile.isEmpty())
            throw std::runtime_error("TLS needs both a certificate and a key");
        auto ssl = std::make_unique<QSslServer>();
        ssl->setSslConfiguration(
            tlsConfiguration(m_options.tlsCertificateFile, m_options.tlsKeyFile));
        ssl->setHandshakeTimeout(int(m_options.handshakeTimeout.count()));
        m_listener = std::move(ssl);
    } else {
        m_listener = std::make_unique<QTcpServer>();
    }
    // The gate in front answers what is not a WebSocket upgrade of our path; accepted sockets
    // (already decrypted with TLS) are handed to this plain-mode WebSocket server.
    m_webSockets = std::make_unique<QWebSocketServer>(QStringLiteral("tavlin-sync-server"),
                                                      QWebSocketServer::NonSecureMode);
    m_webSockets->setHandshakeTimeout(int(m_options.handshakeTimeout.count()));
    // The WebSocket server is connected before listen(), so no early connection can arrive
    // unhandled.
    connect(m_webSockets.get(), &QWebSocketServer::newConnection, this,
            &SyncServer::acceptWebSocket);
    connect(m_listener.get(), &QTcpServer::pendingConnectionAvailable, this,
            &SyncServer::acceptTcp);

    if (!m_listener->listen(m_options.host, m_options.port)) {
        const std::string reason = m_listener->errorString().toStdString();
        // Dropping the failed listener lets a later start() try again instead of returning port 0.
        m_listener.reset();
        throw std::runtime_error("cannot listen on " + m_options.host.toString().toStdString() +
                                 ":" + std::to_string(m_options.port) + ": " + reason);
    }
    qCInfo(lcSyncServer).noquote() << "[SyncServer] Serving" << url() << "with data in"
                                   << QDir(m_options.dataDir).absolutePath();
    return port();
}

void SyncServer::stop()
{
    if (m_listener)
        m_listener->close();
    // The keys are copied because closeConnection removes entries from m_connections during the
    // loop.
    const auto sockets = m_connections.keys();
    for (QWebSocket *socket : sockets) {
        socket->close(QWebSocketProtocol::CloseCodeGoingAway, QStringLiteral("Server stopping"));
        // If close() already emitted disconnected, closeConnection finds nothing the second time
        // and returns.
        closeConnection(socket);
    }
}

quint16 SyncServer::port() const
{
    return m_listener ? m_listener->serverPort() : 0;
}

QString SyncServer::url() const
{
    QString host = m_options.host.toString();
    // IPv6 hosts get brackets so the port separator stays unambiguous: "::1" becomes "[::1]".
    if (m_options.host.protocol() == QAbstractSocket::IPv6Protocol)
        host = "[" + host + "]";
    return QStringLiteral("%1://%2:%3%4")
        .arg(m_tls ? "wss" : "ws", host)
        .arg(port())
        .arg(m_options.socketPath);
}

void SyncServer::acceptTcp()
{
    // The listener may hold several sockets per signal, so the loop drains all of them.
    while (m_listener && m_listener->hasPendingConnections()) {
        QTcpSocket *socket = m_listener->nextPendingConnection();
        if (!socket)
            continue;
        // The gate has this as its parent, and it passes the socket on to the WebSocket server
        // only after a valid upgrade request for socketPath.
        auto *gate =
            new HandshakeGate(socket, m_options.socketPath, m_options.handshakeTimeout, this);
        connect(gate, &HandshakeGate::accepted, this,
                [this](QTcpSocket *s) { m_webSockets->handleConnection(s); });
    }
}

void SyncServer::acceptWebSocket()
{
    while (m_webSockets->hasPendingConnections()) {
        QWebSocket *socket = m_webSockets->nextPendingConnection();
        if (!socket)
            continue;
        // Parenting to the server makes leftover sockets go away with it.
        socket->setParent(this);
        // Both limits use the same value, so neither a single frame nor a message assembled from
        // frames can exceed maxMessageBytes.
        socket->setMaxAllowedIncomingMessageSize(quint64(m_options.maxMessageBytes));
        socket->setMaxAllowedIncomingFrameSize(quint64(m_options.maxMessageBytes));
        auto *connection = new Connection;
        connection->socket = socket;
        // Single-shot: notifyOthers restarts the timer only when it is idle, so events gather for
        // one delay window and are then sent together.
        connection->eventTimer.setSingleShot(true);
        // The raw connection pointer in these lambdas stays valid: closeConnection disconnects the
        // socket's signals from this, and the timer dies with the Connection.
        connect(&connection->eventTimer, &QTimer::timeout, this,
                [this, connection] { sendEvents(connection); });
        m_connections.insert(socket, connection);
        connect(socket, &QWebSocket::binaryMessageReceived, this,
                [this, connection](const QByteArray &message) {
                    onBinaryMessage(connection, message);
                });
        connect(socket, &QWebSocket::textMessageReceived, this, [](const QString &) {
            qCDebug(lcSyncServer) << "[SyncServer] Dropped a text message";
        });
        connect(socket, &QWebSocket::disconnected, this,
                [this, socket] { closeConnection(socket); });
        qCDebug(lcSyncServer).noquote()
            << "[SyncServer] Connection from" << socket->peerAddress().toString();
    }
}

void SyncServer::closeConnection(QWebSocket *socket)
{
    // take() both finds and removes the entry, so a second call for the same socket returns here.
    Connection *connection = m_connections.take(socket);
    if (!connection)
        return;
    for (qint64 account : std::as_const(connection->subscriptions)) {
        auto it = m_subscribers.find(account);
        if (it != m_subscribers.end()) {
            it->remove(connection);
            // Empty sets are erased, so m_subscribers holds only accounts that have at least one
            // subscriber.
            if (it->isEmpty())
                m_subscribers.erase(it);
        }
    }
    delete connection;
    // Signals are cut before deleteLater, which defers deletion because this may run inside the
    // socket's own disconnected signal.
    socket->disconnect(this);
    socket->deleteLater();
}

SyncServer::Connection *SyncServer::find(const QPointer<QWebSocket> &socket) const
{
    // A null QPointer means the socket was deleted. A live socket without an entry was closed.
    // Both tell async callbacks that nobody is left to answer.
    if (!socket)
        return nullptr;
    return m_connections.value(socket.data(), nullptr);
}

void SyncServer::onBinaryMessage(Connection *connection, const QByteArray &message)
{
    DecodedFrame decoded = decodeFrame(message);
    if (!decoded.frame || !decoded.msgId) {
        // Without a msg_id a reply could not be matched to a request, so such frames are only
        // logged.
        if (decoded.msgId) {
            replyError(connection, *decoded.msgId, ErrorCode::kBadRequest,
                       "Invalid frame: " + decoded.error);
        } else {
            qCDebug(lcSyncServer).noquote()
                << "[SyncServer] Dropped a frame without msg_id:"
                << QString::fromStdString(decoded.error.empty() ? "no msg_id" : decoded.error);
        }
        return;
    }
    try {
        dispatch(connection, *decoded.msgId, *decoded.frame);
    } catch (const RequestError &e) {
        // RequestError carries a code and text meant for the client. Any other exception is logged
        // here, and the client only sees a generic internal error.
        replyError(connection, *decoded.msgId, e.code(), e.what());
    } catch (const std::exception &e) {
        qCWarning(lcSyncServer).noquote()
            << "[SyncServer] Request #" << *decoded.msgId << "failed:" << e.what();
        replyError(connection, *decoded.msgId, ErrorCode::kInternal, "Internal server error");
    }
}

void SyncServer::dispatch(Connection *connection, qint64 msgId, const Json &frame)
{
    // Gives nullopt both for a missing key and for a value that is not a string, so callers reject
    // either with one message.
    auto text = [](const Json &map, const char *key) -> std::optional<std::string> {
        auto it = map.find(key);
        if (it == map.end() || !it->is_string())
            return std::nullopt;
        return it->get<std::string>();
    };
    // An absent or nil map counts as empty; another type is an error.
    auto map = [](const Json &parent, const char *key, const char *what) -> Json {
        auto it = parent.find(key);
        if (it == parent.end() || it->is_null())
            return Json::object();
        if (!it->is_object())
            throw RequestError(ErrorCode::kBadRequest,
                               std::string("Invalid request: ") + what + " must be a map");
        return *it;
    };

    const auto service = text(frame, "service");
    if (!service)
        throw RequestError(ErrorCode::kBadRequest, "Invalid request: service must be text");
    // Ping is answered before any token check or data parsing.
    if (*service == "ping") {
        Json data = Json::object();
        data["pong"] = true;
        reply(connection, msgId, std::move(data));
        return;
    }
    if (*service != "auth" && *service != "sync")
        throw RequestError(ErrorCode::kUnknownAction, "Unknown service: " + *service);

    // A missing token is passed on as a null Json value.
    const Json auth = frame.contains("auth_token") ? frame["auth_token"] : Json();
    std::optional<qint64> accountId;
    // The token is checked before the data shape, so an unauthenticated sync request fails on
    // authentication even when its data is malformed. accountId is set only here and is read only
    // in the sync branch below.
    if (*service == "sync") // every sync request needs a live session, whatever it asks
        accountId = m_accounts->authenticate(auth);

    // The request is nested three deep. For example, {service:"sync", data:{action:"sync",
    // data:{action:"push_change", data:{...}}}} gives action "sync", subAction "push_change" and
    // the innermost map as payload, logged as "sync/sync/push_change".
    const Json outer = map(frame, "data", "data");
    const auto action = text(outer, "action");
    if (!action)
        throw RequestError(ErrorCode::kBadRequest, "Invalid request: data.action must be text");
    const Json inner = map(outer, "data", "data.data");
    const auto subAction = text(inner, "action");
    if (!subAction)
        throw RequestError(ErrorCode::kBadRequest,
                           "Invalid request: data.data.action must be text");
    const Json payload = map(inner, "data", "data.data.data");

    qCDebug(lcSyncServer).noquote()
        << "[SyncServer] #" << msgId
        << QString::fromStdString(requestName(*service, *action, *subAction));
    if (*service == "auth" && *action == "email") {
        handleAuth(connection, msgId, *subAction, payload);
        return;
    }
    if (*service == "sync" && *action == "sync") {
        handleSync(connection, msgId, *subAction, payload, *accountId);
        return;
    }
    throw RequestError(ErrorCode::kUnknownAction,
                       "Unknown action: " + requestName(*service, *action, *subAction));
}

template <typename Work, typename Done> void SyncServer::offThread(Work work, Done done)
{
    // work runs on a pool thread. Its result is moved into a call queued on this object, so done
    // always runs on the server's own thread, where Connection and store access happen.
    m_hashPool.start([this, work = std::move(work), done = std::move(done)]() mutable {
        auto result = work();
        QMetaObject::invokeMethod(
            this, [done = std::move(done), result = std::move(result)]() mutable { done(result); },
            Qt::QueuedConnection);
    });
}

void SyncServer::handleAuth(Connection *connection, qint64 msgId, const std::string &subAction,
                            const Json &payload)
{
    // Held as a QPointer because the client may disconnect while its password is being hashed.
    QPointer<QWebSocket> socket = connection->socket;
    const PasswordHasher *hasher = m_hasher.get();

    if (subAction == "register") {
        Registration registration = m_accounts->parseRegistration(payload);
        // A taken email is rejected before the costly hash. createAccount still runs inside the
        // try, so its own RequestError reaches the client.
        if (m_accounts->emailTaken(registration.emailKey))
            throw RequestError(ErrorCode::kEmailTaken, "An account with this email already exists");
        std::string password = std::move(registration.password);
        // Clearing the moved-from string means the registration copied into the callback carries
        // no password.
        registration.password.clear();
        offThread(
            [hasher, password]() -> std::optional<std::string> {
                try {
                    return hasher->hash(password);
                } catch (const std::exception &) {
                    // A hashing exception cannot cross threads here, so it becomes nullopt and is
                    // reported as an internal error in the callback.
                    return std::nullopt;
                }
            },
            [this, socket, msgId, registration](const std::optional<std::string> &hash) {
                Connection *c = find(socket);
                if (!c)
                    return;
                try {
                    if (!hash)
                        throw std::runtime_error("password hashing failed");
                    reply(c, msgId, m_accounts->createAccount(registration, *hash));
                    qCInfo(lcSyncServer) << "[SyncServer] Registered a new account";
                } catch (const RequestError &e) {
                    replyError(c, msgId, e.code(), e.what());
                } catch (const std::exception &e) {
                    qCWarning(lcSyncServer).noquote()
                        << "[SyncServer] Register failed:" << e.what();
                    replyError(c, msgId, ErrorCode::kInternal, "Internal server error");
                }
            });
        return;
    }
    if (subAction == "login") {
        const LoginRequest login = m_accounts->parseLogin(payload);
        const auto account = m_accounts->accountByEmailKey(login.emailKey);
        // An unknown email is still verified, against the decoy hash, so it costs one full
        // verification too. accountId 0 then makes the callback fail the login whatever verify
        // returned.
        const std::string hash = account ? account->passwordHash : hasher->decoyHash();
        const qint64 accountId = account ? account->id : 0;
        offThread(
            [hasher, hash, password = login.password] { return hasher->verify(hash, password); },
            [this, socket, msgId, accountId](bool verified) {
                Connection *c = find(socket);
                if (!c)
                    return;
                try {
                    const auto account =
                        verified && accountId ? m_store->accountById(accountId) : std::nullopt;
                    if (!account)
                        throw RequestError(ErrorCode::kLoginFailed, "Invalid email or password");
                    reply(c, msgId, m_accounts->startSession(*account));
                } catch (const RequestError &e) {
                    replyError(c, msgId, e.code(), e.what());
                } catch (const std::exception &e) {
                    qCWarning(lcSyncServer).noquote() << "[SyncServer] Login failed:" << e.what();
                    replyError(c, msgId, ErrorCode::kInternal, "Internal server error");
                }
            });
        return;
    }
    throw RequestError(ErrorCode::kUnknownAction, "Unknown action: auth/email/" + subAction);
}

void SyncServer::handleSync(Connection *connection, qint64 msgId, const std::string &subAction,
                            const Json &payload, qint64 accountId)
{
    if (subAction == "check_status") {
        reply(connection, msgId, m_engine->checkStatus(accountId));
        return;
    }
    if (subAction == "subscribe") {
        // Both sides are sets, so subscribing twice changes nothing. closeConnection relies on
        // subscriptions to undo m_subscribers.
        connection->subscriptions.insert(accountId);
        m_subscribers[accountId].insert(connection);
        reply(connection, msgId, Json::object());
        return;
    }
    if (subAction == "full_sync" || subAction == "push_change") {
        // Engine exceptions propagate to onBinaryMessage, and the engine rejects bad payloads
        // before writing, so nothing is announced for a failed request.
        SyncOutcome outcome = subAction == "full_sync" ? m_engine->fullSync(accountId, payload)
                                                       : m_engine->pushChange(accountId, payload);
        // The requester gets its reply before others are told. The origin is skipped because its
        // reply already carries the result.
        reply(connection, msgId, std::move(outcome.data));
        if (outcome.changed)
            notifyOthers(accountId, connection);
        return;
    }
    throw RequestError(ErrorCode::kUnknownAction, "Unknown action: sync/sync/" + subAction);
}

void SyncServer::reply(Connection *connection, qint64 msgId, Json data)
{
    Json frame = Json::object();
    frame["msg_id"] = msgId;
    frame["data"] = std::move(data);
    connection->socket->sendBinaryMessage(encodeFrame(frame));
}

void SyncServer::replyError(Connection *connection, qint64 msgId, int code,
                            const std::string &message)
{
    qCDebug(lcSyncServer).noquote()
        << "[SyncServer] #" << msgId << "error" << code << QString::fromStdString(message);
    Json error = Json::object();
    error["code"] = code;
    error["msg"] = message;
    Json frame = Json::object();
    frame["msg_id"] = msgId;
    frame["error"] = std::move(error);
    connection->socket->sendBinaryMessage(encodeFrame(frame));
}

void SyncServer::notifyOthers(qint64 accountId, const Connection *origin)
{
    const auto it = m_subscribers.constFind(accountId);
    if (it == m_subscribers.constEnd())
        return;
    for (Connection *connection : *it) {
        if (connection == origin)
            continue;
        connection->pendingEvents.insert(accountId);
        // With eventDelay at zero or below, events go out at once. Otherwise changes collect: with
        // a 500 ms delay, three pushes within 200 ms produce one sync_update about 500 ms after
        // the first push.
        if (m_options.eventDelay.count() <= 0)
            sendEvents(connection);
        else if (!connection->eventTimer.isActive())
            connection->eventTimer.start(m_options.eventDelay);
    }
}

void SyncServer::sendEvents(Connection *connection)
{
    // The set is emptied before sending, so changes arriving after this point start a new batch.
    const auto accounts = std::exchange(connection->pendingEvents, {});
    for (qint64 accountId : accounts) {
        Json data = Json::object();
        // The sequence number is read at send time, so a batched event reports the latest state,
        // as a decimal string.
        data["sync_timestamp"] = std::to_string(m_store->lastSeq(accountId));
        Json frame = Json::object();
        frame["service"] = "sync";
        frame["event_type"] = "sync_update";
        frame["data"] = std::move(data);
        connection->socket->sendBinaryMessage(encodeFrame(frame));
    }
}

} // namespace tavlin::server
