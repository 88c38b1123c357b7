// The splash's life: stages marked by the start-up calls and the connection statuses, then a timed exit.
import { useEffect, useReducer, useRef, useState } from 'react';
import type { Bridge } from '../bridge/client';
import type { AppInfo, Statuses } from '../bridge/types';
import { SPLASH_DONE_DELAY_MS, SPLASH_FADE_MS, SPLASH_IDLE_MS, allFinished, initialSplash, splashReducer } from './splash';

export type SplashPhase = 'shown' | 'leaving' | 'gone';

export function useSplash(bridge: Bridge, statuses: Statuses, onAppInfo: (info: AppInfo) => void) {
  const [state, dispatch] = useReducer(splashReducer, initialSplash);
  const [phase, setPhase] = useState<SplashPhase>('shown');
  const phaseRef = useRef(phase);
  phaseRef.current = phase;

  useEffect(() => {
    dispatch({ type: 'activate', id: 'print-ws' });
    dispatch({ type: 'activate', id: 'cash-ws' });
    bridge
      .call('GetAppInfo')
      .then((info) => {
        onAppInfo(info);
        dispatch({ type: 'mark', id: 'config', state: 'done' });
        dispatch({ type: 'activate', id: 'printers' });
      })
      .catch(() => dispatch({ type: 'mark', id: 'config', state: 'failed' }));
    bridge
      .call('ListPrinters')
      .then((list) =>
        dispatch({ type: 'mark', id: 'printers', state: 'done', detailKey: 'splash.found', detailVars: { n: list?.length ?? 0 } }),
      )
      .catch(() => dispatch({ type: 'mark', id: 'printers', state: 'failed', detailKey: 'splash.listFailed' }));
  }, [bridge, onAppInfo]);

  useEffect(() => {
    if (phaseRef.current === 'shown') dispatch({ type: 'statuses', statuses });
  }, [statuses]);

  const finished = allFinished(state);
  useEffect(() => {
    if (phase !== 'shown') return;
    const timer = setTimeout(() => setPhase('leaving'), finished ? SPLASH_DONE_DELAY_MS : SPLASH_IDLE_MS);
    return () => clearTimeout(timer);
  }, [state.rev, finished, phase]);

  useEffect(() => {
    if (phase !== 'leaving') return;
    const timer = setTimeout(() => setPhase('gone'), SPLASH_FADE_MS);
    return () => clearTimeout(timer);
  }, [phase]);

  return { state, phase };
}
