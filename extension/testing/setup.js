// A bridge over a FakeChrome, with the messages it sends to the app collected in `sent`.

import { TabBridge } from '../lib/bridge.js';
import { SessionState } from '../lib/state.js';
import { FakeChrome } from './fake_chrome.js';

export function setup({ fake = null } = {}) {
  if (!fake) {
    fake = new FakeChrome();
    fake.addWindow(['about:blank']);
  }
  const env = {
    fake,
    chrome: fake.chrome,
    sent: [],
    connected: true,
    clock: 1_000_000,
  };
  env.bridge = new TabBridge({
    chrome: fake.chrome,
    state: new SessionState(fake.chrome.storage.session),
    send: (message) => {
      if (!env.connected) return false;
      env.sent.push(JSON.parse(JSON.stringify(message)));
      return true;
    },
    connected: () => env.connected,
    now: () => env.clock,
    moveSettleMs: 0,
  });
  env.bridge.listen();
  // Lets events, queued tasks and the move timer run out.
  env.settle = async () => {
    for (let i = 0; i < 6; i++) {
      await fake.drain();
      await new Promise((r) => setTimeout(r, 1));
      await env.bridge.idle();
    }
  };
  env.app = async (message) => {
    await env.bridge.handleAppMessage(message);
    await env.settle();
  };
  env.sentOf = (type) => env.sent.filter((m) => m.type === type);
  env.take = () => env.sent.splice(0);
  // The browser tab mapped to an item, from the stored mappings.
  env.tabOf = async (itemId) => {
    const { tavlinState } = await fake.chrome.storage.session.get('tavlinState');
    const entry = tavlinState?.items?.[itemId];
    return entry ? fake.tab(entry.tabId) : undefined;
  };
  return env;
}

export const preview = (itemId, workspaceId, url, extra = {}) => ({
  type: 'open_preview',
  url,
  workspaceId,
  itemId,
  workspaceName: `Workspace ${workspaceId}`,
  groupColor: 'blue',
  ...extra,
});

export const permanent = (itemId, workspaceId, url, extra = {}) => ({
  ...preview(itemId, workspaceId, url, extra),
  type: 'open_permanent',
});
