'use strict';
// Loads the console page in headless Chromium with a fake host: window.ipc
// records every posted command in window.__sent, snapshots go in through
// window.__tavrin, and the page clock is under the test's control.
const path = require('node:path');
const fs = require('node:fs');
const { chromium } = require('playwright-core');

const PAGE = path.resolve(__dirname, '../../page/console.html');
const CHROMIUM = process.env.TAVRIN_CHROMIUM || '/usr/bin/chromium';

function chromiumAvailable() {
  try { fs.accessSync(CHROMIUM, fs.constants.X_OK); return true; } catch { return false; }
}

async function launch() {
  return chromium.launch({
    executablePath: CHROMIUM,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
}

// Opens the page. opts: popup, colorScheme, reducedMotion, viewport, time.
async function open(browser, opts = {}) {
  const context = await browser.newContext({
    locale: 'en-GB', timezoneId: 'UTC',
    viewport: opts.viewport || (opts.popup ? { width: 430, height: 860 } : { width: 1000, height: 700 }),
    colorScheme: opts.colorScheme || 'light',
    reducedMotion: opts.reducedMotion || 'no-preference',
  });
  const popup = !!opts.popup;
  await context.addInitScript((p) => {
    window.__sent = [];
    window.ipc = { postMessage: (m) => window.__sent.push(JSON.parse(m)) };
    if (p) window.__tavrinPopup = true;
  }, popup);
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  // Paused, so that only tick() moves the page's timers. A Monday unless
  // opts.time says otherwise. The clock runs from install to the pause, so
  // it is installed a minute early: however long a loaded machine takes
  // between the two, the pause is still ahead of it.
  const start = new Date(opts.time || '2026-03-02T09:00:00Z');
  await page.clock.install({ time: new Date(start.getTime() - 60_000) });
  await page.clock.pauseAt(new Date(start.getTime() + 1000));
  await page.goto('file://' + PAGE);
  const h = {
    page, context, errors,
    feed: (snap) => page.evaluate((s) => window.__tavrin(s), snap),
    toast: (m, k) => page.evaluate(([a, b]) => window.__toast(a, b), [m, k]),
    sent: () => page.evaluate(() => window.__sent),
    clearSent: () => page.evaluate(() => { window.__sent.length = 0; }),
    text: (sel = '#view') => page.locator(sel).innerText(),
    tick: (ms) => page.clock.runFor(ms),
    click: (sel) => page.locator(sel).first().click(),
    close: () => context.close(),
  };
  return h;
}

// Snapshot builders: small, complete objects that tests adjust.
function live(over = {}) {
  return {
    effectiveSeconds: 2760, scheduleSeconds: 9300, budgetSeconds: 2760,
    budgetDaySeconds: -1, budgetWeekSeconds: -1, extensionSeconds: 0,
    locked: false, reason: null, nextOpen: null, usedTodaySeconds: 4440,
    buckets: [], askFirst: [], __adjust: 0, __stale: null, ...over,
  };
}
function child(user, over = {}) {
  return { user, wake: '07:00', bedtime: '20:00', daily: 120, paired: false, learningKhan: false, live: live(), ...over };
}
function snap(over = {}) {
  return {
    configured: true, paired: false, children: [child('mia')], candidates: [], deviceCode: null,
    qr: null, invited: false, secsLeft: null, viewer: { user: 'dad', isWard: false }, ...over,
  };
}
function ward(over = {}) {
  return snap({ paired: true, viewer: { user: 'mia', isWard: true }, ...over });
}

module.exports = { chromiumAvailable, launch, open, live, child, snap, ward, PAGE };
