// The browser side of the link with Tavlin Workspaces: carries out the app's commands with the
// tabs and tabGroups APIs and reports what the user does to the app's tabs.
//
// Every workspace is a tab group titled after it; every open tab of the app is a browser tab
// mapped to its item id. Each workspace has at most one preview tab, which the next preview of
// that workspace reuses. The mappings live in SessionState (chrome.storage.session).
//
// Pinned tabs: the app's "pinned" mode is a mark inside the app; the app sends its pinned tabs
// like permanent ones, and they live in the browser as ordinary tabs of their workspace's group.
// The browser's own pinning is not used, because a pinned browser tab cannot stay inside a group.
// When the user pins a mapped tab in the browser, it leaves its group but stays the item's tab
// (still reported when it changes or closes); when it is unpinned it returns to its group.
//
// All work (commands, browser events, popup requests) runs one task at a time, so that each task
// sees the mappings as the previous one left them.

import { SessionState } from './state.js';

export const GROUP_COLORS = ['grey', 'blue', 'red', 'yellow', 'green', 'pink', 'purple', 'cyan', 'orange'];
// A refresh that has heard nothing from the app for this long is given up.
export const REFRESH_IDLE_MS = 30000;
// User moves are reported once the tabs have been still for this long (a dragged group moves
// many tabs, one event each).
export const MOVE_SETTLE_MS = 300;

const NO_GROUP = -1;

const isId = (value) => Number.isInteger(value);
const isText = (value) => typeof value === 'string';

const defaultTimers = {
  setTimeout: (fn, ms) => setTimeout(fn, ms),
  clearTimeout: (id) => clearTimeout(id),
};

// True when the items both lists share come in the same order in both.
export function sameRelativeOrder(previous, current) {
  const inCurrent = new Set(current);
  const inPrevious = new Set(previous);
  const a = previous.filter((id) => inCurrent.has(id));
  const b = current.filter((id) => inPrevious.has(id));
  return a.length === b.length && a.every((id, i) => id === b[i]);
}

// A tab without a <title> shows its address; that is no title worth reporting.
function pageTitle(tab) {
  const title = tab.title ?? '';
  const url = tab.url ?? '';
  if (!title) return null;
  const bare = url.replace(/^[a-z][a-z0-9+.-]*:\/\//i, '');
  if (title === url || title === bare || title === bare.replace(/\/$/, '')) return null;
  return title;
}

export class TabBridge {
  // options: chrome, send(message) -> boolean, connected() -> boolean, state (SessionState),
  // now() -> ms, timers {setTimeout, clearTimeout}, moveSettleMs, log(text).
  constructor(options) {
    this.chrome = options.chrome;
    this.send = options.send;
    this.connected = options.connected ?? (() => false);
    this.state = options.state ?? new SessionState(this.chrome.storage.session);
    this.now = options.now ?? (() => Date.now());
    this.timers = options.timers ?? defaultTimers;
    this.moveSettleMs = options.moveSettleMs ?? MOVE_SETTLE_MS;
    this.log = options.log ?? (() => {});
    this.tail = Promise.resolve();
    this.orderTimer = null;
  }

  // Runs a task after all earlier ones; gives its result (undefined when it failed).
  run(task) {
    const result = this.tail.then(task).catch((error) => {
      this.log(`task failed: ${error && error.stack ? error.stack : error}`);
      return undefined;
    });
    this.tail = result;
    return result;
  }

  // Resolves when every task queued so far has finished.
  idle() {
    return this.tail;
  }

  // Registers the browser's events that the bridge follows.
  listen() {
    const { tabs, tabGroups } = this.chrome;
    tabs.onRemoved.addListener((tabId) => this.tabRemoved(tabId));
    tabs.onUpdated.addListener((tabId, change, tab) => this.tabUpdated(tabId, change, tab));
    tabs.onMoved.addListener(() => this.tabMoved());
    tabs.onAttached.addListener(() => this.tabMoved());
    tabGroups.onRemoved.addListener((group) => this.groupRemoved(group));
  }

  // ---- Messages from the app ----

  handleAppMessage(message) {
    return this.run(async () => {
      const handler = message && isText(message.type) ? APP_HANDLERS[message.type] : undefined;
      if (!handler) return;
      const s = await this.state.load();
      await this.flushOrderCheck(s);
      try {
        await handler.call(this, s, message);
        s.order = await this.mappedOrder(s);
      } finally {
        await this.state.save();
      }
    });
  }

  async openItem(s, m, preview) {
    const { url, itemId, workspaceId } = m;
    if (!isText(url) || !isId(itemId) || !isId(workspaceId)) return;
    this.rememberWorkspace(s, workspaceId, m.workspaceName, m.groupColor);
    const background = this.noteRefresh(s, itemId);
    const ws = String(workspaceId);

    let tab = await this.liveTab(s, itemId);
    let reused = tab !== null;
    if (tab) {
      const previewOf = this.previewWorkspaceOf(s, tab.id);
      if (preview && previewOf !== ws) {
        // The item's own tab becomes the workspace's preview; an earlier preview there goes.
        await this.closePreview(s, ws, tab.id);
        if (previewOf !== null) delete s.previews[previewOf];
        s.previews[ws] = tab.id;
      } else if (!preview && previewOf !== null) {
        delete s.previews[previewOf];
      }
      s.items[itemId].workspaceId = workspaceId;
    } else {
      const previewTab = preview ? await this.livePreviewTab(s, ws) : null;
      if (previewTab) {
        // The next preview of a workspace replaces the page of its preview tab.
        const previous = this.itemOfTab(s, previewTab.id);
        if (previous !== null) this.forgetItem(s, previous);
        s.items[itemId] = { tabId: previewTab.id, workspaceId };
        s.previews[ws] = previewTab.id;
        await this.chrome.tabs.update(previewTab.id, background ? { url } : { url, active: true });
        tab = previewTab;
        reused = true;
      } else {
        tab = await this.createTab(s, ws, url, !background);
        s.items[itemId] = { tabId: tab.id, workspaceId };
        if (preview) s.previews[ws] = tab.id;
      }
    }
    tab = await this.ensureGrouped(s, tab.id, ws, background && reused);
    if (!background && tab) await this.activate(tab);
  }

  async focusTab(s, m) {
    if (!isId(m.itemId)) return;
    const tab = await this.liveTab(s, m.itemId);
    if (tab) await this.activate(tab);
  }

  async closeTab(s, m) {
    if (!isId(m.itemId)) return;
    const entry = s.items[m.itemId];
    if (!entry) return;
    // Forgotten first, so that the browser's removal event is not reported back.
    this.forgetItem(s, m.itemId);
    await this.removeTab(entry.tabId);
  }

  async navigateTab(s, m) {
    if (!isId(m.itemId) || !isText(m.url)) return;
    const tab = await this.liveTab(s, m.itemId);
    if (tab) await this.chrome.tabs.update(tab.id, { url: m.url });
  }

  async promoteTab(s, m) {
    if (!isId(m.itemId) || !isId(m.workspaceId)) return;
    const entry = s.items[m.itemId];
    if (!entry) return;
    const previewOf = this.previewWorkspaceOf(s, entry.tabId);
    if (previewOf !== null) delete s.previews[previewOf];
  }

  async reorderTabGroups(s, m) {
    if (!Array.isArray(m.workspaceIds)) return;
    const ids = m.workspaceIds.filter(isId);
    s.workspaceOrder = ids;
    // Per window: the app's groups, in the app's order, placed where the first of them starts.
    const byWindow = new Map();
    for (const id of ids) {
      const groupId = s.groups[id];
      if (groupId === undefined) continue;
      let group;
      try {
        group = await this.chrome.tabGroups.get(groupId);
      } catch {
        delete s.groups[id];
        continue;
      }
      const tabs = await this.chrome.tabs.query({ groupId });
      if (tabs.length === 0) continue;
      const first = Math.min(...tabs.map((t) => t.index));
      if (!byWindow.has(group.windowId)) byWindow.set(group.windowId, { start: first, groups: [] });
      const entry = byWindow.get(group.windowId);
      entry.start = Math.min(entry.start, first);
      entry.groups.push(groupId);
    }
    for (const { start, groups } of byWindow.values()) {
      for (const groupId of [...groups].reverse()) {
        await this.chrome.tabGroups.move(groupId, { index: start });
      }
    }
  }

  async refreshAllTabs(s) {
    s.refresh = { touched: [], lastActivity: this.now() };
    this.send({ type: 'request_refresh' });
  }

  async refreshDone(s) {
    const refresh = s.refresh;
    s.refresh = null;
    if (!refresh || this.now() - refresh.lastActivity > REFRESH_IDLE_MS) return;
    // The app has sent all its tabs: mapped tabs it did not mention are no longer open there.
    const touched = new Set(refresh.touched.map(String));
    for (const itemId of Object.keys(s.items)) {
      if (touched.has(itemId)) continue;
      const { tabId } = s.items[itemId];
      this.forgetItem(s, itemId);
      await this.removeTab(tabId);
    }
  }

  async pullTabs(s) {
    const groupTitles = await this.groupTitles();
    const entries = [];
    for (const tab of await this.allTabs()) {
      const url = tab.url || tab.pendingUrl;
      if (!url) continue;
      const workspaceId = this.workspaceOfTab(s, tab, groupTitles);
      if (workspaceId === null) continue;
      entries.push({ url, workspaceId });
    }
    this.send({ type: 'pull_tabs_response', tabs: entries });
  }

  async syncTabs() {
    const groups = [];
    const tabs = await this.allTabs();
    const seen = new Set();
    const titles = await this.groupTitles();
    for (const tab of tabs) {
      if (tab.groupId === undefined || tab.groupId === NO_GROUP || seen.has(tab.groupId)) continue;
      seen.add(tab.groupId);
      groups.push({
        title: titles.get(tab.groupId) ?? '',
        groupId: tab.groupId,
        tabs: tabs
          .filter((t) => t.groupId === tab.groupId)
          .map((t) => ({ url: t.url || t.pendingUrl || '', tabId: t.id })),
      });
    }
    this.send({ type: 'sync_tabs_response', groups });
  }

  async syncTabsDone(s, m) {
    if (!Array.isArray(m.mappings)) return;
    for (const mapping of m.mappings) {
      if (!mapping || typeof mapping !== 'object') continue;
      if (isId(mapping.itemId) && isId(mapping.tabId)) {
        await this.adoptTab(s, mapping);
      } else if (isId(mapping.groupId) && isId(mapping.workspaceId)) {
        await this.adoptGroup(s, mapping);
      }
    }
  }

  async adoptTab(s, { itemId, tabId, workspaceId }) {
    try {
      await this.chrome.tabs.get(tabId);
    } catch {
      return;
    }
    const holder = this.itemOfTab(s, tabId);
    if (holder === itemId) return;
    if (holder !== null) this.forgetItem(s, holder);
    const previewOf = this.previewWorkspaceOf(s, tabId);
    if (previewOf !== null) delete s.previews[previewOf];
    if (s.items[itemId]) this.forgetItem(s, itemId);
    const workspace = isId(workspaceId) ? workspaceId : null;
    s.items[itemId] = { tabId, workspaceId: workspace };
  }

  async adoptGroup(s, { workspaceId, groupId, workspaceName, groupColor }) {
    try {
      await this.chrome.tabGroups.get(groupId);
    } catch {
      return;
    }
    for (const [ws, id] of Object.entries(s.groups)) if (id === groupId) delete s.groups[ws];
    s.groups[workspaceId] = groupId;
    this.rememberWorkspace(s, workspaceId, workspaceName, groupColor);
    await this.styleGroup(groupId, s.workspaces[workspaceId]);
  }

  // ---- Browser events ----

  tabRemoved(tabId) {
    return this.run(async () => {
      const s = await this.state.load();
      const itemId = this.itemOfTab(s, tabId);
      const previewOf = this.previewWorkspaceOf(s, tabId);
      if (previewOf !== null) delete s.previews[previewOf];
      if (itemId === null) {
        if (previewOf !== null) await this.state.save();
        return;
      }
      this.forgetItem(s, itemId);
      await this.state.save();
      this.send({ type: 'tab_closed', itemId });
    });
  }

  tabUpdated(tabId, change, tab) {
    return this.run(async () => {
      const s = await this.state.load();
      const itemId = this.itemOfTab(s, tabId);
      if (itemId === null) return;
      if (change.pinned === false) {
        await this.ensureGrouped(s, tabId, String(s.items[itemId].workspaceId), false);
        await this.state.save();
      }
      const changed = 'url' in change || 'title' in change || change.status === 'complete';
      if (!changed || tab.status !== 'complete' || !tab.url) return;
      const title = pageTitle(tab);
      const last = s.reported[itemId];
      if (last && last.url === tab.url && last.title === title) return;
      const message = { type: 'tab_updated', itemId, url: tab.url };
      if (title !== null) message.title = title;
      if (this.send(message)) {
        s.reported[itemId] = { url: tab.url, title };
        await this.state.save();
      }
    });
  }

  // A tab moved (or changed window): report the new order once things are still.
  tabMoved() {
    if (this.orderTimer !== null) this.timers.clearTimeout(this.orderTimer);
    this.orderTimer = this.timers.setTimeout(() => {
      this.orderTimer = null;
      this.run(async () => {
        const s = await this.state.load();
        await this.checkOrder(s);
      });
    }, this.moveSettleMs);
  }

  groupRemoved(group) {
    return this.run(async () => {
      const s = await this.state.load();
      let changed = false;
      for (const [ws, id] of Object.entries(s.groups)) {
        if (id === group.id) {
          delete s.groups[ws];
          changed = true;
        }
      }
      if (changed) await this.state.save();
    });
  }

  async flushOrderCheck(s) {
    if (this.orderTimer === null) return;
    this.timers.clearTimeout(this.orderTimer);
    this.orderTimer = null;
    await this.checkOrder(s);
  }

  async checkOrder(s) {
    const current = await this.mappedOrder(s);
    const moved = !sameRelativeOrder(s.order, current);
    s.order = current;
    await this.state.save();
    if (moved && current.length > 1) this.send({ type: 'tabs_reordered', itemIds: current });
  }

  // ---- The toolbar popup ----

  // What the popup shows: the connection, the active tab and the workspaces the extension knows,
  // with the workspace whose group holds the tab (or null).
  popupState() {
    return this.run(async () => {
      const s = await this.state.load();
      const [tab] = await this.chrome.tabs.query({ active: true, lastFocusedWindow: true });
      const titles = await this.groupTitles();
      const order = new Map(s.workspaceOrder.map((id, i) => [id, i]));
      const workspaces = Object.entries(s.workspaces)
        .map(([id, w]) => ({ id: Number(id), name: w.name, color: w.color }))
        .filter((w) => w.name)
        .sort((a, b) => (order.get(a.id) ?? Infinity) - (order.get(b.id) ?? Infinity) || a.name.localeCompare(b.name));
      return {
        connected: this.connected(),
        tab: tab ? { id: tab.id, url: tab.url || tab.pendingUrl || '', title: tab.title ?? '' } : null,
        workspaceId: tab ? this.workspaceOfTab(s, tab, titles) : null,
        workspaces,
      };
    });
  }

  // Sends "add_current_tab" for a tab; gives whether the app got it.
  addTab(tabId, workspaceId) {
    return this.run(async () => {
      if (!isId(tabId) || !isId(workspaceId)) return false;
      const tab = await this.chrome.tabs.get(tabId);
      const url = tab.url || tab.pendingUrl;
      if (!url) return false;
      const message = { type: 'add_current_tab', url, title: tab.title || url };
      if (tab.favIconUrl) message.favIconUrl = tab.favIconUrl;
      message.workspaceId = workspaceId;
      return this.send(message);
    });
  }

  // ---- Helpers ----

  rememberWorkspace(s, workspaceId, name, color) {
    const known = s.workspaces[workspaceId];
    const colour = GROUP_COLORS.includes(color) ? color : (known?.color ?? null);
    if (isText(name) && name) s.workspaces[workspaceId] = { name, color: colour };
    else if (known) known.color = colour;
    else s.workspaces[workspaceId] = { name: '', color: colour };
  }

  // Marks an item as sent by a running refresh; gives whether a refresh runs.
  noteRefresh(s, itemId) {
    if (!s.refresh) return false;
    if (this.now() - s.refresh.lastActivity > REFRESH_IDLE_MS) {
      s.refresh = null;
      return false;
    }
    s.refresh.lastActivity = this.now();
    s.refresh.touched.push(itemId);
    return true;
  }

  itemOfTab(s, tabId) {
    for (const [itemId, entry] of Object.entries(s.items)) {
      if (entry.tabId === tabId) return Number(itemId);
    }
    return null;
  }

  previewWorkspaceOf(s, tabId) {
    for (const [ws, id] of Object.entries(s.previews)) if (id === tabId) return ws;
    return null;
  }

  workspaceOfGroup(s, groupId) {
    for (const [ws, id] of Object.entries(s.groups)) if (id === groupId) return Number(ws);
    return null;
  }

  // The workspace of a tab: the one of its group (known, or titled like a known workspace),
  // else the one of its item.
  workspaceOfTab(s, tab, groupTitles) {
    if (tab.groupId !== undefined && tab.groupId !== NO_GROUP) {
      const known = this.workspaceOfGroup(s, tab.groupId);
      if (known !== null) return known;
      const title = (groupTitles.get(tab.groupId) ?? '').toLowerCase();
      if (title) {
        for (const [ws, w] of Object.entries(s.workspaces)) {
          if (w.name.toLowerCase() === title) return Number(ws);
        }
      }
    }
    const itemId = this.itemOfTab(s, tab.id);
    const workspaceId = itemId === null ? null : s.items[itemId].workspaceId;
    return isId(workspaceId) ? workspaceId : null;
  }

  forgetItem(s, itemId) {
    const entry = s.items[itemId];
    delete s.items[itemId];
    delete s.reported[itemId];
    if (entry) {
      const previewOf = this.previewWorkspaceOf(s, entry.tabId);
      if (previewOf !== null) delete s.previews[previewOf];
    }
  }

  // The item's tab, or null (and the mapping dropped) when it is gone.
  async liveTab(s, itemId) {
    const entry = s.items[itemId];
    if (!entry) return null;
    try {
      return await this.chrome.tabs.get(entry.tabId);
    } catch {
      this.forgetItem(s, itemId);
      return null;
    }
  }

  async livePreviewTab(s, ws) {
    const tabId = s.previews[ws];
    if (tabId === undefined) return null;
    try {
      return await this.chrome.tabs.get(tabId);
    } catch {
      delete s.previews[ws];
      const itemId = this.itemOfTab(s, tabId);
      if (itemId !== null) this.forgetItem(s, itemId);
      return null;
    }
  }

  async closePreview(s, ws, keepTabId) {
    const tabId = s.previews[ws];
    if (tabId === undefined || tabId === keepTabId) return;
    delete s.previews[ws];
    const itemId = this.itemOfTab(s, tabId);
    if (itemId !== null) this.forgetItem(s, itemId);
    await this.removeTab(tabId);
  }

  async removeTab(tabId) {
    try {
      await this.chrome.tabs.remove(tabId);
    } catch {
      // already closed
    }
  }

  // The live group of a workspace: the one mapped to it, else a group titled like it.
  async liveGroupId(s, ws) {
    const groupId = s.groups[ws];
    if (groupId !== undefined) {
      try {
        await this.chrome.tabGroups.get(groupId);
        return groupId;
      } catch {
        delete s.groups[ws];
      }
    }
    const name = (s.workspaces[ws]?.name ?? '').toLowerCase();
    if (!name) return null;
    const taken = new Set(Object.values(s.groups));
    const match = (await this.chrome.tabGroups.query({})).find(
      (g) => !taken.has(g.id) && (g.title ?? '').toLowerCase() === name,
    );
    if (!match) return null;
    s.groups[ws] = match.id;
    return match.id;
  }

  async createTab(s, ws, url, active) {
    let windowId;
    const groupId = await this.liveGroupId(s, ws);
    if (groupId !== null) windowId = (await this.chrome.tabGroups.get(groupId)).windowId;
    if (windowId === undefined) {
      try {
        windowId = (await this.chrome.windows.getLastFocused({ windowTypes: ['normal'] })).id;
      } catch {
        windowId = undefined;
      }
    }
    if (windowId === undefined) {
      const window = await this.chrome.windows.create({ url, focused: active });
      return window.tabs[0];
    }
    return this.chrome.tabs.create({ windowId, url, active });
  }

  // Puts a tab into its workspace's group (made when missing), titled and coloured after the
  // workspace. toEnd also moves a tab already in the group to the group's end. Gives the tab.
  async ensureGrouped(s, tabId, ws, toEnd) {
    let tab;
    try {
      tab = await this.chrome.tabs.get(tabId);
    } catch {
      return null;
    }
    if (tab.pinned) return tab;
    let groupId = await this.liveGroupId(s, ws);
    if (groupId === null) {
      groupId = await this.chrome.tabs.group({ tabIds: [tab.id], createProperties: { windowId: tab.windowId } });
      s.groups[ws] = groupId;
    } else if (tab.groupId !== groupId) {
      await this.chrome.tabs.group({ groupId, tabIds: [tab.id] });
    } else if (toEnd) {
      const members = await this.chrome.tabs.query({ groupId });
      const last = Math.max(...members.map((t) => t.index));
      if (tab.index < last) {
        await this.chrome.tabs.move(tab.id, { index: last });
        const moved = await this.chrome.tabs.get(tab.id);
        if (moved.groupId !== groupId) await this.chrome.tabs.group({ groupId, tabIds: [tab.id] });
      }
    }
    await this.styleGroup(groupId, s.workspaces[ws]);
    return this.chrome.tabs.get(tab.id);
  }

  async styleGroup(groupId, workspace) {
    if (!workspace) return;
    const group = await this.chrome.tabGroups.get(groupId);
    const update = {};
    if (workspace.name && group.title !== workspace.name) update.title = workspace.name;
    if (workspace.color && group.color !== workspace.color) update.color = workspace.color;
    if (Object.keys(update).length > 0) await this.chrome.tabGroups.update(groupId, update);
  }

  async activate(tab) {
    await this.chrome.tabs.update(tab.id, { active: true });
    try {
      await this.chrome.windows.update(tab.windowId, { focused: true });
    } catch {
      // the window may be gone or not focusable
    }
  }

  async allTabs() {
    const tabs = await this.chrome.tabs.query({});
    return tabs.sort((a, b) => a.windowId - b.windowId || a.index - b.index);
  }

  async groupTitles() {
    const groups = await this.chrome.tabGroups.query({});
    return new Map(groups.map((g) => [g.id, g.title ?? '']));
  }

  // Item ids of the mapped tabs in the browser's order.
  async mappedOrder(s) {
    const byTab = new Map(Object.entries(s.items).map(([itemId, e]) => [e.tabId, Number(itemId)]));
    return (await this.allTabs()).filter((t) => byTab.has(t.id)).map((t) => byTab.get(t.id));
  }
}

const APP_HANDLERS = {
  open_preview(s, m) {
    return this.openItem(s, m, true);
  },
  open_permanent(s, m) {
    return this.openItem(s, m, false);
  },
  focus_tab(s, m) {
    return this.focusTab(s, m);
  },
  close_tab(s, m) {
    return this.closeTab(s, m);
  },
  navigate_tab(s, m) {
    return this.navigateTab(s, m);
  },
  promote_tab(s, m) {
    return this.promoteTab(s, m);
  },
  reorder_tab_groups(s, m) {
    return this.reorderTabGroups(s, m);
  },
  refresh_all_tabs(s) {
    return this.refreshAllTabs(s);
  },
  refresh_done(s) {
    return this.refreshDone(s);
  },
  pull_tabs(s) {
    return this.pullTabs(s);
  },
  sync_tabs(s) {
    return this.syncTabs(s);
  },
  sync_tabs_done(s, m) {
    return this.syncTabsDone(s, m);
  },
};
