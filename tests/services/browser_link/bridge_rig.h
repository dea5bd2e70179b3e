#pragma once

// A complete browser link for tests: a real database in a fresh HOME, the local server on a
// loopback port, the bridge wired as at start-up, and a WebSocket client playing the extension.

#include "data/repositories/item_repository.h"
#include "data/repositories/open_state_repository.h"
#include "data/repositories/workspace_repository.h"
#include "link_test_support.h"
#include "providers/database_provider.h"
#include "services/bridge_wiring.h"
#include "services/extension_bridge.h"
#include "services/web_socket_server.h"

#include <QTemporaryDir>

#include <functional>
#include <memory>

namespace tavlin::test
{

class BridgeRig
{
public:
    BridgeRig() : m_savedHome(qgetenv("HOME")) {}
    ~BridgeRig()
    {
        extension.reset();
        bridge.reset();
        server.reset();
        data.reset();
        qputenv("HOME", m_savedHome);
    }

    // Everything up and the extension connected; false when something failed.
    bool start()
    {
        if (!m_home.isValid())
            return false;
        qputenv("HOME", m_home.path().toLocal8Bit());
        data = std::make_unique<DatabaseProvider>();
        server = std::make_unique<WebSocketServer>(channel, 0);
        bridge = std::make_unique<ExtensionBridge>(*server, items(), openStates(), workspaces());
        connectBridge(*server, *bridge, items());
        bridge->setDelay([this](std::chrono::milliseconds pause) -> QCoro::Task<void> {
            delays << pause.count();
            if (onDelay)
                co_await onDelay();
        });
        awaitTask(server->start());
        extension = connectClient(server->boundPort());
        if (!extension)
            return false;
        QObject::connect(
            extension.get(), &QWebSocket::textMessageReceived,
            [this](const QString &text) { received << Json::parse(text.toStdString()); });
        return true;
    }

    ItemRepository &items() { return data->itemRepo(); }
    OpenStateRepository &openStates() { return data->openStateRepo(); }
    WorkspaceRepository &workspaces() { return data->workspaceRepo(); }

    // The extension's side.
    void sendFromExtension(const Json &message)
    {
        extension->sendTextMessage(QString::fromStdString(message.dump()));
    }
    bool waitForMessages(qsizetype count, int timeoutMs = 10000)
    {
        return waitUntil([&] { return received.size() >= count; }, timeoutMs);
    }

    // Set-up shortcuts.
    qint64 addWorkspace(const QString &name) { return awaitTask(workspaces().insert(name)); }
    qint64 addItem(qint64 workspaceId, const QString &url, const QString &title = "Page")
    {
        return awaitTask(items().insert(title, url, workspaceId));
    }
    std::optional<OpenState> tabOf(qint64 itemId)
    {
        return awaitTask(openStates().getByItemId(itemId));
    }
    // Waits until the item has a tab (the flows run without being awaited).
    bool waitForTab(qint64 itemId, int timeoutMs = 10000)
    {
        return waitUntil([&] { return tabOf(itemId).has_value(); }, timeoutMs);
    }

    Broadcast<bool> channel;
    std::unique_ptr<DatabaseProvider> data;
    std::unique_ptr<WebSocketServer> server;
    std::unique_ptr<ExtensionBridge> bridge;
    std::unique_ptr<QWebSocket> extension;
    QList<Json> received;
    QList<qint64> delays; // milliseconds asked for by each pause of the refresh flow
    std::function<QCoro::Task<void>()> onDelay;

private:
    QTemporaryDir m_home;
    QByteArray m_savedHome;
};

} // namespace tavlin::test
