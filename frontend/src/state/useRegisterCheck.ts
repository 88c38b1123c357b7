// The register check behind the register card's button and "Test register".
import { useCallback, useEffect, useRef, useState } from 'react';
import type { Bridge } from '../bridge/client';
import type { I18n } from '../i18n/I18n';
import { paperKey } from './status';

export const REGISTER_TEXT_MS = 8000;

export type Text = (i: I18n) => string;

export function useRegisterCheck(bridge: Bridge, readStatuses: () => void) {
  const [text, setText] = useState<Text | null>(null);
  const running = useRef(false);
  const clearTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);

  useEffect(() => () => clearTimeout(clearTimer.current), []);

  const run = useCallback(async () => {
    if (running.current) return;
    running.current = true;
    // A text still waiting to be removed belongs to the previous check.
    clearTimeout(clearTimer.current);
    setText(() => (i: I18n) => i.t('register.checking'));
    try {
      const r = await bridge.call('TestCashRegister');
      const status = r?.status;
      if (r?.error || !status) {
        const err = r?.error;
        setText(() => (i: I18n) => i.t('register.unavailable', { error: i.tErr(err) }));
      } else {
        setText(
          () => (i: I18n) =>
            i.t('register.online', { paper: i.t(paperKey(status)) }) + (status.receiptOpen ? i.t('register.receiptOpen') : ''),
        );
        readStatuses();
      }
    } catch (e) {
      setText(() => (i: I18n) => i.t('register.unavailable', { error: i.failText(e) }));
    }
    running.current = false;
    clearTimer.current = setTimeout(() => setText(null), REGISTER_TEXT_MS);
  }, [bridge, readStatuses]);

  return { text, run };
}
