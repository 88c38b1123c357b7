// The start-up splash: four stages, each pending, active, done or failed.
import type { Statuses } from '../bridge/types';

export type StageId = 'config' | 'printers' | 'print-ws' | 'cash-ws';
export type StageState = 'pending' | 'active' | 'done' | 'failed';

export interface Stage {
  id: StageId;
  labelKey: string;
  state: StageState;
  detailKey?: string;
  detailVars?: Record<string, number>;
}

export interface SplashState {
  stages: Stage[];
  /** Counts every marking, also one that repeats a stage's state: the leave timer restarts on each. */
  rev: number;
}

export const SPLASH_DONE_DELAY_MS = 550;
export const SPLASH_IDLE_MS = 6000;
export const SPLASH_FADE_MS = 420;

export const initialSplash: SplashState = {
  stages: [
    { id: 'config', labelKey: 'splash.config', state: 'active' },
    { id: 'printers', labelKey: 'splash.printers', state: 'pending' },
    { id: 'print-ws', labelKey: 'splash.printWs', state: 'pending' },
    { id: 'cash-ws', labelKey: 'splash.cashWs', state: 'pending' },
  ],
  rev: 0,
};

export type SplashAction =
  | { type: 'mark'; id: StageId; state: StageState; detailKey?: string; detailVars?: Record<string, number> }
  /** Makes a stage active unless it already finished (results of parallel calls come in any order). */
  | { type: 'activate'; id: StageId }
  | { type: 'statuses'; statuses: Statuses };

export function splashReducer(s: SplashState, a: SplashAction): SplashState {
  switch (a.type) {
    case 'mark':
      return {
        rev: s.rev + 1,
        stages: s.stages.map((st) =>
          st.id === a.id ? { ...st, state: a.state, detailKey: a.detailKey, detailVars: a.detailVars } : st,
        ),
      };
    case 'activate': {
      const st = s.stages.find((x) => x.id === a.id);
      if (!st || st.state === 'done' || st.state === 'failed') return s;
      return splashReducer(s, { type: 'mark', id: a.id, state: 'active' });
    }
    case 'statuses': {
      let next = s;
      const apply = (id: StageId, status: string) => {
        if (status === 'connected') next = splashReducer(next, { type: 'mark', id, state: 'done' });
        else if (status === 'error') next = splashReducer(next, { type: 'mark', id, state: 'failed', detailKey: 'splash.noConnection' });
      };
      apply('print-ws', a.statuses.printer);
      apply('cash-ws', a.statuses.cash);
      return next;
    }
  }
}

export function allFinished(s: SplashState): boolean {
  return s.stages.every((st) => st.state === 'done' || st.state === 'failed');
}
