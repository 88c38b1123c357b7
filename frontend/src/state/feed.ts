// The live feed: print jobs and fiscal tasks as they arrive and finish, newest first.
import type { Events, Payload } from '../bridge/types';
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
