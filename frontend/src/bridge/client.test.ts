import { describe, expect, it } from 'vitest';
import { Bridge, BridgeError, type Transport } from './client';
import { chooseTransport } from './select';
import { WebSocketTransport, bridgeUrl, secretFromLocation } from './transports';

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
  const win = (search: string, webkit = false) =>
    ({
      location: new URL(`http://127.0.0.1:8080/${search}`),
      webkit: webkit ? { messageHandlers: { qm: { postMessage() {} } } } : undefined,
    }) as unknown as Window;

  it.each([
    ['', true, 'webkit'],
    ['?t=s3cret', true, 'webkit'],
    ['?t=s3cret', false, 'websocket'],
    ['?t=', false, 'fake'],
    ['?fake=quiet', false, 'fake'],
  ] as const)('query %j with message handler %s → %s', (search, webkit, kind) => {
    expect(chooseTransport(win(search, webkit))).toBe(kind);
  });

  it('a window without the "qm" handler is not the agent window', () => {
    const w = { location: new URL('http://127.0.0.1/'), webkit: { messageHandlers: {} } } as unknown as Window;
    expect(chooseTransport(w)).toBe('fake');
  });

  it('builds the bridge address from the page address and its secret', () => {
    const loc = new URL('http://127.0.0.1:41234/index.html?t=a%2Bb%20c') as unknown as Location;
    expect(secretFromLocation(loc)).toBe('a+b c');
    expect(bridgeUrl(loc, secretFromLocation(loc))).toBe('ws://127.0.0.1:41234/bridge?t=a%2Bb%20c');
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
  it('holds requests until the socket opens, fails them when it closes, and opens a new one', async () => {
    Socket.all = [];
    const { vi } = await import('vitest');
    vi.useFakeTimers();
    try {
      const t = new WebSocketTransport('ws://127.0.0.1:1/bridge?t=x', (u) => new Socket(u) as unknown as WebSocket);
      const b = new Bridge(t);
      const early = b.call('GetAppInfo');
      expect(Socket.all[0].sent).toEqual([]);
      Socket.all[0].open();
      expect(Socket.all[0].sent.map((s) => JSON.parse(s).op)).toEqual(['GetAppInfo']);
      Socket.all[0].onmessage?.({ data: JSON.stringify({ id: 1, ok: true, result: { version: '2.2.0' } }) });
      await expect(early).resolves.toMatchObject({ version: '2.2.0' });

      const inflight = b.call('TestCashRegister');
      Socket.all[0].close();
      await expect(inflight).rejects.toThrow('connection to the agent was lost');
      const queued = b.call('GetStatuses');
      await vi.advanceTimersByTimeAsync(500);
      expect(Socket.all).toHaveLength(2);
      Socket.all[1].open();
      expect(Socket.all[1].sent.map((s) => JSON.parse(s).op)).toEqual(['GetStatuses']);
      Socket.all[1].onmessage?.({ data: JSON.stringify({ id: 3, ok: true, result: null }) });
      await expect(queued).resolves.toBeNull();
    } finally {
      vi.useRealTimers();
    }
  });
});
