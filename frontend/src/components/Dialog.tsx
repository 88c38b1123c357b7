// The dialogs' common form: a dimmed, blurred overlay with a centred panel, a title row and a footer row.
// A dialog is modal for the keyboard too: Tab stays inside it, Escape does what a click outside does, and
// focus goes back where it was when the dialog closes.
import { useEffect, useId, useRef, type KeyboardEvent, type ReactNode } from 'react';
import { X } from 'lucide-react';
import { useI18n } from '../i18n/I18n';

export interface DialogProps {
  title: ReactNode;
  /** Called for a click outside the panel or Escape; omitted when those must do nothing. */
  onOutside?: () => void;
  /** Shows a close button in the title row. */
  onClose?: () => void;
  footer?: ReactNode;
  children: ReactNode;
  className?: string;
  layer?: 'base' | 'top';
}

const FOCUSABLE =
  'a[href], button:not([disabled]), input:not([disabled]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';

function focusables(root: HTMLElement): HTMLElement[] {
  return [...root.querySelectorAll<HTMLElement>(FOCUSABLE)].filter((el) => !el.hasAttribute('inert'));
}

export function Dialog({ title, onOutside, onClose, footer, children, className, layer = 'base' }: DialogProps) {
  const { t } = useI18n();
  const titleId = useId();
  const panel = useRef<HTMLDivElement>(null);

  // Focus moves into the dialog when it opens and back to where it was when it closes.
  useEffect(() => {
    const before = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    const el = panel.current;
    if (el && !el.contains(document.activeElement)) (focusables(el)[0] ?? el).focus();
    return () => {
      if (before && before.isConnected) before.focus();
    };
  }, []);

  const onKeyDown = (e: KeyboardEvent) => {
    if (e.key === 'Escape') {
      if (onOutside) {
        e.preventDefault();
        onOutside();
      }
      return;
    }
    if (e.key !== 'Tab' || !panel.current) return;
    const all = focusables(panel.current);
    if (all.length === 0) {
      e.preventDefault();
      panel.current.focus();
      return;
    }
    const first = all[0];
    const last = all[all.length - 1];
    const at = document.activeElement;
    if (e.shiftKey && (at === first || at === panel.current)) {
      e.preventDefault();
      last.focus();
    } else if (!e.shiftKey && (at === last || at === panel.current)) {
      e.preventDefault();
      first.focus();
    }
  };

  return (
    <div
      className={`overlay${layer === 'top' ? ' overlay-top' : ''}`}
      onMouseDown={(e) => {
        if (e.target === e.currentTarget) onOutside?.();
      }}
      onKeyDown={onKeyDown}
      data-testid="overlay"
    >
      <div
        ref={panel}
        className={`dialog${className ? ` ${className}` : ''}`}
        role="dialog"
        aria-modal="true"
        aria-labelledby={titleId}
        tabIndex={-1}
      >
        <div className="dialog-head">
          <h2 className="dialog-title" id={titleId}>
            {title}
          </h2>
          {onClose && (
            <button type="button" className="icon-btn" onClick={onClose} aria-label={t('aria.close')}>
              <X size={16} />
            </button>
          )}
        </div>
        <div className="dialog-body">{children}</div>
        {footer && <div className="dialog-foot">{footer}</div>}
      </div>
    </div>
  );
}
