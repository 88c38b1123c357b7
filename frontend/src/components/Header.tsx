// The header: wordmark, version chip, tabs, language picker and the overall status.
import { useI18n } from '../i18n/I18n';
import type { Tone } from '../state/status';
import { LanguagePicker } from './LanguagePicker';
import { Logo } from './Logo';

export type Tab = 'dashboard' | 'logs';

export interface HeaderProps {
  version: string | null;
  tab: Tab;
  onTab: (tab: Tab) => void;
  overall: { tone: Tone; key: string };
}

export function Header({ version, tab, onTab, overall }: HeaderProps) {
  const { t } = useI18n();
  return (
    <header className="header">
      <Logo height={32} />
      <span className="chip" data-testid="version">
        v{version ?? '…'}
      </span>
      <nav className="tabs" role="tablist">
        {(['dashboard', 'logs'] as const).map((id) => (
          <button key={id} type="button" role="tab" aria-selected={tab === id} className={tab === id ? 'on' : ''} onClick={() => onTab(id)}>
            {t(`nav.${id}`)}
          </button>
        ))}
      </nav>
      <span className="spacer" />
      <LanguagePicker compact />
      <div className={`overall ${overall.tone}`} data-testid="overall" data-tone={overall.tone}>
        <span className="overall-dot" />
        <span>{t(overall.key)}</span>
      </div>
    </header>
  );
}
