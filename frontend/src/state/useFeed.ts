// The live feed: loaded from the agent's history at start and after every reconnect, then kept up to date
// from the window events.
import { useCallback, useEffect, useRef, useState } from 'react';
import type { Bridge } from '../bridge/client';
import { emptyFeed, eventKey, feedReducer, fromRecords, mergeHistory, replay, timeOfDay, type Feed, type FeedEvent, type TimedEvent } from './feed';

/**
 * The agent keeps an event before it sends it to the pages, so a history read at that moment may hold an
 * event whose live copy arrives just after the answer. Live copies of the history's last events that arrive
 * this soon after it are not applied again.
 */
export const RACE_MS = 2000;
const RACE_TAIL = 20;

export function useFeed(bridge: Bridge) {
  const [feed, setFeed] = useState<Feed>(emptyFeed);
  // Live events that arrive while the history is being read wait here; only the latest read counts.
  const loading = useRef<{ gen: number; live: TimedEvent[] } | null>(null);
  const gen = useRef(0);
  const justRead = useRef<{ keys: Map<string, number>; until: number }>({ keys: new Map(), until: 0 });

  const load = useCallback(() => {
    const mine = { gen: ++gen.current, live: [] as TimedEvent[] };
    loading.current = mine;
    const done = (next: (f: Feed) => Feed) => {
      if (loading.current !== mine) return;
      loading.current = null;
      setFeed(next);
    };
    bridge
      .call('GetFeed')
      .then((records) => {
        if (loading.current !== mine) return;
        const history = fromRecords(records, new Date());
        const keys = new Map<string, number>();
        for (const e of history.slice(-RACE_TAIL)) keys.set(eventKey(e.ev), (keys.get(eventKey(e.ev)) ?? 0) + 1);
        justRead.current = { keys, until: Date.now() + RACE_MS };
        done(() => mergeHistory(history, mine.live));
      })
      .catch(() => done((f) => replay(mine.live, f)));
  }, [bridge]);

  useEffect(() => {
    const add = (ev: FeedEvent) => {
      const e = { ev, time: timeOfDay(new Date()) };
      if (loading.current) {
        loading.current.live.push(e);
        return;
      }
      const read = justRead.current;
      const k = eventKey(ev);
      const left = read.keys.get(k) ?? 0;
      if (left > 0 && Date.now() <= read.until) {
        read.keys.set(k, left - 1);
        return;
      }
      setFeed((f) => feedReducer(f, e.ev, e.time));
    };
    const offs = [
      bridge.on('job:received', (payload) => add({ name: 'job:received', payload })),
      bridge.on('job:done', (payload) => add({ name: 'job:done', payload })),
      bridge.on('job:failed', (payload) => add({ name: 'job:failed', payload })),
      bridge.on('fiscal:command', (payload) => add({ name: 'fiscal:command', payload })),
      bridge.on('fiscal:result', (payload) => add({ name: 'fiscal:result', payload })),
    ];
    load();
    return () => offs.forEach((off) => off());
  }, [bridge, load]);

  return { feed, reload: load };
}
