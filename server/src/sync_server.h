#pragma once

#include "request_error.h"
#include "server_options.h"

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QThreadPool>

#include <memory>
#include <string>

class QTcpServer;
class QTcpSocket;
class QWebSocket;
class QWebSocketServer;

namespace tavlin::server
{

class AccountService;
class PasswordHasher;
class Store;
class SyncEngine;

// The sync service: a WebSocket endpoint at `socketPath` that speaks MessagePack frames
//   request  { msg_id, service, auth_token, data: { action, data: { action, data } } }
//   reply    { msg_id, data } or { msg_id, error: { code, msg } }
//   event    { service: "sync", event_type: "sync_update", data }
// with the services "ping", "auth" (email: login, register) and "sync" (sync: check_status,
// subscribe, full_sync, push_change). Runs on the thread that creates it; password hashing runs
// on a small pool of its own.
class SyncServer : public QObject
{
    Q_OBJECT
public:
    explicit SyncServer(ServerOptions options, QObject *parent = nullptr);
    ~SyncServer() override;

    // Opens the data file and starts listening; gives the bound port. Throws std::runtime_error
    // with a readable reason when it cannot.
    quint16 start();
    // Stops listening and closes every connection.
    void stop();

    quint16 port() const;
    QString url() const; // ws://host:port/v1/socket/msgpack (wss:// with TLS)
    int connectionCount() const { return int(m_connections.size()); }
    Store &store();

private:
    struct Connection;

    void acceptTcp();
    void acceptWebSocket();
    void closeConnection(QWebSocket *socket);
    Connection *find(const QPointer<QWebSocket> &socket) const;

    void onBinaryMessage(Connection *connection, const QByteArray &message);
    void dispatch(Connection *connection, qint64 msgId, const Json &frame);
    void handleAuth(Connection *connection, qint64 msgId, const std::string &subAction,
                    const Json &payload);
    void handleSync(Connection *connection, qint64 msgId, const std::string &subAction,
                    const Json &payload, qint64 accountId);

    void reply(Connection *connection, qint64 msgId, Json data);
    void replyError(Connection *connection, qint64 msgId, int code, const std::string &message);

    // Tells every other connection subscribed to the account that its data changed.
    void notifyOthers(qint64 accountId, const Connection *origin);
    void sendEvents(Connection *connection);

    template <typename Work, typename Done> void offThread(Work work, Done done);

    ServerOptions m_options;
    WallClock m_clock;
    std::unique_ptr<Store> m_store;
    std::unique_ptr<PasswordHasher> m_hasher;
    std::unique_ptr<AccountService> m_accounts;
    std::unique_ptr<SyncEngine> m_engine;
    std::unique_ptr<QTcpServer> m_listener;
    std::unique_ptr<QWebSocketServer> m_webSockets;
    QHash<QWebSocket *, Connection *> m_connections;
    QHash<qint64, QSet<Connection *>> m_subscribers; // account -> subscribed connections
    QThreadPool m_hashPool;
    bool m_tls = false;
};

} // namespace tavlin::server
