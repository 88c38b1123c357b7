// Keyboard and dismissal for the page's pop-up lists (the drop-down and the language picker): a trigger
// that keeps the focus and points at the highlighted option (aria-activedescendant), arrows, Home/End,
// Enter, Escape and type-ahead.
import { useEffect, useRef, type KeyboardEvent, type RefObject } from 'react';

/** Typed letters within this time of each other search together. */
export const TYPEAHEAD_MS = 500;

/**
 * The option whose label starts with the typed text, looking from `from` on and wrapping around; -1 when
 * none does. A run of one repeated letter ("bbb") steps through the labels starting with that letter.
 */
export function typeaheadMatch(labels: string[], typed: string, from: number): number {
  const text = typed.toLocaleLowerCase();
  if (text === '' || labels.length === 0) return -1;
  const repeated = [...text].every((c) => c === text[0]);
  const prefix = repeated ? text[0] : text;
  const start = repeated ? from + 1 : from;
  for (let k = 0; k < labels.length; k++) {
    const i = (((start + k) % labels.length) + labels.length) % labels.length;
    if (labels[i].toLocaleLowerCase().startsWith(prefix)) return i;
  }
  return -1;
}

export interface ListKeysOptions {
  labels: string[];
  open: boolean;
  /** The highlighted option. */
  hi: number;
  setHi: (i: number) => void;
  /** Opens the list with the current option highlighted. */
  openList: () => void;
  close: () => void;
  choose: (i: number) => void;
  /** Keys that open a closed list. */
  openKeys: string[];
  /** Arrows wrap around at the ends. */
  wrap: boolean;
}

/** The trigger's key handler. Escape is handled by `useDismiss`, so that it never reaches a dialog. */
export function useListKeys(o: ListKeysOptions) {
  const typed = useRef({ text: '', at: 0 });

  const typeahead = (ch: string): number => {
    const now = Date.now();
    const t = typed.current;
    t.text = now - t.at > TYPEAHEAD_MS ? ch : t.text + ch;
    t.at = now;
    return typeaheadMatch(o.labels, t.text, o.hi);
  };
  const typing = () => Date.now() - typed.current.at <= TYPEAHEAD_MS && typed.current.text !== '';

  return (e: KeyboardEvent) => {
    const n = o.labels.length;
    const printable = e.key.length === 1 && e.key !== ' ' && !e.ctrlKey && !e.metaKey && !e.altKey;
    if (!o.open) {
      if (o.openKeys.includes(e.key)) {
        e.preventDefault();
        o.openList();
      }
      return;
    }
    switch (e.key) {
      case 'ArrowDown':
        e.preventDefault();
        if (n > 0) o.setHi(o.wrap ? (o.hi + 1) % n : Math.min(o.hi + 1, n - 1));
        return;
      case 'ArrowUp':
        e.preventDefault();
        if (n > 0) o.setHi(o.wrap ? (o.hi - 1 + n) % n : Math.max(o.hi - 1, 0));
        return;
      case 'Home':
        e.preventDefault();
        if (n > 0) o.setHi(0);
        return;
      case 'End':
        e.preventDefault();
        if (n > 0) o.setHi(n - 1);
        return;
      case 'Enter':
        e.preventDefault();
        if (o.hi >= 0 && o.hi < n) o.choose(o.hi);
        return;
      case ' ':
        e.preventDefault();
        // A blank inside a typed name ("Zebra Z") belongs to the search.
        if (typing()) {
          const i = typeahead(' ');
          if (i >= 0) o.setHi(i);
        } else if (o.hi >= 0 && o.hi < n) o.choose(o.hi);
        return;
      case 'Tab':
        o.close();
        return;
    }
    if (printable) {
      e.preventDefault();
      const i = typeahead(e.key);
      if (i >= 0) o.setHi(i);
    }
  };
}

/**
 * While the list is open: a mouse press outside `inside` elements, or Escape anywhere, closes it and goes no
 * further, so the dialog under the list stays open; scrolling outside the list closes it too.
 */
export function useDismiss(open: boolean, close: () => void, inside: RefObject<HTMLElement | null>[], list?: RefObject<HTMLElement | null>) {
  const closeRef = useRef(close);
  closeRef.current = close;
  useEffect(() => {
    if (!open) return;
    const within = (t: EventTarget | null) => t instanceof Node && inside.some((r) => r.current?.contains(t));
    const onPress = (e: MouseEvent) => {
      if (within(e.target)) return;
      e.stopPropagation();
      closeRef.current();
    };
    const onKey = (e: globalThis.KeyboardEvent) => {
      if (e.key !== 'Escape') return;
      e.stopPropagation();
      e.preventDefault();
      closeRef.current();
    };
    const onScroll = (e: Event) => {
      if (!list) return;
      if (e.target instanceof Node && list.current?.contains(e.target)) return;
      closeRef.current();
    };
    document.addEventListener('mousedown', onPress, true);
    document.addEventListener('keydown', onKey, true);
    window.addEventListener('scroll', onScroll, true);
    return () => {
      document.removeEventListener('mousedown', onPress, true);
      document.removeEventListener('keydown', onKey, true);
      window.removeEventListener('scroll', onScroll, true);
    };
    // `inside` and `list` are refs, the same for the component's whole life.
  }, [open]);
}
