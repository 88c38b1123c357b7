// The records the agent's window bridge hands to the page, its operations and its events.

/** An application error in its window form. */
export interface Payload {
  code: string;
  params?: Record<string, string>;
  message: string;
}

export interface AppInfo {
  version: string;
  printWsUrl: string;
  cashWsUrl: string;
  printBackend: string;
  configDir: string;
}

/** A connection status text: "disconnected", "connecting", "reconnecting", "connected" or "error". */
export type ConnStatus = string;

export interface Statuses {
  printer: ConnStatus;
  cash: ConnStatus;
  elzab: boolean;
}

export interface PrinterSlot {
  label: string;
  default: string;
}

export interface TCPConfig {
  host: string;
  port: number;
}

export interface COMConfig {
  port: string;
  baudRate: number;
  dataBits: number;
  parity: string;
  stopBits: number;
}

export interface CashRegisterConfig {
  type: string;
  protocol: string;
  tcp: TCPConfig;
  com: COMConfig;
}

export interface Config {
  token: string;
  cash_register: CashRegisterConfig;
  printers: PrinterSlot[];
  language: string;
}

export interface Printer {
  name: string;
  isDefault: boolean;
  status?: string;
}

/** The register's state as a register test reports it. */
export interface Status {
  online: boolean;
  fiscalMode: boolean;
  receiptOpen: boolean;
  paperEnd: boolean;
  paperNearEnd: boolean;
  error: boolean;
}

export interface TestRegisterResult {
  status?: Status;
  error?: Payload;
}

export interface Release {
  version: string;
  notes: string;
  assetName: string;
  assetSize: number;
  publishedAt: string;
  pageUrl: string;
}

export interface CheckUpdateResult {
  release?: Release;
  error?: Payload;
}

export interface SaveDiagnosticsResult {
  path?: string;
  error?: Payload;
}

/** One log line. */
export interface Entry {
  time: string;
  level: string;
  message: string;
  component: string;
  fields?: Record<string, unknown>;
}

/** One event of the agent's recent feed, with the time it was emitted (RFC 3339, UTC). */
export interface FeedRecord {
  event: string;
  payload: unknown;
  time: string;
}

/** Operations: their arguments and results. A `Payload | null` result is null on success. */
export interface Operations {
  GetAppInfo: { args: []; result: AppInfo };
  GetStatuses: { args: []; result: Statuses };
  GetConfig: { args: []; result: Config };
  SaveConfig: { args: [Config]; result: Payload | null };
  GetLanguage: { args: []; result: string };
  SetLanguage: { args: [string]; result: null };
  UpdateToken: { args: [string]; result: Payload | null };
  ListPrinters: { args: []; result: Printer[] | null };
  ListSerialPorts: { args: []; result: string[] | null };
  TestCashRegister: { args: []; result: TestRegisterResult };
  ClearQueue: { args: []; result: Payload | null };
  TestPrint: { args: [string]; result: Payload | null };
  Reconnect: { args: []; result: null };
  GetLogs: { args: []; result: Entry[] | null };
  GetDiagnostics: { args: []; result: string };
  SaveDiagnostics: { args: []; result: SaveDiagnosticsResult };
  OpenLogsFolder: { args: []; result: null };
  GetAutostart: { args: []; result: boolean };
  SetAutostart: { args: [boolean]; result: Payload | null };
  CheckForUpdates: { args: []; result: CheckUpdateResult };
  DownloadAndInstallUpdate: { args: []; result: Payload | null };
  BringToFront: { args: []; result: null };
  /** The last 200 "job:*" and "fiscal:*" events, oldest first. */
  GetFeed: { args: []; result: FeedRecord[] | null };
}

export type OpName = keyof Operations;

export interface JobEvent {
  id: number;
  url: string;
  label: string;
}

export interface FiscalCommandEvent {
  uuid: string;
  kind: string;
}

export interface FiscalResultEvent extends FiscalCommandEvent {
  status: 'success' | 'error';
  error?: Payload;
}

/** Window events and their payloads. */
export interface Events {
  'ws:status': { name: string; status: ConnStatus };
  'ws:invalid-token': { name: string };
  'job:received': JobEvent;
  'job:done': JobEvent;
  'job:failed': JobEvent & { error: Payload };
  'fiscal:command': FiscalCommandEvent;
  'fiscal:result': FiscalResultEvent;
  'log:entry': Entry;
  'update:available': Release;
  'update:progress': { percent: number };
  'update:installing': null;
}

export type EventName = keyof Events;

/** Messages on the wire, the same for every transport. */
export interface RequestMessage {
  id: number;
  op: string;
  args: unknown[];
}

export type ReplyMessage =
  | { id: number; ok: true; result: unknown }
  | { id: number; ok: false; error: string | Payload };

export interface EventMessage {
  event: string;
  payload: unknown;
}
