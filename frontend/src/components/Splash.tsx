// The start-up splash: an animated drawing, the product's name and the four stage lines.
import { useI18n } from '../i18n/I18n';
import type { SplashState } from '../state/splash';

const marks: Record<string, string> = { pending: '', active: '', done: '✓', failed: '!' };

export function Splash({ state, leaving }: { state: SplashState; leaving: boolean }) {
  const { t } = useI18n();
  return (
    <div className={`splash${leaving ? ' leaving' : ''}`} data-testid="splash">
      <svg className="splash-art" width="132" height="96" viewBox="0 0 132 96" aria-hidden="true">
        <rect className="sa sa1" x="22" y="8" width="88" height="20" rx="6" />
        <rect className="sa sa2" x="6" y="36" width="120" height="26" rx="7" />
        <rect className="sa sa3" x="22" y="70" width="88" height="20" rx="6" />
        <circle className="sa-dot" cx="112" cy="49" r="4.5" />
      </svg>
      <div className="splash-title">Quillmark</div>
      <ul className="stages">
        {state.stages.map((s) => (
          <li key={s.id} className={`stage ${s.state}`} data-stage={s.id} data-state={s.state}>
            <span className="stage-mark">{marks[s.state]}</span>
            <span className="stage-label">{t(s.labelKey)}</span>
            {s.detailKey && <span className="stage-detail">{t(s.detailKey, s.detailVars)}</span>}
          </li>
        ))}
      </ul>
    </div>
  );
}
