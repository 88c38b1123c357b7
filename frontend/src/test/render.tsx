// Renders the page, or one part of it, against a calm fake agent that answers on the next microtask.
import { render, type RenderResult } from '@testing-library/react';
import type { ReactNode } from 'react';
import { App } from '../App';
import { Bridge } from '../bridge/client';
import { BridgeContext } from '../bridge/context';
import { FakeAgent, type FakeOptions } from '../bridge/fake';
import { I18nProvider } from '../i18n/I18n';

export interface Rendered extends RenderResult {
  fake: FakeAgent;
  bridge: Bridge;
}

export function withAgent(
  ui: ReactNode,
  options: Partial<FakeOptions> = {},
  fake = new FakeAgent(options),
  bridge = new Bridge(fake),
): Rendered {
  const r = render(
    <BridgeContext.Provider value={bridge}>
      <I18nProvider bridge={bridge}>{ui}</I18nProvider>
    </BridgeContext.Provider>,
  );
  return { ...r, fake, bridge };
}

export function renderApp(options: Partial<FakeOptions> = {}, fake?: FakeAgent): Rendered {
  return withAgent(<App />, options, fake);
}

/** The operations the fake agent received, by name, in order. */
export function ops(fake: FakeAgent, ...names: string[]): string[] {
  return fake.calls.map((c) => c.op).filter((op) => names.length === 0 || names.includes(op));
}
