// Drives the remote-control page in headless Chromium against a running server.
// Usage: node page_test.mjs URL SCREENSHOT.png
// Prints one line per step ("step:NAME"), "ok" at the end or "fail:REASON"; the C++ test reacts
// to "step:ready-for-drop" by stopping the server and to "step:offline-seen" by starting it again.
import { chromium } from 'playwright-core';

const [url, shot] = process.argv.slice(2);
const STEP_MS = 10000;
const say = (line) => process.stdout.write(line + '\n');

const browser = await chromium.launch({
  executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
  headless: true,
  timeout: 30000,
  args: ['--disable-gpu', '--disable-background-networking', '--disable-component-update', '--no-first-run'],
});

let failed = false;
let page = null;
const consoleLines = [];
try {
  const context = await browser.newContext({
    viewport: { width: 390, height: 844 }, deviceScaleFactor: 2, isMobile: true, hasTouch: true,
  });
  page = await context.newPage();
  page.on('console', (m) => consoleLines.push(m.type() + ': ' + m.text()));
  page.setDefaultTimeout(STEP_MS);
  const host = new URL(url).host;
  const foreign = [];
  page.on('request', (r) => { if (new URL(r.url()).host !== host) foreign.push(r.url()); });
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));

  await page.goto(url);
  await page.waitForFunction(() => document.getElementById('conn').textContent === 'LIVE');
  say('step:connected');

  const bpm = await page.textContent('#bpm');
  if (bpm !== '128.00') throw new Error('bpm shows ' + bpm);
  const bar = await page.getAttribute('#bar .seg.cur', 'data-beat');
  if (bar !== '2') throw new Error('bar shows ' + bar);
  if ((await page.textContent('#factor')) !== '×2') throw new Error('factor not shown');
  if ((await page.textContent('#conf')) !== '0.85') throw new Error('confidence not shown');
  if ((await page.textContent('#presets .preset.active')) !== 'Auto') throw new Error('active preset');
  say('step:state-shown');

  await page.tap('#btn-tap');
  say('step:tapped');

  await page.click('#presets .preset >> text="Rock / Live"');
  await page.waitForFunction(
    () => document.querySelector('#presets .preset.active')?.textContent === 'Rock / Live');
  say('step:preset-switched');

  await page.screenshot({ path: shot, fullPage: true });
  say('step:screenshot');

  say('step:ready-for-drop');
  await page.waitForFunction(() => document.body.classList.contains('offline'), null, { timeout: 15000 });
  if (!(await page.isVisible('#offline-banner'))) throw new Error('no disconnected banner');
  await page.screenshot({ path: shot.replace(/\.png$/, '-offline.png'), fullPage: true });
  say('step:offline-seen');
  await page.waitForFunction(() => document.getElementById('conn').textContent === 'LIVE', null,
    { timeout: 20000 });
  say('step:reconnected');

  if (foreign.length) throw new Error('requests outside the server: ' + foreign.join(' '));
  if (errors.length) throw new Error('page errors: ' + errors.join(' | '));
} catch (e) {
  failed = true;
  say('fail:' + String(e.message || e).split('\n')[0]);
  for (const l of consoleLines) say('console:' + l);
  if (page) {
    say('conn:' + (await page.textContent('#conn').catch(() => '?')));
    await page.screenshot({ path: shot.replace(/\.png$/, '-failed.png'), fullPage: true }).catch(() => {});
  }
} finally {
  await browser.close();
}
if (!failed) say('ok');
process.exit(failed ? 1 : 0);
