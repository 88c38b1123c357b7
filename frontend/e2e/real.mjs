// End-to-end walk of the page served by the real agent (`quillmark --serve`) in Debian's Chromium, with the
// operator-server simulator (qm-opsim), the register simulator (qm-regsim) and a cups-pdf queue behind it.
// A newcomer's path: set the token, map both printer slots and the register, save; print a test page; watch
// a server print and a fiscal receipt finish in the feed; check the register; clear the queue; follow the
// log; save the diagnostics; reload and find the feed again; the same screens in Russian. Stops at the first
// failed step, with a screenshot of it. Screenshots go to test-results/<prefix>-*.png (real- by default).
//
// Usage: node e2e/real.mjs --page <the agent's page URL with ?t=> --opsim <qm-opsim HTTP base URL>
//          --register <host:port of qm-regsim> --queue <CUPS queue> --pdf-dir <where the queue writes>
//          --token <the token qm-opsim expects> [--agent-pid <pid>: stopped at the end, to see the page say so]
//          [--windows] [--shots <file name prefix of the screenshots>]
// scripts/test-page-real starts everything and runs this.
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readdirSync, rmSync, statSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { parseArgs } from 'node:util';
import { chromium } from 'playwright-core';

const { values: opt } = parseArgs({
  options: {
    page: { type: 'string' },
    opsim: { type: 'string' },
    register: { type: 'string' },
    queue: { type: 'string', default: process.env.QM_CUPS_QUEUE ?? 'QM_PDF' },
    'pdf-dir': { type: 'string' },
    token: { type: 'string' },
    'agent-pid': { type: 'string' },
    // The Windows agent under Wine: it prints through a stand-in SumatraPDF.exe that copies each document
    // into --pdf-dir, and the paths it shows are Wine's (drive Z: is the Unix root).
    windows: { type: 'boolean', default: false },
    shots: { type: 'string', default: 'real' },
  },
});
for (const k of ['page', 'opsim', 'register', 'pdf-dir', 'token']) {
  if (!opt[k]) {
    console.error(`real.mjs: --${k} is required`);
    process.exit(2);
  }
}
const [regHost, regPort] = opt.register.split(':');

const here = dirname(fileURLToPath(import.meta.url));
const shots = join(here, '..', 'test-results');
mkdirSync(shots, { recursive: true });
for (const f of readdirSync(shots)) if (f.startsWith(`${opt.shots}-`)) rmSync(join(shots, f));

const T = 15_000;
const words = {
  en: {
    settings: 'Settings', save: 'Save', token: 'Authorization token', test: 'Test', ok: 'All systems operational',
    noProtocol: 'Choose the cash register protocol in Settings', labelPrint: 'Label print', receipt: 'Fiscal receipt', done: 'Done',
    testRegister: 'Test register', online: 'Register online · paper OK', clearQueue: 'Clear queue', cleared: 'Queue cleared',
    logs: 'Logs', dashboard: 'Dashboard', report: 'Report', saved: 'Report saved: ', sent: (q) => `Test page sent to “${q}”`,
    protocol: 'Register protocol', elzab: 'EZLAB (Elzab)', host: 'IP address', port: 'Port', cancel: 'Cancel',
    language: 'Language: English',
  },
  ru: {
    settings: 'Настройки', dashboard: 'Панель', logs: 'Журнал', ok: 'Все системы работают', language: 'Язык: Русский',
  },
};
const w = words.en;

const browser = await chromium.launch({
  executablePath: process.env.QM_CHROMIUM ?? '/usr/bin/chromium',
  headless: true,
  args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync'],
});
const context = await browser.newContext({ viewport: { width: 1100, height: 760 }, deviceScaleFactor: 1, locale: 'en-GB' });
const page = await context.newPage();
const errors = [];
page.on('pageerror', (e) => errors.push(String(e)));
page.on('console', (m) => {
  if (m.type() === 'error') errors.push(m.text());
});

let passed = 0;
let current = '';
const shot = (name) => page.screenshot({ path: join(shots, `${opt.shots}-${name}.png`) });

async function step(name, fn) {
  current = name;
  try {
    await fn();
    passed++;
    console.log(`  ok    ${name}`);
  } catch (e) {
    console.log(`  FAIL  ${name}\n        ${String(e?.message ?? e).split('\n').slice(0, 8).join('\n        ')}`);
    const file = `failed-${name.replace(/[^a-z0-9]+/gi, '-').replace(/-+$/, '')}`;
    await shot(file).catch(() => {});
    console.log(`        screenshot: ${join(shots, `${opt.shots}-${file}.png`)}`);
    await browser.close();
    console.log(`real walk: ${passed} passed, stopped at "${current}"`);
    process.exit(1);
  }
}

async function visible(text, within = page) {
  await within.getByText(text, { exact: false }).first().waitFor({ state: 'visible', timeout: T });
}

async function control(path, body) {
  const res = await fetch(`${opt.opsim}${path}`, {
    method: body === undefined ? 'GET' : 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await res.text();
  if (!res.ok) throw new Error(`${path}: ${res.status} ${text}`);
  return JSON.parse(text);
}

const pdfs = () => (existsSync(opt['pdf-dir']) ? readdirSync(opt['pdf-dir']).filter((f) => f.endsWith('.pdf')) : []);

/** The CUPS job numbers of our queue; other users of the machine print into the same PDF folder. */
function queueJobs() {
  const out = execFileSync('lpstat', ['-W', 'all', '-o', opt.queue], { encoding: 'utf8' });
  return new Set([...out.matchAll(new RegExp(`^${opt.queue}-(\\d+)\\s`, 'gm'))].map((m) => m[1]));
}

/** Waits for a PDF of our queue that was not there before; cups-pdf writes it shortly after the job. */
async function newPdf(before, timeout = 30_000) {
  const end = Date.now() + timeout;
  while (Date.now() < end) {
    const fresh = pdfs().filter((f) => !before.includes(f));
    if (fresh.length && opt.windows) {
      const done = fresh.find((f) => statSync(join(opt['pdf-dir'], f)).size > 0);
      if (done) return done;
    } else if (fresh.length) {
      const ours = queueJobs();
      for (const f of fresh) {
        const job = /-job_(\d+)\.pdf$/.exec(f)?.[1];
        if (job && ours.has(job) && statSync(join(opt['pdf-dir'], f)).size > 0) return f;
      }
    }
    await new Promise((r) => setTimeout(r, 250));
  }
  throw new Error(`no new PDF for ${opt.queue} in ${opt['pdf-dir']} within ${timeout / 1000} s`);
}

const dialog = () => page.getByRole('dialog', { name: w.settings });
async function openSettings() {
  await page.locator('.commands').getByRole('button', { name: w.settings }).click();
  await dialog().getByText(w.token).waitFor({ timeout: T });
}

/** Chooses an option of a drop-down by keyboard: open, type the name, Enter. */
async function pickByKeyboard(name, option) {
  const box = dialog().getByRole('combobox', { name });
  await box.focus();
  await page.keyboard.press('ArrowDown');
  await page.getByRole('listbox').waitFor({ timeout: T });
  await page.keyboard.type(option, { delay: 20 });
  const active = await box.getAttribute('aria-activedescendant');
  const label = active ? await page.locator(`[id="${active}"]`).textContent() : null;
  if (label !== option && label !== `${option} (default)`) throw new Error(`type-ahead "${option}" highlighted ${JSON.stringify(label)}`);
  await page.keyboard.press('Enter');
  await page.getByRole('listbox').waitFor({ state: 'detached', timeout: T });
  const shown = await box.textContent();
  if (shown !== option && shown !== `${option} (default)`) throw new Error(`${name} shows ${JSON.stringify(shown)}`);
}

console.log('[real agent]');
await step('the page opens from its secret address, which then leaves the address bar', async () => {
  await page.emulateMedia({ reducedMotion: 'reduce' });
  await page.goto(opt.page);
  if (new URL(page.url()).searchParams.has('t')) throw new Error(`the secret stayed in ${page.url()}`);
  if ((await page.title()) !== 'Kv. Printer') throw new Error(`title ${await page.title()}`);
  await page.getByTestId('splash').waitFor({ state: 'detached', timeout: T });
  if (await page.getByTestId('agent-down').count()) throw new Error('the page says the agent cannot be reached');
});

await step('a fresh agent: no token, so both servers are down; no register protocol, so the banner asks for one', async () => {
  // The server refused the empty token before the page opened; the page sees the connections stopped.
  for (const card of ['printer', 'cash']) await page.locator(`[data-card="${card}"][data-tone="bad"]`).waitFor({ timeout: T });
  await visible(w.noProtocol, page.getByTestId('banner'));
  await shot('en-first-start');
});

await step('settings: token, both printer slots (by keyboard), the register; save', async () => {
  await openSettings();
  await dialog().getByPlaceholder('Token from the admin panel').fill(opt.token);
  await pickByKeyboard('Factura Printer', opt.queue);
  await pickByKeyboard('Label Printer', opt.queue);
  await dialog().getByRole('combobox', { name: w.protocol }).click();
  await page.getByRole('option', { name: w.elzab }).click();
  await dialog().getByRole('button', { name: 'TCP / network' }).click();
  await dialog().getByLabel(w.host, { exact: true }).fill(regHost);
  await dialog().getByLabel(w.port, { exact: true }).fill(regPort);
  await shot('en-settings');
  await dialog().getByRole('button', { name: w.save }).click();
  await dialog().waitFor({ state: 'detached', timeout: T });
  await visible(w.ok);
  if (await page.getByTestId('banner').count()) throw new Error(`banner still shown: ${await page.getByTestId('banner').textContent()}`);
});

await step('a test print on the label slot produces a PDF', async () => {
  const before = pdfs();
  await openSettings();
  await dialog().locator('[data-slot="Label Printer"]').getByRole('button', { name: w.test }).click();
  await visible(w.sent(opt.queue), dialog());
  await newPdf(before);
  // Escape closes the settings as a click outside would, and the focus goes back to the button.
  await page.keyboard.press('Escape');
  await dialog().waitFor({ state: 'detached', timeout: T });
  const focused = await page.evaluate(() => document.activeElement?.textContent ?? '');
  if (!focused.includes(w.settings)) throw new Error(`focus on ${JSON.stringify(focused)} after the dialog closed`);
});

await step('the manual update check finds nothing newer', async () => {
  await openSettings();
  await dialog().getByRole('button', { name: 'Check for updates' }).click();
  const line = dialog().getByTestId('update-line');
  await line.filter({ hasNotText: 'Checking…' }).waitFor({ timeout: 30_000 });
  const text = await line.textContent();
  if (text !== 'You are on the latest version') throw new Error(`update line ${text}`);
  await page.keyboard.press('Escape');
  await page.getByRole('dialog').first().waitFor({ state: 'detached', timeout: T });
});

let jobFile = '';
let receiptId = '';
await step('a print from the server shows in the feed as done, and its PDF lands', async () => {
  const before = pdfs();
  const r = await control('/control/print', { document: 'label', printer_label: 'Label Printer' });
  if (r.sent < 1) throw new Error(`the print request reached ${r.sent} connections`);
  jobFile = new URL(r.pdf_url).pathname.split('/').pop();
  const item = page.locator('.feed-recent .feed-item', { hasText: jobFile });
  await item.waitFor({ timeout: T });
  await item.locator('.feed-state.ok').waitFor({ timeout: 30_000 });
  await newPdf(before);
});

await step('a fiscal receipt from the server shows success', async () => {
  const r = await control('/control/fiscal', {});
  if (r.sent < 1) throw new Error(`the fiscal task reached ${r.sent} connections`);
  receiptId = `fiscal-${r.uuid}`;
  const item = page.locator(`.feed-recent .feed-item[data-id="${receiptId}"]`);
  await item.waitFor({ timeout: T });
  await item.getByText(w.receipt).waitFor({ timeout: T });
  await item.locator('.feed-state.ok').waitFor({ timeout: 30_000 });
  await shot('en-dashboard');
});

await step('the register check shows the register status', async () => {
  await page.locator('.commands').getByRole('button', { name: w.testRegister }).click();
  await visible(w.online, page.locator('[data-card="register"]'));
});

await step('clearing the queue asks first and reports success', async () => {
  await page.locator('.commands').getByRole('button', { name: w.clearQueue }).click();
  const confirm = page.getByRole('dialog', { name: w.clearQueue });
  await confirm.waitFor({ timeout: T });
  await confirm.getByRole('button', { name: w.clearQueue }).click();
  await visible(w.cleared);
  await confirm.waitFor({ state: 'detached', timeout: T });
  const state = await control('/control/state');
  const queue = state.queue ?? [];
  if (queue.length !== 0) throw new Error(`the server queue still holds ${JSON.stringify(queue)}`);
});

await step('the log shows live lines', async () => {
  await page.getByRole('tab', { name: w.logs }).click();
  await page.locator('.log-row').first().waitFor({ timeout: T });
  const r = await control('/control/print', { document: 'invoice', printer_label: 'Label Printer' });
  const id = JSON.parse(r.frame).data?.id;
  await page.locator('.log-row', { hasText: 'print job completed' }).last().waitFor({ timeout: 30_000 });
  if (id !== undefined) await page.locator('.log-row', { hasText: String(id) }).first().waitFor({ timeout: T });
  const ws = await page.locator('.log-fields').first().evaluate((el) => getComputedStyle(el).whiteSpace);
  if (ws !== 'pre-wrap') throw new Error(`log fields white-space ${ws}`);
  await shot('en-logs');
});

await step('the diagnostics report is saved in the settings folder, for the user alone', async () => {
  await page.getByRole('button', { name: w.report }).click();
  const line = page.getByTestId('logs-line');
  await line.getByText(w.saved).waitFor({ timeout: 30_000 });
  const shown = (await line.textContent()).slice(w.saved.length).trim();
  const path = opt.windows ? shown.replace(/^Z:/i, '').replaceAll('\\', '/') : shown;
  if (!existsSync(path)) throw new Error(`no report at ${shown}`);
  // File modes are the Linux agent's; on Windows the folder lies in the user's own profile.
  const mode = statSync(path).mode & 0o777;
  if (!opt.windows && mode !== 0o600) throw new Error(`report mode ${mode.toString(8)}`);
});

await step('after a reload the feed is still there', async () => {
  await page.reload();
  await page.getByTestId('splash').waitFor({ state: 'detached', timeout: T });
  await page.locator('.feed-item', { hasText: jobFile }).first().waitFor({ timeout: T });
  await page.locator(`.feed-item[data-id="${receiptId}"] .feed-state.ok`).waitFor({ timeout: T });
  // Two label prints and one receipt came from the server so far, each counted once.
  const count = await page.locator('.feed-count').textContent();
  if (count !== '3 jobs this session') throw new Error(`counter reads ${JSON.stringify(count)}`);
});

await step('one id per element, and no animation when the system asks for reduced motion', async () => {
  const dupes = await page.evaluate(() => {
    const ids = [...document.querySelectorAll('[id]')].map((e) => e.id);
    return ids.filter((id, i) => ids.indexOf(id) !== i);
  });
  if (dupes.length) throw new Error(`ids twice: ${dupes.join(', ')}`);
  const anim = await page.locator('.overall-dot').evaluate((el) => getComputedStyle(el, '::after').animationDuration);
  if (!/^(0s|1e-05s|0\.00001s)$/.test(anim)) throw new Error(`status ring animation ${anim}`);
});

await step('the same screens in Russian; the document language follows', async () => {
  await page.getByRole('combobox', { name: w.language }).click();
  await page.getByRole('option', { name: 'Русский' }).click();
  await visible(words.ru.ok);
  if ((await page.evaluate(() => document.documentElement.lang)) !== 'ru') throw new Error('html lang is not ru');
  await shot('ru-dashboard');
  await page.locator('.commands').getByRole('button', { name: words.ru.settings }).click();
  await page.getByRole('dialog', { name: words.ru.settings }).getByText('Токен авторизации').waitFor({ timeout: T });
  await shot('ru-settings');
  await page.keyboard.press('Escape');
  await page.getByRole('dialog').waitFor({ state: 'detached', timeout: T });
  await page.getByRole('tab', { name: words.ru.logs }).click();
  await page.locator('.log-row').first().waitFor({ timeout: T });
  await shot('ru-logs');
  await page.getByRole('tab', { name: words.ru.dashboard }).click();
});

await step('the language stays chosen after a reload; back to English', async () => {
  await page.reload();
  await visible(words.ru.ok);
  await page.getByRole('combobox', { name: words.ru.language }).click();
  await page.getByRole('option', { name: 'English' }).click();
  await visible(w.ok);
});

await step('no page errors', async () => {
  if (errors.length) throw new Error(errors.join('\n'));
});

if (opt['agent-pid']) {
  await step('when the agent stops, the page says it cannot reach it', async () => {
    process.kill(Number(opt['agent-pid']), 'SIGTERM');
    await page.getByTestId('agent-down').getByText('No connection to the agent. Retrying…').waitFor({ timeout: T });
    await shot('en-agent-gone');
  });
}

await browser.close();
console.log(`screenshots: ${shots}/${opt.shots}-*.png`);
console.log(`real walk: ${passed} passed`);
