'use strict';
// Writes pictures of the console page for the README:
//   node shots.js <output dir>
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { launch, open, live, child, snap, ward } = require('./harness');

const buckets = [
  { id: 'games', label: 'Games', usedSeconds: 1500, limitSeconds: 2700, remainingSeconds: 1200, weekLimitSeconds: -1, weekRemainingSeconds: -1, spent: false, capped: true },
  { id: 'video', label: 'Video', usedSeconds: 1800, limitSeconds: 1800, remainingSeconds: 0, weekLimitSeconds: -1, weekRemainingSeconds: -1, spent: true, capped: true },
];
const L = live({ budgetDaySeconds: 2760, budgetWeekSeconds: 15600, buckets, askFirst: [{ pkg: 'org.example.Paint', label: 'Paint' }], __adjust: 15 });
const kids = [child('mia', { live: L, paired: true, learningKhan: true }), child('leo', { wake: '07:30', bedtime: '19:30', daily: 90, live: live({ locked: true, reason: 'schedule', nextOpen: Date.parse('2026-03-03T07:30:00Z') / 1000 }) })];
const admin = snap({ paired: true, children: kids, deviceCode: '3f9a12c4 7be0d5a1 0c66e2f8 91ad4b37 e5f0a9c2 4d18b6e3 a7c2f051 6b9e83d4' });
const link = 'tavrin://pair?v=1&pk=3f9a12c47be0d5a10c66e2f891ad4b37e5f0a9c24d18b6e3a7c2f0516b9e83d4&relay=wss%3A%2F%2Frelay.example&secret=5b1e0c9d2a7f4e63';
let qr = null;
try { qr = execFileSync('qrencode', ['-t', 'SVG', '-m', '0', '-o', '-', '--', link]).toString(); qr = qr.slice(qr.indexOf('<svg')); } catch { /* empty square */ }

async function shot(browser, file, s, route, opts = {}) {
  const h = await open(browser, opts);
  await h.feed(s);
  if (route) await h.page.evaluate((r) => document.querySelector(`[data-route="${r}"]`).click(), route);
  await h.page.screenshot({ path: path.join(process.argv[2], file) });
  await h.close();
}

(async () => {
  const b = await launch();
  await shot(b, 'console-today-ward.png', ward({ children: kids }));
  await shot(b, 'console-today-admin.png', admin);
  await shot(b, 'console-rules.png', admin, 'time');
  await shot(b, 'console-connect.png', { ...admin, paired: false, children: kids.map((k) => ({ ...k, paired: false })), invited: true, secsLeft: 534, qr }, 'connect');
  await shot(b, 'console-popup.png', ward({ children: kids }), null, { popup: true });
  await shot(b, 'console-home-dark.png', admin, 'home', { colorScheme: 'dark' });
  await b.close();
})();
