// The transports to the real agent: the web view's message handler in the window, the loopback WebSocket
// when the agent serves the page itself.
import type { Transport } from './client';

interface WebKitHandler {
  postMessage(text: string): void;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: { qm?: WebKitHandler } };
    __qmDeliver?: (message: unknown) => void;
  }
}

export function webkitHandler(w: Window): WebKitHandler | undefined {
  return w.webkit?.messageHandlers?.qm;
}

/** In the agent's window: requests go to the "qm" message handler, the agent calls `__qmDeliver`. */
export class WebKitTransport implements Transport {
  constructor(
    private readonly w: Window,
    private readonly handler: WebKitHandler,
  ) {}

  start(deliver: (message: unknown) => void): void {
    this.w.__qmDeliver = deliver;
  }

  send(text: string): void {
    this.handler.postMessage(text);
  }
}

/** The per-run secret the agent put into the page's address, or empty. */
export function secretFromLocation(loc: Location): string {
  return new URLSearchParams(loc.search).get('t') ?? '';
}

export function bridgeUrl(loc: Location, secret: string): string {
  const scheme = loc.protocol === 'https:' ? 'wss:' : 'ws:';
  return `${scheme}//${loc.host}/bridge?t=${encodeURIComponent(secret)}`;
}

/**
 * The agent's loopback server: one WebSocket to /bridge. Requests sent before the socket opens wait for it;
 * when the socket closes, the calls in flight fail and a new socket is opened after a pause.
 */
export class WebSocketTransport implements Transport {
  private ws: WebSocket | null = null;
  private queue: string[] = [];
  private deliver: (message: unknown) => void = () => {};
  private lost: (reason: string) => void = () => {};
  private retryMs = 500;

  constructor(
    private readonly url: string,
    private readonly make: (url: string) => WebSocket = (u) => new WebSocket(u),
  ) {}

  start(deliver: (message: unknown) => void, lost: (reason: string) => void): void {
    this.deliver = deliver;
    this.lost = lost;
    this.open();
  }

  send(text: string): void {
    if (this.ws && this.ws.readyState === WebSocket.OPEN) this.ws.send(text);
    else this.queue.push(text);
  }

  private open(): void {
    const ws = this.make(this.url);
    this.ws = ws;
    ws.onopen = () => {
      this.retryMs = 500;
      const waiting = this.queue;
      this.queue = [];
      for (const t of waiting) ws.send(t);
    };
    ws.onmessage = (ev) => this.deliver(typeof ev.data === 'string' ? ev.data : String(ev.data));
    ws.onclose = () => {
      if (this.ws !== ws) return;
      this.ws = null;
      // Requests queued for this socket were never sent; they fail with the ones in flight.
      this.queue = [];
      this.lost('connection to the agent was lost');
      const wait = this.retryMs;
      this.retryMs = Math.min(this.retryMs * 2, 5000);
      setTimeout(() => this.open(), wait);
    };
  }
}
