import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { Bridge, BridgeError, type LinkState, type Transport } from './client';
import { chooseTransport } from './select';
import { RETRY_FIRST_MS, RETRY_MAX_MS, WebSocketTransport, bridgeUrl } from './transports';

/** The agent's side of a transport, driven by the test. */
class Wire implements Transport {
  sent: { id: number; op: string; args: unknown[] }[] = [];
  deliver: (m: unknown) => void = () => {};
  lost: (r: string) => void = () => {};
  start(deliver: (m: unknown) => void, lost: (r: string) => void) {
    this.deliver = deliver;
    this.lost = lost;
  }
  send(text: string) {
    this.sent.push(JSON.parse(text));
  }
}

describe('bridge client', () => {
  it('numbers requests and matches replies to them in any order', async () => {
    const wire = new Wire();
    const b = new Bridge(wire);
    const a = b.call('TestPrint', 'Label Printer');
    const c = b.call('GetLanguage');
    expect(wire.sent).toEqual([
      { id: 1, op: 'TestPrint', args: ['Label Printer'] },
      { id: 2, op: 'GetLanguage', args: [] },
    ]);
    wire.deliver(JSON.stringify({ id: 2, ok: true, result: 'ru' }));
    wire.deliver({ id: 1, ok: true, result: null });
    await expect(c).resolves.toBe('ru');
    await expect(a).resolves.toBeNull();
  });

  it('a reply without a result gives null', async () => {
    const wire = new Wire();
    const b = new Bridge(wire);
    const p = b.call('Reconnect');
    wire.deliver({ id: 1, ok: true });
    await expect(p).resolves.toBeNull();
  });

  it.each([
    ['write config: permission denied', 'write config: permission denied', undefined],
    [{ code: 'printers_list_failed', message: 'failed to list printers: x' }, 'failed to list printers: x', 'printers_list_failed'],
    ['', 'the agent gave no reason', undefined],
    [42, 'the agent gave no reason', undefined],
  ])('an error %j fails the call with %j', async (error, message, code) => {
    const wire = new Wire();
    const b = new Bridge(wire);
    const p = b.call('ListPrinters');
    wire.deliver({ id: 1, ok: false, error });
    const e = await p.catch((x: unknown) => x);
    expect(e).toBeInstanceOf(BridgeError);
    expect((e as BridgeError).message).toBe(message);
    expect((e as BridgeError).payload?.code).toBe(code);
  });

  it('delivers events to every listener until it stops listening; ignores strangers', () => {
    const wire = new Wire();
    const b = new Bridge(wire);
    const got: string[] = [];
    const off = b.on('ws:status', (p) => got.push(`a:${p.status}`));
    b.on('ws:status', (p) => got.push(`b:${p.status}`));
    b.on('update:installing', (p) => got.push(`installing:${String(p)}`));
    wire.deliver(JSON.stringify({ event: 'ws:status', payload: { name: 'printer', status: 'connected' } }));
    off();
    wire.deliver({ event: 'ws:status', payload: { name: 'cash', status: 'error' } });
    wire.deliver({ event: 'update:installing' });
    wire.deliver('not json');
    wire.deliver({ id: 99, ok: true, result: 1 });
    wire.deliver(null);
    expect(got).toEqual(['a:connected', 'b:connected', 'b:error', 'installing:null']);
  });

  it('a listener that throws does not stop the others', () => {
    const wire = new Wire();
    const b = new Bridge(wire);
    const got: number[] = [];
    const quiet = console.error;
    console.error = () => {};
    try {
      b.on('update:progress', () => {
        throw new Error('bad listener');
      });
      b.on('update:progress', (p) => got.push(p.percent));
      wire.deliver({ event: 'update:progress', payload: { percent: 5 } });
    } finally {
      console.error = quiet;
    }
    expect(got).toEqual([5]);
  });

  it('fails the calls in flight when the transport is lost', async () => {
    const wire = new Wire();
    const b = new Bridge(wire);
    const p = b.call('DownloadAndInstallUpdate');
    wire.lost('connection to the agent was lost');
    await expect(p).rejects.toThrow('connection to the agent was lost');
    const q = b.call('GetStatuses');
    wire.deliver({ id: 2, ok: true, result: { printer: 'connected', cash: 'connected', elzab: false } });
    await expect(q).resolves.toMatchObject({ printer: 'connected' });
  });

  it('a transport that refuses to send fails the call', async () => {
    const b = new Bridge({
      start() {},
      send() {
        throw new Error('handler gone');
      },
    });
    await expect(b.call('GetConfig')).rejects.toThrow('handler gone');
  });
});

describe('choosing the transport', () => {
  const win = (search: string) => ({ location: new URL(`http://127.0.0.1:8080/${search}`) }) as unknown as Window;

  it.each([
    ['', false, 'websocket'],
    ['?t=s3cret', false, 'websocket'],
    ['?fake', false, 'fake'],
    ['?fake=quiet&fail=all', false, 'fake'],
    ['', true, 'fake'],
  ] as const)('query %j, development server %s → %s', (search, dev, kind) => {
    expect(chooseTransport(win(search), dev)).toBe(kind);
  });

  it.each([
    ['http://127.0.0.1:41234/', 'ws://127.0.0.1:41234/bridge'],
    ['http://127.0.0.1:41234/index.html?t=a%2Bb%20c', 'ws://127.0.0.1:41234/bridge?t=a%2Bb%20c'],
    ['https://[::1]:9/?x=1', 'wss://[::1]:9/bridge'],
  ])('the bridge of %s is %s', (page, bridge) => {
    expect(bridgeUrl(new URL(page) as unknown as Location)).toBe(bridge);
  });
});

/** Stands in for the browser's socket so that the queueing and reopening can be watched. */
class Socket {
  static all: Socket[] = [];
  readyState = 0;
  sent: string[] = [];
  onopen: (() => void) | null = null;
  onmessage: ((e: { data: unknown }) => void) | null = null;
  onclose: (() => void) | null = null;
  constructor(readonly url: string) {
    Socket.all.push(this);
  }
  send(t: string) {
    this.sent.push(t);
  }
  open() {
    this.readyState = WebSocket.OPEN;
    this.onopen?.();
  }
  close() {
    this.readyState = WebSocket.CLOSED;
    this.onclose?.();
  }
}

describe('loopback WebSocket transport', () => {
  beforeEach(() => {
    Socket.all = [];
    vi.useFakeTimers();
  });
  afterEach(() => vi.useRealTimers());

  const make = () => {
    const b = new Bridge(new WebSocketTransport('ws://127.0.0.1:1/bridge', (u) => new Socket(u) as unknown as WebSocket));
    const link: LinkState[] = [];
    b.onLink((s) => link.push(s));
    return { b, link };
  };

  it('holds requests until the first socket opens; after a loss fails calls at once until a socket opens again', async () => {
    const { b, link } = make();
    const early = b.call('GetAppInfo');
    expect(Socket.all[0].sent).toEqual([]);
    expect(b.up).toBe(true);
    Socket.all[0].open();
    expect(Socket.all[0].sent.map((s) => JSON.parse(s).op)).toEqual(['GetAppInfo']);
    expect(link).toEqual([{ up: true, again: false }]);
    Socket.all[0].onmessage?.({ data: JSON.stringify({ id: 1, ok: true, result: { version: '2.2.0' } }) });
    await expect(early).resolves.toMatchObject({ version: '2.2.0' });

    const inflight = b.call('TestCashRegister');
    Socket.all[0].close();
    await expect(inflight).rejects.toThrow('connection to the agent was lost');
    expect(b.up).toBe(false);
    await expect(b.call('GetStatuses')).rejects.toThrow('no connection to the agent');
    await vi.advanceTimersByTimeAsync(RETRY_FIRST_MS);
    expect(Socket.all).toHaveLength(2);
    Socket.all[1].open();
    expect(link).toEqual([
      { up: true, again: false },
      { up: false, again: true },
      { up: true, again: true },
    ]);
    const later = b.call('GetStatuses');
    expect(Socket.all[1].sent.map((s) => JSON.parse(s).op)).toEqual(['GetStatuses']);
    Socket.all[1].onmessage?.({ data: JSON.stringify({ id: 4, ok: true, result: null }) });
    await expect(later).resolves.toBeNull();
  });

  it('an agent that never answers is retried with growing pauses, and its loss is told once', async () => {
    const { b, link } = make();
    const first = b.call('GetLanguage');
    Socket.all[0].close();
    await expect(first).rejects.toThrow('connection to the agent was lost');
    const pauses = [500, 1000, 2000, 4000, 8000, 8000];
    for (const [k, ms] of pauses.entries()) {
      await vi.advanceTimersByTimeAsync(ms - 1);
      expect(Socket.all).toHaveLength(k + 1);
      await vi.advanceTimersByTimeAsync(1);
      expect(Socket.all).toHaveLength(k + 2);
      Socket.all[k + 1].close();
    }
    expect(RETRY_MAX_MS).toBe(8000);
    expect(link).toEqual([{ up: false, again: true }]);
    expect(b.up).toBe(false);
    await vi.advanceTimersByTimeAsync(8000);
    Socket.all.at(-1)!.open();
    expect(link.at(-1)).toEqual({ up: true, again: true });
    expect(b.up).toBe(true);
  });
});
