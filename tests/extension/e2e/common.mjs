// Shared pieces of the extension's end-to-end tests: a local page server, the app harness (the
// real local WebSocket server and extension bridge over a seeded database, driven on stdin) and
// Chromium with the extension loaded, all kept off the network and under the test's folder.

import { spawn } from 'node:child_process';
import { mkdirSync, rmSync } from 'node:fs';
import http from 'node:http';
import { join, resolve } from 'node:path';
import { createInterface } from 'node:readline';

export const EXTENSION_ID = 'dfmnbebagccikdoejaijfijecnhjcjkl';
export const CHROMIUM = process.env.TAVLIN_CHROMIUM ?? '/usr/bin/chromium';
export const EXTENSION_DIR = resolve(process.env.TAVLIN_EXTENSION_DIR ?? new URL('../../../extension', import.meta.url).pathname);
export const HARNESS = process.env.TAVLIN_EXTENSION_HARNESS;
export const WORK = resolve(process.env.TAVLIN_E2E_WORK ?? join(process.env.TMPDIR ?? '/tmp', 'tavlin-extension-e2e'));

const cleanups = [];
export function atExit(fn) {
  cleanups.push(fn);
}
export async function cleanUp() {
  while (cleanups.length) {
    try {
      await cleanups.pop()();
    } catch {
      // keep cleaning
    }
  }
}
for (const signal of ['SIGINT', 'SIGTERM']) {
  process.on(signal, () => cleanUp().finally(() => process.exit(1)));
}

// Ends the whole run when it takes longer than `ms`, killing what it started.
export function limitRun(ms) {
  const timer = setTimeout(async () => {
    console.error(`e2e: no result after ${ms} ms, stopping`);
    await cleanUp();
    process.exit(1);
  }, ms);
  timer.unref();
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Polls until fn gives a truthy value; fails with the last value after ms.
export async function eventually(fn, what, ms = 10000) {
  const end = Date.now() + ms;
  let last;
  for (;;) {
    try {
      last = await fn();
      if (last) return last;
    } catch (error) {
      last = error;
    }
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}; last: ${last instanceof Error ? last.message : JSON.stringify(last)}`);
    await sleep(100);
  }
}

export function freshFolder(name) {
  const dir = join(WORK, name);
  rmSync(dir, { recursive: true, force: true });
  mkdirSync(dir, { recursive: true });
  return dir;
}

// Pages at http://127.0.0.1:<port>/<path>, titled "Page /<path>".
export async function startPages() {
  const server = http.createServer((req, res) => {
    res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
    res.end(`<!doctype html><title>Page ${req.url}</title><p>${req.url}</p>`);
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  atExit(
    () =>
      new Promise((r) => {
        server.close(r);
        server.closeAllConnections();
      }),
  );
  return { base: `http://127.0.0.1:${server.address().port}`, server };
}

// The app harness: one line per command on stdin, one "ok <json>" or "error <text>" line back;
// "event connected true|false" lines come in between.
export async function startHarness(home, base) {
  if (!HARNESS) throw new Error('TAVLIN_EXTENSION_HARNESS is not set');
  mkdirSync(home, { recursive: true });
  const child = spawn(HARNESS, [base], {
    env: { ...process.env, HOME: home, QT_QPA_PLATFORM: 'offscreen', DBUS_SESSION_BUS_ADDRESS: 'disabled:' },
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  const harness = { child, connected: [], waiting: [], exited: false };
  let onReady;
  const ready = new Promise((resolveReady, reject) => {
    onReady = resolveReady;
    child.on('exit', (code) => {
      harness.exited = true;
      reject(new Error(`harness exited with ${code}`));
      for (const w of harness.waiting.splice(0)) w.reject(new Error(`harness exited with ${code}`));
    });
  });
  ready.catch(() => {});
  createInterface({ input: child.stdout }).on('line', (line) => {
    if (line.startsWith('ready ')) onReady(JSON.parse(line.slice(6)));
    else if (line.startsWith('event connected ')) harness.connected.push(line.endsWith('true'));
    else if (line.startsWith('ok ') || line === 'ok') harness.waiting.shift()?.resolve(line.length > 3 ? JSON.parse(line.slice(3)) : null);
    else if (line.startsWith('error ')) harness.waiting.shift()?.reject(new Error(line));
  });
  harness.command = (line) =>
    new Promise((resolveCommand, reject) => {
      harness.waiting.push({ resolve: resolveCommand, reject });
      child.stdin.write(`${line}\n`);
    });
  harness.stop = async () => {
    if (harness.exited) return;
    child.stdin.end('quit\n');
    const gone = new Promise((r) => child.once('exit', r));
    if (!(await Promise.race([gone.then(() => true), sleep(5000).then(() => false)]))) child.kill('SIGKILL');
    await gone;
  };
  atExit(() => harness.stop());
  harness.seed = await ready;
  harness.item = (title) => harness.seed.items.find((i) => i.title === title);
  harness.items = async () => harness.command('items');
  harness.tabs = async () => harness.command('tabs');
  return harness;
}

export function browserArgs() {
  return [
    '--headless=new',
    `--load-extension=${EXTENSION_DIR}`,
    `--disable-extensions-except=${EXTENSION_DIR}`,
    '--no-first-run',
    '--no-default-browser-check',
    '--disable-background-networking',
    '--disable-component-update',
    '--disable-sync',
    '--disable-quic',
    '--disable-features=MediaRouter,OptimizationHints',
    '--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE 127.0.0.1',
  ];
}

// The browser's own environment: HOME and TMPDIR inside the test's folder.
export function browserEnv(folder) {
  const home = join(folder, 'home');
  const tmp = join(folder, 'tmp');
  mkdirSync(home, { recursive: true });
  mkdirSync(tmp, { recursive: true });
  return { ...process.env, HOME: home, TMPDIR: tmp };
}
