import { describe, expect, it } from 'vitest';
import { bannerFor, cardLook, overallStatus, paperKey } from './status';

const st = (printer: string, cash: string) => ({ printer, cash, elzab: false });

describe('overall status, first rule that applies', () => {
  it.each([
    [st('connected', 'connected'), true, 'bad', 'overall.badToken'],
    [st('error', 'connected'), true, 'bad', 'overall.badToken'],
    [st('connected', 'connected'), false, 'ok', 'overall.ok'],
    [st('error', 'connecting'), false, 'bad', 'overall.problem'],
    [st('connected', 'error'), false, 'bad', 'overall.problem'],
    [st('connecting', 'connected'), false, 'warn', 'overall.connecting'],
    [st('disconnected', 'reconnecting'), false, 'warn', 'overall.connecting'],
  ])('%j token rejected %s → %s %s', (s, rejected, tone, key) => {
    expect(overallStatus(s, rejected)).toEqual({ tone, key });
  });

  it('without the agent the held statuses are stale: a problem, whatever they say', () => {
    expect(overallStatus(st('connected', 'connected'), false, true)).toEqual({ tone: 'bad', key: 'overall.problem' });
    expect(overallStatus(st('connected', 'connected'), true, true)).toEqual({ tone: 'bad', key: 'overall.problem' });
  });
});

describe('banner', () => {
  it.each([
    [true, true, 'banner.invalidToken'],
    [true, false, 'banner.invalidToken'],
    [false, true, 'banner.protocolNotSet'],
    [false, false, null],
  ])('token rejected %s, protocol missing %s → %s', (rejected, missing, key) => {
    expect(bannerFor(rejected, missing)?.key ?? null).toBe(key);
  });
});

describe('status cards', () => {
  it.each([
    ['connected', false, 'ok', 'status.connected'],
    ['connecting', false, 'warn', 'status.connecting'],
    ['reconnecting', false, 'warn', 'status.reconnecting'],
    ['error', false, 'bad', 'status.error'],
    ['disconnected', false, 'bad', 'status.disconnected'],
    ['disconnected', true, 'warn', 'status.waiting'],
    ['connected', true, 'ok', 'status.connected'],
  ])('%s (register %s) → %s %s', (status, register, tone, badgeKey) => {
    expect(cardLook(status, register)).toEqual({ tone, badgeKey });
  });
});

describe('paper word', () => {
  const base = { online: true, fiscalMode: true, receiptOpen: false, paperEnd: false, paperNearEnd: false, error: false };
  it.each([
    [{}, 'paper.ok'],
    [{ paperNearEnd: true }, 'paper.low'],
    [{ paperEnd: true }, 'paper.out'],
    [{ paperEnd: true, paperNearEnd: true }, 'paper.out'],
  ])('%j → %s', (patch, key) => {
    expect(paperKey({ ...base, ...patch })).toBe(key);
  });
});
