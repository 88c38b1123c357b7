// End-to-end walk of the built page in Debian's Chromium, against the fake agent: the dashboard with its
// live feed, the settings, the logs and the update dialog, in English and in Russian. Screenshots go to
// test-results/. Usage: node e2e/run.mjs [dist folder]
import { createServer } from 'node:http';
import { mkdirSync, readFileSync, statSync } from 'node:fs';
import { extname, join, normalize, resolve, sep, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = dirname(fileURLToPath(import.meta.url));
const root = resolve(process.argv[2] ?? join(here, '..', 'dist'));
const shots = join(here, '..', 'test-results');
mkdirSync(shots, { recursive: true });

const types = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript',
  '.css': 'text/css',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
  '.ico': 'image/x-icon',
  '.webmanifest': 'application/manifest+json',
};

function serve() {
  const server = createServer((req, res) => {
    const path = decodeURIComponent(new URL(req.url ?? '/', 'http://127.0.0.1').pathname);
    const file = normalize(join(root, path === '/' ? 'index.html' : path));
    if (!file.startsWith(root + sep)) {
      res.writeHead(403).end();
      return;
    }
    try {
      if (!statSync(file).isFile()) throw new Error('not a file');
      res.writeHead(200, { 'Content-Type': types[extname(file)] ?? 'application/octet-stream' });
      res.end(readFileSync(file));
    } catch {
      res.writeHead(404).end();
    }
  });
  return new Promise((ok) => server.listen(0, '127.0.0.1', () => ok(server)));
}

const words = {
  en: {
    name: 'English',
    ok: 'All systems operational',
    problem: 'Connection problems',
    settings: 'Settings',
    token: 'Authorization token',
    count: '6 jobs this session',
    labelPrint: 'Label print',
    receipt: 'Fiscal receipt',
    drawer: 'Open cash drawer',
    failed: 'Failed',
    downloadFailed: 'Could not download the file (3 attempts)',
    registerTimeout: 'The cash register is not responding',
    connected: 'Connected',
    error: 'Error',
    sent: 'Test page sent to “Zebra ZD421”',
    saveFailed: 'Could not save the settings',
    cancel: 'Cancel',
    logs: 'Logs',
    search: 'Search logs…',
    updateTitle: 'A new version is available',
    updateNow: 'Update now',
    downloading: 'Downloading…',
    installing: 'Launching the installer…',
    viewAll: 'View all',
    allTitle: 'All events',
    clearQueue: 'Clear queue',
    clearConfirm: "Drop every fiscal task queued on the server? This can't be undone.",
    cleared: 'Queue cleared',
    bannerProtocol: 'Choose the cash register protocol in Settings',
    registerOnline: 'Register online · paper running low',
    testRegister: 'Test register',
    upToDate: 'You are on the latest version',
    checkUpdates: 'Check for updates',
  },
  ru: {
    name: 'Русский',
    ok: 'Все системы работают',
    problem: 'Проблемы с соединением',
    settings: 'Настройки',
    token: 'Токен авторизации',
    count: 'Заданий за сеанс: 6',
    labelPrint: 'Печать этикетки',
    receipt: 'Фискальный чек',
    drawer: 'Открытие денежного ящика',
    failed: 'Ошибка',
    downloadFailed: 'Не удалось загрузить файл (3 попыток)',
    registerTimeout: 'Касса не отвечает',
    connected: 'Подключено',
    error: 'Ошибка',
    sent: 'Тестовая страница отправлена на «Zebra ZD421»',
    saveFailed: 'Не удалось сохранить настройки',
    cancel: 'Отмена',
    logs: 'Журнал',
    search: 'Поиск по журналу…',
    updateTitle: 'Доступна новая версия',
    updateNow: 'Обновить сейчас',
    downloading: 'Загрузка…',
    installing: 'Запуск установщика…',
    viewAll: 'Показать все',
    allTitle: 'Все события',
    clearQueue: 'Очистить очередь',
    clearConfirm: 'Удалить все фискальные задания из очереди на сервере? Это действие нельзя отменить.',
    cleared: 'Очередь очищена',
    bannerProtocol: 'Выберите протокол кассы в настройках',
    registerOnline: 'Касса на связи · бумага заканчивается',
    testRegister: 'Проверить кассу',
    upToDate: 'У вас последняя версия',
    checkUpdates: 'Проверить обновления',
  },
};

// The walk stops at the first failed step: later steps start from the state it left and would only fail in
// its wake. The page is photographed as the failure left it.
let passed = 0;
let failed = 0;
let skipped = 0;
let current = null; // { page, lang } of the walk in progress
async function step(name, fn) {
  if (failed > 0) {
    skipped++;
    return;
  }
  try {
    await fn();
    passed++;
    console.log(`  ok    ${name}`);
  } catch (e) {
    failed++;
    console.log(`  FAIL  ${name}\n        ${String(e?.message ?? e).split('\n').slice(0, 6).join('\n        ')}`);
    if (current) {
      const file = join(shots, `${current.lang}-FAILED.png`);
      try {
        await current.page.screenshot({ path: file });
        console.log(`        screenshot: ${file}`);
      } catch (s) {
        console.log(`        no screenshot: ${String(s?.message ?? s).split('\n')[0]}`);
      }
    }
  }
}

const T = 10_000;

async function visible(page, text, opts = {}) {
  await page.getByText(text, { exact: false, ...opts }).first().waitFor({ state: 'visible', timeout: T });
}

async function walk(browser, base, lang) {
  const w = words[lang];
  const context = await browser.newContext({ viewport: { width: 1100, height: 760 }, deviceScaleFactor: 1, locale: lang === 'ru' ? 'ru-RU' : 'en-GB' });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  page.on('console', (m) => {
    if (m.type() === 'error') errors.push(m.text());
  });
  const fake = (fn, arg) => page.evaluate(fn, arg);
  const shot = (name) => page.screenshot({ path: join(shots, `${lang}-${name}.png`) });
  current = { page, lang };

  console.log(`[${lang}]`);
  await step('the page loads, the splash finishes and leaves', async () => {
    await page.goto(`${base}/?fake=quiet`);
    await page.getByTestId('splash').waitFor({ state: 'visible', timeout: T });
    await shot('splash');
    await page.waitForFunction(
      () => [...document.querySelectorAll('[data-stage]')].every((s) => s.getAttribute('data-state') === 'done'),
      null,
      { timeout: T },
    );
    await page.getByTestId('splash').waitFor({ state: 'detached', timeout: T });
    if ((await page.title()) !== 'Kv. Printer') throw new Error(`title ${await page.title()}`);
  });

  if (lang === 'ru') {
    await step('the compact language picker switches the page to Russian', async () => {
      await page.locator('.header .lang-trigger').click();
      await page.getByRole('option', { name: w.name }).click();
      await visible(page, w.ok);
      const calls = await fake(() => window.__qmFake.calls.filter((c) => c.op === 'SetLanguage').map((c) => c.args[0]));
      if (calls.at(-1) !== 'ru') throw new Error(`SetLanguage calls: ${JSON.stringify(calls)}`);
    });
  }

  await step('header shows the version and the overall status', async () => {
    await visible(page, 'v2.2.0');
    await visible(page, w.ok);
    const tone = await page.getByTestId('overall').getAttribute('data-tone');
    if (tone !== 'ok') throw new Error(`overall tone ${tone}`);
  });

  await step('jobs and fiscal tasks fill the live feed', async () => {
    await fake(() => {
      const f = window.__qmFake;
      f.printJob({ label: 'Label Printer', url: 'https://orders.example.com/pdf/label-10421.pdf' });
      f.fiscalTask({ kind: 'fiscal_receipt', uuid: '3f1c9a7e-2b4d-4e8f-9a10-5c6d7e8f9a01' });
      f.printJob({
        label: 'Label Printer',
        url: 'https://orders.example.com/pdf/label-10422.pdf',
        fail: { code: 'download_failed', params: { attempts: '3' }, message: 'failed to download file after 3 attempts: 404' },
      });
      f.fiscalTask({
        kind: 'open_drawer',
        uuid: '9b2e4f60-7a1c-4d3e-8f5a-6b7c8d9e0f12',
        fail: { code: 'register_timeout', params: { target: '127.0.0.1:6666' }, message: 'cash register did not answer status query' },
      });
      f.printJob({ label: 'Factura Printer', url: 'https://orders.example.com/pdf/invoice-10423.pdf' });
      f.fiscalTask({ kind: 'fiscal_receipt', uuid: 'c4d5e6f7-0a1b-4c2d-9e3f-4a5b6c7d8e9f', afterMs: 600000 });
    });
    await visible(page, w.count);
    await visible(page, w.downloadFailed);
    await visible(page, w.registerTimeout);
    await visible(page, 'invoice-10423.pdf');
    const shown = await page.locator('.feed-recent .feed-item').count();
    if (shown !== 5) throw new Error(`${shown} items shown, want 5`);
    await visible(page, w.viewAll);
    await page.waitForTimeout(400); // let the entry animations settle for the picture
    await shot('dashboard');
  });

  await step('a connection error turns the card and the overall status red', async () => {
    await fake(() => window.__qmFake.setStatus('printer', 'error'));
    await visible(page, w.problem);
    await page.locator('[data-card="printer"][data-tone="bad"]').waitFor({ timeout: T });
    await fake(() => window.__qmFake.setStatus('printer', 'connected'));
    await visible(page, w.ok);
  });

  await step('the register check shows the paper state on the card', async () => {
    await fake(() => {
      window.__qmFake.registerStatus = { ...window.__qmFake.registerStatus, paperNearEnd: true };
    });
    await page.locator('.commands').getByRole('button', { name: w.testRegister }).click();
    await visible(page, w.registerOnline);
  });

  await step('all events dialog pages through the feed', async () => {
    await page.getByRole('button', { name: w.viewAll }).click();
    await visible(page, w.allTitle);
    const n = await page.locator('.feed-all .feed-item').count();
    if (n !== 6) throw new Error(`${n} items in the dialog`);
    await shot('all-events');
    await page.mouse.click(8, 8);
    await page.getByText(w.allTitle).waitFor({ state: 'detached', timeout: T });
  });

  await step('clearing the queue asks first and reports success', async () => {
    await page.locator('.commands').getByRole('button', { name: w.clearQueue }).click();
    await visible(page, w.clearConfirm);
    await shot('clear-queue');
    await page.locator('.dialog').getByRole('button', { name: w.clearQueue }).click();
    await visible(page, w.cleared);
  });

  await step('settings: a printer test saves the choice first and reports the printer', async () => {
    await page.locator('.commands').getByRole('button', { name: w.settings }).click();
    await visible(page, w.token);
    await page.getByRole('combobox', { name: 'Label Printer' }).click();
    await page.getByRole('option', { name: 'Zebra ZD421' }).click();
    await page.locator('[data-slot="Label Printer"] button.btn').click();
    await visible(page, w.sent);
    await page.locator('.dialog-body').evaluate((el) => el.scrollTo(0, 0));
    await shot('settings');
    const order = await fake(() => window.__qmFake.calls.map((c) => c.op).filter((op) => op === 'SaveConfig' || op === 'TestPrint').slice(-2));
    if (order.join(',') !== 'SaveConfig,TestPrint') throw new Error(`calls ${order}`);
  });

  await step('settings: the manual update check with nothing newer', async () => {
    await fake(() => {
      window.__qmFake.available = null;
    });
    await page.getByRole('button', { name: w.checkUpdates }).click();
    await visible(page, w.upToDate);
    await shot('settings-bottom');
  });

  await step('settings: a rejected save keeps the dialog open with the error', async () => {
    const port = page.locator('.field.port input');
    await port.fill('abc');
    await page.locator('.dialog-foot').getByRole('button', { name: w.settings === 'Settings' ? 'Save' : 'Сохранить' }).click();
    await visible(page, w.saveFailed);
    await port.fill('6666');
    await page.locator('.dialog-foot').getByRole('button', { name: w.cancel }).click();
    await page.getByText(w.token).waitFor({ state: 'detached', timeout: T });
  });

  await step('a missing register protocol shows the banner after the settings close', async () => {
    await fake(() => {
      window.__qmFake.config.cash_register.protocol = '';
    });
    await page.locator('.commands').getByRole('button', { name: w.settings }).click();
    await visible(page, w.token);
    await page.locator('.dialog-foot').getByRole('button', { name: w.cancel }).click();
    await visible(page, w.bannerProtocol);
    await shot('dashboard-banner');
    await fake(() => {
      window.__qmFake.config.cash_register.protocol = 'elzab';
    });
    await page.locator('.commands').getByRole('button', { name: w.settings }).click();
    await page.locator('.dialog-foot').getByRole('button', { name: w.cancel }).click();
    await page.getByTestId('banner').waitFor({ state: 'detached', timeout: T });
  });

  await step('logs: entries, level filter, search and live lines', async () => {
    await page.getByRole('tab', { name: w.logs }).click();
    await visible(page, 'download attempt failed');
    await page.getByRole('button', { name: 'WARN', exact: true }).click();
    const levels = await page.locator('.log-row .log-level').allTextContents();
    if (levels.length === 0 || levels.some((l) => l !== 'WARN')) throw new Error(`levels ${levels}`);
    await page.getByRole('button', { name: 'ERROR', exact: true }).click();
    await page.getByPlaceholder(w.search).fill('  DEADLINE Exceeded ');
    const msgs = await page.locator('.log-row .log-text').allTextContents();
    if (msgs.length !== 1 || msgs[0] !== 'fiscal task failed') throw new Error(`messages ${msgs}`);
    await page.getByPlaceholder(w.search).fill('');
    await page.getByRole('button', { name: lang === 'en' ? 'All' : 'Все', exact: true }).click();
    await fake(() => window.__qmFake.log('ERROR', 'print job failed', 'printing', { id: 1715678999000, error: 'printer "Zebra ZD420" is not installed' }));
    await page.locator('.log-row.error', { hasText: 'Zebra ZD420' }).waitFor({ timeout: T });
    await page.waitForTimeout(500);
    await shot('logs');
  });

  await step('update dialog: notes, progress and the installer start', async () => {
    await page.getByRole('tab', { name: lang === 'en' ? 'Dashboard' : 'Панель' }).click();
    await fake(() => {
      const f = window.__qmFake;
      f.available = {
        version: '2.3.0',
        notes: '## What is new\n- Faster label printing\n\n* The register test shows the paper state\nThanks for the reports.',
        assetName: 'quillmark_2.3.0_amd64.deb',
        assetSize: 18874368,
        publishedAt: '2024-05-14T09:30:00Z',
        pageUrl: 'https://github.com/tarnwell/kv_printer_releases/releases/tag/v2.3.0',
      };
      f.announceUpdate();
    });
    await visible(page, w.updateTitle);
    await visible(page, '18.0 MB');
    const heading = await page.locator('.notes h4').allTextContents();
    if (heading.join('|') !== 'What is new') throw new Error(`headings ${heading}`);
    const bullets = await page.locator('.notes .note-bullet').count();
    if (bullets !== 2) throw new Error(`${bullets} bullets`);
    await shot('update');
    await fake(() => {
      window.__qmFake.downloadStepMs = 350;
    });
    await page.getByRole('button', { name: w.updateNow }).click();
    await visible(page, w.downloading);
    await page.waitForFunction(() => Number(document.querySelector('[role=progressbar]')?.getAttribute('aria-valuenow')) >= 30, null, { timeout: T });
    await shot('update-progress');
    await visible(page, w.installing);
  });

  await step('no page errors', async () => {
    if (errors.length) throw new Error(errors.join('\n'));
  });
  await context.close();
}

const server = await serve();
const base = `http://127.0.0.1:${server.address().port}`;
const browser = await chromium.launch({
  executablePath: process.env.QM_CHROMIUM ?? '/usr/bin/chromium',
  headless: true,
  args: [
    '--no-sandbox',
    '--disable-gpu',
    '--disable-quic',
    '--no-first-run',
    '--disable-background-networking',
    '--disable-component-update',
    '--disable-sync',
  ],
});
try {
  for (const lang of ['en', 'ru']) {
    if (failed > 0) break;
    await walk(browser, base, lang);
  }
} finally {
  await browser.close();
  server.close();
}
console.log(`screenshots: ${shots}`);
console.log(`e2e: ${passed} passed, ${failed} failed${failed > 0 ? `, the walk stopped there (${skipped} steps of this walk not run)` : ''}`);
process.exit(failed === 0 && passed > 0 ? 0 : 1);
