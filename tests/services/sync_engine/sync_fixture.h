#pragma once

// One device for sync tests: its own folder (database and settings), the database with its
// repositories, the settings store, a connection client and the sync engine, talking to a
// scriptable sync service on 127.0.0.1.

#include "data/app_database.h"
#include "providers/database_provider.h"
#include "services/session_manager.h"
#include "services/sync/sync_service.h"
#include "services/sync/ws_client.h"

#include "harness/scriptable_sync_server.h"
#include "harness/test_support.h"

#include <QStringList>
#include <QTemporaryDir>

#include <memory>
#include <optional>

namespace tavlin::test
{

inline QString jsonText(const Json &value)
{
    return QString::fromStdString(value.dump());
}

// Compares two JSON values (or values that convert to JSON) by their text.
#define COMPARE_JSON(actual, expected)                                                             \
    QCOMPARE(::tavlin::test::jsonText(actual), ::tavlin::test::jsonText(expected))

// The sub-action of a request frame (check_status, subscribe, full_sync, push_change, ...).
inline std::string subActionOf(const Json &frame)
{
    const Json &outer = frame.value("data", Json::object());
    const Json &inner = outer.value("data", Json::object());
    return inner.value("action", std::string());
}

// The payload of a request frame with a sub-action.
inline Json payloadOf(const Json &frame)
{
    return frame.at("data").at("data").value("data", Json::object());
}

inline QList<Json> framesWith(const QList<Json> &frames, const std::string &subAction)
{
    QList<Json> result;
    for (const Json &f : frames) {
        if (subActionOf(f) == subAction)
            result << f;
    }
    return result;
}

inline QStringList subActions(const QList<Json> &frames)
{
    QStringList result;
    for (const Json &f : frames)
        result << QString::fromStdString(subActionOf(f));
    return result;
}

// A device's folder: HOME points at it while the device's database opens (the database and the
// settings store place their files under HOME).
class DeviceFolder
{
public:
    DeviceFolder() : m_previousHome(qgetenv("HOME"))
    {
        qputenv("HOME", m_dir.path().toLocal8Bit());
    }
    ~DeviceFolder() { qputenv("HOME", m_previousHome); }
    DeviceFolder(const DeviceFolder &) = delete;
    DeviceFolder &operator=(const DeviceFolder &) = delete;

    QString path() const { return m_dir.path(); }

private:
    QByteArray m_previousHome;
    QTemporaryDir m_dir;
};

struct Device {
    explicit Device(const QString &endpoint, std::optional<QString> token = QStringLiteral("t"),
                    int reconnectDelayMs = 20)
        : session(std::make_unique<MemoryCredentialStore>())
    {
        // Open the database now, while HOME names this device's folder.
        awaitTask(database.db().select(database.db().workspaces));
        awaitTask(session.load());
        if (token)
            awaitTask(session.saveSyncToken(*token));
        WsClientOptions options;
        options.endpoint = endpoint;
        options.logging = false;
        options.reconnectTimer = [reconnectDelayMs](int) { return reconnectDelayMs; };
        client = std::make_unique<WsClient>([this] { return session.syncToken(); }, options);
        service = std::make_unique<SyncService>(database.db(), database.openStateRepo(), session,
                                                database.workspaceRepo(), *client);
        service->setLogCallback([this](const QString &line) { log << line; });
        service->setErrorLogCallback([this](const QString &line) { errorLog << line; });
    }

    AppDatabase &db() { return database.db(); }

    std::vector<Workspace> workspaces() { return awaitTask(db().select(db().workspaces)); }
    std::vector<Group> groups() { return awaitTask(db().select(db().groups)); }
    std::vector<Item> items() { return awaitTask(db().select(db().items)); }
    std::vector<OpenState> openStates() { return awaitTask(db().select(db().openStates)); }

    template <typename Record, typename Id>
    static std::optional<Record> bySyncId(const std::vector<Record> &records, const Id &id)
    {
        for (const Record &r : records) {
            if (r.syncId == id)
                return r;
        }
        return std::nullopt;
    }

    DeviceFolder folder;
    DatabaseProvider database;
    SessionManager session;
    std::unique_ptr<WsClient> client;
    std::unique_ptr<SyncService> service;
    QStringList log;
    QStringList errorLog;
};

} // namespace tavlin::test
