// Picks the transport: the agent's window, the agent's loopback server, or the fake agent.
import { Bridge } from './client';
import { FakeAgent, fakeOptionsFromQuery } from './fake';
import { WebKitTransport, WebSocketTransport, bridgeUrl, secretFromLocation, webkitHandler } from './transports';

export type TransportKind = 'webkit' | 'websocket' | 'fake';

export function chooseTransport(w: Window): TransportKind {
  if (webkitHandler(w)) return 'webkit';
  if (secretFromLocation(w.location) !== '') return 'websocket';
  return 'fake';
}

declare global {
  interface Window {
    /** The fake agent, when the page runs without the real one (development and tests). */
    __qmFake?: FakeAgent;
  }
}

export function connect(w: Window): Bridge {
  switch (chooseTransport(w)) {
    case 'webkit':
      return new Bridge(new WebKitTransport(w, webkitHandler(w)!));
    case 'websocket':
      return new Bridge(new WebSocketTransport(bridgeUrl(w.location, secretFromLocation(w.location))));
    case 'fake': {
      const fake = new FakeAgent(fakeOptionsFromQuery(w.location.search));
      w.__qmFake = fake;
      return new Bridge(fake);
    }
  }
}
