// Text lookup with placeholders, and the wording of agent errors.
import type { Payload } from '../bridge/types';
import { texts, type Lang } from './texts';

export type Vars = Record<string, string | number>;

/** Replaces each {name} whose name is among `vars`; other placeholders stay as they are. */
export function fill(text: string, vars?: Vars): string {
  if (!vars) return text;
  return text.replace(/\{([^{}]+)\}/g, (whole, name: string) =>
    Object.prototype.hasOwnProperty.call(vars, name) ? String(vars[name]) : whole,
  );
}

/** The current language's text, else the English one, else the key itself; then the placeholders. */
export function translate(lang: string, key: string, vars?: Vars): string {
  const table = (texts as Record<string, Record<string, string>>)[lang];
  const text = table?.[key] ?? texts.en[key] ?? key;
  return fill(text, vars);
}

/**
 * A language without a table of its own reads English. A known code always reads as the page's own text, with the placeholders filled from the error's
 * parameters; an unknown one shows the agent's message.
 */
export function errorText(lang: string, payload: Payload | null | undefined): string {
  if (!payload) return '';
  const table = (texts as Record<string, Record<string, string>>)[lang] ?? texts.en;
  const text = table[`error.${payload.code}`];
  if (text === undefined) return payload.message ?? '';
  return fill(text, payload.params ?? {});
}

export function isLang(code: unknown): code is Lang {
  return typeof code === 'string' && Object.prototype.hasOwnProperty.call(texts, code);
}
