// Feed items as the dashboard and the all-events dialog show them.
import { useI18n } from '../i18n/I18n';
import type { FeedItem } from '../state/feed';

const stateKeys = { run: 'feed.running', ok: 'feed.done', fail: 'feed.failed' } as const;

export function FeedRow({ item }: { item: FeedItem }) {
  const { t, tErr } = useI18n();
  const meta = [item.time, item.line, tErr(item.error)].filter((s) => s !== '').join(' · ');
  return (
    <li className={`feed-item ${item.state}`} data-id={item.id}>
      <span className="feed-icon" aria-hidden="true">
        {item.icon}
      </span>
      <div className="feed-text">
        <div className="feed-title">{t(item.titleKey, item.titleVars)}</div>
        <div className="feed-meta" title={meta}>
          {meta}
        </div>
      </div>
      <span className={`feed-state ${item.state}`}>
        {t(stateKeys[item.state])}
        {item.state === 'run' && (
          <span className="ellipsis" aria-hidden="true">
            <i>.</i>
            <i>.</i>
            <i>.</i>
          </span>
        )}
      </span>
    </li>
  );
}

export function FeedList({ items, className }: { items: FeedItem[]; className?: string }) {
  return (
    <ul className={`feed-list${className ? ` ${className}` : ''}`}>
      {items.map((i) => (
        <FeedRow key={i.id} item={i} />
      ))}
    </ul>
  );
}
