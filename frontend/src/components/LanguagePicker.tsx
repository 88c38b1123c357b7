// The language picker: a flag button with a menu, worked by mouse or keyboard.
import { useId, useRef, useState } from 'react';
import { useI18n } from '../i18n/I18n';
import { languages, type Lang } from '../i18n/texts';
import { Flag } from './Flag';
import { useDismiss, useListKeys } from './listbox';

export interface LanguagePickerProps {
  /** Flag only. */
  compact?: boolean;
  /** Inside a form field: the menu opens aligned to the left. */
  inField?: boolean;
}

export function LanguagePicker({ compact = false, inField = false }: LanguagePickerProps) {
  const { lang, setLang, t } = useI18n();
  const [open, setOpen] = useState(false);
  const [hi, setHi] = useState(0);
  const root = useRef<HTMLDivElement>(null);
  const id = useId();
  const listId = `${id}-list`;
  const optionId = (i: number) => `${id}-opt-${i}`;

  const currentIndex = Math.max(
    0,
    languages.findIndex((l) => l.code === lang),
  );
  const current = languages[currentIndex];

  const openList = () => {
    setHi(currentIndex);
    setOpen(true);
  };
  const close = () => setOpen(false);
  const choose = (i: number) => {
    setLang(languages[i].code as Lang);
    setOpen(false);
  };

  useDismiss(open, close, [root]);
  const onKeyDown = useListKeys({
    labels: languages.map((l) => l.name),
    open,
    hi,
    setHi,
    openList,
    close,
    choose,
    openKeys: ['Enter', ' ', 'ArrowDown'],
    wrap: true,
  });

  const label = t('aria.language', { name: current.name });
  return (
    <div ref={root} className={`lang${compact ? ' lang-compact' : ''}${inField ? ' lang-field' : ''}`}>
      <button
        type="button"
        role="combobox"
        className={`lang-trigger${open ? ' open' : ''}`}
        aria-haspopup="listbox"
        aria-expanded={open}
        aria-controls={open ? listId : undefined}
        aria-activedescendant={open ? optionId(hi) : undefined}
        aria-label={label}
        title={current.name}
        onClick={() => (open ? close() : openList())}
        onKeyDown={onKeyDown}
      >
        <Flag code={current.code} />
        {!compact && <span className="lang-name">{current.name}</span>}
        <span className="lang-caret" aria-hidden="true">
          ▾
        </span>
      </button>
      {open && (
        <div className="lang-menu" role="listbox" id={listId} aria-label={t('settings.language')}>
          {languages.map((l, i) => (
            <div
              key={l.code}
              id={optionId(i)}
              role="option"
              aria-selected={l.code === lang}
              className={`lang-item${i === hi ? ' hi' : ''}`}
              onMouseEnter={() => setHi(i)}
              onClick={() => choose(i)}
            >
              <Flag code={l.code} />
              <span className="lang-name">{l.name}</span>
              <span className="lang-check" aria-hidden="true">
                {l.code === lang ? '✓' : ''}
              </span>
            </div>
          ))}
        </div>
      )}
    </div>
  );
}
