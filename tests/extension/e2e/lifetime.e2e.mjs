// The service worker's lifetime without DevTools attached: the app goes away for longer than the
// browser lets an idle worker live, comes back, and the extension reconnects by itself and still
// carries out commands.

import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { join } from 'node:path';

import {
  CHROMIUM,
  atExit,
  browserArgs,
  browserEnv,
  cleanUp,
  eventually,
  freshFolder,
  limitRun,
  sleep,
  startHarness,
  startPages,
} from './common.mjs';

// How long the app stays away; an idle worker is stopped after about 30 s.
const AWAY_MS = Number(process.env.TAVLIN_E2E_AWAY_MS ?? 65000);

limitRun(AWAY_MS + 90_000);
after(cleanUp);

test('the extension reconnects by itself after the app was away for a minute', async () => {
  const pages = await startPages();
  const home = join(freshFolder('app'), 'home');
  const folder = freshFolder('browser');
  // A plain browser process: no DevTools connection that would keep the worker alive.
  const browser = spawn(
    CHROMIUM,
    [...browserArgs(), '--no-sandbox', `--user-data-dir=${join(folder, 'profile')}`, 'about:blank'],
    { env: browserEnv(folder), stdio: ['ignore', 'ignore', 'ignore'], detached: true },
  );
  atExit(() => process.kill(-browser.pid, 'SIGKILL'));

  let app = await startHarness(home, pages.base);
  await eventually(() => app.connected.includes(true), 'the first connection', 30000);
  const alpha = app.item('Alpha');
  await app.command(`preview ${alpha.id}`);
  await eventually(
    async () => (await app.items()).find((i) => i.id === alpha.id).title === 'Page /alpha',
    'the preview to load and report its title',
  );

  await app.stop();
  await sleep(AWAY_MS);

  app = await startHarness(home, pages.base);
  await eventually(() => app.connected.includes(true), 'the extension to reconnect', 20000);
  const beta = app.item('Beta');
  await app.command(`preview ${beta.id}`);
  await eventually(
    async () => (await app.items()).find((i) => i.id === beta.id).title === 'Page /beta',
    'the extension to work after reconnecting',
  );
  assert.equal(browser.exitCode, null, 'the browser kept running');
});
