// The page's side of the window bridge: numbered requests out, replies and events in, over any transport
// that carries the JSON messages. It also tells the page whether the agent can be reached.
import type { EventName, Events, OpName, Operations, Payload } from './types';

/** Carries the JSON messages between the page and the agent. */
export interface Transport {
  /**
   * Starts delivery of incoming messages (replies and events, already parsed or as JSON text). `opened` is
   * called each time the agent becomes reachable, `lost` each time it stops being so; a transport that never
   * calls `opened` counts as reachable from the start.
   */
  start(deliver: (message: unknown) => void, lost: (reason: string) => void, opened?: () => void): void;
  /** Throws when the message cannot go out now. */
  send(text: string): void;
}

/** The link to the agent: reachable or not, and whether it came back after being lost. */
export interface LinkState {
  up: boolean;
  /** True when this opening follows a loss: everything read before may be out of date. */
  again: boolean;
}

/** A failed call. `payload` is set when the agent sent an application error instead of plain text. */
export class BridgeError extends Error {
  readonly payload?: Payload;

  constructor(message: string, payload?: Payload) {
    super(message);
    this.name = 'BridgeError';
    this.payload = payload;
  }
}

export function isPayload(v: unknown): v is Payload {
  return typeof v === 'object' && v !== null && typeof (v as Payload).code === 'string';
}

type Handler = (payload: unknown) => void;

interface Pending {
  resolve: (v: unknown) => void;
  reject: (e: BridgeError) => void;
}

export class Bridge {
  private nextId = 1;
  private readonly pending = new Map<number, Pending>();
  private readonly handlers = new Map<string, Set<Handler>>();
  private readonly linkWatchers = new Set<(s: LinkState) => void>();
  private everLost = false;
  private linkUp = true;

  constructor(private readonly transport: Transport) {
    transport.start(
      (m) => this.receive(m),
      (reason) => this.linkLost(reason),
      () => this.linkOpened(),
    );
  }

  /** Whether the agent is reachable now (a transport still opening its first connection counts as up). */
  get up(): boolean {
    return this.linkUp;
  }

  /** Watches the link to the agent; returns the function that stops watching. */
  onLink(watcher: (s: LinkState) => void): () => void {
    this.linkWatchers.add(watcher);
    return () => {
      this.linkWatchers.delete(watcher);
    };
  }

  call<K extends OpName>(op: K, ...args: Operations[K]['args']): Promise<Operations[K]['result']> {
    const id = this.nextId++;
    return new Promise((resolve, reject) => {
      this.pending.set(id, { resolve: resolve as (v: unknown) => void, reject });
      try {
        this.transport.send(JSON.stringify({ id, op, args }));
      } catch (e) {
        this.pending.delete(id);
        reject(new BridgeError(e instanceof Error ? e.message : String(e)));
      }
    });
  }

  /** Listens to one window event; returns the function that stops listening. */
  on<E extends EventName>(event: E, handler: (payload: Events[E]) => void): () => void {
    let set = this.handlers.get(event);
    if (!set) {
      set = new Set();
      this.handlers.set(event, set);
    }
    const h = handler as Handler;
    set.add(h);
    return () => {
      set.delete(h);
    };
  }

  private receive(raw: unknown): void {
    let msg: unknown = raw;
    if (typeof raw === 'string') {
      try {
        msg = JSON.parse(raw);
      } catch {
        return; // not ours to interpret
      }
    }
    if (typeof msg !== 'object' || msg === null) return;
    const m = msg as Record<string, unknown>;
    if (typeof m.event === 'string') {
      const set = this.handlers.get(m.event);
      if (!set) return;
      const payload = m.payload === undefined ? null : m.payload;
      // A copy: a handler may stop listening while the event is delivered.
      for (const h of [...set]) {
        try {
          h(payload);
        } catch (e) {
          console.error(`handler of ${m.event} failed`, e);
        }
      }
      return;
    }
    if (typeof m.id !== 'number') return;
    const p = this.pending.get(m.id);
    if (!p) return;
    this.pending.delete(m.id);
    if (m.ok === true) {
      p.resolve(m.result === undefined ? null : m.result);
      return;
    }
    const err = m.error;
    if (isPayload(err)) p.reject(new BridgeError(err.message, err));
    else p.reject(new BridgeError(typeof err === 'string' && err !== '' ? err : 'the agent gave no reason'));
  }

  private linkOpened(): void {
    this.linkUp = true;
    this.tell({ up: true, again: this.everLost });
  }

  private linkLost(reason: string): void {
    const wasUp = this.linkUp;
    this.linkUp = false;
    this.everLost = true;
    const all = [...this.pending.values()];
    this.pending.clear();
    for (const p of all) p.reject(new BridgeError(reason));
    if (wasUp) this.tell({ up: false, again: true });
  }

  private tell(s: LinkState): void {
    for (const w of [...this.linkWatchers]) {
      try {
        w(s);
      } catch (e) {
        console.error('link watcher failed', e);
      }
    }
  }
}
