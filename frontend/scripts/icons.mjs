// Renders the product icon (public/favicon.svg) into the PNG and ICO forms the page links to, with
// Debian's Chromium (playwright gives each launch a fresh temporary profile). Run after changing the artwork: node scripts/icons.mjs
import { readFileSync, writeFileSync } from 'node:fs';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const root = join(dirname(fileURLToPath(import.meta.url)), '..');
const svg = readFileSync(join(root, 'public/favicon.svg'), 'utf8');

// A maskable icon fills its whole square (the platform cuts its own shape); the drawing keeps to the
// central safe circle.
const maskable = (size) => `<html><body style="margin:0;background:#0b0f14">
  <img src="data:image/svg+xml;base64,${Buffer.from(svg).toString('base64')}" style="display:block;width:${size}px;height:${size}px"></body></html>`;
const plain = (size) => `<html><body style="margin:0;background:transparent">
  <img src="data:image/svg+xml;base64,${Buffer.from(svg).toString('base64')}" style="display:block;width:${size}px;height:${size}px"></body></html>`;

const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium',
  headless: true,
  args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
});
const shot = async (html, size) => {
  const page = await browser.newPage({ viewport: { width: size, height: size }, deviceScaleFactor: 1 });
  await page.setContent(html);
  await page.waitForFunction(() => [...document.images].every((i) => i.complete));
  const png = await page.screenshot({ omitBackground: true, clip: { x: 0, y: 0, width: size, height: size } });
  await page.close();
  return png;
};

const out = (name, data) => writeFileSync(join(root, 'public', name), data);
out('favicon-96x96.png', await shot(plain(96), 96));
out('apple-touch-icon.png', await shot(maskable(180), 180));
out('web-app-manifest-192x192.png', await shot(maskable(192), 192));
out('web-app-manifest-512x512.png', await shot(maskable(512), 512));

// An ICO holding PNG images of 16, 32 and 48 pixels.
const sizes = [16, 32, 48];
const images = [];
for (const s of sizes) images.push(await shot(plain(s), s));
const header = Buffer.alloc(6 + 16 * sizes.length);
header.writeUInt16LE(0, 0);
header.writeUInt16LE(1, 2);
header.writeUInt16LE(sizes.length, 4);
let offset = header.length;
sizes.forEach((s, i) => {
  const e = 6 + 16 * i;
  header.writeUInt8(s, e);
  header.writeUInt8(s, e + 1);
  header.writeUInt8(0, e + 2);
  header.writeUInt8(0, e + 3);
  header.writeUInt16LE(1, e + 4);
  header.writeUInt16LE(32, e + 6);
  header.writeUInt32LE(images[i].length, e + 8);
  header.writeUInt32LE(offset, e + 12);
  offset += images[i].length;
});
out('favicon.ico', Buffer.concat([header, ...images]));

await browser.close();
