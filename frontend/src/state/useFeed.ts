// The live feed: loaded from the agent's history at start and after every reconnect, then kept up to date
// from the window events.
import { useCallback, useEffect, useRef, useState } from 'react';
import type { Bridge } from '../bridge/client';
import { emptyFeed, feedReducer, fromRecords, mergeHistory, replay, timeOfDay, type Feed, type FeedEvent, type TimedEvent } from './feed';

export function useFeed(bridge: Bridge) {
  const [feed, setFeed] = useState<Feed>(emptyFeed);
  // Live events that arrive while the history is being read wait here; only the latest read counts.
  const loading = useRef<{ gen: number; live: TimedEvent[] } | null>(null);
  const gen = useRef(0);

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
      .then((records) => done(() => mergeHistory(fromRecords(records, new Date()), mine.live)))
      .catch(() => done((f) => replay(mine.live, f)));
  }, [bridge]);

  useEffect(() => {
    const add = (ev: FeedEvent) => {
      const e = { ev, time: timeOfDay(new Date()) };
      if (loading.current) loading.current.live.push(e);
      else setFeed((f) => feedReducer(f, e.ev, e.time));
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
