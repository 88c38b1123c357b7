// A stand-in for the agent, speaking the same JSON messages: it serves `npm run dev`, the unit tests and the
// end-to-end runs of the built page. With `simulate` it behaves like a busy packing desk: connections come
// up and drop, print jobs and fiscal tasks arrive and finish or fail, log lines flow and an update shows up.
import type { Transport } from './client';
import type {
  AppInfo,
  Config,
  Entry,
  EventName,
  Events,
  FeedRecord,
  Payload,
  Printer,
  Release,
  Statuses,
  Status,
} from './types';

export type OpOutcome = { result: unknown } | { error: string | Payload };
export type OpHandler = (args: unknown[]) => OpOutcome | Promise<OpOutcome>;

export interface FakeOptions {
  /** Random traffic: jobs, fiscal tasks, connection drops, log lines, an update announcement. */
  simulate: boolean;
  /** Reply delay in milliseconds; 0 replies on the next microtask. */
  latencyMs: number;
  /** Operations that fail the way the agent's would ("all" fails every one). */
  fail: Set<string>;
  /** When set, "update:available" comes this long after start. */
  announceUpdateAfterMs: number | null;
  /** How long a connection takes to come up. */
  connectMs: number;
}

export const quietOptions: FakeOptions = {
  simulate: false,
  latencyMs: 0,
  fail: new Set(),
  announceUpdateAfterMs: null,
  connectMs: 0,
};

/**
 * Reads the options from the page's query: "fake=quiet" gives a calm agent for scripted runs (connections
 * up at once, nothing random), "fail=SaveConfig,TestPrint" or "fail=all" makes operations fail.
 */
export function fakeOptionsFromQuery(search: string): FakeOptions {
  const q = new URLSearchParams(search);
  const quiet = q.get('fake') === 'quiet';
  const fail = new Set(
    (q.get('fail') ?? '')
      .split(',')
      .map((s) => s.trim())
      .filter((s) => s !== ''),
  );
  return quiet
    ? { ...quietOptions, latencyMs: 40, fail, connectMs: 150 }
    : { simulate: true, latencyMs: 120, fail, announceUpdateAfterMs: 15000, connectMs: 900 };
}

const demoRelease: Release = {
  version: '2.3.0',
  notes: [
    '## What is new',
    '- Faster label printing: documents are spooled while they download',
    '- The register test shows the paper state',
    '',
    '### Fixes',
    '* A fiscal task is no longer printed twice after a reconnect',
    '- Settings keep the chosen COM port when it is unplugged',
    'Thanks to everyone who reported problems from the packing desk.',
  ].join('\n'),
  assetName: 'quillmark_2.3.0_amd64.deb',
  assetSize: 18_874_368,
  publishedAt: '2024-05-14T09:30:00Z',
  pageUrl: 'https://github.com/tarnwell/kv_printer_releases/releases/tag/v2.3.0',
};

function defaultConfig(): Config {
  return {
    token: 'qm-7f3a9c2e51b84d06',
    cash_register: {
      type: 'tcp',
      protocol: 'elzab',
      tcp: { host: '127.0.0.1', port: 6666 },
      com: { port: '/dev/ttyUSB0', baudRate: 9600, dataBits: 8, parity: 'none', stopBits: 1 },
    },
    printers: [
      { label: 'Factura Printer', default: 'HP LaserJet Pro M404' },
      { label: 'Label Printer', default: 'Zebra ZD421' },
    ],
    language: 'uk',
  };
}

/** How many job and fiscal events the agent keeps for pages that open later. */
export const FEED_KEPT = 200;

const clone = <T>(v: T): T => JSON.parse(JSON.stringify(v)) as T;

function pad(n: number, w = 2): string {
  return String(n).padStart(w, '0');
}

/** A small seeded generator, so a simulated session can be replayed. */
function rng(seed: number): () => number {
  let s = seed >>> 0;
  return () => {
    s = (s + 0x6d2b79f5) >>> 0;
    let t = s;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

export class FakeAgent implements Transport {
  readonly options: FakeOptions;
  /** Every request received, in order. */
  readonly calls: { op: string; args: unknown[] }[] = [];

  appInfo: AppInfo = {
    version: '2.2.0',
    printWsUrl: 'wss://orders.example.com/ws/printer',
    cashWsUrl: 'wss://orders.example.com/ws/cash',
    printBackend: 'cups',
    configDir: '/home/desk/.config/kv-printer',
  };
  statuses: Statuses = { printer: 'connecting', cash: 'connecting', elzab: false };
  config: Config = defaultConfig();
  language = 'en';
  printers: Printer[] = [
    { name: 'HP LaserJet Pro M404', isDefault: true, status: 'idle' },
    { name: 'Zebra ZD421', isDefault: false, status: 'idle' },
    { name: 'Brother QL-820NWB (offline)', isDefault: false, status: 'stopped' },
  ];
  serialPorts: string[] = ['/dev/ttyS0', '/dev/ttyUSB0'];
  autostart = true;
  logs: Entry[] = [];
  /** The recent job and fiscal events, oldest first, as the agent keeps them for a page that opens later. */
  feed: FeedRecord[] = [];
  registerStatus: Status = {
    online: true,
    fiscalMode: true,
    receiptOpen: false,
    paperEnd: false,
    paperNearEnd: false,
    error: false,
  };
  /** The newer release the update service would offer, or null when the agent is up to date. */
  available: Release | null = demoRelease;
  /** The release found by the last check or announcement. */
  latest: Release | null = null;
  /** Time between download progress steps. */
  downloadStepMs = 160;

  private deliver: (message: unknown) => void = () => {};
  private lost: (reason: string) => void = () => {};
  private opened: () => void = () => {};
  private away = false;
  private readonly handlers = new Map<string, OpHandler>();
  private readonly timers = new Set<ReturnType<typeof setTimeout>>();
  private readonly random: () => number;
  private nextOrder = 10420;

  constructor(options: Partial<FakeOptions> = {}, seed = 20240514) {
    // A set of its own: a test that makes one agent fail must not make the next one fail too.
    this.options = { ...quietOptions, ...options, fail: new Set(options.fail ?? quietOptions.fail) };
    this.random = rng(seed);
    this.seedLogs();
  }

  start(deliver: (message: unknown) => void, lost?: (reason: string) => void, opened?: () => void): void {
    this.deliver = deliver;
    this.lost = lost ?? (() => {});
    this.opened = opened ?? (() => {});
    if (this.options.connectMs > 0) {
      this.later(this.options.connectMs * 0.6, () => this.setStatus('printer', 'connected'));
      this.later(this.options.connectMs, () => this.setStatus('cash', 'connected'));
    } else {
      this.statuses = { ...this.statuses, printer: 'connected', cash: 'connected' };
    }
    if (this.options.simulate) this.later(2500, () => this.simulateStep());
    if (this.options.announceUpdateAfterMs !== null) {
      this.later(this.options.announceUpdateAfterMs, () => this.announceUpdate());
    }
  }

  /** The page loses the agent, as when the agent stops: calls fail until `comeBack`. */
  goAway(): void {
    this.away = true;
    this.lost('connection to the agent was lost');
  }

  /** The agent can be reached again. */
  comeBack(): void {
    this.away = false;
    this.opened();
  }

  send(text: string): void {
    if (this.away) throw new Error('no connection to the agent');
    const req = JSON.parse(text) as { id: number; op: string; args?: unknown[] };
    const args = req.args ?? [];
    this.calls.push({ op: req.op, args: clone(args) });
    const reply = (o: OpOutcome) => {
      if (this.away) return;
      const msg = 'result' in o ? { id: req.id, ok: true, result: o.result ?? null } : { id: req.id, ok: false, error: o.error };
      this.deliver(JSON.stringify(msg));
    };
    const run = async () => {
      try {
        reply(await this.handle(req.op, args));
      } catch (e) {
        reply({ error: e instanceof Error ? e.message : String(e) });
      }
    };
    const delay = this.latencyOf(req.op);
    if (delay <= 0) void Promise.resolve().then(run);
    else this.later(delay, () => void run());
  }

  /** Replaces an operation's behaviour (tests, scripted runs). */
  setHandler(op: string, handler: OpHandler | null): void {
    if (handler) this.handlers.set(op, handler);
    else this.handlers.delete(op);
  }

  /** Ends every pending timer of the simulation. */
  stop(): void {
    for (const t of this.timers) clearTimeout(t);
    this.timers.clear();
  }

  emit<E extends EventName>(event: E, payload: Events[E]): void {
    if (event.startsWith('job:') || event.startsWith('fiscal:')) {
      this.feed.push({ event, payload: clone(payload), time: new Date().toISOString() });
      if (this.feed.length > FEED_KEPT) this.feed.splice(0, this.feed.length - FEED_KEPT);
    }
    if (!this.away) this.deliver(JSON.stringify({ event, payload }));
  }

  setStatus(name: 'printer' | 'cash', status: string): void {
    this.statuses = { ...this.statuses, [name]: status };
    this.emit('ws:status', { name, status });
    const component = name === 'printer' ? 'PrinterWebSocket' : 'CashRegisterWebSocket';
    if (status === 'connected') this.log('INFO', 'connected', component, { url: name === 'printer' ? this.appInfo.printWsUrl : this.appInfo.cashWsUrl });
    if (status === 'error') this.log('ERROR', 'connection failed', component, { error: 'dial tcp: connection refused' });
  }

  log(level: string, message: string, component = '', fields?: Record<string, unknown>): Entry {
    const e: Entry = { time: new Date().toISOString(), level, message, component };
    if (fields && Object.keys(fields).length > 0) e.fields = fields;
    this.logs.push(e);
    if (this.logs.length > 500) this.logs.splice(0, this.logs.length - 500);
    this.emit('log:entry', e);
    return e;
  }

  /** A print request from the server: received, then done or failed after `afterMs`. */
  printJob(opts: { label?: string; url?: string; fail?: Payload | null; afterMs?: number } = {}): number {
    const id = Date.now() + Math.floor(this.random() * 1000);
    const order = this.nextOrder++;
    const label = opts.label ?? 'Label Printer';
    const url = opts.url ?? `https://orders.example.com/pdf/${label === 'Label Printer' ? 'label' : 'invoice'}-${order}.pdf`;
    this.emit('job:received', { id, url, label });
    this.log('INFO', 'print job received', 'printing', { id, label });
    const finish = () => {
      if (opts.fail) {
        this.emit('job:failed', { id, url, label, error: opts.fail });
        this.log('ERROR', 'print job failed', 'printing', { id, error: opts.fail.message });
      } else {
        this.emit('job:done', { id, url, label });
        this.log('INFO', 'print job completed', 'printing', { id, printer: this.slotPrinter(label) });
      }
    };
    if (opts.afterMs === undefined) finish();
    else this.later(opts.afterMs, finish);
    return id;
  }

  /** A fiscal task from the cash server: command, then result after `afterMs`. */
  fiscalTask(opts: { kind?: string; uuid?: string; fail?: Payload | null; afterMs?: number } = {}): string {
    const uuid = opts.uuid ?? this.uuid();
    const kind = opts.kind ?? 'fiscal_receipt';
    this.emit('fiscal:command', { uuid, kind });
    this.log('INFO', 'fiscal task received', 'fiscal', { uuid, kind });
    const finish = () => {
      let fail = opts.fail ?? null;
      if (!fail && this.config.cash_register.protocol === '') {
        fail = { code: 'register_not_connected', message: 'cash register protocol is not configured; open Settings to pick one' };
      }
      if (fail) {
        this.emit('fiscal:result', { uuid, kind, status: 'error', error: fail });
        this.log('ERROR', 'fiscal task failed', 'fiscal', { uuid, error: fail.message });
      } else {
        this.emit('fiscal:result', { uuid, kind, status: 'success' });
        this.log('INFO', 'fiscal task completed', 'fiscal', { uuid, kind });
      }
    };
    if (opts.afterMs === undefined) finish();
    else this.later(opts.afterMs, finish);
    return uuid;
  }

  /** Announces the available release as the agent's update watcher does. */
  announceUpdate(release: Release | null = this.available): void {
    if (!release) return;
    this.latest = release;
    this.log('INFO', 'update available', 'updater', { current: this.appInfo.version, latest: release.version, asset: release.assetName });
    this.emit('update:available', release);
  }

  private later(ms: number, fn: () => void): void {
    const t = setTimeout(() => {
      this.timers.delete(t);
      fn();
    }, ms);
    this.timers.add(t);
  }

  private latencyOf(op: string): number {
    const base = this.options.latencyMs;
    if (base <= 0 || !this.options.simulate) return base;
    const slow: Record<string, number> = { TestCashRegister: 1400, TestPrint: 700, SaveDiagnostics: 800, CheckForUpdates: 1100, ClearQueue: 900 };
    return slow[op] ?? base;
  }

  private fails(op: string): boolean {
    return this.options.fail.has(op) || this.options.fail.has('all');
  }

  private slotPrinter(label: string): string {
    return this.config.printers.find((p) => p.label === label)?.default ?? '';
  }

  private uuid(): string {
    const hex = (n: number) =>
      Array.from({ length: n }, () => Math.floor(this.random() * 16).toString(16)).join('');
    return `${hex(8)}-${hex(4)}-4${hex(3)}-a${hex(3)}-${hex(12)}`;
  }

  private async handle(op: string, args: unknown[]): Promise<OpOutcome> {
    const custom = this.handlers.get(op);
    if (custom) return custom(args);
    const failing = this.fails(op);
    switch (op) {
      case 'GetAppInfo':
        return failing ? { error: 'read application info: simulated failure' } : { result: this.appInfo };
      case 'GetStatuses':
        return failing ? { error: 'read statuses: simulated failure' } : { result: this.statuses };
      case 'GetConfig':
        return failing ? { error: 'read config: permission denied' } : { result: clone(this.config) };
      case 'SaveConfig':
        return this.saveConfig(args[0] as Config, failing);
      case 'GetLanguage':
        return failing ? { error: 'read language: simulated failure' } : { result: this.language };
      case 'SetLanguage': {
        const code = String(args[0]);
        if (failing) return { error: 'write config: open config.json: permission denied' };
        const bad = this.validate({ ...this.config, language: code });
        if (bad) return { error: bad };
        this.config = { ...this.config, language: code };
        this.language = code === 'ru' ? 'ru' : 'en';
        this.log('INFO', 'language changed', '', { language: this.language });
        return { result: null };
      }
      case 'UpdateToken': {
        if (failing) return { result: { code: 'config_save_failed', message: 'failed to save the token: write config: permission denied' } };
        this.config = { ...this.config, token: String(args[0]) };
        this.log('INFO', 'config saved', 'config');
        this.reconnect();
        return { result: null };
      }
      case 'ListPrinters':
        return failing
          ? { error: { code: 'printers_list_failed', message: 'failed to list printers: the print scheduler is not running' } }
          : { result: clone(this.printers) };
      case 'ListSerialPorts':
        return failing ? { error: 'list serial ports: permission denied' } : { result: [...this.serialPorts] };
      case 'TestCashRegister':
        return { result: this.testRegister(failing) };
      case 'ClearQueue':
        if (failing) return { result: { code: 'internal', message: 'failed to clear the queue: server returned 503 Service Unavailable' } };
        this.log('INFO', 'queue cleared', 'apiclient');
        return { result: null };
      case 'TestPrint':
        return { result: this.testPrint(String(args[0]), failing) };
      case 'Reconnect':
        if (failing) return { error: 'reconnect: simulated failure' };
        this.reconnect();
        return { result: null };
      case 'GetLogs':
        return failing ? { error: 'read logs: simulated failure' } : { result: this.logs.length ? clone(this.logs) : null };
      case 'GetDiagnostics':
        return { result: `Quillmark ${this.appInfo.version} diagnostics` };
      case 'SaveDiagnostics': {
        if (failing) {
          this.log('ERROR', 'failed to write the diagnostics report', '', { error: 'permission denied' });
          return { result: { error: { code: 'diagnostics_failed', message: 'open report: permission denied' } } };
        }
        const d = new Date();
        const name = `kv-printer-diagnostics-${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}-${pad(d.getHours())}${pad(d.getMinutes())}${pad(d.getSeconds())}.txt`;
        const path = `${this.appInfo.configDir}/${name}`;
        this.log('INFO', 'diagnostics report saved', '', { path });
        return { result: { path } };
      }
      case 'OpenLogsFolder':
        return failing ? { error: 'open folder: simulated failure' } : { result: null };
      case 'GetAutostart':
        return failing ? { error: 'read autostart: simulated failure' } : { result: this.autostart };
      case 'SetAutostart':
        if (failing) {
          return { result: { code: 'autostart_failed', message: 'failed to change the autostart setting: write autostart entry: permission denied' } };
        }
        this.autostart = Boolean(args[0]);
        return { result: null };
      case 'CheckForUpdates':
        if (failing) return { result: { error: { code: 'update_check_failed', message: 'contact update server: connection timed out' } } };
        if (!this.available) {
          this.log('INFO', 'no update available', 'updater', { current: this.appInfo.version, latest: this.appInfo.version });
          return { result: {} };
        }
        this.latest = this.available;
        return { result: { release: this.available } };
      case 'DownloadAndInstallUpdate':
        return this.downloadAndInstall(failing);
      case 'BringToFront':
        return { result: null };
      case 'GetFeed':
        return failing ? { error: 'read feed: simulated failure' } : { result: clone(this.feed) };
      default:
        return { error: `unknown operation ${op}` };
    }
  }

  private validate(c: Config): string {
    const r = c.cash_register;
    if (r.type !== 'tcp' && r.type !== 'com') return `cash_register.type must be "tcp" or "com", got "${r.type}"`;
    if (!['', 'elzab', 'postnet'].includes(r.protocol)) return `cash_register.protocol must be "", "elzab" or "postnet", got "${r.protocol}"`;
    if (!Number.isInteger(r.tcp.port) || r.tcp.port < 1 || r.tcp.port > 65535) return `cash_register.tcp.port out of range: ${r.tcp.port}`;
    if (!['none', 'even', 'odd'].includes(r.com.parity)) return `cash_register.com.parity must be none/even/odd, got "${r.com.parity}"`;
    if (c.printers.length === 0) return 'printers list is empty';
    const empty = c.printers.findIndex((p) => p.label === '');
    if (empty >= 0) return `printers[${empty}].label is empty`;
    if (!['uk', 'en', 'ru'].includes(c.language)) return `language must be one of "uk"/"en"/"ru", got "${c.language}"`;
    return '';
  }

  private saveConfig(c: Config, failing: boolean): OpOutcome {
    const cause = failing ? 'write config: open config.json: permission denied' : this.validate(c);
    if (cause) return { result: { code: 'config_save_failed', message: `failed to save configuration: ${cause}` } };
    const languageChanged = c.language !== this.config.language;
    this.config = clone(c);
    this.log('INFO', 'config saved', 'config');
    if (languageChanged && c.language !== '') {
      this.language = c.language === 'ru' ? 'ru' : 'en';
      this.log('INFO', 'language changed', '', { language: this.language });
    }
    return { result: null };
  }

  private testPrint(label: string, failing: boolean): Payload | null {
    const slot = this.config.printers.find((p) => p.label === label);
    let fail: Payload | null = null;
    if (!slot) {
      fail = { code: 'printer_slot_unknown', params: { label }, message: `printer with label "${label}" not found in configuration` };
    } else if (slot.default === '') {
      fail = { code: 'printer_not_selected', params: { slot: label }, message: `no system printer selected for slot "${label}"` };
    } else if (!this.printers.some((p) => p.name === slot.default)) {
      const available = this.printers.map((p) => p.name).join(', ');
      fail = {
        code: 'printer_missing',
        params: { printer: slot.default, available },
        message: `printer "${slot.default}" is not installed on this system (available: ${available})`,
      };
    } else if (failing || slot.default.includes('(offline)')) {
      fail = { code: 'print_failed', params: { printer: slot.default }, message: `printing on "${slot.default}" failed: the printer is stopped` };
    }
    if (fail) {
      this.log('ERROR', 'test print failed', 'printing', { label, error: fail.message });
      return fail;
    }
    this.log('INFO', 'test page printed', 'printing', { label, printer: slot!.default });
    return null;
  }

  private testRegister(failing: boolean): { status?: Status; error?: Payload } {
    const r = this.config.cash_register;
    if (r.protocol === '') {
      return { error: { code: 'register_not_connected', message: 'cash register protocol is not configured; open Settings to pick one' } };
    }
    const target = r.type === 'tcp' ? `${r.tcp.host}:${r.tcp.port}` : r.com.port;
    if (failing) {
      this.log('ERROR', 'register test failed', 'fiscal', { target });
      return {
        error: {
          code: 'register_connect_failed',
          params: { target },
          message: `cannot reach the cash register at ${target}: connection refused`,
        },
      };
    }
    this.log('INFO', 'register test passed', 'fiscal', { target });
    return { status: { ...this.registerStatus } };
  }

  private reconnect(): void {
    for (const name of ['printer', 'cash'] as const) {
      this.setStatus(name, 'reconnecting');
      this.later(Math.max(this.options.connectMs, 60) * (name === 'printer' ? 0.8 : 1.2), () => this.setStatus(name, 'connected'));
    }
  }

  private downloadAndInstall(failing: boolean): Promise<OpOutcome> {
    const release = this.latest;
    if (!release) {
      return Promise.resolve({ result: { code: 'update_no_pending', message: 'no pending update — run a check first' } });
    }
    return new Promise((resolve) => {
      let percent = 0;
      const step = () => {
        percent = Math.min(100, percent + 6 + Math.floor(this.random() * 9));
        this.emit('update:progress', { percent });
        if (failing && percent >= 40) {
          resolve({ result: { code: 'update_download_failed', message: 'download installer: connection reset by peer' } });
          return;
        }
        if (percent < 100) {
          this.later(this.downloadStepMs, step);
          return;
        }
        this.log('INFO', 'installer started', 'updater', { version: release.version });
        this.emit('update:installing', null);
        resolve({ result: null });
      };
      this.later(this.downloadStepMs, step);
    });
  }

  private seedLogs(): void {
    const start = Date.now() - 90_000;
    const at = (s: number) => new Date(start + s * 1000).toISOString();
    const seed: Entry[] = [
      { time: at(0), level: 'INFO', message: 'starting', component: '', fields: { version: this.appInfo.version } },
      { time: at(0.2), level: 'INFO', message: 'config loaded', component: 'config', fields: { path: `${this.appInfo.configDir}/config.json` } },
      { time: at(1.1), level: 'INFO', message: 'connecting', component: 'PrinterWebSocket', fields: { url: this.appInfo.printWsUrl } },
      { time: at(1.1), level: 'INFO', message: 'connecting', component: 'CashRegisterWebSocket', fields: { url: this.appInfo.cashWsUrl } },
      { time: at(12), level: 'WARN', message: 'download attempt failed', component: 'printing', fields: { attempt: 1, error: 'unexpected status 502 Bad Gateway' } },
      { time: at(14), level: 'INFO', message: 'print job completed', component: 'printing', fields: { printer: 'Zebra ZD421', id: 1715678412345 } },
      { time: at(40), level: 'ERROR', message: 'fiscal task failed', component: 'fiscal', fields: { error: 'cash register did not answer status query: context deadline exceeded' } },
      { time: at(61), level: 'INFO', message: 'fiscal task completed', component: 'fiscal', fields: { kind: 'fiscal_receipt', lines: 7 } },
    ];
    this.logs.push(...seed);
  }

  private simulateStep(): void {
    const r = this.random();
    if (r < 0.5) {
      const label = this.random() < 0.7 ? 'Label Printer' : 'Factura Printer';
      const f = this.random();
      let fail: Payload | null = null;
      if (f < 0.1) fail = { code: 'download_failed', params: { attempts: '3' }, message: 'failed to download file after 3 attempts: unexpected status 404 Not Found' };
      else if (f < 0.15) fail = { code: 'printer_missing', params: { printer: 'Zebra ZD420', available: this.printers.map((p) => p.name).join(', ') }, message: 'printer "Zebra ZD420" is not installed on this system' };
      this.printJob({ label, fail, afterMs: 800 + this.random() * 1800 });
    } else if (r < 0.85) {
      const k = this.random();
      const kind = k < 0.72 ? 'fiscal_receipt' : k < 0.82 ? 'cancel_receipt' : k < 0.94 ? 'open_drawer' : 'daily_report';
      const f = this.random();
      let fail: Payload | null = null;
      if (f < 0.1) fail = { code: 'register_timeout', params: { target: '127.0.0.1:6666' }, message: 'cash register did not answer status query: context deadline exceeded' };
      else if (f < 0.14) fail = { code: 'register_device_error', params: { detail: 'paper end' }, message: 'cash register reported status paper end' };
      this.fiscalTask({ kind, fail, afterMs: 1200 + this.random() * 2500 });
    } else if (r < 0.92) {
      const name = this.random() < 0.5 ? 'printer' : 'cash';
      this.setStatus(name, 'reconnecting');
      this.later(2500, () => this.setStatus(name, 'connected'));
    } else {
      this.log('WARN', 'download attempt failed', 'printing', { attempt: 1, error: 'unexpected status 502 Bad Gateway' });
    }
    this.later(2500 + this.random() * 4000, () => this.simulateStep());
  }
}
