/*
 * Connects the WebSocket server, the extension bridge and the item repository at start-up, with a
 * coroutine helper that turns add-tab reports into item inserts.
 */
#include "services/bridge_wiring.h"

#include "data/repositories/item_repository.h"
#include "services/extension_bridge.h"
#include "services/web_socket_server.h"
#include "support/async.h"

namespace tavlin
{

namespace
{

// Takes its strings by value so the coroutine frame owns copies, because the callback's const
// references do not outlive the callback call.
QCoro::Task<void> insertTab(ItemRepository &items, QString url, QString title,
                            std::optional<QString> favIconUrl, qint64 workspaceId)
{
    co_await items.insert(std::move(title), std::move(url), workspaceId, std::nullopt,
                          std::move(favIconUrl));
}

} // namespace

void connectBridge(WebSocketServer &server, ExtensionBridge &bridge, ItemRepository &items)
{
    server.setMessageHandler([&bridge](const Json &message) { bridge.handleMessage(message); });
    bridge.setAddTabCallback([&items](const QString &url, const QString &title,
                                      const std::optional<QString> &favIconUrl,
                                      qint64 workspaceId) {
        // The callback hands the task to startDetached and returns before the insert has run to
        // its end.
        startDetached(insertTab(items, url, title, favIconUrl, workspaceId),
                      QStringLiteral("add current tab"));
    });
}

} // namespace tavlin
