// What the extension knows about the app's records, kept in chrome.storage.session so that a
// restart of the service worker loses nothing (the browser may stop an idle worker at any time).
//
// Object keys are the decimal texts of the ids (storage holds JSON); values keep numbers.

export const STATE_KEY = 'tavlinState';

export function emptyState() {
  return {
    // itemId -> { tabId, workspaceId }: the browser tab that shows an item.
    items: {},
    // workspaceId -> tabId: the tab that shows the workspace's current preview. Its item is the
    // entry of `items` with the same tab.
    previews: {},
    // workspaceId -> groupId: the tab group that stands for a workspace.
    groups: {},
    // workspaceId -> { name, color }: workspaces seen in the app's messages (color may be null).
    workspaces: {},
    // Workspace ids in the app's order, as last given by "reorder_tab_groups".
    workspaceOrder: [],
    // itemId -> { url, title }: what was last reported in "tab_updated".
    reported: {},
    // Item ids of mapped tabs in the browser's order, as last seen (to tell the user's moves).
    order: [],
    // While the app rebuilds the tabs: { touched: [itemId], lastActivity: ms }.
    refresh: null,
  };
}

export class SessionState {
  constructor(storageArea) {
    this.storage = storageArea;
    this.cached = null;
  }

  async load() {
    if (this.cached) return this.cached;
    const stored = await this.storage.get(STATE_KEY);
    this.cached = { ...emptyState(), ...(stored && stored[STATE_KEY]) };
    return this.cached;
  }

  async save() {
    if (!this.cached) return;
    await this.storage.set({ [STATE_KEY]: this.cached });
  }
}
