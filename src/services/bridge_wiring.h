#pragma once

namespace tavlin
{

class ExtensionBridge;
class ItemRepository;
class WebSocketServer;

// Start-up wiring of the browser link: the server hands every message to the bridge, and the
// bridge's add-tab callback inserts the browser's current page as an item at the top level of
// its workspace, with the page's icon. The insertion is started, not waited for; its failure
// only reaches the debug log. All three objects must outlive the server's use of the bridge.
void connectBridge(WebSocketServer &server, ExtensionBridge &bridge, ItemRepository &items);

} // namespace tavlin
