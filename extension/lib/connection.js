// The WebSocket link to the Tavlin Workspaces app on this computer.
//
// Lifetime of a Manifest V3 service worker: the browser stops a worker that has been idle for
// about 30 seconds. Traffic on an open WebSocket counts as activity, so while connected we send a
// small "extension_connected" message every 20 seconds (the app ignores it). While the app is not
// running, failed connection attempts and timers do not count; every retry therefore also calls
// an extension API (`keepAwake`), and no retry delay reaches 30 seconds.

export const APP_URL = 'ws://127.0.0.1:9876';
export const KEEPALIVE_MS = 20000;
// Delays before the next attempt after a failed or lost connection; the last one repeats.
export const RECONNECT_DELAYS_MS = [500, 1000, 2000, 4000, 8000, 10000];
// An attempt that has not opened by then is given up and retried.
export const CONNECT_TIMEOUT_MS = 5000;

const defaultTimers = {
  setTimeout: (fn, ms) => setTimeout(fn, ms),
  clearTimeout: (id) => clearTimeout(id),
  setInterval: (fn, ms) => setInterval(fn, ms),
  clearInterval: (id) => clearInterval(id),
};

export class AppConnection {
  // options: url, WebSocket (constructor), onMessage(object), onStatus(connected),
  // keepAwake() (an extension API call, may return a promise), timers, log.
  constructor(options) {
    this.url = options.url ?? APP_URL;
    this.WebSocket = options.WebSocket;
    this.onMessage = options.onMessage ?? (() => {});
    this.onStatus = options.onStatus ?? (() => {});
    this.keepAwake = options.keepAwake ?? (() => {});
    this.timers = options.timers ?? defaultTimers;
    this.log = options.log ?? (() => {});
    this.socket = null;
    this.connected = false;
    this.attempt = 0; // failed attempts since the last successful connection
    this.retryTimer = null;
    this.keepaliveTimer = null;
    this.connectTimer = null;
  }

  start() {
    if (this.socket || this.retryTimer !== null) return;
    this.connect();
  }

  // Sends one message as JSON text; gives false (and drops it) when not connected.
  send(message) {
    if (!this.connected || !this.socket) return false;
    try {
      this.socket.send(JSON.stringify(message));
      return true;
    } catch (error) {
      this.log(`send failed: ${error}`);
      return false;
    }
  }

  connect() {
    this.retryTimer = null;
    let socket;
    try {
      socket = new this.WebSocket(this.url);
    } catch (error) {
      this.log(`cannot connect: ${error}`);
      this.scheduleRetry();
      return;
    }
    this.socket = socket;
    this.connectTimer = this.timers.setTimeout(() => {
      this.connectTimer = null;
      if (this.socket === socket && !this.connected) {
        this.log('connection attempt timed out');
        this.dropSocket(socket);
      }
    }, CONNECT_TIMEOUT_MS);

    socket.onopen = () => {
      if (this.socket !== socket) return;
      this.clearConnectTimer();
      this.connected = true;
      this.attempt = 0;
      this.log('connected');
      this.send({ type: 'extension_connected' });
      this.keepaliveTimer = this.timers.setInterval(
        () => this.send({ type: 'extension_connected' }),
        KEEPALIVE_MS,
      );
      this.onStatus(true);
    };
    socket.onmessage = (event) => {
      if (this.socket !== socket || typeof event.data !== 'string') return;
      let message;
      try {
        message = JSON.parse(event.data);
      } catch {
        return;
      }
      if (message && typeof message === 'object' && !Array.isArray(message)) {
        this.onMessage(message);
      }
    };
    // A failed attempt reports an error and then a close; the close does the work.
    socket.onerror = () => {};
    socket.onclose = () => {
      if (this.socket === socket) this.dropSocket(socket);
    };
  }

  dropSocket(socket) {
    this.clearConnectTimer();
    socket.onopen = socket.onmessage = socket.onerror = socket.onclose = null;
    try {
      socket.close();
    } catch {
      // already closed
    }
    this.socket = null;
    if (this.keepaliveTimer !== null) {
      this.timers.clearInterval(this.keepaliveTimer);
      this.keepaliveTimer = null;
    }
    if (this.connected) {
      this.connected = false;
      this.log('disconnected');
      this.onStatus(false);
    }
    this.scheduleRetry();
  }

  scheduleRetry() {
    const delay = RECONNECT_DELAYS_MS[Math.min(this.attempt, RECONNECT_DELAYS_MS.length - 1)];
    this.attempt += 1;
    // An extension API call keeps the browser from stopping the worker while we wait.
    Promise.resolve()
      .then(() => this.keepAwake())
      .catch(() => {});
    this.retryTimer = this.timers.setTimeout(() => this.connect(), delay);
  }

  clearConnectTimer() {
    if (this.connectTimer !== null) {
      this.timers.clearTimeout(this.connectTimer);
      this.connectTimer = null;
    }
  }
}
