// The live feed: print jobs and fiscal tasks as they arrive and finish, newest first.
import type { Events, FeedRecord, Payload } from '../bridge/types';
import type { Vars } from '../i18n/translate';

export const FEED_CAP = 200;

export type ItemState = 'run' | 'ok' | 'fail';

export interface FeedItem {
  id: string;
  icon: string;
  titleKey: string;
  titleVars?: Vars;
  line: string;
  state: ItemState;
  /** Local time of day when the item was first added. */
  time: string;
  error?: Payload;
}

export interface Feed {
  items: FeedItem[];
  /** Jobs and fiscal tasks received this session. */
  count: number;
}

export const emptyFeed: Feed = { items: [], count: 0 };

export const ICON_LABEL = '🏷️';
export const ICON_RECEIPT = '🧾';

/** The part of the URL's path after the last "/"; the whole text when that is empty or the URL is unreadable. */
export function fileNameOf(url: string): string {
  let path: string;
  try {
    path = new URL(url).pathname;
  } catch {
    return url;
  }
  const name = path.slice(path.lastIndexOf('/') + 1);
  if (name === '') return url;
  try {
    return decodeURIComponent(name);
  } catch {
    return name;
  }
}

export function timeOfDay(d: Date): string {
  return d.toLocaleTimeString([], { hour: '2-digit', minute: '2-digit', second: '2-digit' });
}

/** Adds an item first, or replaces the one with the same id in place keeping its first time. */
export function addItem(items: FeedItem[], item: FeedItem): FeedItem[] {
  const at = items.findIndex((i) => i.id === item.id);
  if (at >= 0) {
    const next = items.slice();
    next[at] = { ...item, time: items[at].time };
    return next;
  }
  const next = [item, ...items];
  if (next.length > FEED_CAP) next.length = FEED_CAP;
  return next;
}

/** Sets the state of the item with that id; nothing happens when there is none. */
export function markItem(items: FeedItem[], id: string, state: ItemState, error?: Payload): FeedItem[] {
  const at = items.findIndex((i) => i.id === id);
  if (at < 0) return items;
  const next = items.slice();
  next[at] = { ...next[at], state, error };
  return next;
}

function jobItem(e: { id: number; url: string; label: string }, time: string): FeedItem {
  const line = [e.label, e.url ? fileNameOf(e.url) : ''].filter((s) => s !== '').join(' · ');
  return { id: `job-${e.id}`, icon: ICON_LABEL, titleKey: 'feed.printLabel', line, state: 'run', time };
}

const fiscalTitles: Record<string, string> = {
  fiscal_receipt: 'feed.receipt',
  cancel_receipt: 'feed.cancelReceipt',
  open_drawer: 'feed.openDrawer',
};

function fiscalItem(e: { uuid: string; kind: string }, time: string): FeedItem {
  const key = fiscalTitles[e.kind];
  return {
    id: `fiscal-${e.uuid}`,
    icon: ICON_RECEIPT,
    titleKey: key ?? 'feed.command',
    titleVars: key ? undefined : { name: e.kind },
    line: e.uuid,
    state: 'run',
    time,
  };
}

export type FeedEvent =
  | { name: 'job:received'; payload: Events['job:received'] }
  | { name: 'job:done'; payload: Events['job:done'] }
  | { name: 'job:failed'; payload: Events['job:failed'] }
  | { name: 'fiscal:command'; payload: Events['fiscal:command'] }
  | { name: 'fiscal:result'; payload: Events['fiscal:result'] };

/** The feed after one window event; `now` is the local time of day the event arrived. */
export function feedReducer(feed: Feed, ev: FeedEvent, now: string): Feed {
  switch (ev.name) {
    case 'job:received':
      return { items: addItem(feed.items, jobItem(ev.payload, now)), count: feed.count + 1 };
    case 'job:done':
      return { ...feed, items: markItem(feed.items, `job-${ev.payload.id}`, 'ok') };
    case 'job:failed': {
      const item = jobItem(ev.payload, now);
      return { ...feed, items: markItem(addItem(feed.items, item), item.id, 'fail', ev.payload.error) };
    }
    case 'fiscal:command':
      return { items: addItem(feed.items, fiscalItem(ev.payload, now)), count: feed.count + 1 };
    case 'fiscal:result': {
      const item = fiscalItem(ev.payload, now);
      const ok = ev.payload.status === 'success';
      return {
        ...feed,
        items: markItem(addItem(feed.items, item), item.id, ok ? 'ok' : 'fail', ok ? undefined : ev.payload.error),
      };
    }
  }
}

const feedEvents = new Set(['job:received', 'job:done', 'job:failed', 'fiscal:command', 'fiscal:result']);

/** One feed event with the local time of day it happened. */
export interface TimedEvent {
  ev: FeedEvent;
  time: string;
}

/** The agent's kept events as feed events; records the page does not know are skipped. */
export function fromRecords(records: FeedRecord[] | null | undefined, now: Date): TimedEvent[] {
  const out: TimedEvent[] = [];
  for (const r of records ?? []) {
    if (!r || !feedEvents.has(r.event) || typeof r.payload !== 'object' || r.payload === null) continue;
    const at = new Date(r.time);
    out.push({ ev: { name: r.event, payload: r.payload } as FeedEvent, time: timeOfDay(Number.isNaN(at.getTime()) ? now : at) });
  }
  return out;
}

/** Names one event, so that an event seen both live and in the agent's history counts once. */
export function eventKey(ev: FeedEvent): string {
  const p = ev.payload as { id?: unknown; uuid?: unknown; status?: unknown };
  return `${ev.name}|${String(p.id ?? p.uuid ?? '')}|${String(p.status ?? '')}`;
}

/** The feed after the events, in order. */
export function replay(events: TimedEvent[], start: Feed = emptyFeed): Feed {
  return events.reduce((f, e) => feedReducer(f, e.ev, e.time), start);
}

/**
 * The feed rebuilt from the agent's history plus the live events that arrived while it was being read. Those
 * may already be at the history's end; the ones found there are not applied twice.
 */
export function mergeHistory(history: TimedEvent[], live: TimedEvent[]): Feed {
  const tail = new Set(live.length === 0 ? [] : history.slice(-live.length).map((e) => eventKey(e.ev)));
  return replay([...history, ...live.filter((e) => !tail.has(eventKey(e.ev)))]);
}
