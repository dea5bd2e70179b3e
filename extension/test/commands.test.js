// Commands of the app carried out on tabs and tab groups.

import { test } from 'node:test';
import assert from 'node:assert/strict';

import { FakeChrome } from '../testing/fake_chrome.js';
import { setup, preview, permanent } from '../testing/setup.js';

const groupTabs = (env, groupId) => env.fake.allTabs().filter((t) => t.groupId === groupId);

test('a preview opens in a group named and coloured after its workspace; the next preview reuses its tab', async () => {
  const env = setup();
  await env.app(preview(11, 1, 'https://a.example/', { workspaceName: 'Research', groupColor: 'green' }));
  const first = await env.tabOf(11);
  assert.equal(first.url, 'https://a.example/');
  assert.equal(first.active, true);
  const group = env.fake.group(first.groupId);
  assert.deepEqual([group.title, group.color], ['Research', 'green']);

  await env.app(preview(12, 1, 'https://b.example/', { workspaceName: 'Research', groupColor: 'green' }));
  const second = await env.tabOf(12);
  assert.equal(second.id, first.id, 'the preview tab is reused');
  assert.equal(second.url, 'https://b.example/');
  assert.equal(await env.tabOf(11), undefined, 'the replaced item has no tab any more');
  assert.equal(groupTabs(env, first.groupId).length, 1);
  assert.equal(env.fake.groups().length, 1);
  assert.deepEqual(env.sentOf('tab_closed'), [], 'replacing a preview reports no closed tab');

  // Closing the old item changes nothing; the tab now belongs to the new one.
  await env.app({ type: 'close_tab', itemId: 11 });
  assert.ok(env.fake.tab(first.id));
});

test('previews of different workspaces live side by side in their own groups', async () => {
  const env = setup();
  await env.app(preview(11, 1, 'https://a.example/'));
  await env.app(preview(21, 2, 'https://c.example/', { groupColor: 'red' }));
  await env.app(preview(12, 1, 'https://b.example/'));
  const [a, c, b] = [await env.tabOf(11), await env.tabOf(21), await env.tabOf(12)];
  assert.equal(a, undefined);
  assert.notEqual(b.groupId, c.groupId);
  assert.equal(env.fake.tab(c.id).url, 'https://c.example/');
  assert.deepEqual(
    env.fake.groups().map((g) => [g.title, g.color]).sort(),
    [
      ['Workspace 1', 'blue'],
      ['Workspace 2', 'red'],
    ],
  );
});

test('permanent tabs stay when previews come and go', async () => {
  const env = setup();
  await env.app(permanent(11, 1, 'https://a.example/'));
  await env.app(preview(12, 1, 'https://b.example/'));
  await env.app(preview(13, 1, 'https://c.example/'));
  const [a, c] = [await env.tabOf(11), await env.tabOf(13)];
  assert.equal(env.fake.tab(a.id).url, 'https://a.example/');
  assert.notEqual(a.id, c.id);
  assert.equal(a.groupId, c.groupId);
  assert.deepEqual(
    groupTabs(env, a.groupId).map((t) => t.url),
    ['https://a.example/', 'https://c.example/'],
  );
});

test('a preview made permanent (by open_permanent or promote_tab) keeps its tab and stops being the preview', async () => {
  for (const promote of [
    (env) => env.app(permanent(11, 1, 'https://a.example/')),
    (env) => env.app({ type: 'promote_tab', itemId: 11, workspaceId: 1 }),
  ]) {
    const env = setup();
    await env.app(preview(11, 1, 'https://a.example/'));
    const tab = await env.tabOf(11);
    await promote(env);
    assert.equal((await env.tabOf(11)).id, tab.id);
    await env.app(preview(12, 1, 'https://b.example/'));
    const next = await env.tabOf(12);
    assert.notEqual(next.id, tab.id, 'the next preview opens a tab of its own');
    assert.equal(env.fake.tab(tab.id).url, 'https://a.example/');
  }
});

test('focus, navigate and close act on the item\'s tab; closing is not reported back', async () => {
  const env = setup();
  await env.app(permanent(11, 1, 'https://a.example/'));
  await env.app(permanent(12, 1, 'https://b.example/'));
  const a = await env.tabOf(11);
  assert.equal(env.fake.tab(a.id).active, false);

  await env.app({ type: 'focus_tab', itemId: 11 });
  assert.equal(env.fake.tab(a.id).active, true);

  await env.app({ type: 'navigate_tab', itemId: 11, url: 'https://a.example/next' });
  assert.equal(env.fake.tab(a.id).url, 'https://a.example/next');

  env.take();
  await env.app({ type: 'close_tab', itemId: 11 });
  assert.equal(env.fake.tab(a.id), undefined);
  assert.equal(await env.tabOf(11), undefined);
  assert.deepEqual(env.sentOf('tab_closed'), []);

  // Commands for items without a tab do nothing.
  const calls = env.fake.calls.length;
  await env.app({ type: 'focus_tab', itemId: 99 });
  await env.app({ type: 'close_tab', itemId: 99 });
  await env.app({ type: 'navigate_tab', itemId: 99, url: 'https://x.example/' });
  assert.equal(env.fake.calls.length, calls);
});

test('a workspace group closed by the user is made anew; a group titled like the workspace is adopted', async () => {
  const env = setup();
  await env.app(preview(11, 1, 'https://a.example/'));
  const first = await env.tabOf(11);
  await env.chrome.tabs.remove(first.id);
  await env.settle();
  assert.equal(env.fake.groups().length, 0);
  await env.app(preview(12, 1, 'https://b.example/'));
  const second = await env.tabOf(12);
  assert.notEqual(second.id, first.id);
  assert.equal(env.fake.group(second.groupId).title, 'Workspace 1');

  // A browser restored with its groups but no mappings: the group of the same name is used.
  const fake = new FakeChrome();
  const windowId = fake.addWindow(['https://old.example/']);
  const groupId = await fake.chrome.tabs.group({ tabIds: [fake.allTabs()[0].id], createProperties: { windowId } });
  await fake.chrome.tabGroups.update(groupId, { title: 'research' });
  const fresh = setup({ fake });
  await fresh.app(preview(11, 1, 'https://a.example/', { workspaceName: 'Research' }));
  assert.equal((await fresh.tabOf(11)).groupId, groupId);
  assert.equal(fake.groups().length, 1);
  assert.equal(fake.group(groupId).title, 'Research', 'the title follows the workspace name');
});

test('reorder_tab_groups puts the groups into the app\'s order', async () => {
  const env = setup();
  for (const ws of [1, 2, 3]) await env.app(permanent(ws * 10, ws, `https://w${ws}.example/`));
  await env.app(permanent(11, 1, 'https://w1b.example/'));
  await env.app({ type: 'reorder_tab_groups', workspaceIds: [3, 1, 2, 4] });
  const titles = [];
  for (const t of env.fake.allTabs()) {
    const title = t.groupId === -1 ? '-' : env.fake.group(t.groupId).title;
    if (titles[titles.length - 1] !== title) titles.push(title);
  }
  assert.deepEqual(titles, ['-', 'Workspace 3', 'Workspace 1', 'Workspace 2']);
  assert.deepEqual(env.sentOf('tabs_reordered'), [], 'moves of our own are not reported');
});

test('the mappings survive a restart of the service worker', async () => {
  const env = setup();
  await env.app(preview(11, 1, 'https://a.example/'));
  await env.app(permanent(12, 1, 'https://b.example/'));
  const tab = await env.tabOf(11);

  // A new worker: new bridge and listeners, same browser and session storage.
  for (const event of ['onRemoved', 'onUpdated', 'onMoved', 'onAttached']) env.chrome.tabs[event].listeners = [];
  env.chrome.tabGroups.onRemoved.listeners = [];
  const restarted = setup({ fake: env.fake });
  await restarted.app(preview(13, 1, 'https://c.example/'));
  assert.equal((await restarted.tabOf(13)).id, tab.id, 'the preview tab is still known');
  await restarted.chrome.tabs.remove((await restarted.tabOf(12)).id);
  await restarted.settle();
  assert.deepEqual(restarted.sentOf('tab_closed'), [{ type: 'tab_closed', itemId: 12 }]);
});

test('malformed commands are ignored', async () => {
  const env = setup();
  await env.app(permanent(11, 1, 'https://a.example/'));
  const before = JSON.stringify(env.fake.allTabs());
  for (const message of [
    {},
    { type: 42 },
    { type: 'unknown_command', itemId: 11 },
    { type: 'open_preview', url: 'https://x.example/', workspaceId: '1', itemId: 5 },
    { type: 'open_permanent', workspaceId: 1, itemId: 5 },
    { type: 'close_tab', itemId: '11' },
    { type: 'navigate_tab', itemId: 11 },
    { type: 'reorder_tab_groups', workspaceIds: 'all' },
    { type: 'sync_tabs_done', mappings: [null, 3, { itemId: 5 }] },
  ]) {
    await env.app(message);
  }
  assert.equal(JSON.stringify(env.fake.allTabs()), before);
});
