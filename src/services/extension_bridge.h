#pragma once

// The application's side of the JSON protocol with the companion browser extension. Every
// workspace is a tab group in the browser, named after the workspace and coloured by its
// position; every open tab of the application is a browser tab carrying the item's id.
//
// Commands go out through the local WebSocket server and are lost when no extension is
// connected. Reports from the extension come in through handleMessage, which the server calls
// for each JSON object received. A message whose fields have the wrong JSON type ends its
// handling silently at that point; what was done before stays.

#include "data/records.h"
#include "services/web_socket_server.h"
#include "support/stream.h"

#include <QCoro/QCoroTask>
#include <QLoggingCategory>
#include <QObject>
#include <QString>

#include <chrono>
#include <functional>
#include <optional>
#include <vector>

Q_DECLARE_LOGGING_CATEGORY(lcBridge)

namespace tavlin
{

class ItemRepository;
class OpenStateRepository;
class WorkspaceRepository;

class ExtensionBridge : public QObject
{
    Q_OBJECT
public:
    // Pause between the tabs sent by the refresh flow.
    static constexpr std::chrono::milliseconds kRefreshInterval{100};

    // url, title, favicon URL (may be absent), workspace id.
    using AddTabCallback = std::function<void(const QString &, const QString &,
                                              const std::optional<QString> &, qint64)>;
    using TabClosedCallback = std::function<void(qint64 itemId)>;
    using Delay = std::function<QCoro::Task<void>(std::chrono::milliseconds)>;

    ExtensionBridge(WebSocketServer &server, ItemRepository &items, OpenStateRepository &openStates,
                    WorkspaceRepository &workspaces, QObject *parent = nullptr);
    ~ExtensionBridge() override;

    // An empty function clears a callback.
    void setAddTabCallback(AddTabCallback callback) { m_addTab = std::move(callback); }
    void setTabClosedCallback(TabClosedCallback callback) { m_tabClosed = std::move(callback); }
    // Replaces the timer behind the refresh flow's pauses (tests pass one that returns at once).
    void setDelay(Delay delay);

    // Commands. groupColor is a palette name ("blue", ...); none leaves the field out.
    void openPreview(const Item &item, const QString &workspaceName,
                     const std::optional<QString> &groupColor);
    void openPermanent(const Item &item, const QString &workspaceName,
                       const std::optional<QString> &groupColor);
    void focusTab(qint64 itemId);
    void closeTab(qint64 itemId);
    void navigateTab(qint64 itemId, const QString &url);
    void promoteTab(qint64 itemId, qint64 workspaceId);
    void refreshAllTabs();
    void pullTabs();
    void syncTabs();
    void reorderTabGroups(const std::vector<qint64> &workspaceIds);

    // The server's connection stream: true when an extension connects, false when it goes.
    Stream<bool> connectionStream() const;

    // Handles one message from the extension. Never throws; asynchronous flows (refresh, pull,
    // sync, reordering, tab closing and updates) are started and not waited for.
    void handleMessage(const Json &message);

    // The tab-group colour of a workspace: the palette name at its position in `ordered` (all
    // workspaces, ascending sort order), or none when it is not in the list.
    static std::optional<QString> groupColorOf(const std::vector<Workspace> &ordered,
                                               qint64 workspaceId);

private:
    void sendOpen(const char *type, const Item &item, const QString &workspaceName,
                  const std::optional<QString> &groupColor);
    void dispatch(const Json &message);
    QCoro::Task<void> refreshFlow();
    QCoro::Task<void> pullFlow(Json tabs);
    QCoro::Task<void> syncFlow(Json groups);

    WebSocketServer &m_server;
    ItemRepository &m_items;
    OpenStateRepository &m_openStates;
    WorkspaceRepository &m_workspaces;
    AddTabCallback m_addTab;
    TabClosedCallback m_tabClosed;
    Delay m_delay;
};

} // namespace tavlin
