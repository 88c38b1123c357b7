import { act, fireEvent, screen, waitFor, within } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import { FakeAgent, type OpOutcome } from '../bridge/fake';
import type { Config } from '../bridge/types';
import { ops, withAgent } from '../test/render';
import { SettingsDialog, portOf } from './SettingsDialog';

async function open(fake = new FakeAgent()) {
  const onClose = vi.fn();
  const onRelease = vi.fn();
  const r = withAgent(<SettingsDialog onClose={onClose} onRelease={onRelease} />, {}, fake);
  await screen.findByText('Authorization token');
  return { ...r, onClose, onRelease };
}

const tokenInput = () => screen.getByPlaceholderText('Token from the admin panel');
const save = () => fireEvent.click(screen.getByRole('button', { name: 'Save' }));
const lastArgs = (fake: FakeAgent, op: string) => fake.calls.filter((c) => c.op === op).at(-1)?.args;

describe('saving the settings', () => {
  it('with the token unchanged saves once, in the page language, and does not reconnect', async () => {
    const { fake, onClose } = await open();
    fireEvent.click(screen.getByRole('combobox', { name: 'Register protocol' }));
    fireEvent.mouseDown(screen.getByRole('option', { name: 'Postnet / Novitus' }));
    save();
    await waitFor(() => expect(onClose).toHaveBeenCalledTimes(1));
    expect(ops(fake, 'SaveConfig', 'UpdateToken')).toEqual(['SaveConfig']);
    const saved = lastArgs(fake, 'SaveConfig')?.[0] as Config;
    expect(saved.language).toBe('en');
    expect(saved.cash_register.protocol).toBe('postnet');
    expect(fake.config.cash_register.protocol).toBe('postnet');
  });

  it('with a changed token saves first, then updates the token', async () => {
    const { fake, onClose } = await open();
    fireEvent.change(tokenInput(), { target: { value: 'new-token' } });
    save();
    await waitFor(() => expect(onClose).toHaveBeenCalled());
    expect(ops(fake, 'SaveConfig', 'UpdateToken')).toEqual(['SaveConfig', 'UpdateToken']);
    expect(lastArgs(fake, 'UpdateToken')).toEqual(['new-token']);
  });

  it.each([
    ['SaveConfig', { result: { code: 'config_save_failed', message: 'failed to save configuration: printers list is empty' } }, 'Could not save the settings', ['SaveConfig']],
    ['SaveConfig', { error: 'bridge closed' }, 'bridge closed', ['SaveConfig']],
    ['UpdateToken', { result: { code: 'config_save_failed', message: 'failed to save the token: disk full' } }, 'Could not save the settings', ['SaveConfig', 'UpdateToken']],
    ['UpdateToken', { error: { code: 'internal', message: 'boom' } }, 'Unexpected error', ['SaveConfig', 'UpdateToken']],
  ] as [string, OpOutcome, string, string[]][])('%s answering %j shows "%s" and keeps the dialog open', async (op, outcome, line, calls) => {
    const fake = new FakeAgent();
    fake.setHandler(op, () => outcome);
    const { onClose } = await open(fake);
    fireEvent.change(tokenInput(), { target: { value: 'changed' } });
    save();
    expect(await screen.findByTestId('error-line')).toHaveTextContent(line);
    expect(onClose).not.toHaveBeenCalled();
    expect(ops(fake, 'SaveConfig', 'UpdateToken')).toEqual(calls);
    expect(screen.getByRole('button', { name: 'Save' })).toBeEnabled();
  });

  it('reads "Saving…" and is disabled while saving', async () => {
    const fake = new FakeAgent();
    let answer: (o: OpOutcome) => void = () => {};
    fake.setHandler('SaveConfig', () => new Promise((r) => (answer = r)));
    const { onClose } = await open(fake);
    save();
    expect(screen.getByRole('button', { name: 'Saving…' })).toBeDisabled();
    await act(async () => {});
    await act(async () => answer({ result: null }));
    await waitFor(() => expect(onClose).toHaveBeenCalled());
  });

  it('a TCP port that is not a number is stored as 0, which the agent refuses', async () => {
    const { fake, onClose } = await open();
    fireEvent.change(screen.getByDisplayValue('6666'), { target: { value: '66a' } });
    save();
    expect(await screen.findByTestId('error-line')).toHaveTextContent('Could not save the settings');
    expect((lastArgs(fake, 'SaveConfig')?.[0] as Config).cash_register.tcp.port).toBe(0);
    expect(onClose).not.toHaveBeenCalled();
  });

  it.each([
    ['6666', 6666],
    [' 9100 ', 9100],
    ['', 0],
    ['abc', 0],
    ['12.5', 0],
    ['-1', 0],
  ])('port text %j → %d', (text, port) => {
    expect(portOf(text)).toBe(port);
  });

  it('Cancel and a click outside close without saving', async () => {
    const { fake, onClose } = await open();
    fireEvent.change(tokenInput(), { target: { value: 'x' } });
    fireEvent.click(screen.getByRole('button', { name: 'Cancel' }));
    fireEvent.mouseDown(screen.getByTestId('overlay'));
    expect(onClose).toHaveBeenCalledTimes(2);
    expect(ops(fake, 'SaveConfig', 'UpdateToken')).toEqual([]);
  });

  it('stays at "Loading…" when the settings cannot be read; a click outside closes it', async () => {
    const onClose = vi.fn();
    withAgent(<SettingsDialog onClose={onClose} onRelease={() => {}} />, { fail: new Set(['GetConfig']) });
    await act(async () => {});
    expect(screen.getByText('Loading…')).toBeInTheDocument();
    expect(screen.queryByRole('button', { name: 'Save' })).toBeNull();
    fireEvent.mouseDown(screen.getByTestId('overlay'));
    expect(onClose).toHaveBeenCalled();
  });
});

describe('printer slots', () => {
  it('lists the printers with the default marked and a "not selected" choice', async () => {
    await open();
    fireEvent.click(screen.getByRole('combobox', { name: 'Label Printer' }));
    expect(screen.getAllByRole('option').map((o) => o.textContent)).toEqual([
      '— not selected —',
      'HP LaserJet Pro M404 (default)',
      'Zebra ZD421',
      'Brother QL-820NWB (offline)',
    ]);
  });

  it('a test prints on the printer just chosen, saving the settings first, and the choice stays saved', async () => {
    const fake = new FakeAgent();
    fake.config.printers[1].default = '';
    const { onClose } = await open(fake);
    const row = document.querySelector('[data-slot="Label Printer"]') as HTMLElement;
    expect(within(row).getByRole('button', { name: 'Test' })).toBeDisabled();
    fireEvent.click(within(row).getByRole('combobox', { name: 'Label Printer' }));
    fireEvent.mouseDown(screen.getByRole('option', { name: 'Zebra ZD421' }));
    fireEvent.click(within(row).getByRole('button', { name: 'Test' }));
    expect(await screen.findByTestId('result-line')).toHaveTextContent('Test page sent to “Zebra ZD421”');
    expect(ops(fake, 'SaveConfig', 'TestPrint')).toEqual(['SaveConfig', 'TestPrint']);
    expect(lastArgs(fake, 'TestPrint')).toEqual(['Label Printer']);
    fireEvent.click(screen.getByRole('button', { name: 'Cancel' }));
    expect(onClose).toHaveBeenCalled();
    expect(fake.config.printers[1].default).toBe('Zebra ZD421');
  });

  it.each([
    ['Brother QL-820NWB (offline)', 'Print failed: Printer “Brother QL-820NWB (offline)” rejected the job'],
  ])('a test on %s reports "%s"', async (printer, line) => {
    const fake = new FakeAgent();
    fake.config.printers[0].default = printer;
    await open(fake);
    const row = document.querySelector('[data-slot="Factura Printer"]') as HTMLElement;
    fireEvent.click(within(row).getByRole('button', { name: 'Test' }));
    const result = await screen.findByTestId('result-line');
    expect(result).toHaveTextContent(line);
    expect(result).toHaveClass('line-bad');
  });

  it('a printer test runs even when saving fails, and a failed call shows its text', async () => {
    const fake = new FakeAgent({ fail: new Set(['SaveConfig']) });
    fake.setHandler('TestPrint', () => ({ error: 'no bridge' }));
    await open(fake);
    const row = document.querySelector('[data-slot="Factura Printer"]') as HTMLElement;
    fireEvent.click(within(row).getByRole('button', { name: 'Test' }));
    expect(await screen.findByTestId('result-line')).toHaveTextContent('Print failed: no bridge');
    expect(ops(fake, 'SaveConfig', 'TestPrint')).toEqual(['SaveConfig', 'TestPrint']);
  });
});

describe('cash register', () => {
  it.each([
    [{ paperEnd: true }, 'Connection successful · out of paper', 'line-ok'],
    [{ paperNearEnd: true }, 'Connection successful · paper running low', 'line-ok'],
    [{}, 'Connection successful · paper OK', 'line-ok'],
  ])('a register test with %j reads "%s"', async (patch, text, cls) => {
    const fake = new FakeAgent();
    fake.registerStatus = { ...fake.registerStatus, ...patch };
    await open(fake);
    fireEvent.click(screen.getByRole('button', { name: 'Test register connection' }));
    const line = await screen.findByTestId('result-line');
    expect(line).toHaveTextContent(text);
    expect(line).toHaveClass(cls);
    expect(ops(fake, 'SaveConfig', 'TestCashRegister')).toEqual(['SaveConfig', 'TestCashRegister']);
  });

  it('a register test without a protocol explains the failure', async () => {
    const fake = new FakeAgent();
    fake.config.cash_register.protocol = '';
    await open(fake);
    fireEvent.click(screen.getByRole('button', { name: 'Test register connection' }));
    expect(await screen.findByTestId('result-line')).toHaveTextContent('Could not connect: The cash register is not connected');
  });

  it('switches between TCP and COM fields; a stored COM port that is gone is still offered first', async () => {
    const fake = new FakeAgent();
    fake.config.cash_register.com.port = '/dev/ttyACM9';
    await open(fake);
    expect(screen.getByText('IP address')).toBeInTheDocument();
    fireEvent.click(screen.getByRole('button', { name: 'COM port' }));
    expect(screen.queryByText('IP address')).toBeNull();
    const portButton = screen.getByRole('combobox', { name: 'Port' });
    expect(portButton).toHaveTextContent('/dev/ttyACM9');
    fireEvent.click(portButton);
    expect(screen.getAllByRole('option').map((o) => o.textContent)).toEqual(['/dev/ttyACM9', '/dev/ttyS0', '/dev/ttyUSB0']);
    fireEvent.mouseDown(screen.getByRole('option', { name: '/dev/ttyUSB0' }));
    fireEvent.click(screen.getByRole('combobox', { name: 'Baud rate' }));
    fireEvent.mouseDown(screen.getByRole('option', { name: '115200' }));
    save();
    await waitFor(() => expect(ops(fake, 'SaveConfig')).toHaveLength(1));
    const r = (lastArgs(fake, 'SaveConfig')?.[0] as Config).cash_register;
    expect(r).toMatchObject({ type: 'com', com: { port: '/dev/ttyUSB0', baudRate: 115200, dataBits: 8, parity: 'none', stopBits: 1 } });
  });

  it('an unknown transport type shows the COM fields', async () => {
    const fake = new FakeAgent();
    fake.config.cash_register.type = 'usb';
    await open(fake);
    expect(screen.getByText('Baud rate')).toBeInTheDocument();
    expect(screen.getByRole('button', { name: 'TCP / network' })).toHaveAttribute('aria-pressed', 'false');
    expect(screen.getByRole('button', { name: 'COM port' })).toHaveAttribute('aria-pressed', 'false');
  });
});

describe('start with the system', () => {
  it('flips at once and stays when the agent agrees', async () => {
    const { fake } = await open();
    const sw = screen.getByRole('switch');
    expect(sw).toHaveAttribute('aria-checked', 'true');
    fireEvent.click(sw);
    expect(sw).toHaveAttribute('aria-checked', 'false');
    await waitFor(() => expect(fake.autostart).toBe(false));
    expect(sw).toHaveAttribute('aria-checked', 'false');
    expect(screen.queryByTestId('error-line')).toBeNull();
  });

  it.each([
    [{ result: { code: 'autostart_failed', message: 'failed to change the autostart setting: denied' } }, 'Could not change the autostart setting'],
    [{ error: 'lost the agent' }, 'lost the agent'],
  ] as [OpOutcome, string][])('flips back when the agent answers %j', async (outcome, text) => {
    const fake = new FakeAgent();
    let answer: (o: OpOutcome) => void = () => {};
    fake.setHandler('SetAutostart', () => new Promise((r) => (answer = r)));
    await open(fake);
    const sw = screen.getByRole('switch');
    fireEvent.click(sw);
    expect(sw).toHaveAttribute('aria-checked', 'false');
    await act(async () => {});
    await act(async () => answer(outcome));
    await waitFor(() => expect(sw).toHaveAttribute('aria-checked', 'true'));
    expect(screen.getByTestId('error-line')).toHaveTextContent(text);
    expect(lastArgs(fake, 'SetAutostart')).toEqual([false]);
  });

  it('is off when the state cannot be read', async () => {
    await open(new FakeAgent({ fail: new Set(['GetAutostart']) }));
    expect(screen.getByRole('switch')).toHaveAttribute('aria-checked', 'false');
  });
});

describe('manual update check', () => {
  it.each([
    ['found', null, 'Version 2.3.0 is available — the update dialog will open', true],
    ['none', { result: {} }, 'You are on the latest version', false],
    ['error', { result: { error: { code: 'update_check_failed', message: 'contact update server: timeout' } } }, 'Could not check for updates: Could not check for updates', false],
    ['call failed', { error: 'gone' }, 'Could not check for updates: gone', false],
  ] as [string, OpOutcome | null, string, boolean][])('%s', async (_, outcome, text, opened) => {
    const fake = new FakeAgent();
    if (outcome) fake.setHandler('CheckForUpdates', () => outcome);
    const { onRelease } = await open(fake);
    fireEvent.click(screen.getByRole('button', { name: 'Check for updates' }));
    expect(screen.getByTestId('update-line')).toHaveTextContent('Checking…');
    await waitFor(() => expect(screen.getByTestId('update-line')).toHaveTextContent(text));
    expect(screen.getByTestId('update-line')).toHaveClass('line-ok');
    expect(onRelease).toHaveBeenCalledTimes(opened ? 1 : 0);
    if (opened) expect(onRelease.mock.calls[0][0]).toMatchObject({ version: '2.3.0' });
  });
});
