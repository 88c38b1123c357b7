// The language picker: a flag button with a menu, worked by mouse or keyboard.
import { useEffect, useRef, useState, type KeyboardEvent } from 'react';
import { useI18n } from '../i18n/I18n';
import { languages, type Lang } from '../i18n/texts';
import { Flag } from './Flag';

export interface LanguagePickerProps {
  /** Flag only. */
  compact?: boolean;
  /** Inside a form field: the menu opens aligned to the left. */
  inField?: boolean;
}

export function LanguagePicker({ compact = false, inField = false }: LanguagePickerProps) {
  const { lang, setLang } = useI18n();
  const [open, setOpen] = useState(false);
  const [hi, setHi] = useState(0);
  const root = useRef<HTMLDivElement>(null);

  const currentIndex = Math.max(
    0,
    languages.findIndex((l) => l.code === lang),
  );
  const current = languages[currentIndex];

  const openMenu = () => {
    setHi(currentIndex);
    setOpen(true);
  };
  const choose = (code: Lang) => {
    setLang(code);
    setOpen(false);
  };

  useEffect(() => {
    if (!open) return;
    const onPress = (e: MouseEvent) => {
      if (!(e.target instanceof Node && root.current?.contains(e.target))) setOpen(false);
    };
    document.addEventListener('mousedown', onPress, true);
    return () => document.removeEventListener('mousedown', onPress, true);
  }, [open]);

  const onKeyDown = (e: KeyboardEvent) => {
    if (!open) {
      if (e.key === 'Enter' || e.key === ' ' || e.key === 'ArrowDown') {
        e.preventDefault();
        openMenu();
      }
      return;
    }
    switch (e.key) {
      case 'Escape':
        e.preventDefault();
        setOpen(false);
        break;
      case 'ArrowDown':
        e.preventDefault();
        setHi((h) => (h + 1) % languages.length);
        break;
      case 'ArrowUp':
        e.preventDefault();
        setHi((h) => (h - 1 + languages.length) % languages.length);
        break;
      case 'Enter':
      case ' ':
        e.preventDefault();
        choose(languages[hi].code);
        break;
      case 'Tab':
        setOpen(false);
        break;
    }
  };

  return (
    <div ref={root} className={`lang${compact ? ' lang-compact' : ''}${inField ? ' lang-field' : ''}`} onKeyDown={onKeyDown}>
      <button
        type="button"
        className={`lang-trigger${open ? ' open' : ''}`}
        aria-haspopup="listbox"
        aria-expanded={open}
        aria-label={current.name}
        title={current.name}
        onClick={() => (open ? setOpen(false) : openMenu())}
      >
        <Flag code={current.code} />
        {!compact && <span className="lang-name">{current.name}</span>}
        <span className="lang-caret" aria-hidden="true">
          ▾
        </span>
      </button>
      {open && (
        <div className="lang-menu" role="listbox">
          {languages.map((l, i) => (
            <div
              key={l.code}
              role="option"
              aria-selected={l.code === lang}
              className={`lang-item${i === hi ? ' hi' : ''}`}
              onMouseEnter={() => setHi(i)}
              onClick={() => choose(l.code)}
            >
              <Flag code={l.code} />
              <span className="lang-name">{l.name}</span>
              <span className="lang-check">{l.code === lang ? '✓' : ''}</span>
            </div>
          ))}
        </div>
      )}
    </div>
  );
}
