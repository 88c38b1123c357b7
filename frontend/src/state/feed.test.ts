import { describe, expect, it } from 'vitest';
import { FEED_CAP, emptyFeed, feedReducer, fileNameOf, type Feed, type FeedEvent } from './feed';

const run = (events: [FeedEvent, string][], start: Feed = emptyFeed) =>
  events.reduce((f, [ev, now]) => feedReducer(f, ev, now), start);

const received = (id: number, label = 'Label Printer', url = `https://o.example/pdf/label-${id}.pdf`): FeedEvent => ({
  name: 'job:received',
  payload: { id, url, label },
});

describe('feed rules', () => {
  it('a print job is added running, counted, and marked done', () => {
    const f = run([
      [received(7), '10:00:00'],
      [{ name: 'job:done', payload: { id: 7, url: '', label: '' } }, '10:00:05'],
    ]);
    expect(f.count).toBe(1);
    expect(f.items).toHaveLength(1);
    expect(f.items[0]).toMatchObject({ id: 'job-7', state: 'ok', time: '10:00:00', line: 'Label Printer · label-7.pdf', titleKey: 'feed.printLabel' });
  });

  it('"job:failed" without "job:received" adds a failed item without raising the counter', () => {
    const error = { code: 'invalid_payload', message: 'Invalid print_label data: missing pdf_url' };
    const f = run([[{ name: 'job:failed', payload: { id: 9, url: '', label: '', error } }, '11:00:00']]);
    expect(f.count).toBe(0);
    expect(f.items).toEqual([expect.objectContaining({ id: 'job-9', state: 'fail', line: '', error })]);
  });

  it('"job:failed" after "job:received" replaces the item in place and keeps its time and the count', () => {
    const error = { code: 'download_failed', params: { attempts: '3' }, message: 'x' };
    const f = run([
      [received(1), '09:00:00'],
      [received(2), '09:00:01'],
      [{ name: 'job:failed', payload: { id: 1, url: 'https://o.example/a.pdf', label: 'Label Printer', error } }, '09:00:09'],
    ]);
    expect(f.count).toBe(2);
    expect(f.items.map((i) => i.id)).toEqual(['job-2', 'job-1']);
    expect(f.items[1]).toMatchObject({ state: 'fail', time: '09:00:00', error });
  });

  it('a second "fiscal:result" for the same uuid replaces the item in place and keeps its first time', () => {
    const f = run([
      [{ name: 'fiscal:command', payload: { uuid: 'u1', kind: 'fiscal_receipt' } }, '08:00:00'],
      [{ name: 'fiscal:command', payload: { uuid: 'u2', kind: 'open_drawer' } }, '08:00:01'],
      [{ name: 'fiscal:result', payload: { uuid: 'u1', kind: 'fiscal_receipt', status: 'error', error: { code: 'register_timeout', message: 'm' } } }, '08:00:02'],
      [{ name: 'fiscal:result', payload: { uuid: 'u1', kind: 'fiscal_receipt', status: 'success' } }, '08:00:30'],
    ]);
    expect(f.count).toBe(2);
    expect(f.items.map((i) => i.id)).toEqual(['fiscal-u2', 'fiscal-u1']);
    expect(f.items[1]).toMatchObject({ state: 'ok', time: '08:00:00', error: undefined, line: 'u1' });
  });

  it('a "fiscal:result" for an unseen task adds it without counting', () => {
    const f = run([[{ name: 'fiscal:result', payload: { uuid: 'zz', kind: 'cancel_receipt', status: 'success' } }, '07:00:00']]);
    expect(f.count).toBe(0);
    expect(f.items[0]).toMatchObject({ id: 'fiscal-zz', state: 'ok', titleKey: 'feed.cancelReceipt' });
  });

  it('"job:done" for an unknown job changes nothing', () => {
    const before = run([[received(1), '07:00:00']]);
    const after = feedReducer(before, { name: 'job:done', payload: { id: 2, url: '', label: '' } }, '07:00:01');
    expect(after.items).toEqual(before.items);
  });

  it.each([
    ['fiscal_receipt', 'feed.receipt', undefined],
    ['cancel_receipt', 'feed.cancelReceipt', undefined],
    ['open_drawer', 'feed.openDrawer', undefined],
    ['daily_report', 'feed.command', { name: 'daily_report' }],
  ])('fiscal kind %s is titled %s', (kind, key, vars) => {
    const f = run([[{ name: 'fiscal:command', payload: { uuid: 'u', kind } }, '00:00:00']]);
    expect(f.items[0].titleKey).toBe(key);
    expect(f.items[0].titleVars).toEqual(vars);
  });

  it('keeps at most 200 items, dropping the oldest, while the counter goes on', () => {
    const events: [FeedEvent, string][] = [];
    for (let i = 1; i <= FEED_CAP + 1; i++) events.push([received(i), '12:00:00']);
    const f = run(events);
    expect(f.items).toHaveLength(200);
    expect(f.items[0].id).toBe('job-201');
    expect(f.items[199].id).toBe('job-2');
    expect(f.count).toBe(201);
  });
});

describe('file name of a URL', () => {
  it.each([
    ['https://o.example/pdf/label-1.pdf', 'label-1.pdf'],
    ['https://o.example/pdf/label-1.pdf?sig=abc#p2', 'label-1.pdf'],
    ['https://o.example/pdf/etykieta%20%C5%82.pdf', 'etykieta ł.pdf'],
    ['https://o.example/pdf/', 'https://o.example/pdf/'],
    ['https://o.example', 'https://o.example'],
    ['not a url/at all.pdf', 'not a url/at all.pdf'],
    ['', ''],
  ])('%s → %s', (url, name) => {
    expect(fileNameOf(url)).toBe(name);
  });
});
