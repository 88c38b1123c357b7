// The Logs tab: the agent's live log with a level filter, search and follow, the logs folder and the report.
import { useEffect, useMemo, useRef, useState } from 'react';
import { FileText, FolderOpen, Pause, Play, Search, Trash2 } from 'lucide-react';
import { useBridge } from '../bridge/context';
import type { Entry } from '../bridge/types';
import { useI18n, type I18n } from '../i18n/I18n';

export const LOG_CAP = 500;
export const LEVELS = ['ALL', 'INFO', 'WARN', 'ERROR'] as const;
export type LevelFilter = (typeof LEVELS)[number];

export function keepLast(entries: Entry[], cap = LOG_CAP): Entry[] {
  return entries.length > cap ? entries.slice(entries.length - cap) : entries;
}

/** Whether an entry passes the level filter and the search text (case-insensitive, blanks around ignored). */
export function entryShown(e: Entry, level: LevelFilter, search: string): boolean {
  if (level !== 'ALL' && e.level !== level) return false;
  const q = search.trim().toLowerCase();
  if (q === '') return true;
  const fields = e.fields ? JSON.stringify(e.fields) : '';
  return (
    (e.message ?? '').toLowerCase().includes(q) ||
    (e.component ?? '').toLowerCase().includes(q) ||
    fields.toLowerCase().includes(q)
  );
}

/** The entry's time as the local time of day; the text itself when it is not a time. */
export function logTime(text: string): string {
  const d = new Date(text);
  if (Number.isNaN(d.getTime())) return text;
  return d.toLocaleTimeString([], { hour: '2-digit', minute: '2-digit', second: '2-digit' });
}

export function fieldsText(fields: Record<string, unknown> | undefined): string {
  if (!fields) return '';
  return Object.entries(fields)
    .map(([k, v]) => `${k}=${typeof v === 'object' && v !== null ? JSON.stringify(v) : String(v)}`)
    .join('  ');
}

interface Line {
  ok: boolean;
  text: (i: I18n) => string;
}

export function LogsTab() {
  const bridge = useBridge();
  const i18n = useI18n();
  const { t } = i18n;
  const [entries, setEntries] = useState<Entry[]>([]);
  const [level, setLevel] = useState<LevelFilter>('ALL');
  const [search, setSearch] = useState('');
  const [follow, setFollow] = useState(true);
  const [line, setLine] = useState<Line | null>(null);
  const list = useRef<HTMLDivElement>(null);

  // The agent's stored entries, read when the tab opens and again whenever the agent is back after the page
  // lost it. Entries that arrive while the log is read wait, and only the latest read counts.
  useEffect(() => {
    let reading: { early: Entry[] } | null = null;
    const off = bridge.on('log:entry', (e) => {
      if (reading) reading.early.push(e);
      else setEntries((prev) => keepLast([...prev, e]));
    });
    const read = () => {
      const mine = { early: [] as Entry[] };
      reading = mine;
      const done = (next: (prev: Entry[]) => Entry[]) => {
        if (reading !== mine) return;
        reading = null;
        setEntries(next);
      };
      bridge
        .call('GetLogs')
        .then((l) => {
          // Entries that arrived while the log was read may or may not be in the answer; add the missing ones.
          const got = l ?? [];
          const tail = new Set(mine.early.length === 0 ? [] : got.slice(-mine.early.length).map((e) => JSON.stringify(e)));
          const missing = mine.early.filter((e) => !tail.has(JSON.stringify(e)));
          done(() => keepLast([...got, ...missing]));
        })
        .catch(() => done((prev) => keepLast([...prev, ...mine.early])));
    };
    const offLink = bridge.onLink(({ up, again }) => {
      if (up && again) read();
    });
    read();
    return () => {
      reading = { early: [] }; // a read still out belongs to a tab that is gone
      off();
      offLink();
    };
  }, [bridge]);

  const shown = useMemo(() => entries.filter((e) => entryShown(e, level, search)), [entries, level, search]);

  // At the cap the count stays at 500 while new entries keep coming: the newest entry moves the view too.
  const newest = shown.length > 0 ? shown[shown.length - 1] : null;
  useEffect(() => {
    if (!follow || !list.current) return;
    const el = list.current;
    const calm = typeof window.matchMedia === 'function' && window.matchMedia('(prefers-reduced-motion: reduce)').matches;
    if (typeof el.scrollTo === 'function') el.scrollTo({ top: el.scrollHeight, behavior: calm ? 'auto' : 'smooth' });
    else el.scrollTop = el.scrollHeight;
  }, [shown.length, newest, follow]);

  const report = async () => {
    setLine({ ok: true, text: (i) => i.t('logs.reportSaving') });
    try {
      const r = await bridge.call('SaveDiagnostics');
      if (r?.error) {
        const err = r.error;
        setLine({ ok: false, text: (i) => i.tErr(err) });
      } else {
        const path = r?.path ?? '';
        setLine({ ok: true, text: (i) => i.t('logs.reportSaved', { path }) });
      }
    } catch (e) {
      setLine({ ok: false, text: (i) => i.failText(e) });
    }
  };

  return (
    <div className="logs">
      <div className="card logs-toolbar">
        <div className="levels" role="group" aria-label={t('aria.levels')}>
          {LEVELS.map((l) => (
            <button key={l} type="button" className={level === l ? 'on' : ''} aria-pressed={level === l} onClick={() => setLevel(l)}>
              {l === 'ALL' ? t('logs.all') : l}
            </button>
          ))}
        </div>
        <label className="search">
          <Search size={14} aria-hidden="true" />
          <input value={search} placeholder={t('logs.search')} aria-label={t('logs.search')} onChange={(e) => setSearch(e.target.value)} spellCheck={false} />
        </label>
        <button type="button" className={`btn btn-sm${follow ? ' btn-on' : ''}`} aria-pressed={follow} onClick={() => setFollow((f) => !f)}>
          {follow ? <Pause size={14} /> : <Play size={14} />}
          {follow ? t('logs.pause') : t('logs.follow')}
        </button>
        <span className="spacer" />
        <button type="button" className="btn btn-sm" onClick={() => bridge.call('OpenLogsFolder').catch(() => {})}>
          <FolderOpen size={14} />
          {t('logs.files')}
        </button>
        <button type="button" className="btn btn-sm" onClick={report}>
          <FileText size={14} />
          {t('logs.report')}
        </button>
        <button type="button" className="btn btn-sm" onClick={() => setEntries([])}>
          <Trash2 size={14} />
          {t('logs.clear')}
        </button>
      </div>
      {line && (
        <div className={`line ${line.ok ? 'line-ok' : 'line-bad'}`} data-testid="logs-line">
          {line.text(i18n)}
        </div>
      )}
      <div className="card log-list" ref={list} data-testid="log-list">
        {shown.length === 0 ? (
          <div className="log-empty">{t('logs.empty')}</div>
        ) : (
          shown.map((e, idx) => (
            <div key={idx} className={`log-row ${e.level.toLowerCase()}`}>
              <span className="log-time">{logTime(e.time)}</span>
              <span className={`log-level ${e.level.toLowerCase()}`}>{e.level}</span>
              <span className="log-comp">{e.component || '—'}</span>
              <span className="log-msg">
                <span className="log-text">{e.message}</span>
                {e.fields && <span className="log-fields">{fieldsText(e.fields)}</span>}
              </span>
            </div>
          ))
        )}
      </div>
    </div>
  );
}
