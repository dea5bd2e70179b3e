// Flows that exchange whole sets of tabs with the app: refresh, pull and sync.

import { test } from 'node:test';
import assert from 'node:assert/strict';

import { setup, preview, permanent } from '../testing/setup.js';

test('refresh: the app\'s tabs are rebuilt in the background, in the app\'s order, and stale tabs close silently', async () => {
  const env = setup();
  await env.app(permanent(11, 1, 'https://a.example/'));
  await env.app(permanent(12, 1, 'https://b.example/'));
  await env.app(preview(13, 1, 'https://c.example/'));
  const [a, b] = [await env.tabOf(11), await env.tabOf(12)];
  const active = env.fake.allTabs().find((t) => t.active).id;
  env.take();

  await env.app({ type: 'refresh_all_tabs' });
  assert.deepEqual(env.take(), [{ type: 'request_refresh' }]);
  // The app now holds 12, then 11 (reordered), a new tab 14 and a preview 15; 13 is gone.
  await env.app(permanent(12, 1, 'https://b.example/'));
  await env.app(permanent(11, 1, 'https://a.example/'));
  await env.app(permanent(14, 2, 'https://d.example/'));
  await env.app(preview(15, 1, 'https://e.example/'));
  await env.app({ type: 'refresh_done' });

  assert.equal(env.fake.allTabs().find((t) => t.active).id, active, 'the user\'s active tab stays');
  assert.equal((await env.tabOf(11)).id, a.id, 'open tabs are kept');
  assert.equal((await env.tabOf(12)).id, b.id);
  assert.equal(await env.tabOf(13), undefined);
  const urls = env.fake.allTabs().map((t) => t.url);
  assert.deepEqual(urls, ['about:blank', 'https://b.example/', 'https://a.example/', 'https://e.example/', 'https://d.example/']);
  assert.deepEqual(env.sentOf('tab_closed'), []);
  assert.deepEqual(env.sentOf('tabs_reordered'), []);

  // After the refresh, opening is in the foreground again.
  await env.app(permanent(16, 2, 'https://f.example/'));
  assert.equal((await env.tabOf(16)).active, true);
});

test('refresh: a refresh the app never finishes is given up, and closes nothing', async () => {
  const env = setup();
  await env.app(permanent(11, 1, 'https://a.example/'));
  await env.app({ type: 'refresh_all_tabs' });
  env.clock += 60_000;
  await env.app(permanent(12, 1, 'https://b.example/'));
  assert.equal((await env.tabOf(12)).active, true, 'opened in the foreground');
  await env.app({ type: 'refresh_done' });
  assert.ok(await env.tabOf(11));
});

test('pull: the tabs of workspace groups are answered with their workspace', async () => {
  const env = setup();
  await env.app(permanent(11, 1, 'https://a.example/'));
  await env.app(preview(21, 2, 'https://b.example/', { workspaceName: 'Beta' }));
  // The user adds a tab to a workspace group, and makes a group titled like a known workspace.
  const inGroup = await env.chrome.tabs.create({ url: 'https://c.example/' });
  await env.chrome.tabs.group({ groupId: (await env.tabOf(11)).groupId, tabIds: [inGroup.id] });
  const titled = await env.chrome.tabs.create({ url: 'https://d.example/' });
  const titledGroup = await env.chrome.tabs.group({ tabIds: [titled.id] });
  await env.chrome.tabGroups.update(titledGroup, { title: 'BETA' });
  await env.chrome.tabs.create({ url: 'https://loose.example/' });
  await env.settle();
  env.take();

  await env.app({ type: 'pull_tabs' });
  assert.deepEqual(env.take(), [
    {
      type: 'pull_tabs_response',
      tabs: [
        { url: 'https://a.example/', workspaceId: 1 },
        { url: 'https://c.example/', workspaceId: 1 },
        { url: 'https://b.example/', workspaceId: 2 },
        { url: 'https://d.example/', workspaceId: 2 },
      ],
    },
  ]);
});

test('sync: every group is answered with its tabs, and the app\'s mappings are adopted', async () => {
  const env = setup();
  // Groups the user made before the app knew anything.
  const t1 = await env.chrome.tabs.create({ url: 'https://a.example/page' });
  const t2 = await env.chrome.tabs.create({ url: 'https://b.example/' });
  const g1 = await env.chrome.tabs.group({ tabIds: [t1.id, t2.id] });
  await env.chrome.tabGroups.update(g1, { title: 'work' });
  const t3 = await env.chrome.tabs.create({ url: 'https://c.example/' });
  const g2 = await env.chrome.tabs.group({ tabIds: [t3.id] });
  await env.settle();
  env.take();

  await env.app({ type: 'sync_tabs' });
  assert.deepEqual(env.take(), [
    {
      type: 'sync_tabs_response',
      groups: [
        {
          title: 'work',
          groupId: g1,
          tabs: [
            { url: 'https://a.example/page', tabId: t1.id },
            { url: 'https://b.example/', tabId: t2.id },
          ],
        },
        { title: '', groupId: g2, tabs: [{ url: 'https://c.example/', tabId: t3.id }] },
      ],
    },
  ]);

  await env.app({
    type: 'sync_tabs_done',
    mappings: [
      { itemId: 11, tabId: t1.id, workspaceId: 1, url: 'https://a.example' },
      { itemId: 12, tabId: 9999, workspaceId: 1, url: 'https://gone.example' },
      { workspaceId: 1, groupId: g1, workspaceName: 'Work', groupColor: 'purple' },
    ],
  });
  assert.deepEqual([env.fake.group(g1).title, env.fake.group(g1).color], ['Work', 'purple']);
  assert.equal((await env.tabOf(11)).id, t1.id);
  assert.equal(await env.tabOf(12), undefined);

  // The adopted tab and group behave like the extension's own.
  await env.app(preview(13, 1, 'https://d.example/', { workspaceName: 'Work', groupColor: 'purple' }));
  assert.equal((await env.tabOf(13)).groupId, g1);
  await env.chrome.tabs.remove(t1.id);
  await env.settle();
  assert.deepEqual(env.sentOf('tab_closed'), [{ type: 'tab_closed', itemId: 11 }]);
});
