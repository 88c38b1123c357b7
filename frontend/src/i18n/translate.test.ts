import { describe, expect, it } from 'vitest';
import { texts, languages } from './texts';
import { errorText, fill, translate } from './translate';

describe('translation table', () => {
  it('has 146 keys, the same in both languages, none empty', () => {
    const en = Object.keys(texts.en).sort();
    expect(en).toHaveLength(146);
    expect(Object.keys(texts.ru).sort()).toEqual(en);
    for (const l of languages) for (const k of en) expect(texts[l.code][k], `${l.code} ${k}`).not.toBe('');
  });

  it('keeps the same placeholders in both languages', () => {
    const names = (s: string) => [...s.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort();
    for (const k of Object.keys(texts.en)) expect(names(texts.ru[k]), k).toEqual(names(texts.en[k]));
  });

  it('has a text for every application error code', () => {
    const codes = [
      'printer_slot_unknown', 'printer_not_selected', 'printers_list_failed', 'download_failed', 'print_backend_missing',
      'print_failed', 'platform_unsupported', 'register_not_connected', 'register_connect_failed', 'register_timeout',
      'register_bad_response', 'register_device_error', 'invalid_payload', 'unknown_command', 'update_no_releases',
      'update_check_failed', 'update_download_failed', 'update_install_failed', 'update_no_pending', 'config_invalid',
      'config_save_failed', 'autostart_failed', 'internal', 'printer_missing', 'diagnostics_failed',
    ];
    expect(Object.keys(texts.en).filter((k) => k.startsWith('error.')).sort()).toEqual(codes.map((c) => `error.${c}`).sort());
  });
});

describe('t', () => {
  it.each([
    ['ru', 'nav.logs', undefined, 'Журнал'],
    ['en', 'nav.logs', undefined, 'Logs'],
    ['uk', 'nav.logs', undefined, 'Logs'],
    ['ru', 'no.such.key', undefined, 'no.such.key'],
    ['en', 'feed.count', { n: 3 }, '3 jobs this session'],
    ['ru', 'feed.pageOf', { page: 2, total: 5 }, 'Страница 2 из 5'],
    ['en', 'feed.pageOf', { page: 2 }, 'Page 2 of {total}'],
    ['en', 'feed.command', { name: '{total}' }, 'Command {total}'],
  ] as const)('%s %s %j → %s', (lang, key, vars, want) => {
    expect(translate(lang, key, vars as Record<string, string | number> | undefined)).toBe(want);
  });

  it('leaves text without values untouched, braces included', () => {
    expect(fill('a {b} c')).toBe('a {b} c');
    expect(fill('{x}{x} {y}', { x: 0 })).toBe('00 {y}');
  });
});

describe('tErr', () => {
  it.each([
    ['en', { code: 'download_failed', params: { attempts: '3' }, message: 'failed to download file after 3 attempts: 404' }, 'Could not download the file (3 attempts)'],
    ['ru', { code: 'download_failed', params: { attempts: '3' }, message: 'x' }, 'Не удалось загрузить файл (3 попыток)'],
    ['en', { code: 'config_save_failed', message: 'failed to save configuration: printers list is empty' }, 'Could not save the settings'],
    ['en', { code: 'printer_missing', params: { printer: 'Zebra', available: 'HP, Brother' }, message: 'm' }, 'Printer “Zebra” is not installed on this system. Available: HP, Brother'],
    ['en', { code: 'print_failed', message: 'no params' }, 'Printer “{printer}” rejected the job'],
    ['en', { code: 'brand_new_code', message: 'the agent says so' }, 'the agent says so'],
    ['uk', { code: 'register_timeout', message: 'x' }, 'The cash register is not responding'],
  ] as const)('%s %j → %s', (lang, payload, want) => {
    expect(errorText(lang, payload)).toBe(want);
  });

  it('gives the empty text for no error', () => {
    expect(errorText('en', null)).toBe('');
    expect(errorText('en', undefined)).toBe('');
  });
});
