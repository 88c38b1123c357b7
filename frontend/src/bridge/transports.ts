// The transport to the real agent: one WebSocket to /bridge on the page's own origin, the agent's loopback
// page server. The server's cookie, set when the page was first loaded, authorises it.
import type { Transport } from './client';

/** The per-run secret when the page was opened with it in its address, or empty. */
export function secretFromLocation(loc: Location): string {
  return new URLSearchParams(loc.search).get('t') ?? '';
}

/**
 * The bridge's address on the page's own origin. The secret travels along only when the page's own address
 * still carries it; normally the server has already traded it for the cookie and redirected.
 */
export function bridgeUrl(loc: Location): string {
  const scheme = loc.protocol === 'https:' ? 'wss:' : 'ws:';
  const secret = secretFromLocation(loc);
  return `${scheme}//${loc.host}/bridge${secret ? `?t=${encodeURIComponent(secret)}` : ''}`;
}

export const RETRY_FIRST_MS = 500;
export const RETRY_MAX_MS = 8000;

export const LOST = 'connection to the agent was lost';
export const UNREACHABLE = 'no connection to the agent';

/**
 * Requests sent before the first socket opens wait for it. When a socket closes (or never opens), the calls
 * in flight fail, calls made until the next socket opens fail at once, and a new socket is tried after a
 * pause that doubles up to RETRY_MAX_MS.
 */
export class WebSocketTransport implements Transport {
  private ws: WebSocket | null = null;
  private queue: string[] = [];
  private down = false;
  private deliver: (message: unknown) => void = () => {};
  private lost: (reason: string) => void = () => {};
  private opened: () => void = () => {};
  private retryMs = RETRY_FIRST_MS;

  constructor(
    private readonly url: string,
    private readonly make: (url: string) => WebSocket = (u) => new WebSocket(u),
  ) {}

  start(deliver: (message: unknown) => void, lost: (reason: string) => void, opened: () => void = () => {}): void {
    this.deliver = deliver;
    this.lost = lost;
    this.opened = opened;
    this.open();
  }

  send(text: string): void {
    if (this.ws && this.ws.readyState === WebSocket.OPEN) this.ws.send(text);
    else if (this.down) throw new Error(UNREACHABLE);
    else this.queue.push(text);
  }

  private open(): void {
    let ws: WebSocket;
    try {
      ws = this.make(this.url);
    } catch {
      this.closed(null);
      return;
    }
    this.ws = ws;
    ws.onopen = () => {
      this.retryMs = RETRY_FIRST_MS;
      this.down = false;
      const waiting = this.queue;
      this.queue = [];
      for (const t of waiting) ws.send(t);
      this.opened();
    };
    ws.onmessage = (ev) => this.deliver(typeof ev.data === 'string' ? ev.data : String(ev.data));
    ws.onclose = () => this.closed(ws);
  }

  private closed(ws: WebSocket | null): void {
    if (ws !== null && this.ws !== ws) return;
    this.ws = null;
    this.down = true;
    // Requests queued for the first socket were never sent; they fail with the ones in flight.
    this.queue = [];
    this.lost(LOST);
    const wait = this.retryMs;
    this.retryMs = Math.min(this.retryMs * 2, RETRY_MAX_MS);
    setTimeout(() => this.open(), wait);
  }
}
