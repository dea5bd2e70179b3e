// FakeChrome: an in-memory stand-in for the parts of the `chrome` extension API that the bridge
// uses (tabs, tabGroups, windows, storage.session), for unit tests in Node. It keeps windows with
// ordered tabs and contiguous groups, and delivers events asynchronously like the browser does.
// The real browser is exercised by the end-to-end tests.

class FakeEvent {
  constructor(owner) {
    this.owner = owner;
    this.listeners = [];
  }
  addListener(fn) {
    this.listeners.push(fn);
  }
  removeListener(fn) {
    this.listeners = this.listeners.filter((l) => l !== fn);
  }
  hasListener(fn) {
    return this.listeners.includes(fn);
  }
  fire(...args) {
    this.owner.pending += 1;
    setImmediate(() => {
      this.owner.pending -= 1;
      for (const l of this.listeners) l(...args);
    });
  }
}

const NO_GROUP = -1;
const clone = (value) => (value === undefined ? undefined : JSON.parse(JSON.stringify(value)));

export class FakeChrome {
  constructor() {
    this.pending = 0;
    this.nextId = 1;
    this.windows = []; // { id, focused, tabIds }
    this.tabsById = new Map();
    this.groupsById = new Map();
    this.storageData = {};
    // Page titles served for URLs (pages without an entry have none, so the browser shows
    // the address as title).
    this.titles = {};
    this.calls = []; // names of mutating API calls, for assertions about what was done
    this.chrome = this.buildApi();
  }

  // ---- Test helpers ----

  // A window with tabs at the given URLs (unmapped tabs of the user).
  addWindow(urls = ['about:blank']) {
    const window = { id: this.nextId++, focused: true, tabIds: [] };
    for (const w of this.windows) w.focused = false;
    this.windows.push(window);
    for (const url of urls) this.insertTab(window, url, { active: window.tabIds.length === 0 });
    return window.id;
  }

  tab(tabId) {
    return this.snapshot(this.tabsById.get(tabId));
  }

  group(groupId) {
    return clone(this.groupsById.get(groupId));
  }

  // Tabs of all windows in order, as snapshots.
  allTabs() {
    return this.windows.flatMap((w) => w.tabIds.map((id) => this.snapshot(this.tabsById.get(id))));
  }

  groups() {
    return [...this.groupsById.values()].map(clone);
  }

  // Resolves once no event is waiting for delivery.
  async drain() {
    for (let i = 0; i < 1000 && this.pending > 0; i++) await new Promise((r) => setImmediate(r));
  }

  // ---- Model ----

  windowOf(tab) {
    return this.windows.find((w) => w.id === tab.windowId);
  }

  snapshot(tab) {
    if (!tab) return undefined;
    const window = this.windowOf(tab);
    return { ...clone(tab), index: window.tabIds.indexOf(tab.id) };
  }

  insertTab(window, url, { active = true, index } = {}) {
    const tab = {
      id: this.nextId++,
      windowId: window.id,
      url,
      title: '',
      pinned: false,
      active: false,
      groupId: NO_GROUP,
      status: 'loading',
    };
    this.tabsById.set(tab.id, tab);
    const at = index === undefined ? window.tabIds.length : Math.min(index, window.tabIds.length);
    window.tabIds.splice(at, 0, tab.id);
    if (active || window.tabIds.length === 1) this.activateTab(tab);
    this.load(tab, url);
    return tab;
  }

  // Navigates a tab: the page loads at once (status "complete", its title from `titles`).
  load(tab, url) {
    tab.url = url;
    tab.status = 'loading';
    this.chrome.tabs.onUpdated.fire(tab.id, { status: 'loading', url }, this.snapshot(tab));
    tab.status = 'complete';
    tab.title = this.titles[url] ?? url.replace(/^[a-z]+:\/\//, '');
    this.chrome.tabs.onUpdated.fire(tab.id, { title: tab.title }, this.snapshot(tab));
    this.chrome.tabs.onUpdated.fire(tab.id, { status: 'complete' }, this.snapshot(tab));
  }

  activateTab(tab) {
    for (const id of this.windowOf(tab).tabIds) this.tabsById.get(id).active = id === tab.id;
  }

  requireTab(tabId) {
    const tab = this.tabsById.get(tabId);
    if (!tab) throw new Error(`No tab with id: ${tabId}.`);
    return tab;
  }

  requireGroup(groupId) {
    const group = this.groupsById.get(groupId);
    if (!group) throw new Error(`No group with id: ${groupId}.`);
    return group;
  }

  // Removes groups without tabs, as the browser does.
  dropEmptyGroups() {
    for (const group of [...this.groupsById.values()]) {
      const used = [...this.tabsById.values()].some((t) => t.groupId === group.id);
      if (!used) {
        this.groupsById.delete(group.id);
        this.chrome.tabGroups.onRemoved.fire(clone(group));
      }
    }
  }

  // Places a tab at an index of its window; it joins a group when it lands between two of its
  // tabs, keeps its own group when next to it, and leaves it otherwise.
  placeTab(tab, index) {
    const window = this.windowOf(tab);
    const from = window.tabIds.indexOf(tab.id);
    window.tabIds.splice(from, 1);
    const at = Math.max(0, Math.min(index, window.tabIds.length));
    window.tabIds.splice(at, 0, tab.id);
    const left = this.tabsById.get(window.tabIds[at - 1]);
    const right = this.tabsById.get(window.tabIds[at + 1]);
    if (left && right && left.groupId !== NO_GROUP && left.groupId === right.groupId) {
      tab.groupId = left.groupId;
    } else if (tab.groupId !== NO_GROUP && left?.groupId !== tab.groupId && right?.groupId !== tab.groupId) {
      tab.groupId = NO_GROUP;
    }
    if (from !== at) this.chrome.tabs.onMoved.fire(tab.id, { windowId: window.id, fromIndex: from, toIndex: at });
  }

  buildApi() {
    const fake = this;
    const tabs = {
      onRemoved: new FakeEvent(this),
      onUpdated: new FakeEvent(this),
      onMoved: new FakeEvent(this),
      onAttached: new FakeEvent(this),
      async get(tabId) {
        return fake.snapshot(fake.requireTab(tabId));
      },
      async query(q = {}) {
        const focused = fake.windows.find((w) => w.focused);
        return fake.allTabs().filter(
          (t) =>
            (q.active === undefined || t.active === q.active) &&
            (!(q.lastFocusedWindow || q.currentWindow) || t.windowId === focused?.id) &&
            (q.groupId === undefined || t.groupId === q.groupId) &&
            (q.windowId === undefined || t.windowId === q.windowId),
        );
      },
      async create({ windowId, url = 'about:blank', active = true, index }) {
        fake.calls.push('tabs.create');
        const window = fake.windows.find((w) => w.id === windowId) ?? fake.windows.find((w) => w.focused);
        if (!window) throw new Error('No current window');
        return fake.snapshot(fake.insertTab(window, url, { active, index }));
      },
      async update(tabId, props) {
        fake.calls.push('tabs.update');
        const tab = fake.requireTab(tabId);
        if (props.active) fake.activateTab(tab);
        if (props.pinned !== undefined && props.pinned !== tab.pinned) {
          tab.pinned = props.pinned;
          const window = fake.windowOf(tab);
          const pinnedCount = window.tabIds.filter((id) => fake.tabsById.get(id).pinned && id !== tab.id).length;
          if (props.pinned) tab.groupId = NO_GROUP;
          fake.placeTab(tab, pinnedCount);
          fake.dropEmptyGroups();
          fake.chrome.tabs.onUpdated.fire(tab.id, { pinned: tab.pinned }, fake.snapshot(tab));
        }
        if (props.url !== undefined) fake.load(tab, props.url);
        return fake.snapshot(tab);
      },
      async remove(ids) {
        fake.calls.push('tabs.remove');
        for (const tabId of Array.isArray(ids) ? ids : [ids]) {
          const tab = fake.requireTab(tabId);
          const window = fake.windowOf(tab);
          window.tabIds.splice(window.tabIds.indexOf(tabId), 1);
          fake.tabsById.delete(tabId);
          fake.chrome.tabs.onRemoved.fire(tabId, { windowId: window.id, isWindowClosing: window.tabIds.length === 0 });
          if (window.tabIds.length === 0) fake.windows.splice(fake.windows.indexOf(window), 1);
        }
        fake.dropEmptyGroups();
      },
      async move(tabId, { index }) {
        fake.calls.push('tabs.move');
        const tab = fake.requireTab(tabId);
        const window = fake.windowOf(tab);
        fake.placeTab(tab, index === -1 ? window.tabIds.length : index);
        fake.dropEmptyGroups();
        return fake.snapshot(tab);
      },
      async group({ tabIds, groupId, createProperties }) {
        fake.calls.push('tabs.group');
        const ids = Array.isArray(tabIds) ? tabIds : [tabIds];
        let group;
        if (groupId !== undefined) {
          group = fake.requireGroup(groupId);
        } else {
          const first = fake.requireTab(ids[0]);
          group = { id: fake.nextId++, windowId: createProperties?.windowId ?? first.windowId, title: '', color: 'grey', collapsed: false };
          fake.groupsById.set(group.id, group);
        }
        for (const id of ids) {
          const tab = fake.requireTab(id);
          if (tab.windowId !== group.windowId) throw new Error('fake: moving tabs between windows is not modelled');
          tab.pinned = false;
          const window = fake.windowOf(tab);
          const members = window.tabIds.filter((t) => t !== id && fake.tabsById.get(t).groupId === group.id);
          tab.groupId = group.id;
          if (members.length > 0) {
            // Joins at the end of the group.
            window.tabIds.splice(window.tabIds.indexOf(id), 1);
            const last = window.tabIds.indexOf(members[members.length - 1]);
            window.tabIds.splice(last + 1, 0, id);
          }
          fake.chrome.tabs.onUpdated.fire(id, { groupId: group.id }, fake.snapshot(tab));
        }
        fake.dropEmptyGroups();
        return group.id;
      },
    };
    const tabGroups = {
      onRemoved: new FakeEvent(this),
      async get(groupId) {
        return clone(fake.requireGroup(groupId));
      },
      async query(q = {}) {
        return fake.groups().filter((g) => q.windowId === undefined || g.windowId === q.windowId);
      },
      async update(groupId, props) {
        fake.calls.push('tabGroups.update');
        const group = fake.requireGroup(groupId);
        Object.assign(group, props);
        return clone(group);
      },
      async move(groupId, { index }) {
        fake.calls.push('tabGroups.move');
        const group = fake.requireGroup(groupId);
        const window = fake.windows.find((w) => w.id === group.windowId);
        const block = window.tabIds.filter((id) => fake.tabsById.get(id).groupId === groupId);
        window.tabIds = window.tabIds.filter((id) => !block.includes(id));
        const at = index === -1 ? window.tabIds.length : Math.min(index, window.tabIds.length);
        window.tabIds.splice(at, 0, ...block);
        return clone(group);
      },
    };
    const windows = {
      async getLastFocused() {
        const window = fake.windows.find((w) => w.focused);
        if (!window) throw new Error('No last-focused window');
        return { id: window.id, focused: true, type: 'normal' };
      },
      async getAll() {
        return fake.windows.map((w) => ({ id: w.id, focused: w.focused, type: 'normal' }));
      },
      async update(windowId, props) {
        const window = fake.windows.find((w) => w.id === windowId);
        if (!window) throw new Error(`No window with id: ${windowId}.`);
        if (props.focused) for (const w of fake.windows) w.focused = w === window;
        return { id: window.id, focused: window.focused };
      },
      async create({ url }) {
        fake.calls.push('windows.create');
        const id = fake.addWindow([url ?? 'about:blank']);
        const window = fake.windows.find((w) => w.id === id);
        return { id, tabs: window.tabIds.map((t) => fake.snapshot(fake.tabsById.get(t))) };
      },
    };
    const session = {
      async get(keys) {
        if (keys === null || keys === undefined) return clone(fake.storageData);
        const list = Array.isArray(keys) ? keys : [keys];
        const out = {};
        for (const k of list) if (k in fake.storageData) out[k] = clone(fake.storageData[k]);
        return out;
      },
      async set(items) {
        Object.assign(fake.storageData, clone(items));
      },
    };
    return { tabs, tabGroups, windows, storage: { session }, runtime: { id: 'fake-extension' } };
  }
}
