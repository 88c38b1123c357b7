// The whole feed, 20 items a page.
import { useState } from 'react';
import { ChevronLeft, ChevronRight } from 'lucide-react';
import { useI18n } from '../i18n/I18n';
import type { FeedItem } from '../state/feed';
import { Dialog } from './Dialog';
import { FeedList } from './FeedList';

export const PAGE_SIZE = 20;

export function AllEventsDialog({ items, onClose }: { items: FeedItem[]; onClose: () => void }) {
  const { t } = useI18n();
  const [page, setPage] = useState(1);
  const total = Math.max(1, Math.ceil(items.length / PAGE_SIZE));
  const shown = Math.min(page, total);
  const slice = items.slice((shown - 1) * PAGE_SIZE, shown * PAGE_SIZE);
  return (
    <Dialog
      title={t('feed.allTitle')}
      onClose={onClose}
      onOutside={onClose}
      className="all-events"
      footer={
        total > 1 ? (
          <div className="pager">
            <button type="button" className="btn btn-ghost btn-sm" disabled={shown <= 1} onClick={() => setPage(shown - 1)} aria-label={t('aria.previous')}>
              <ChevronLeft size={16} aria-hidden="true" />
            </button>
            <span className="pager-text">{t('feed.pageOf', { page: shown, total })}</span>
            <button type="button" className="btn btn-ghost btn-sm" disabled={shown >= total} onClick={() => setPage(shown + 1)} aria-label={t('aria.next')}>
              <ChevronRight size={16} aria-hidden="true" />
            </button>
          </div>
        ) : undefined
      }
    >
      <FeedList items={slice} className="feed-all" />
    </Dialog>
  );
}
