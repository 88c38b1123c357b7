// The header's overall status, the banner under it and the status cards' colours.
import type { Statuses, Status } from '../bridge/types';

export type Tone = 'ok' | 'warn' | 'bad';

/** The header's status. Without the agent the statuses the page holds are stale: that is a problem too. */
export function overallStatus(s: Statuses, tokenRejected: boolean, agentDown = false): { tone: Tone; key: string } {
  if (agentDown) return { tone: 'bad', key: 'overall.problem' };
  if (tokenRejected) return { tone: 'bad', key: 'overall.badToken' };
  if (s.printer === 'connected' && s.cash === 'connected') return { tone: 'ok', key: 'overall.ok' };
  if (s.printer === 'error' || s.cash === 'error') return { tone: 'bad', key: 'overall.problem' };
  return { tone: 'warn', key: 'overall.connecting' };
}

export type Banner = { icon: string; key: string } | null;

export function bannerFor(tokenRejected: boolean, protocolMissing: boolean): Banner {
  if (tokenRejected) return { icon: '⚠️', key: 'banner.invalidToken' };
  if (protocolMissing) return { icon: '⚙️', key: 'banner.protocolNotSet' };
  return null;
}

/** A card's colour and badge text. The register card shows "disconnected" as amber "Waiting". */
export function cardLook(status: string, register = false): { tone: Tone; badgeKey: string } {
  switch (status) {
    case 'connected':
      return { tone: 'ok', badgeKey: 'status.connected' };
    case 'connecting':
      return { tone: 'warn', badgeKey: 'status.connecting' };
    case 'reconnecting':
      return { tone: 'warn', badgeKey: 'status.reconnecting' };
    case 'error':
      return { tone: 'bad', badgeKey: 'status.error' };
    default:
      return register ? { tone: 'warn', badgeKey: 'status.waiting' } : { tone: 'bad', badgeKey: 'status.disconnected' };
  }
}

/** The paper word of a register status. */
export function paperKey(s: Status): string {
  if (s.paperEnd) return 'paper.out';
  if (s.paperNearEnd) return 'paper.low';
  return 'paper.ok';
}
