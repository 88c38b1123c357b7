// The page's language: a context holding the current code, the way to change it, and the text functions.
import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import type { Bridge } from '../bridge/client';
import { BridgeError } from '../bridge/client';
import type { Payload } from '../bridge/types';
import type { Lang } from './texts';
import { errorText, isLang, translate, type Vars } from './translate';

export interface I18n {
  lang: Lang;
  /** Switches the page at once and tells the agent; the agent's failure is ignored. */
  setLang(code: Lang): void;
  t(key: string, vars?: Vars): string;
  tErr(payload: Payload | null | undefined): string;
  /** The text of a failed call: the agent's error worded by the page, or the failure's own text. */
  failText(e: unknown): string;
}

const Ctx = createContext<I18n | null>(null);

/** Starts in English and adopts the agent's language when it is one of the page's two. */
export function I18nProvider({ bridge, children }: { bridge: Bridge; children: ReactNode }) {
  const [lang, setLangState] = useState<Lang>('en');
  const chosen = useRef(false);

  useEffect(() => {
    bridge
      .call('GetLanguage')
      .then((code) => {
        // A choice made while the question was out wins over the agent's old answer.
        if (!chosen.current && isLang(code)) setLangState(code);
      })
      .catch(() => {});
  }, [bridge]);

  // Screen readers and hyphenation follow the page's language.
  useEffect(() => {
    document.documentElement.lang = lang;
  }, [lang]);

  const setLang = useCallback(
    (code: Lang) => {
      chosen.current = true;
      setLangState(code);
      bridge.call('SetLanguage', code).catch(() => {});
    },
    [bridge],
  );

  const value = useMemo<I18n>(
    () => ({
      lang,
      setLang,
      t: (key, vars) => translate(lang, key, vars),
      tErr: (p) => errorText(lang, p),
      failText: (e) => {
        if (e instanceof BridgeError && e.payload) return errorText(lang, e.payload);
        return e instanceof Error ? e.message : String(e);
      },
    }),
    [lang, setLang],
  );
  return <Ctx.Provider value={value}>{children}</Ctx.Provider>;
}

export function useI18n(): I18n {
  const v = useContext(Ctx);
  if (!v) throw new Error('useI18n outside I18nProvider');
  return v;
}
