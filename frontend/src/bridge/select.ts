// Picks the transport: the agent's loopback page server, or the fake agent when asked for it.
import { Bridge } from './client';
import { FakeAgent, fakeOptionsFromQuery } from './fake';
import { WebSocketTransport, bridgeUrl } from './transports';

export type TransportKind = 'websocket' | 'fake';

/** The fake agent runs only when asked: "?fake" in the address, or the development server. */
export function chooseTransport(w: Window, dev: boolean = import.meta.env.DEV): TransportKind {
  if (dev || new URLSearchParams(w.location.search).has('fake')) return 'fake';
  return 'websocket';
}

declare global {
  interface Window {
    /** The fake agent, when the page runs without the real one (development and tests). */
    __qmFake?: FakeAgent;
  }
}

export function connect(w: Window): Bridge {
  if (chooseTransport(w) === 'websocket') return new Bridge(new WebSocketTransport(bridgeUrl(w.location)));
  const fake = new FakeAgent(fakeOptionsFromQuery(w.location.search));
  w.__qmFake = fake;
  return new Bridge(fake);
}
