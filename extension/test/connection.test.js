// The link to the app: reconnection schedule, keepalive and message decoding, with a manual clock
// and a FakeWebSocket stand-in (the real socket is exercised by the end-to-end tests).

import { test } from 'node:test';
import assert from 'node:assert/strict';

import { AppConnection, KEEPALIVE_MS, CONNECT_TIMEOUT_MS } from '../lib/connection.js';

class ManualClock {
  constructor() {
    this.now = 0;
    this.nextId = 1;
    this.timers = new Map();
  }
  setTimeout(fn, ms) {
    const id = this.nextId++;
    this.timers.set(id, { at: this.now + ms, fn });
    return id;
  }
  setInterval(fn, ms) {
    const id = this.nextId++;
    this.timers.set(id, { at: this.now + ms, fn, every: ms });
    return id;
  }
  clearTimeout(id) {
    this.timers.delete(id);
  }
  clearInterval(id) {
    this.timers.delete(id);
  }
  advance(ms) {
    const end = this.now + ms;
    for (;;) {
      const due = [...this.timers.entries()].filter(([, t]) => t.at <= end).sort((a, b) => a[1].at - b[1].at)[0];
      if (!due) break;
      const [id, timer] = due;
      this.now = timer.at;
      if (timer.every) timer.at += timer.every;
      else this.timers.delete(id);
      timer.fn();
    }
    this.now = end;
  }
}

// Sockets are created pending; the test opens, refuses or closes them.
function fakeSockets(clock) {
  const sockets = [];
  class FakeWebSocket {
    constructor(url) {
      this.url = url;
      this.sent = [];
      this.closed = false;
      this.createdAt = clock.now;
      sockets.push(this);
    }
    send(text) {
      this.sent.push(JSON.parse(text));
    }
    close() {
      this.closed = true;
    }
    open() {
      this.onopen?.();
    }
    refuse() {
      this.onerror?.();
      this.onclose?.();
    }
    receive(data) {
      this.onmessage?.({ data });
    }
  }
  return { sockets, FakeWebSocket };
}

function connect() {
  const clock = new ManualClock();
  const { sockets, FakeWebSocket } = fakeSockets(clock);
  const env = { clock, sockets, messages: [], statuses: [], wakes: [] };
  env.connection = new AppConnection({
    url: 'ws://127.0.0.1:9876',
    WebSocket: FakeWebSocket,
    timers: clock,
    onMessage: (m) => env.messages.push(m),
    onStatus: (s) => env.statuses.push(s),
    keepAwake: () => env.wakes.push(clock.now),
  });
  env.connection.start();
  return env;
}

const last = (list) => list[list.length - 1];

test('while the app is away, attempts come after growing delays below 30 s, each keeping the worker awake', async () => {
  const env = connect();
  for (let i = 0; i < 9; i++) {
    last(env.sockets).refuse();
    const before = env.sockets.length;
    for (let waited = 0; env.sockets.length === before && waited < 30_000; waited += 100) env.clock.advance(100);
    assert.equal(env.sockets.length, before + 1, 'a retry comes within 30 s');
  }
  const gaps = env.sockets.slice(1).map((s, i) => s.createdAt - env.sockets[i].createdAt);
  assert.deepEqual(gaps, [500, 1000, 2000, 4000, 8000, 10000, 10000, 10000, 10000]);
  await Promise.resolve();
  assert.equal(env.wakes.length, 9, 'an extension API call for every retry');
  assert.deepEqual(env.statuses, []);
  assert.equal(env.connection.send({ type: 'tab_closed', itemId: 1 }), false, 'nothing is sent while away');
});

test('connected: announces itself at once and every 20 s, and passes on JSON objects only', () => {
  const env = connect();
  const socket = env.sockets[0];
  assert.equal(socket.url, 'ws://127.0.0.1:9876');
  socket.open();
  assert.deepEqual(env.statuses, [true]);
  assert.deepEqual(socket.sent, [{ type: 'extension_connected' }]);
  env.clock.advance(3 * KEEPALIVE_MS);
  assert.equal(socket.sent.length, 4);
  assert.equal(env.sockets.length, 1, 'no reconnect while connected');

  socket.receive('{"type":"focus_tab","itemId":3}');
  socket.receive('[1,2]');
  socket.receive('not json');
  socket.receive('null');
  assert.deepEqual(env.messages, [{ type: 'focus_tab', itemId: 3 }]);

  assert.equal(env.connection.send({ type: 'tab_closed', itemId: 3 }), true);
  assert.deepEqual(last(socket.sent), { type: 'tab_closed', itemId: 3 });
});

test('a lost connection is retried quickly and the schedule starts over after each success', () => {
  const env = connect();
  env.sockets[0].refuse();
  env.clock.advance(500);
  env.sockets[1].refuse();
  env.clock.advance(1000);
  env.sockets[2].open();
  env.clock.advance(2 * KEEPALIVE_MS);
  env.sockets[2].refuse(); // the app quits
  assert.deepEqual(env.statuses, [true, false]);
  env.clock.advance(499);
  assert.equal(env.sockets.length, 3);
  env.clock.advance(1);
  assert.equal(env.sockets.length, 4, 'the first retry comes after the shortest delay');
  env.sockets[3].refuse();
  env.clock.advance(KEEPALIVE_MS);
  assert.equal(env.sockets[2].sent.length, 3, 'the keepalive stops with the connection');
});

test('an attempt that hangs is given up and retried', () => {
  const env = connect();
  env.clock.advance(CONNECT_TIMEOUT_MS);
  assert.equal(env.sockets[0].closed, true);
  env.clock.advance(500);
  assert.equal(env.sockets.length, 2);
  // A late event of the abandoned socket changes nothing.
  env.sockets[0].open();
  assert.deepEqual(env.statuses, []);
});
