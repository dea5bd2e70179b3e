// The extension in a headless Chromium against the app's real local server and extension bridge:
// commands of the app shown in the browser, and the user's changes in the browser landing in the
// app's database.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';

import { chromium } from 'playwright-core';

import {
  CHROMIUM,
  EXTENSION_ID,
  browserArgs,
  browserEnv,
  cleanUp,
  atExit,
  eventually,
  freshFolder,
  limitRun,
  startHarness,
  startPages,
} from './common.mjs';

limitRun(150_000);

let pages;
let app;
let browser; // { context, worker }

async function launchBrowser(name) {
  const folder = freshFolder(name);
  const context = await chromium.launchPersistentContext(join(folder, 'profile'), {
    executablePath: CHROMIUM,
    headless: true,
    args: browserArgs(),
    env: browserEnv(folder),
    timeout: 30000,
  });
  atExit(() => context.close());
  const worker = context.serviceWorkers()[0] ?? (await context.waitForEvent('serviceworker', { timeout: 15000 }));
  assert.equal(new URL(worker.url()).host, EXTENSION_ID, 'the extension has its fixed id');
  return { context, worker };
}

// Tabs and groups as the browser has them.
async function browserState() {
  return browser.worker.evaluate(async () => {
    const tabs = await chrome.tabs.query({});
    const groups = await chrome.tabGroups.query({});
    return {
      tabs: tabs
        .sort((a, b) => a.windowId - b.windowId || a.index - b.index)
        .map((t) => ({ id: t.id, index: t.index, url: t.url, status: t.status, groupId: t.groupId, active: t.active })),
      groups: Object.fromEntries(groups.map((g) => [g.id, { title: g.title, color: g.color }])),
    };
  });
}

// The loaded tabs of the group titled `title`, as URLs, once they equal `urls`.
async function expectGroup(title, urls, what) {
  return eventually(async () => {
    const state = await browserState();
    const tabs = state.tabs.filter((t) => state.groups[t.groupId]?.title === title);
    const loaded = tabs.every((t) => t.status === 'complete');
    return loaded && JSON.stringify(tabs.map((t) => t.url)) === JSON.stringify(urls) ? { state, tabs } : false;
  }, what);
}

async function tabOfUrl(url) {
  return (await browserState()).tabs.find((t) => t.url === url);
}

const page = (path) => `${pages.base}/${path}`;

async function waitConnected(count) {
  await eventually(() => app.connected.filter(Boolean).length >= count, 'the extension to connect', 20000);
}

before(async () => {
  pages = await startPages();
  app = await startHarness(join(freshFolder('app'), 'home'), pages.base);
  browser = await launchBrowser('browser-1');
  await waitConnected(1);
});

after(cleanUp);

test('a preview opens in a group titled and coloured after its workspace, and the next preview replaces it', async () => {
  const alpha = app.item('Alpha');
  const beta = app.item('Beta');
  await app.command(`preview ${alpha.id}`);
  const first = await expectGroup('Research', [page('alpha')], 'the preview of Alpha');
  assert.equal(first.state.groups[first.tabs[0].groupId].color, 'blue');
  assert.equal(first.tabs[0].active, true);

  await app.command(`preview ${beta.id}`);
  const second = await expectGroup('Research', [page('beta')], 'the preview of Beta in the same tab');
  assert.equal(second.tabs[0].id, first.tabs[0].id);
  const rows = await app.tabs();
  assert.deepEqual(
    rows.map((r) => [r.itemId, r.mode]),
    [[beta.id, 'preview']],
  );
});

test('a permanent tab stays beside the previews; "close_tab" closes it', async () => {
  const [alpha, gamma] = [app.item('Alpha'), app.item('Gamma')];
  await app.command(`permanent ${gamma.id}`);
  await expectGroup('Research', [page('beta'), page('gamma')], 'Gamma in a tab of its own');
  await app.command(`preview ${alpha.id}`);
  await expectGroup('Research', [page('alpha'), page('gamma')], 'the preview replaced, Gamma kept');

  await app.command(`close ${gamma.id}`);
  await expectGroup('Research', [page('alpha')], 'Gamma closed');
  assert.equal(await tabOfUrl(page('gamma')), undefined);
});

test('a workspace at another position gets its own group and colour', async () => {
  const delta = app.item('Delta');
  await app.command(`permanent ${delta.id}`);
  const { state, tabs } = await expectGroup('Personal', [page('delta')], 'Delta in the Personal group');
  assert.equal(state.groups[tabs[0].groupId].color, 'green');
});

test('navigating a mapped tab by hand updates the item in the app', async () => {
  const alpha = app.item('Alpha');
  const tab = await tabOfUrl(page('alpha'));
  await browser.worker.evaluate(([id, url]) => chrome.tabs.update(id, { url }), [tab.id, page('alpha/moved')]);
  const item = await eventually(async () => {
    const row = (await app.items()).find((i) => i.id === alpha.id);
    return row.url === page('alpha/moved') && row.title === 'Page /alpha/moved' ? row : false;
  }, 'the item to follow its tab');
  assert.equal(item.workspaceId, alpha.workspaceId);
});

test('moving mapped tabs by hand reorders them in the app', async () => {
  const [beta, gamma] = [app.item('Beta'), app.item('Gamma')];
  await app.command(`permanent ${beta.id}`);
  await app.command(`permanent ${gamma.id}`);
  await expectGroup('Research', [page('alpha/moved'), page('beta'), page('gamma')], 'Beta and Gamma open');
  const gammaTab = await tabOfUrl(page('gamma'));
  const betaTab = await tabOfUrl(page('beta'));
  await browser.worker.evaluate(([id, index]) => chrome.tabs.move(id, { index }), [gammaTab.id, betaTab.index]);
  await eventually(async () => {
    const rows = await app.tabs();
    const order = (id) => rows.find((r) => r.itemId === id).sortOrder;
    return order(gamma.id) < order(beta.id);
  }, 'the app to take the browser\'s order');
});

test('closing a mapped tab by hand removes its open tab in the app', async () => {
  const delta = app.item('Delta');
  assert.ok((await app.tabs()).some((r) => r.itemId === delta.id));
  const tab = await tabOfUrl(page('delta'));
  await browser.worker.evaluate((id) => chrome.tabs.remove(id), tab.id);
  await eventually(async () => !(await app.tabs()).some((r) => r.itemId === delta.id), 'the open tab row to go');
});

test('after a browser restart, pushing the open tabs rebuilds them in their groups', async () => {
  const rows = await app.tabs();
  assert.deepEqual(rows.map((r) => r.mode).sort(), ['permanent', 'permanent', 'preview']);
  await browser.context.close();
  const connections = app.connected.filter(Boolean).length;
  browser = await launchBrowser('browser-2');
  await waitConnected(connections + 1);
  assert.equal((await browserState()).tabs.filter((t) => t.groupId !== -1).length, 0);

  await app.command('refresh');
  // In the app's order: the move above numbered Alpha's preview first, then Gamma and Beta.
  const { tabs } = await expectGroup(
    'Research',
    [page('alpha/moved'), page('gamma'), page('beta')],
    'the tabs rebuilt from the app',
  );

  // The rebuilt preview is the workspace's preview again: the next preview reuses it.
  const preview = tabs[0];
  await app.command(`preview ${app.item('Alpha').id}`);
  await app.command(`preview ${app.item('Delta').id}`); // another workspace: a new group
  await expectGroup('Personal', [page('delta')], 'Delta previewed');
  const epsilon = app.item('Epsilon');
  await app.command(`preview ${epsilon.id}`);
  const next = await expectGroup('Research', [page('epsilon'), page('gamma'), page('beta')], 'the next preview');
  assert.equal(next.tabs[0].id, preview.id);
});

test('the toolbar button adds the active tab to the workspace of its group', async () => {
  const tab = await tabOfUrl(page('epsilon'));
  await browser.worker.evaluate(async (id) => {
    await chrome.tabs.update(id, { active: true });
    await chrome.action.openPopup();
  }, tab.id);
  const added = await eventually(async () => {
    const items = (await app.items()).filter((i) => i.url === page('epsilon'));
    return items.length === 2 ? items.find((i) => i.id !== app.item('Epsilon').id) : false;
  }, 'a new item from the popup');
  assert.equal(added.title, 'Page /epsilon');
  assert.equal(added.workspaceId, app.item('Epsilon').workspaceId);
});
