// Service worker of the Tavlin Workspaces extension: connects to the app on this computer and
// wires the browser's events to the tab bridge. Listeners are registered at the top level, so
// that an event that wakes a stopped worker reaches them.

import { AppConnection, APP_URL } from './lib/connection.js';
import { TabBridge } from './lib/bridge.js';

const log = (text) => console.debug(`[Tavlin] ${text}`);

const connection = new AppConnection({
  url: APP_URL,
  WebSocket,
  onMessage: (message) => bridge.handleAppMessage(message),
  keepAwake: () => chrome.storage.session.get('tavlinKeepAwake'),
  log,
});

const bridge = new TabBridge({
  chrome,
  send: (message) => connection.send(message),
  connected: () => connection.connected,
  log,
});

bridge.listen();

// The toolbar popup asks for what to show and which workspace to add the tab to.
chrome.runtime.onMessage.addListener((request, sender, sendResponse) => {
  if (sender.id !== chrome.runtime.id || !request) return false;
  if (request.kind === 'popup_state') {
    bridge.popupState().then(sendResponse);
    return true;
  }
  if (request.kind === 'add_tab') {
    bridge.addTab(request.tabId, request.workspaceId).then((sent) => sendResponse({ sent: sent === true }));
    return true;
  }
  return false;
});

connection.start();
