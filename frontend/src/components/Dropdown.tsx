// A drop-down list drawn above everything else: a select-only combobox whose list is a listbox. Worked by
// mouse or keyboard; closed by a press outside, Escape or scrolling, none of which reaches a dialog under it.
import { useId, useLayoutEffect, useRef, useState } from 'react';
import { createPortal } from 'react-dom';
import { Check, ChevronDown } from 'lucide-react';
import { useDismiss, useListKeys } from './listbox';

export interface Option {
  value: string;
  label: string;
}

export interface DropdownProps {
  value: string;
  onChange: (value: string) => void;
  options: Option[];
  placeholder?: string;
  disabled?: boolean;
  ariaLabel?: string;
}

export function Dropdown({ value, onChange, options, placeholder = '—', disabled = false, ariaLabel }: DropdownProps) {
  const [open, setOpen] = useState(false);
  const [hi, setHi] = useState(0);
  const [rect, setRect] = useState<{ top: number; left: number; width: number } | null>(null);
  const button = useRef<HTMLButtonElement>(null);
  const menu = useRef<HTMLDivElement>(null);
  const id = useId();
  const listId = `${id}-list`;
  const optionId = (i: number) => `${id}-opt-${i}`;

  useLayoutEffect(() => {
    if (!open || !button.current) return;
    const r = button.current.getBoundingClientRect();
    setRect({ top: r.bottom + 4, left: r.left, width: r.width });
  }, [open]);

  // The highlighted option stays in view as the keys move it.
  useLayoutEffect(() => {
    if (!open) return;
    const el = document.getElementById(optionId(hi));
    if (el && typeof el.scrollIntoView === 'function') el.scrollIntoView({ block: 'nearest' });
  });

  const selectedIndex = options.findIndex((o) => o.value === value);
  const selected = selectedIndex >= 0 ? options[selectedIndex] : undefined;

  const openList = () => {
    if (disabled) return;
    setHi(Math.max(0, selectedIndex));
    setOpen(true);
    button.current?.focus();
  };
  const close = () => setOpen(false);
  const choose = (i: number) => {
    onChange(options[i].value);
    setOpen(false);
  };

  useDismiss(open, close, [button, menu], menu);
  const onKeyDown = useListKeys({
    labels: options.map((o) => o.label),
    open,
    hi,
    setHi,
    openList,
    close,
    choose,
    openKeys: ['Enter', ' ', 'ArrowDown', 'ArrowUp'],
    wrap: false,
  });

  return (
    <>
      <button
        ref={button}
        type="button"
        role="combobox"
        className={`select${open ? ' open' : ''}`}
        disabled={disabled}
        aria-haspopup="listbox"
        aria-expanded={open}
        aria-controls={open ? listId : undefined}
        aria-activedescendant={open && options.length > 0 ? optionId(hi) : undefined}
        aria-label={ariaLabel}
        onClick={() => (open ? close() : openList())}
        onKeyDown={onKeyDown}
      >
        <span className={selected ? 'select-value' : 'select-value muted'}>{selected ? selected.label : placeholder}</span>
        <ChevronDown size={15} className="chevron" aria-hidden="true" />
      </button>
      {open &&
        createPortal(
          <div
            ref={menu}
            id={listId}
            className="select-menu"
            role="listbox"
            aria-label={ariaLabel}
            style={rect ? { top: rect.top, left: rect.left, width: rect.width } : { visibility: 'hidden' }}
          >
            {options.map((o, i) => (
              <div
                key={o.value}
                id={optionId(i)}
                role="option"
                aria-selected={o.value === value}
                className={`select-option${o.value === value ? ' selected' : ''}${i === hi ? ' hi' : ''}`}
                onMouseEnter={() => setHi(i)}
                onMouseDown={(e) => {
                  e.preventDefault();
                  choose(i);
                }}
              >
                <span>{o.label}</span>
                {o.value === value && <Check size={14} aria-hidden="true" />}
              </div>
            ))}
          </div>,
          document.body,
        )}
    </>
  );
}
