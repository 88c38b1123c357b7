// The dialogs' common form: a dimmed, blurred overlay with a centred panel, a title row and a footer row.
import type { ReactNode } from 'react';
import { X } from 'lucide-react';

export interface DialogProps {
  title: ReactNode;
  /** Called for a click outside the panel; omitted when such a click must do nothing. */
  onOutside?: () => void;
  /** Shows a close button in the title row. */
  onClose?: () => void;
  footer?: ReactNode;
  children: ReactNode;
  className?: string;
  layer?: 'base' | 'top';
}

export function Dialog({ title, onOutside, onClose, footer, children, className, layer = 'base' }: DialogProps) {
  return (
    <div
      className={`overlay${layer === 'top' ? ' overlay-top' : ''}`}
      onMouseDown={(e) => {
        if (e.target === e.currentTarget) onOutside?.();
      }}
      data-testid="overlay"
    >
      <div className={`dialog${className ? ` ${className}` : ''}`} role="dialog" aria-modal="true">
        <div className="dialog-head">
          <h2 className="dialog-title">{title}</h2>
          {onClose && (
            <button type="button" className="icon-btn" onClick={onClose} aria-label="close">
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
