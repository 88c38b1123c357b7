// The page: header, banner, the chosen tab, the dialogs and, while the agent starts, the splash.
import { useCallback, useEffect, useRef, useState } from 'react';
import { Toaster } from 'sonner';
import { useBridge } from './bridge/context';
import type { AppInfo, Release, Statuses } from './bridge/types';
import { AllEventsDialog } from './components/AllEventsDialog';
import { ClearQueueDialog } from './components/ClearQueueDialog';
import { Dashboard } from './components/Dashboard';
import { Header, type Tab } from './components/Header';
import { LogsTab } from './components/LogsTab';
import { SettingsDialog } from './components/SettingsDialog';
import { Splash } from './components/Splash';
import { UpdateDialog } from './components/UpdateDialog';
import { useI18n } from './i18n/I18n';
import { useFeed } from './state/useFeed';
import { useSplash } from './state/useSplash';
import { useRegisterCheck } from './state/useRegisterCheck';
import { bannerFor, overallStatus } from './state/status';

export const STATUS_POLL_MS = 10_000;

const initialStatuses: Statuses = { printer: 'connecting', cash: 'connecting', elzab: false };

function sameStatuses(a: Statuses, b: Statuses): boolean {
  return a.printer === b.printer && a.cash === b.cash && a.elzab === b.elzab;
}

/** Counts "ws:status" events per connection, so that a read answered after one of them can be told. */
type StatusMarks = { printer: number; cash: number };

export function App() {
  const bridge = useBridge();
  const i18n = useI18n();
  const { t } = i18n;
  const [appInfo, setAppInfo] = useState<AppInfo | null>(null);
  const [statuses, setStatusesRaw] = useState<Statuses>(initialStatuses);
  const [tokenRejected, setTokenRejected] = useState(false);
  const [protocolMissing, setProtocolMissing] = useState(false);
  const { feed, reload: reloadFeed } = useFeed(bridge);
  const [agentDown, setAgentDown] = useState(!bridge.up);
  const marks = useRef<StatusMarks>({ printer: 0, cash: 0 });
  const [tab, setTab] = useState<Tab>('dashboard');
  const [release, setRelease] = useState<Release | null>(null);
  const [settingsOpen, setSettingsOpen] = useState(false);
  const [allOpen, setAllOpen] = useState(false);
  const [clearOpen, setClearOpen] = useState(false);

  const setStatuses = useCallback((f: (s: Statuses) => Statuses) => {
    setStatusesRaw((prev) => {
      const next = f(prev);
      return sameStatuses(prev, next) ? prev : next;
    });
  }, []);

  // A reply may have been written before a "ws:status" event that reached the page first; that event is
  // newer and wins.
  const readStatuses = useCallback(() => {
    const asked = { ...marks.current };
    bridge
      .call('GetStatuses')
      .then((s) => {
        if (!s) return;
        const printerFresh = marks.current.printer === asked.printer;
        const cashFresh = marks.current.cash === asked.cash;
        setStatuses((prev) => ({
          printer: printerFresh ? s.printer : prev.printer,
          cash: cashFresh ? s.cash : prev.cash,
          elzab: s.elzab === true,
        }));
      })
      .catch(() => {});
  }, [bridge, setStatuses]);

  const readProtocol = useCallback(() => {
    bridge
      .call('GetConfig')
      .then((c) => setProtocolMissing((c?.cash_register?.protocol ?? '') === ''))
      .catch(() => {});
  }, [bridge]);

  const splash = useSplash(bridge, statuses, setAppInfo);
  const register = useRegisterCheck(bridge, readStatuses);

  // Listeners, registered once for the page's life.
  useEffect(() => {
    const offs = [
      bridge.on('ws:status', (e) => {
        if (e.name === 'printer') marks.current.printer++;
        else marks.current.cash++;
        setStatuses((s) => (e.name === 'printer' ? { ...s, printer: e.status } : { ...s, cash: e.status }));
        if (e.status === 'connected') setTokenRejected(false);
      }),
      bridge.on('ws:invalid-token', () => setTokenRejected(true)),
      bridge.on('update:available', (r) => setRelease(r)),
    ];
    return () => offs.forEach((off) => off());
  }, [bridge, setStatuses]);

  // While the agent cannot be reached the page says so; when it is back, whatever was read may be stale.
  useEffect(
    () =>
      bridge.onLink(({ up, again }) => {
        setAgentDown(!up);
        if (!up || !again) return;
        bridge
          .call('GetAppInfo')
          .then(setAppInfo)
          .catch(() => {});
        readStatuses();
        readProtocol();
        reloadFeed();
      }),
    [bridge, readStatuses, readProtocol, reloadFeed],
  );

  useEffect(() => {
    readStatuses();
    readProtocol();
    const timer = setInterval(readStatuses, STATUS_POLL_MS);
    return () => clearInterval(timer);
  }, [readStatuses, readProtocol]);

  const reconnect = () => {
    bridge.call('Reconnect').catch(() => {});
  };

  const closeSettings = () => {
    setSettingsOpen(false);
    readProtocol();
  };

  const overall = overallStatus(statuses, tokenRejected, agentDown);
  const banner = bannerFor(tokenRejected, protocolMissing);

  return (
    <>
      {agentDown && (
        <div className="agent-down" role="alert" data-testid="agent-down">
          {t('agent.unreachable')}
        </div>
      )}
      <div className={`page${agentDown ? ' page-agent-down' : ''}`}>
        <Header version={appInfo?.version ?? null} tab={tab} onTab={setTab} overall={overall} />
        {banner && (
          <div className="banner" role="alert" data-testid="banner">
            <span className="banner-icon" aria-hidden="true">
              {banner.icon}
            </span>
            <span>{t(banner.key)}</span>
          </div>
        )}
        <main>
          {tab === 'dashboard' ? (
            <Dashboard
              appInfo={appInfo}
              statuses={statuses}
              registerText={register.text ? register.text(i18n) : null}
              feed={feed}
              onReconnect={reconnect}
              onRegisterCheck={register.run}
              onSettings={() => setSettingsOpen(true)}
              onClearQueue={() => setClearOpen(true)}
              onLogs={() => setTab('logs')}
              onViewAll={() => setAllOpen(true)}
            />
          ) : (
            <LogsTab />
          )}
        </main>
      </div>
      {settingsOpen && <SettingsDialog onClose={closeSettings} onRelease={setRelease} />}
      {allOpen && <AllEventsDialog items={feed.items} onClose={() => setAllOpen(false)} />}
      {clearOpen && <ClearQueueDialog onClose={() => setClearOpen(false)} />}
      {release && <UpdateDialog release={release} currentVersion={appInfo?.version ?? '…'} onClose={() => setRelease(null)} />}
      {splash.phase !== 'gone' && <Splash state={splash.state} leaving={splash.phase === 'leaving'} />}
      <Toaster position="top-right" theme="dark" richColors closeButton />
    </>
  );
}
