import { act, fireEvent, screen, waitFor, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeAgent, type OpOutcome } from './bridge/fake';
import { RACE_MS } from './state/useFeed';
import { renderApp, ops } from './test/render';

const flush = () => act(() => vi.advanceTimersByTimeAsync(0));
const advance = (ms: number) => act(() => vi.advanceTimersByTimeAsync(ms));

const stageStates = () =>
  Object.fromEntries([...document.querySelectorAll('[data-stage]')].map((s) => [s.getAttribute('data-stage'), s.getAttribute('data-state')]));

describe('splash', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('leaves 550 ms after every stage finished, fading for 420 ms', async () => {
    renderApp();
    await flush();
    expect(stageStates()).toEqual({ config: 'done', printers: 'done', 'print-ws': 'done', 'cash-ws': 'done' });
    expect(screen.getByText('found: 3')).toBeInTheDocument();
    await advance(549);
    expect(screen.getByTestId('splash')).not.toHaveClass('leaving');
    await advance(1);
    expect(screen.getByTestId('splash')).toHaveClass('leaving');
    await advance(419);
    expect(screen.getByTestId('splash')).toBeInTheDocument();
    await advance(1);
    expect(screen.queryByTestId('splash')).toBeNull();
  });

  it('with the connections stuck, leaves 6 s after the last stage update', async () => {
    const fake = new FakeAgent({ connectMs: 1e9 });
    renderApp({}, fake);
    await flush();
    expect(stageStates()).toEqual({ config: 'done', printers: 'done', 'print-ws': 'active', 'cash-ws': 'active' });
    await advance(3000);
    act(() => fake.setStatus('printer', 'connected'));
    expect(stageStates()['print-ws']).toBe('done');
    await advance(5999);
    expect(screen.getByTestId('splash')).not.toHaveClass('leaving');
    await advance(1);
    expect(screen.getByTestId('splash')).toHaveClass('leaving');
    await advance(420);
    expect(screen.queryByTestId('splash')).toBeNull();
  });

  it('a status that is neither connected nor error is not an update', async () => {
    const fake = new FakeAgent({ connectMs: 1e9 });
    renderApp({}, fake);
    await flush();
    await advance(5000);
    act(() => fake.setStatus('cash', 'reconnecting'));
    expect(stageStates()['cash-ws']).toBe('active');
    await advance(1000);
    expect(screen.getByTestId('splash')).toHaveClass('leaving');
  });

  it('marks failed stages with their details and still leaves once all finished', async () => {
    const fake = new FakeAgent({ fail: new Set(['GetAppInfo', 'ListPrinters']), connectMs: 1e9 });
    renderApp({}, fake);
    await flush();
    expect(stageStates()).toMatchObject({ config: 'failed', printers: 'failed' });
    expect(screen.getByText('could not list printers')).toBeInTheDocument();
    act(() => fake.setStatus('printer', 'error'));
    act(() => fake.setStatus('cash', 'connected'));
    expect(stageStates()).toEqual({ config: 'failed', printers: 'failed', 'print-ws': 'failed', 'cash-ws': 'done' });
    expect(screen.getByText('no connection')).toBeInTheDocument();
    await advance(550);
    expect(screen.getByTestId('splash')).toHaveClass('leaving');
    expect(screen.getByTestId('version')).toHaveTextContent('v…');
  });

  it('a printer list that arrives before the app information stays done', async () => {
    const fake = new FakeAgent();
    let answer: (o: OpOutcome) => void = () => {};
    fake.setHandler('GetAppInfo', () => new Promise((r) => (answer = r)));
    renderApp({}, fake);
    await flush();
    expect(stageStates().printers).toBe('done');
    await act(async () => answer({ result: fake.appInfo }));
    expect(stageStates()).toMatchObject({ config: 'done', printers: 'done' });
  });
});

describe('dashboard', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  async function started(fake = new FakeAgent()) {
    const r = renderApp({}, fake);
    await flush();
    await advance(1000);
    return r;
  }

  it('a print error turns the card and the overall status red; both connected turn it green and clear the token banner', async () => {
    const { fake } = await started();
    expect(screen.getByTestId('overall')).toHaveTextContent('All systems operational');
    act(() => fake.setStatus('printer', 'error'));
    expect(document.querySelector('[data-card="printer"]')).toHaveAttribute('data-tone', 'bad');
    expect(screen.getByTestId('overall')).toHaveTextContent('Connection problems');
    act(() => fake.emit('ws:invalid-token', { name: 'printer' }));
    expect(screen.getByTestId('overall')).toHaveTextContent('Invalid token');
    expect(screen.getByTestId('banner')).toHaveTextContent('The server rejected the token.');
    act(() => fake.setStatus('printer', 'connected'));
    expect(screen.getByTestId('overall')).toHaveTextContent('All systems operational');
    expect(screen.queryByTestId('banner')).toBeNull();
    expect(document.querySelector('[data-card="printer"]')).toHaveAttribute('data-tone', 'ok');
  });

  it('a status other than "printer" sets the cash status', async () => {
    const { fake } = await started();
    act(() => fake.emit('ws:status', { name: 'whatever', status: 'reconnecting' }));
    const card = document.querySelector('[data-card="cash"]') as HTMLElement;
    expect(card).toHaveAttribute('data-tone', 'warn');
    expect(within(card).getByText('Reconnecting…')).toBeInTheDocument();
  });

  it('reads the statuses at start and every 10 seconds', async () => {
    const fake = new FakeAgent();
    renderApp({}, fake);
    await flush();
    const reads = () => ops(fake, 'GetStatuses').length;
    const atStart = reads();
    expect(atStart).toBeGreaterThan(0);
    for (const [ms, more] of [[9_999, 0], [1, 1], [9_999, 1], [1, 2], [10_000, 3]] as const) {
      await advance(ms);
      expect(reads()).toBe(atStart + more);
    }
  });

  it('keeps the last statuses when a read fails', async () => {
    const { fake } = await started();
    fake.statuses = { printer: 'disconnected', cash: 'connected', elzab: true };
    await advance(10_000);
    expect(document.querySelector('[data-card="printer"]')).toHaveAttribute('data-tone', 'bad');
    expect(document.querySelector('[data-card="register"]')).toHaveAttribute('data-tone', 'ok');
    fake.options.fail.add('GetStatuses');
    fake.statuses = { printer: 'connected', cash: 'connected', elzab: false };
    await advance(10_000);
    expect(document.querySelector('[data-card="printer"]')).toHaveAttribute('data-tone', 'bad');
  });

  it('a status read answered after a newer "ws:status" event does not undo it', async () => {
    const fake = new FakeAgent();
    let answer: (o: OpOutcome) => void = () => {};
    await started(fake);
    fake.setHandler('GetStatuses', () => new Promise((r) => (answer = r)));
    await advance(10_000);
    act(() => fake.setStatus('printer', 'error'));
    await act(async () => answer({ result: { printer: 'connected', cash: 'reconnecting', elzab: false } }));
    expect(document.querySelector('[data-card="printer"]')).toHaveAttribute('data-tone', 'bad');
    // The cash status had no newer event: the read's value stands.
    expect(document.querySelector('[data-card="cash"]')).toHaveAttribute('data-tone', 'warn');
    fake.setHandler('GetStatuses', null);
    fake.statuses = { printer: 'connected', cash: 'connected', elzab: false };
    await advance(10_000);
    expect(document.querySelector('[data-card="printer"]')).toHaveAttribute('data-tone', 'ok');
  });

  it('the register card waits in amber while the register flag is false', async () => {
    await started();
    const card = document.querySelector('[data-card="register"]') as HTMLElement;
    expect(card).toHaveAttribute('data-tone', 'warn');
    expect(within(card).getByText('Connects on the first command')).toBeInTheDocument();
    expect(within(card).getByText('Waiting')).toBeInTheDocument();
  });

  it('a register check started while another runs does nothing; its text goes 8 s after it ends', async () => {
    const fake = new FakeAgent();
    let answer: (o: OpOutcome) => void = () => {};
    fake.setHandler('TestCashRegister', () => new Promise((r) => (answer = r)));
    await started(fake);
    const card = document.querySelector('[data-card="register"]') as HTMLElement;
    fireEvent.click(within(card).getByRole('button', { name: 'Test' }));
    fireEvent.click(screen.getByRole('button', { name: 'Test register' }));
    await flush();
    expect(ops(fake, 'TestCashRegister')).toHaveLength(1);
    expect(within(card).getByText('Checking the register…')).toBeInTheDocument();
    await advance(9000);
    expect(within(card).getByText('Checking the register…')).toBeInTheDocument();
    const statusReads = ops(fake, 'GetStatuses').length;
    await act(async () => answer({ result: { status: { ...fake.registerStatus, paperNearEnd: true, receiptOpen: true } } }));
    expect(within(card).getByText('Register online · paper running low · receipt open')).toBeInTheDocument();
    expect(ops(fake, 'GetStatuses').length).toBe(statusReads + 1);
    await advance(7999);
    expect(within(card).getByText('Register online · paper running low · receipt open')).toBeInTheDocument();
    await advance(1);
    expect(within(card).getByText('Connects on the first command')).toBeInTheDocument();
  });

  it.each([
    [{ result: { error: { code: 'register_connect_failed', params: { target: '127.0.0.1:6666' }, message: 'm' } } }, 'Register unavailable: Could not reach the cash register (127.0.0.1:6666)'],
    [{ result: {} }, 'Register unavailable: '],
    [{ error: 'bridge is gone' }, 'Register unavailable: bridge is gone'],
  ] as [OpOutcome, string][])('a failed register check reads %j', async (outcome, text) => {
    const fake = new FakeAgent();
    fake.setHandler('TestCashRegister', () => outcome);
    await started(fake);
    fireEvent.click(screen.getByRole('button', { name: 'Test register' }));
    await flush();
    const card = document.querySelector('[data-card="register"]') as HTMLElement;
    expect(card.querySelector('.card-line')?.textContent).toBe(text);
  });

  it('shows the 5 newest items and offers "View all" from the 6th on', async () => {
    const { fake } = await started();
    act(() => {
      for (let i = 0; i < 5; i++) fake.printJob();
    });
    expect(screen.getByText('5 jobs this session')).toBeInTheDocument();
    expect(screen.queryByRole('button', { name: 'View all' })).toBeNull();
    act(() => void fake.fiscalTask({ kind: 'open_drawer', uuid: 'u-6' }));
    expect(document.querySelectorAll('.feed-recent .feed-item')).toHaveLength(5);
    expect(document.querySelector('.feed-recent .feed-item')).toHaveAttribute('data-id', 'fiscal-u-6');
    fireEvent.click(screen.getByRole('button', { name: 'View all' }));
    expect(screen.getByText('All events')).toBeInTheDocument();
    expect(document.querySelectorAll('.feed-all .feed-item')).toHaveLength(6);
    expect(screen.queryByText(/Page 1 of/)).toBeNull();
  });

  it('the all-events dialog pages by 20 and closes on a click outside', async () => {
    const { fake } = await started();
    act(() => {
      for (let i = 0; i < 41; i++) fake.fiscalTask({ uuid: `u-${i}` });
    });
    fireEvent.click(screen.getByRole('button', { name: 'View all' }));
    expect(screen.getByText('Page 1 of 3')).toBeInTheDocument();
    expect(screen.getByRole('button', { name: 'Previous page' })).toBeDisabled();
    fireEvent.click(screen.getByRole('button', { name: 'Next page' }));
    fireEvent.click(screen.getByRole('button', { name: 'Next page' }));
    expect(screen.getByText('Page 3 of 3')).toBeInTheDocument();
    expect(screen.getByRole('button', { name: 'Next page' })).toBeDisabled();
    expect(document.querySelectorAll('.feed-all .feed-item')).toHaveLength(1);
    fireEvent.mouseDown(screen.getByTestId('overlay'));
    expect(screen.queryByText('All events')).toBeNull();
  });

  it('a failed job shows the translated error in its line', async () => {
    const { fake } = await started();
    act(() => void fake.printJob({ url: 'https://o.example/pdf/', fail: { code: 'download_failed', params: { attempts: '3' }, message: 'm' } }));
    const item = document.querySelector('.feed-item') as HTMLElement;
    expect(within(item).getByText('Failed')).toBeInTheDocument();
    expect(item.querySelector('.feed-meta')?.textContent).toMatch(/ · Label Printer · https:\/\/o\.example\/pdf\/ · Could not download the file \(3 attempts\)$/);
  });

  it('the protocol banner follows the settings, re-read when the settings dialog closes', async () => {
    const fake = new FakeAgent();
    fake.config.cash_register.protocol = '';
    await started(fake);
    expect(screen.getByTestId('banner')).toHaveTextContent('Choose the cash register protocol in Settings');
    fake.config.cash_register.protocol = 'postnet';
    fireEvent.click(screen.getByRole('button', { name: 'Settings' }));
    await flush();
    fireEvent.click(screen.getByRole('button', { name: 'Cancel' }));
    await flush();
    expect(screen.queryByTestId('banner')).toBeNull();
  });
});

describe('clear queue', () => {
  it.each([
    [null, 'Queue cleared'],
    [{ result: { code: 'internal', message: 'failed to clear the queue: 503' } }, 'Could not clear the queue: Unexpected error'],
    [{ error: 'agent went away' }, 'Could not clear the queue: agent went away'],
  ] as [OpOutcome | null, string][])('%j → %s', async (outcome, toastText) => {
    const fake = new FakeAgent();
    if (outcome) fake.setHandler('ClearQueue', () => outcome);
    renderApp({}, fake);
    fireEvent.click(await screen.findByRole('button', { name: 'Clear queue' }));
    expect(screen.getByText("Drop every fiscal task queued on the server? This can't be undone.")).toBeInTheDocument();
    fireEvent.click(within(screen.getByRole('dialog')).getByRole('button', { name: 'Clear queue' }));
    expect(await screen.findByText(toastText)).toBeInTheDocument();
    expect(screen.queryByRole('dialog')).toBeNull();
  });

  it('cannot be closed or confirmed twice while clearing', async () => {
    const fake = new FakeAgent();
    let answer: (o: OpOutcome) => void = () => {};
    fake.setHandler('ClearQueue', () => new Promise((r) => (answer = r)));
    renderApp({}, fake);
    fireEvent.click(await screen.findByRole('button', { name: 'Clear queue' }));
    const dialog = screen.getByRole('dialog');
    fireEvent.click(within(dialog).getByRole('button', { name: 'Clear queue' }));
    expect(within(dialog).getByRole('button', { name: '…' })).toBeDisabled();
    expect(within(dialog).getByRole('button', { name: 'Cancel' })).toBeDisabled();
    fireEvent.mouseDown(screen.getByTestId('overlay'));
    expect(screen.getByRole('dialog')).toBeInTheDocument();
    await act(async () => {});
    await act(async () => answer({ result: null }));
    await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull());
    expect(ops(fake, 'ClearQueue')).toHaveLength(1);
  });
});

describe('language at start', () => {
  it.each([
    ['ru', 'Панель'],
    ['en', 'Dashboard'],
    ['uk', 'Dashboard'],
    ['de', 'Dashboard'],
  ])('agent language %s shows %s', async (code, tab) => {
    const fake = new FakeAgent();
    fake.language = code;
    renderApp({}, fake);
    expect(await screen.findByRole('tab', { name: tab })).toBeInTheDocument();
    expect(ops(fake, 'SetLanguage')).toHaveLength(0);
  });
});

describe('update announcement', () => {
  it('"update:available" opens the update dialog over an open settings dialog', async () => {
    const { fake } = renderApp();
    fireEvent.click(await screen.findByRole('button', { name: 'Settings' }));
    await screen.findByText('Authorization token');
    act(() => fake.announceUpdate());
    expect(screen.getByText('A new version is available')).toBeInTheDocument();
    expect(screen.getAllByRole('dialog')).toHaveLength(2);
    fireEvent.click(screen.getByRole('button', { name: 'Later' }));
    expect(screen.queryByText('A new version is available')).toBeNull();
    expect(screen.getByText('Authorization token')).toBeInTheDocument();
  });
});

describe('the feed kept by the agent', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  const ids = () => [...document.querySelectorAll('.feed-recent .feed-item')].map((e) => `${e.getAttribute('data-id')}:${e.className.split(' ')[1]}`);

  it('shows what happened before the page opened, with the times it happened', async () => {
    const fake = new FakeAgent();
    fake.feed = [
      { event: 'job:received', payload: { id: 1, url: 'http://127.0.0.1:1/labels/a.pdf', label: 'Label Printer' }, time: '2024-05-14T09:00:00.000Z' },
      { event: 'fiscal:command', payload: { uuid: 'u1', kind: 'fiscal_receipt' }, time: '2024-05-14T09:00:01.000Z' },
      { event: 'job:done', payload: { id: 1, url: 'http://127.0.0.1:1/labels/a.pdf', label: 'Label Printer' }, time: '2024-05-14T09:00:02.000Z' },
      { event: 'fiscal:result', payload: { uuid: 'u1', kind: 'fiscal_receipt', status: 'success' }, time: '2024-05-14T09:00:03.000Z' },
      { event: 'update:available', payload: {}, time: '2024-05-14T09:00:04.000Z' },
    ];
    renderApp({}, fake);
    await flush();
    expect(ids()).toEqual(['fiscal-u1:ok', 'job-1:ok']);
    expect(screen.getByText('2 jobs this session')).toBeInTheDocument();
    const at = new Date('2024-05-14T09:00:00.000Z').toLocaleTimeString([], { hour: '2-digit', minute: '2-digit', second: '2-digit' });
    expect(document.querySelector('[data-id="job-1"] .feed-meta')?.textContent).toBe(`${at} · Label Printer · a.pdf`);
  });

  it('an event that arrives while the feed is read counts once', async () => {
    const fake = new FakeAgent();
    let answer: (o: OpOutcome) => void = () => {};
    fake.setHandler('GetFeed', () => new Promise((r) => (answer = r)));
    renderApp({}, fake);
    await flush();
    act(() => void fake.printJob({ label: 'Label Printer' }));
    act(() => void fake.fiscalTask({ uuid: 'live-only' }));
    // The agent's answer was written after the print job, before the fiscal task.
    await act(async () => answer({ result: fake.feed.slice(0, 2) }));
    expect(screen.getByText('2 jobs this session')).toBeInTheDocument();
    expect(ids().map((s) => s.split(':')[0])).toEqual(['fiscal-live-only', expect.stringMatching(/^job-/)]);
  });

  it('an event the agent kept just before answering, whose live copy comes after the answer, counts once', async () => {
    const fake = new FakeAgent();
    const job = { id: 5, url: 'http://127.0.0.1:1/labels/l.pdf', label: 'Label Printer' };
    fake.setHandler('GetFeed', () => ({ result: [{ event: 'job:received', payload: job, time: new Date().toISOString() }] }));
    renderApp({}, fake);
    await flush();
    act(() => fake.emit('job:received', job));
    act(() => fake.emit('job:done', job));
    expect(screen.getByText('1 jobs this session')).toBeInTheDocument();
    expect(ids()).toEqual(['job-5:ok']);
    // Later the same job may really come again, and counts.
    await advance(RACE_MS + 1);
    act(() => fake.emit('job:received', job));
    expect(screen.getByText('2 jobs this session')).toBeInTheDocument();
  });

  it('while the agent cannot be reached the page says so; when it is back, it reads statuses, feed and app info again', async () => {
    const fake = new FakeAgent();
    renderApp({}, fake);
    await flush();
    await advance(1000);
    expect(screen.queryByTestId('agent-down')).toBeNull();
    act(() => fake.goAway());
    expect(screen.getByTestId('agent-down')).toHaveTextContent('No connection to the agent. Retrying…');
    expect(screen.getByTestId('agent-down')).toHaveAttribute('role', 'alert');
    expect(screen.getByTestId('overall')).toHaveTextContent('Connection problems');
    fake.statuses = { printer: 'error', cash: 'connected', elzab: false };
    fake.printJob({ label: 'Label Printer' });
    const before = fake.calls.length;
    await advance(10_000);
    expect(fake.calls.length).toBe(before);
    act(() => fake.comeBack());
    await flush();
    expect(screen.queryByTestId('agent-down')).toBeNull();
    expect(screen.getByTestId('overall')).toHaveTextContent('Connection problems');
    expect(ops(fake, 'GetStatuses', 'GetFeed', 'GetAppInfo', 'GetConfig').slice(-4).sort()).toEqual(['GetAppInfo', 'GetConfig', 'GetFeed', 'GetStatuses']);
    expect(document.querySelector('[data-card="printer"]')).toHaveAttribute('data-tone', 'bad');
    expect(ids()).toEqual([expect.stringMatching(/^job-\d+:ok$/)]);
  });

  it('says so in Russian too', async () => {
    const fake = new FakeAgent();
    fake.language = 'ru';
    renderApp({}, fake);
    await flush();
    act(() => fake.goAway());
    expect(screen.getByTestId('agent-down')).toHaveTextContent('Нет связи с агентом');
  });
});

describe('accessibility of the whole page', () => {
  it('the document language follows the page language', async () => {
    const fake = new FakeAgent();
    fake.language = 'ru';
    renderApp({}, fake);
    await screen.findByRole('tab', { name: 'Панель' });
    expect(document.documentElement.lang).toBe('ru');
    fireEvent.click(screen.getByRole('combobox', { name: 'Язык: Русский' }));
    fireEvent.click(screen.getByRole('option', { name: 'English' }));
    expect(document.documentElement.lang).toBe('en');
  });

  it('no id appears twice, with the settings, a drop-down and the language menu open', async () => {
    renderApp();
    fireEvent.click(await screen.findByRole('button', { name: 'Settings' }));
    await screen.findByText('Authorization token');
    fireEvent.click(screen.getByRole('combobox', { name: 'Label Printer' }));
    const all = [...document.querySelectorAll('[id]')].map((e) => e.id);
    expect(all.length).toBeGreaterThan(5);
    expect(all.filter((id, i) => all.indexOf(id) !== i)).toEqual([]);
    fireEvent.keyDown(screen.getByRole('combobox', { name: 'Label Printer' }), { key: 'Escape' });
    fireEvent.click(screen.getAllByRole('combobox', { name: 'Language: English' })[1]);
    const again = [...document.querySelectorAll('[id]')].map((e) => e.id);
    expect(document.querySelectorAll('svg.flag').length).toBeGreaterThanOrEqual(4);
    expect(again.filter((id, i) => again.indexOf(id) !== i)).toEqual([]);
  });

  it('Escape closes the settings dialog and the all-events dialog, not the update dialog', async () => {
    const { fake } = renderApp();
    const settings = await screen.findByRole('button', { name: 'Settings' });
    settings.focus();
    fireEvent.click(settings);
    await screen.findByRole('dialog', { name: 'Settings' });
    await screen.findByText('Authorization token');
    act(() => fake.announceUpdate());
    const update = screen.getByRole('dialog', { name: /A new version is available/ });
    fireEvent.keyDown(within(update).getByRole('button', { name: 'Later' }), { key: 'Escape' });
    expect(screen.getAllByRole('dialog')).toHaveLength(2);
    fireEvent.click(within(update).getByRole('button', { name: 'Later' }));
    expect(screen.getAllByRole('dialog')).toHaveLength(1);
    fireEvent.keyDown(screen.getByPlaceholderText('Token from the admin panel'), { key: 'Escape' });
    await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull());
    expect(settings).toHaveFocus();
  });
});
