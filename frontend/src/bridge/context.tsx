// The bridge as a React context, so that tests can hand the page a fake agent.
import { createContext, useContext } from 'react';
import type { Bridge } from './client';

export const BridgeContext = createContext<Bridge | null>(null);

export function useBridge(): Bridge {
  const b = useContext(BridgeContext);
  if (!b) throw new Error('useBridge outside BridgeContext');
  return b;
}
