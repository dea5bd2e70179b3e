// What the user does to the app's tabs in the browser, reported to the app.

import { test } from 'node:test';
import assert from 'node:assert/strict';

import { setup, preview, permanent } from '../testing/setup.js';

test('closing a mapped tab by hand reports tab_closed once; other tabs are not reported', async () => {
  const env = setup();
  await env.app(preview(11, 1, 'https://a.example/'));
  await env.app(permanent(12, 1, 'https://b.example/'));
  const [a, b] = [await env.tabOf(11), await env.tabOf(12)];
  const stranger = await env.chrome.tabs.create({ url: 'https://other.example/' });
  await env.settle();
  env.take();

  await env.chrome.tabs.remove([a.id, stranger.id]);
  await env.settle();
  assert.deepEqual(env.take(), [{ type: 'tab_closed', itemId: 11 }]);

  // The closed preview is gone for good: the next preview gets a new tab.
  await env.app(preview(13, 1, 'https://c.example/'));
  const c = await env.tabOf(13);
  assert.notEqual(c.id, a.id);
  assert.equal(env.fake.tab(b.id).url, 'https://b.example/');
});

test('a mapped tab that loads a page reports its URL and title once', async () => {
  const env = setup();
  env.fake.titles['https://a.example/'] = 'Page A';
  env.fake.titles['https://a.example/docs'] = 'Docs';
  await env.app(permanent(11, 1, 'https://a.example/'));
  assert.deepEqual(env.sentOf('tab_updated'), [
    { type: 'tab_updated', itemId: 11, url: 'https://a.example/', title: 'Page A' },
  ]);
  env.take();

  const tab = await env.tabOf(11);
  await env.chrome.tabs.update(tab.id, { url: 'https://a.example/docs' });
  await env.settle();
  assert.deepEqual(env.take(), [{ type: 'tab_updated', itemId: 11, url: 'https://a.example/docs', title: 'Docs' }]);

  // A page without a title reports the URL alone (the browser shows the address as title).
  await env.chrome.tabs.update(tab.id, { url: 'https://a.example/raw' });
  await env.settle();
  assert.deepEqual(env.take(), [{ type: 'tab_updated', itemId: 11, url: 'https://a.example/raw' }]);

  // Unmapped tabs are not reported.
  const stranger = await env.chrome.tabs.create({ url: 'https://other.example/' });
  await env.chrome.tabs.update(stranger.id, { url: 'https://other.example/2' });
  await env.settle();
  assert.deepEqual(env.take(), []);
});

test('moving mapped tabs by hand reports the item ids in the browser\'s order, once per move', async () => {
  const env = setup();
  await env.app(permanent(11, 1, 'https://a.example/'));
  await env.app(permanent(12, 1, 'https://b.example/'));
  await env.app(permanent(21, 2, 'https://c.example/'));
  await env.app(preview(13, 1, 'https://d.example/'));
  assert.deepEqual(env.sentOf('tabs_reordered'), [], 'opening tabs is no reorder');

  const b = await env.tabOf(12);
  const a = await env.tabOf(11);
  await env.chrome.tabs.move(b.id, { index: a.index });
  await env.settle();
  assert.deepEqual(env.sentOf('tabs_reordered'), [{ type: 'tabs_reordered', itemIds: [12, 11, 13, 21] }]);

  // Moving an unmapped tab, or closing a mapped one, changes no relative order.
  env.take();
  const blank = env.fake.allTabs()[0];
  await env.chrome.tabs.move(blank.id, { index: -1 });
  await env.chrome.tabs.remove(b.id);
  await env.settle();
  assert.deepEqual(env.sentOf('tabs_reordered'), []);
});

test('a mapped tab pinned by hand leaves its group but stays mapped, and returns to the group when unpinned', async () => {
  const env = setup();
  await env.app(permanent(11, 1, 'https://a.example/'));
  await env.app(permanent(12, 1, 'https://b.example/'));
  const { id, groupId } = await env.tabOf(11);

  await env.chrome.tabs.update(id, { pinned: true });
  await env.settle();
  assert.equal(env.fake.tab(id).groupId, -1);
  await env.app({ type: 'focus_tab', itemId: 11 });
  assert.equal(env.fake.tab(id).active, true);
  assert.equal(env.fake.tab(id).pinned, true, 'the extension does not fight the user\'s pin');

  await env.chrome.tabs.update(id, { pinned: false });
  await env.settle();
  assert.equal(env.fake.tab(id).groupId, groupId);

  await env.chrome.tabs.remove(id);
  await env.settle();
  assert.deepEqual(env.sentOf('tab_closed'), [{ type: 'tab_closed', itemId: 11 }]);
});

test('the popup adds the current tab to the workspace of its group, or to one the user picks', async () => {
  const env = setup();
  await env.app({ type: 'reorder_tab_groups', workspaceIds: [2, 1] });
  await env.app(permanent(11, 1, 'https://a.example/', { workspaceName: 'Alpha', groupColor: 'blue' }));
  await env.app(permanent(21, 2, 'https://b.example/', { workspaceName: 'Beta', groupColor: 'green' }));
  const grouped = await env.tabOf(11);
  await env.chrome.tabs.update(grouped.id, { active: true });
  env.fake.tabsById.get(grouped.id).favIconUrl = 'https://a.example/favicon.ico';

  let state = await env.bridge.popupState();
  assert.equal(state.connected, true);
  assert.equal(state.workspaceId, 1);
  assert.deepEqual(state.workspaces, [
    { id: 2, name: 'Beta', color: 'green' },
    { id: 1, name: 'Alpha', color: 'blue' },
  ]);
  env.take();
  assert.equal(await env.bridge.addTab(state.tab.id, state.workspaceId), true);
  assert.deepEqual(env.take(), [
    {
      type: 'add_current_tab',
      url: 'https://a.example/',
      title: 'a.example/',
      favIconUrl: 'https://a.example/favicon.ico',
      workspaceId: 1,
    },
  ]);

  // A loose tab belongs to no workspace: the user picks one.
  const loose = await env.chrome.tabs.create({ url: 'https://c.example/' });
  await env.settle();
  state = await env.bridge.popupState();
  assert.equal(state.tab.id, loose.id);
  assert.equal(state.workspaceId, null);
  env.take();
  assert.equal(await env.bridge.addTab(loose.id, 2), true);
  const [added] = env.take();
  assert.deepEqual(Object.keys(added), ['type', 'url', 'title', 'workspaceId']);
  assert.equal(added.workspaceId, 2);

  env.connected = false;
  assert.equal((await env.bridge.popupState()).connected, false);
  assert.equal(await env.bridge.addTab(loose.id, 2), false);
});
