#pragma once

#include "server_options.h"
#include "sync_server.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QTemporaryDir>
#include <QUrl>
#include <QWebSocket>
#include <QtTest/QTest>

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>

// QCOMPARE for JSON values (Qt Test's own cannot take them); shows both values on failure.
#define JSON_COMPARE(actual, expected)                                                             \
    do {                                                                                           \
        const auto actual_ = (actual);                                                             \
        const auto expected_ = (expected);                                                         \
        if (!(actual_ == expected_))                                                               \
            QFAIL(("JSON_COMPARE(" #actual "): " + actual_.dump() + " != " + expected_.dump())     \
                      .c_str());                                                                   \
    } while (false)

namespace tavlin::test
{

using Json = nlohmann::ordered_json;

struct Reply {
    bool received = false;
    Json frame;

    Json data() const { return frame.value("data", Json::object()); }
    bool ok() const { return received && !frame.contains("error"); }
    int code() const { return frame.contains("error") ? frame["error"].value("code", 0) : 0; }
    std::string msg() const
    {
        return frame.contains("error") ? frame["error"].value("msg", std::string()) : "";
    }
};

// A client of the sync socket speaking MessagePack frames, the way the app frames them.
class SyncTestClient : public QObject
{
    Q_OBJECT
public:
    explicit SyncTestClient(QObject *parent = nullptr);

    bool open(const QUrl &url, int timeoutMs = 5000);
    void close();
    bool isConnected() const;
    int closeCode() const { return m_closeCode; }
    QWebSocket &socket() { return m_socket; }

    std::string token; // sent as auth_token; "" when signed out

    // service / action / sub-action request with a payload, as the app sends it.
    Reply request(const std::string &service, const std::string &action,
                  const std::string &subAction, const Json &payload = Json::object(),
                  int timeoutMs = 10000);
    Reply sync(const std::string &subAction, const Json &payload = Json::object());
    Reply ping();
    // Sets `token` on success.
    Reply registerAccount(const std::string &email, const std::string &password,
                          const std::string &fullName);
    Reply login(const std::string &email, const std::string &password);

    qint64 nextMsgId() { return ++m_lastMsgId; }
    void sendFrame(const Json &frame);
    void sendBinary(const QByteArray &bytes);
    void sendText(const QString &text);
    Reply waitReply(qint64 msgId, int timeoutMs = 10000);

    QList<Json> events; // event frames received, oldest first

private:
    void onMessage(const QByteArray &message);

    QWebSocket m_socket;
    qint64 m_lastMsgId = 0;
    QHash<qint64, Json> m_replies;
    int m_closeCode = -1;
};

// A sync server on 127.0.0.1, port 0, in a temporary data folder, with a clock the test sets.
class ServerFixture
{
public:
    ServerFixture();
    ~ServerFixture();

    server::ServerOptions options;
    QDateTime now; // the server's clock (UTC; the server's zone is UTC too)

    void start();
    void stop();
    void restart();
    server::SyncServer &server() { return *m_server; }
    QUrl url() const;
    QString dataDir() const { return m_dir.path(); }

    // A connected client of a new account (or of an existing one, when it is registered).
    std::unique_ptr<SyncTestClient> connect();
    std::unique_ptr<SyncTestClient> signedIn(const std::string &email,
                                             const std::string &password = "secret-1");

    // Wall-clock text `seconds` from the server's now, as devices write it.
    std::string at(qint64 seconds) const;

private:
    QTemporaryDir m_dir;
    std::unique_ptr<server::SyncServer> m_server;
};

} // namespace tavlin::test
