// The Dashboard tab: status cards, command buttons and the live feed.
import { useEffect, useRef, type ReactNode } from 'react';
import { FileText, Plug, RefreshCw, Settings, Trash2 } from 'lucide-react';
import { useI18n } from '../i18n/I18n';
import type { AppInfo, Statuses } from '../bridge/types';
import type { Feed } from '../state/feed';
import { cardLook, type Tone } from '../state/status';
import { FeedList } from './FeedList';

export const FEED_SHOWN = 5;

interface CardProps {
  kind: string;
  icon: string;
  title: string;
  line: string;
  tone: Tone;
  badge: string;
  action: string;
  onAction: () => void;
  actionIcon: ReactNode;
}

function StatusCard({ kind, icon, title, line, tone, badge, action, onAction, actionIcon }: CardProps) {
  // The shake plays when a card turns red, not on every render while it stays red.
  const prev = useRef<Tone>(tone);
  const cardRef = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (tone === 'bad' && prev.current !== 'bad' && cardRef.current) {
      const el = cardRef.current;
      el.classList.remove('shake');
      void el.offsetWidth;
      el.classList.add('shake');
    }
    prev.current = tone;
  }, [tone]);
  return (
    <div ref={cardRef} className={`card status-card ${tone}`} data-card={kind} data-tone={tone}>
      <div className="card-top">
        <span className="card-icon" aria-hidden="true">
          {icon}
        </span>
      </div>
      <div className="card-title">{title}</div>
      <div className="card-line" title={line}>
        {line}
      </div>
      <div className="card-bottom">
        <span className={`badge ${tone}`}>
          <span className="badge-dot" />
          {badge}
        </span>
        <button type="button" className="btn btn-ghost btn-sm" onClick={onAction}>
          {actionIcon}
          {action}
        </button>
      </div>
    </div>
  );
}

export interface DashboardProps {
  appInfo: AppInfo | null;
  statuses: Statuses;
  registerText: string | null;
  feed: Feed;
  onReconnect: () => void;
  onRegisterCheck: () => void;
  onSettings: () => void;
  onClearQueue: () => void;
  onLogs: () => void;
  onViewAll: () => void;
}

export function Dashboard(p: DashboardProps) {
  const { t } = useI18n();
  const printLook = cardLook(p.statuses.printer);
  const cashLook = cardLook(p.statuses.cash);
  const regLook = cardLook(p.statuses.elzab ? 'connected' : 'disconnected', true);
  const regLine = p.registerText ?? t(p.statuses.elzab ? 'card.registerConnected' : 'card.registerIdle');
  return (
    <div className="dashboard">
      <section className="cards">
        <StatusCard
          kind="printer"
          icon="🏷️"
          title={t('card.printServer')}
          line={p.appInfo?.printWsUrl ?? ''}
          tone={printLook.tone}
          badge={t(printLook.badgeKey)}
          action={t('card.reconnect')}
          actionIcon={<RefreshCw size={13} />}
          onAction={p.onReconnect}
        />
        <StatusCard
          kind="cash"
          icon="🧾"
          title={t('card.cashServer')}
          line={p.appInfo?.cashWsUrl ?? ''}
          tone={cashLook.tone}
          badge={t(cashLook.badgeKey)}
          action={t('card.reconnect')}
          actionIcon={<RefreshCw size={13} />}
          onAction={p.onReconnect}
        />
        <StatusCard
          kind="register"
          icon="🏪"
          title={t('card.register')}
          line={regLine}
          tone={regLook.tone}
          badge={t(regLook.badgeKey)}
          action={t('card.test')}
          actionIcon={<Plug size={13} />}
          onAction={p.onRegisterCheck}
        />
      </section>

      <section className="commands">
        <button type="button" className="btn btn-primary btn-wide" onClick={p.onSettings}>
          <Settings size={16} />
          {t('action.settings')}
        </button>
        <button type="button" className="btn" onClick={p.onRegisterCheck}>
          <Plug size={16} />
          {t('action.testRegister')}
        </button>
        <button type="button" className="btn" onClick={p.onReconnect}>
          <RefreshCw size={16} />
          {t('action.reconnect')}
        </button>
        <button type="button" className="btn" onClick={p.onClearQueue}>
          <Trash2 size={16} />
          {t('action.clearQueue')}
        </button>
        <button type="button" className="btn" onClick={p.onLogs}>
          <FileText size={16} />
          {t('action.logs')}
        </button>
      </section>

      <section className="card feed">
        <div className="feed-head">
          <h3>{t('feed.title')}</h3>
          <span className="feed-count">{t('feed.count', { n: p.feed.count })}</span>
          <span className="spacer" />
          {p.feed.items.length > FEED_SHOWN && (
            <button type="button" className="btn btn-ghost btn-sm" onClick={p.onViewAll}>
              {t('feed.viewAll')}
            </button>
          )}
        </div>
        {p.feed.items.length === 0 ? (
          <div className="feed-empty">{t('feed.empty')}</div>
        ) : (
          <FeedList items={p.feed.items.slice(0, FEED_SHOWN)} className="feed-recent" />
        )}
      </section>
    </div>
  );
}
