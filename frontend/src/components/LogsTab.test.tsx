import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { act, fireEvent, screen, waitFor } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { Bridge } from '../bridge/client';
import { FakeAgent } from '../bridge/fake';
import type { Entry, EventName } from '../bridge/types';
import { withAgent } from '../test/render';
import { LogsTab, entryShown, fieldsText, logTime, type LevelFilter } from './LogsTab';

const entry = (i: number, level = 'INFO', message = `message ${i}`, component = 'printing', fields?: Record<string, unknown>): Entry => ({
  time: new Date(Date.UTC(2024, 4, 14, 9, 0, 0) + i * 1000).toISOString(),
  level,
  message,
  component,
  ...(fields ? { fields } : {}),
});

function agentWith(entries: Entry[]) {
  const fake = new FakeAgent();
  fake.logs = entries;
  return fake;
}

const rows = () => [...document.querySelectorAll('.log-row .log-text')].map((e) => e.textContent);

describe('which entries are shown', () => {
  const e: Entry = { time: 't', level: 'WARN', message: 'Download attempt failed', component: 'printing', fields: { printer: 'Zebra', attempt: 2 } };
  it.each([
    ['ALL', '', true],
    ['WARN', '', true],
    ['INFO', '', false],
    ['ERROR', '', false],
    ['WARN', '  Printer ', true],
    ['WARN', 'PRINTING', true],
    ['WARN', 'zebra', true],
    ['WARN', '"attempt":2', true],
    ['ALL', 'download attempt', true],
    ['ALL', 'register', false],
    ['ALL', '   ', true],
  ] as [LevelFilter, string, boolean][])('filter %s search %j → %s', (level, search, shown) => {
    expect(entryShown(e, level, search)).toBe(shown);
  });

  it('compares the level exactly', () => {
    expect(entryShown({ ...e, level: 'warn' }, 'WARN', '')).toBe(false);
  });
});

describe('log line parts', () => {
  it('writes fields as key=value joined by two blanks, records as JSON', () => {
    expect(fieldsText({ a: 'x', n: 3, ok: true, o: { k: [1, 2] }, l: ['p'], z: null })).toBe('a=x  n=3  ok=true  o={"k":[1,2]}  l=["p"]  z=null');
    expect(fieldsText(undefined)).toBe('');
  });

  it('shows a time it cannot read as the text itself', () => {
    expect(logTime('yesterday-ish')).toBe('yesterday-ish');
    expect(logTime('2024-05-14T09:15:02.123456789+02:00')).toMatch(/\d{2}.\d{2}.\d{2}/);
  });
});

describe('Logs tab', () => {
  afterEach(() => {
    delete (HTMLElement.prototype as Partial<HTMLElement>).scrollTo;
  });

  it('keeps the last 500 entries of the agent, and of the live ones', async () => {
    const fake = agentWith(Array.from({ length: 600 }, (_, i) => entry(i)));
    withAgent(<LogsTab />, {}, fake);
    await waitFor(() => expect(rows()).toHaveLength(500));
    expect(rows()[0]).toBe('message 100');
    act(() => void fake.log('WARN', 'live line', 'fiscal'));
    expect(rows()).toHaveLength(500);
    expect(rows()[0]).toBe('message 101');
    expect(rows()[499]).toBe('live line');
  });

  it('filters by level and search together, with "No entries" when nothing matches', async () => {
    const fake = agentWith([
      entry(1, 'INFO', 'print job completed', 'printing'),
      entry(2, 'WARN', 'download attempt failed', 'printing', { error: 'status 502' }),
      entry(3, 'WARN', 'reconnecting', 'PrinterWebSocket'),
      entry(4, 'WARN', 'slow answer', 'fiscal', { device: 'Label PRINTER' }),
      entry(5, 'ERROR', 'fiscal task failed', 'fiscal'),
    ]);
    withAgent(<LogsTab />, {}, fake);
    await waitFor(() => expect(rows()).toHaveLength(5));
    fireEvent.click(screen.getByRole('button', { name: 'WARN' }));
    expect(rows()).toEqual(['download attempt failed', 'reconnecting', 'slow answer']);
    fireEvent.change(screen.getByPlaceholderText('Search logs…'), { target: { value: '  Printer ' } });
    expect(rows()).toEqual(['reconnecting', 'slow answer']);
    fireEvent.change(screen.getByPlaceholderText('Search logs…'), { target: { value: ' 502' } });
    expect(rows()).toEqual(['download attempt failed']);
    fireEvent.click(screen.getByRole('button', { name: 'ERROR' }));
    expect(screen.getByText('No entries')).toBeInTheDocument();
    fireEvent.click(screen.getByRole('button', { name: 'All' }));
    fireEvent.change(screen.getByPlaceholderText('Search logs…'), { target: { value: '' } });
    expect(rows()).toHaveLength(5);
  });

  it('shows "—" for an entry without component and the fields under the message', async () => {
    withAgent(<LogsTab />, {}, agentWith([entry(1, 'ERROR', 'language changed', '', { language: 'ru', n: 2 })]));
    await waitFor(() => expect(rows()).toHaveLength(1));
    expect(document.querySelector('.log-comp')).toHaveTextContent('—');
    expect(document.querySelector('.log-fields')).toHaveTextContent('language=ru n=2');
    expect(document.querySelector('.log-row')).toHaveClass('error');
  });

  it('scrolls to the end on each new shown entry while following, not when paused', async () => {
    const scrollTo = vi.fn();
    (HTMLElement.prototype as unknown as { scrollTo: unknown }).scrollTo = scrollTo;
    const fake = agentWith([entry(1)]);
    withAgent(<LogsTab />, {}, fake);
    await waitFor(() => expect(rows()).toHaveLength(1));
    scrollTo.mockClear();
    act(() => void fake.log('INFO', 'one more', 'x'));
    expect(scrollTo).toHaveBeenCalledWith(expect.objectContaining({ behavior: 'smooth' }));
    fireEvent.click(screen.getByRole('button', { name: 'Pause' }));
    expect(screen.getByRole('button', { name: 'Follow' })).toHaveAttribute('aria-pressed', 'false');
    scrollTo.mockClear();
    act(() => void fake.log('INFO', 'and another', 'x'));
    expect(rows()).toHaveLength(3);
    expect(scrollTo).not.toHaveBeenCalled();
  });

  it('keeps following past the 500-entry cap, where the count no longer changes', async () => {
    const scrollTo = vi.fn();
    (HTMLElement.prototype as unknown as { scrollTo: unknown }).scrollTo = scrollTo;
    const fake = agentWith(Array.from({ length: 500 }, (_, i) => entry(i)));
    withAgent(<LogsTab />, {}, fake);
    await waitFor(() => expect(rows()).toHaveLength(500));
    await act(async () => {}); // the first rows' own scrolling is done before counting
    for (const n of [1, 2]) {
      scrollTo.mockClear();
      act(() => void fake.log('INFO', `past the cap ${n}`, 'x'));
      expect(rows()).toHaveLength(500);
      expect(rows()[499]).toBe(`past the cap ${n}`);
      expect(scrollTo).toHaveBeenCalledTimes(1);
    }
  });

  it('scrolls without animation when the system asks for reduced motion', async () => {
    const scrollTo = vi.fn();
    (HTMLElement.prototype as unknown as { scrollTo: unknown }).scrollTo = scrollTo;
    vi.stubGlobal('matchMedia', (q: string) => ({ matches: q === '(prefers-reduced-motion: reduce)', media: q }));
    try {
      const fake = agentWith([entry(1)]);
      withAgent(<LogsTab />, {}, fake);
      await waitFor(() => expect(rows()).toHaveLength(1));
      scrollTo.mockClear();
      act(() => void fake.log('INFO', 'calm', 'x'));
      expect(scrollTo).toHaveBeenCalledWith(expect.objectContaining({ behavior: 'auto' }));
    } finally {
      vi.unstubAllGlobals();
    }
  });

  it('shows the two blanks between fields as two blanks', async () => {
    const style = document.createElement('style');
    style.textContent = readFileSync(join(process.cwd(), 'src', 'styles.css'), 'utf8');
    document.head.appendChild(style);
    try {
      withAgent(<LogsTab />, {}, agentWith([entry(1, 'INFO', 'm', 'c', { a: 'x', b: 'y' })]));
      await waitFor(() => expect(rows()).toHaveLength(1));
      const fields = document.querySelector('.log-fields') as HTMLElement;
      expect(fields.textContent).toBe('a=x  b=y');
      expect(getComputedStyle(fields).whiteSpace).toBe('pre-wrap');
    } finally {
      style.remove();
    }
  });

  it('reads the log again when the agent is back after the page lost it', async () => {
    const fake = agentWith([entry(1)]);
    withAgent(<LogsTab />, {}, fake);
    await waitFor(() => expect(rows()).toEqual(['message 1']));
    act(() => fake.goAway());
    fake.logs.push(entry(2, 'INFO', 'while away'));
    expect(rows()).toEqual(['message 1']);
    act(() => fake.comeBack());
    await waitFor(() => expect(rows()).toEqual(['message 1', 'while away']));
    expect(fake.calls.filter((c) => c.op === 'GetLogs')).toHaveLength(2);
  });

  it('"Clear" empties the view only; the entries come back when the tab is shown again', async () => {
    const fake = agentWith([entry(1), entry(2)]);
    const first = withAgent(<LogsTab />, {}, fake);
    await waitFor(() => expect(rows()).toHaveLength(2));
    fireEvent.click(screen.getByRole('button', { name: 'Clear' }));
    expect(screen.getByText('No entries')).toBeInTheDocument();
    first.unmount();
    withAgent(<LogsTab />, {}, fake);
    await waitFor(() => expect(rows()).toHaveLength(2));
  });

  it('stops listening when the tab is left', async () => {
    const fake = agentWith([]);
    const bridge = new Bridge(fake);
    const on = bridge.on.bind(bridge) as (event: EventName, h: (p: unknown) => void) => () => void;
    const live = new Set<string>();
    vi.spyOn(bridge, 'on').mockImplementation(((event: EventName, h: (p: unknown) => void) => {
      const off = on(event, h);
      live.add(event);
      return () => {
        live.delete(event);
        off();
      };
    }) as Bridge['on']);
    const r = withAgent(<LogsTab />, {}, fake, bridge);
    await act(async () => {});
    expect([...live]).toEqual(['log:entry']);
    r.unmount();
    expect([...live]).toEqual([]);
  });

  it('an entry that arrives while the log is read is kept once', async () => {
    const fake = agentWith([entry(1)]);
    let release: () => void = () => {};
    const gate = new Promise<void>((r) => (release = r));
    fake.setHandler('GetLogs', async () => {
      await gate;
      return { result: fake.logs };
    });
    withAgent(<LogsTab />, {}, fake);
    await act(async () => {});
    act(() => void fake.log('INFO', 'during the read', 'x'));
    await act(async () => release());
    await waitFor(() => expect(rows()).toEqual(['message 1', 'during the read']));
  });

  it.each([
    [null, 'Report saved: /home/desk/.config/kv-printer/kv-printer-diagnostics-', 'line-ok'],
    ['SaveDiagnostics', 'Could not save the diagnostics report', 'line-bad'],
  ])('the report (failing: %s) reads "%s"', async (failing, text, cls) => {
    const fake = new FakeAgent({ fail: new Set(failing ? [failing] : []) });
    withAgent(<LogsTab />, {}, fake);
    fireEvent.click(screen.getByRole('button', { name: 'Report' }));
    expect(screen.getByTestId('logs-line')).toHaveTextContent('Building the report…');
    await waitFor(() => expect(screen.getByTestId('logs-line')).toHaveTextContent(text));
    expect(screen.getByTestId('logs-line')).toHaveClass(cls);
  });

  it('"Files" opens the logs folder', async () => {
    const fake = new FakeAgent();
    withAgent(<LogsTab />, {}, fake);
    fireEvent.click(screen.getByRole('button', { name: 'Files' }));
    await waitFor(() => expect(fake.calls.map((c) => c.op)).toContain('OpenLogsFolder'));
  });
});
