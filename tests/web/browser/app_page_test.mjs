// Drives the remote-control page in headless Chromium against the real application.
// Usage: node app_page_test.mjs URL SCREENSHOT.png MODE
//   MODE "running": the application can listen (START, RESYNC and the bar are exercised);
//   MODE "stopped": it cannot, the page works on a stopped application.
// Prints one line per step ("step:NAME" or "step:NAME:VALUE"), "ok" at the end or "fail:REASON".
import { chromium } from 'playwright-core';

const [url, shot, mode] = process.argv.slice(2);
const running = mode === 'running';
const STEP_MS = 10000;
const TAP_GAP_MS = 500;
const say = (line) => process.stdout.write(line + '\n');
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const browser = await chromium.launch({
  executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
  headless: true,
  timeout: 30000,
  args: ['--disable-gpu', '--disable-background-networking', '--disable-component-update', '--no-first-run'],
});

let failed = false;
let page = null;
try {
  const context = await browser.newContext({
    viewport: { width: 390, height: 844 }, deviceScaleFactor: 2, isMobile: true, hasTouch: true,
  });
  page = await context.newPage();
  page.setDefaultTimeout(STEP_MS);
  const host = new URL(url).host;
  const foreign = [];
  page.on('request', (r) => { if (new URL(r.url()).host !== host) foreign.push(r.url()); });
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  const text = (sel) => page.textContent(sel);

  await page.goto(url);
  await page.waitForFunction(() => document.getElementById('conn').textContent === 'LIVE');
  if ((await text('#run')) !== 'STOPPED') throw new Error('a fresh application shows ' + (await text('#run')));
  if ((await text('#bpm')) !== '--.-') throw new Error('a fresh application shows BPM ' + (await text('#bpm')));
  say('step:connected');

  if (running) {
    await page.click('#btn-start');
    await page.waitForFunction(() => document.getElementById('run').textContent === 'LISTENING');
    say('step:started');
  }

  // Four taps half a second apart: 120 BPM in the application, shown back in the page.
  // A finger on the button at fixed instants (no waiting for the page between the taps).
  const box = await page.locator('#btn-tap').boundingBox();
  const t0 = Date.now();
  for (let i = 0; i < 4; ++i) {
    await sleep(Math.max(0, t0 + i * TAP_GAP_MS - Date.now()));
    await page.touchscreen.tap(box.x + box.width / 2, box.y + box.height / 2);
  }
  await page.waitForFunction(() => /^\d+\.\d\d$/.test(document.getElementById('bpm').textContent));
  await sleep(400);  // the last tap's answer and the stream event after it
  say('step:tapped:' + (await text('#bpm')));

  if (running) {
    await page.click('#btn-resync');
    const seen = new Set();
    const end = Date.now() + 2500;
    while (Date.now() < end) {
      const b = await page.getAttribute('#bar .seg.cur', 'data-beat', { timeout: 1000 }).catch(() => null);
      if (b !== null) seen.add(b);
      await sleep(40);
    }
    if (seen.size < 3) throw new Error('the bar shows only positions ' + [...seen].join(','));
    say('step:bar-running:' + [...seen].sort().join(''));
  }

  // What the page shows is what the application holds.
  const state = await page.evaluate(() => fetch('api/state', { cache: 'no-store' }).then((r) => r.json()));
  if ((await text('#bpm')) !== state.bpm.toFixed(2)) throw new Error('page BPM differs from the state');
  if ((await text('#presets .preset.active')) !== state.preset) throw new Error('active preset differs');
  say('step:state-shown');

  await page.click('#presets .preset >> text="Rock / Live"');
  await page.waitForFunction(
    () => document.querySelector('#presets .preset.active')?.textContent === 'Rock / Live');
  say('step:preset-switched');

  if (running) await page.waitForSelector('#bar .seg.cur');
  await page.screenshot({ path: shot, fullPage: true });
  say('step:screenshot');

  if (foreign.length) throw new Error('requests outside the application: ' + foreign.join(' '));
  if (errors.length) throw new Error('page errors: ' + errors.join(' | '));
} catch (e) {
  failed = true;
  say('fail:' + String(e.message || e).split('\n')[0]);
  if (page) await page.screenshot({ path: shot.replace(/\.png$/, '-failed.png'), fullPage: true }).catch(() => {});
} finally {
  await browser.close();
}
if (!failed) say('ok');
process.exit(failed ? 1 : 0);
