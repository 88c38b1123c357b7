// The update dialog: what is new, then the download's progress until the installer starts.
import { useEffect, useState } from 'react';
import { Download } from 'lucide-react';
import { useBridge } from '../bridge/context';
import type { Release } from '../bridge/types';
import { useI18n, type I18n } from '../i18n/I18n';
import { megabytes, progressText, renderNotes } from '../state/notes';
import { Dialog } from './Dialog';

export function UpdateDialog({ release, currentVersion, onClose }: { release: Release; currentVersion: string; onClose: () => void }) {
  const bridge = useBridge();
  const i18n = useI18n();
  const { t } = i18n;
  const [percent, setPercent] = useState<number | null>(null);
  const [installing, setInstalling] = useState(false);
  const [error, setError] = useState<((i: I18n) => string) | null>(null);

  useEffect(() => {
    const offProgress = bridge.on('update:progress', (p) => setPercent(p?.percent ?? 0));
    const offInstalling = bridge.on('update:installing', () => setInstalling(true));
    return () => {
      offProgress();
      offInstalling();
    };
  }, [bridge]);

  const start = async () => {
    setError(null);
    setPercent(0);
    try {
      const p = await bridge.call('DownloadAndInstallUpdate');
      if (p) {
        setError(() => (i: I18n) => i.tErr(p));
        setPercent(null);
      }
    } catch (e) {
      setError(() => (i: I18n) => i.failText(e));
      setPercent(null);
    }
  };

  const notes = renderNotes(release.notes);
  const progress = progressText(percent, installing);
  const started = percent !== null;

  return (
    <Dialog
      layer="top"
      className="update"
      title={
        <>
          <span aria-hidden="true">🚀</span> {t('update.title')}
        </>
      }
      footer={
        <>
          <button type="button" className="btn btn-ghost" disabled={installing} onClick={onClose}>
            {t('update.later')}
          </button>
          <button type="button" className="btn btn-primary" disabled={started} onClick={start}>
            <Download size={15} />
            {started ? t('update.inProgress') : t('update.now')}
          </button>
        </>
      }
    >
      <div className="update-versions" data-testid="update-versions">
        {currentVersion}
        {' → '}
        <b>{release.version}</b>
        {release.assetSize > 0 && ` · ${megabytes(release.assetSize)}`}
      </div>
      <div className="notes" data-testid="notes">
        {notes.length === 0 ? (
          <p className="muted">{t('update.noNotes')}</p>
        ) : (
          notes.map((n, idx) =>
            n.kind === 'heading' ? (
              <h4 key={idx}>{n.text}</h4>
            ) : n.kind === 'bullet' ? (
              <div key={idx} className="note-bullet">
                <span aria-hidden="true">•</span> {n.text}
              </div>
            ) : (
              <p key={idx}>{n.text}</p>
            ),
          )
        )}
      </div>
      {started && (
        <div className="progress-wrap">
          <div className="progress" role="progressbar" aria-valuenow={percent ?? 0} aria-valuemin={0} aria-valuemax={100}>
            <div className="progress-fill" style={{ width: `${Math.min(100, Math.max(0, percent ?? 0))}%` }} />
          </div>
          {progress && <div className="progress-text">{t(progress.key, progress.vars)}</div>}
        </div>
      )}
      {error && <div className="line line-bad">{error(i18n)}</div>}
    </Dialog>
  );
}
