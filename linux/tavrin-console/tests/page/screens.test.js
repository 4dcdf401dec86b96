'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { chromiumAvailable, launch, open, child, snap, ward } = require('./harness');

const skip = chromiumAvailable() ? false : 'chromium is not installed';
let browser;
test.before(async () => { if (!skip) browser = await launch(); });
test.after(async () => { if (browser) await browser.close(); });

const nav = (h, r) => h.page.evaluate((x) => document.querySelector(`[data-route="${x}"]`).click(), r);
const SVG = '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 4 4"><rect class="qrmark" width="2" height="2"/></svg>';

test('Home: setup with the chosen candidate, advice without candidates, overview', { skip }, async () => {
  const h = await open(browser);
  await h.feed(snap({ configured: false, children: [], candidates: ['mia', 'leo'] }));
  await nav(h, 'home');
  await h.page.locator('#setup-pick').selectOption({ label: 'leo' });
  await h.clearSent();
  await h.click('#setup');
  assert.equal(await h.page.locator('#setup').innerText(), 'Working…');
  assert.deepEqual(await h.sent(), [{ cmd: 'setup', user: 'leo' }]);

  await h.feed(snap({ configured: false, children: [], candidates: [] }));
  const t = await h.text();
  assert.ok(t.includes('No ordinary user accounts were found to manage. Create a standard account for your child in System Settings → Users, then come back.'));
  assert.equal(await h.page.locator('#setup').count(), 0);

  await h.feed(snap({
    candidates: [], paired: false,
    children: [child('mia', { daily: 90, wake: '07:30', bedtime: '20:30' }), child('leo', { live: null, paired: true }), child('', { live: null })],
  }));
  const o = await h.text();
  for (const w of ['Tavrin is protecting this computer', 'No phone yet', 'Mia', 'Kept on this device', '46 min left', '07:30 – 20:30',
    '1h 30m', 'Leo', 'Connected to a guardian', 'No live figures', 'Manage from your phone']) {
    assert.ok(o.includes(w), w);
  }
  assert.deepEqual(await h.page.locator('.avatar').allInnerTexts(), ['M', 'L', '?']);
  await h.page.locator('[data-open="1"]').click();
  assert.equal(await h.page.locator('#view').getAttribute('data-screen'), 'today');
  assert.match(await h.text(), /Leo today/);
  await h.close();
});

test('The rules: steppers, bounds, draft kept across a refresh, limits and learning posted', { skip }, async () => {
  const h = await open(browser);
  await h.feed(snap({ children: [child('mia', { wake: '23:30', bedtime: '00:00', daily: 30 }), child('leo', { wake: '07:15', daily: 585 })] }));
  await nav(h, 'time');
  const step = async (id, dir, n = 1) => { for (let i = 0; i < n; i++) await h.click(`[data-step="${id}"][data-dir="${dir}"]`); };
  const val = (id) => h.page.locator('#val-' + id).innerText();
  await step('wake', 1);
  assert.equal(await val('wake'), '00:00');
  await step('bedtime', -1);
  assert.equal(await val('bedtime'), '23:30');
  await step('daily', -1, 3);
  assert.equal(await val('daily'), '15 min');
  // A fresh snapshot must not undo the edits.
  await h.feed(snap({ children: [child('mia', { wake: '23:30', bedtime: '00:00', daily: 30 }), child('leo', { wake: '07:15', daily: 585 })] }));
  assert.equal(await val('wake'), '00:00');
  await h.clearSent();
  await h.click('#save-limits');
  assert.equal(await h.page.locator('#save-limits').innerText(), 'Working…');
  await h.feed(snap({ children: [child('mia'), child('leo', { wake: '07:15', daily: 585 })] }));

  await h.page.locator('#pick-time').selectOption({ label: 'Leo' });
  await step('wake', 1);
  assert.equal(await val('wake'), '07:45');
  await step('daily', 1, 3);
  assert.equal(await val('daily'), '10 hours');
  await h.click('#save-limits');
  await h.feed(snap({ children: [child('mia'), child('leo', { wake: '07:15', daily: 585 })] }));
  await h.page.locator('#khan').check();
  await h.click('#save-learning');
  assert.deepEqual(await h.sent(), [
    { cmd: 'limits', user: 'mia', wake: '00:00', bedtime: '23:30', daily: 15 },
    { cmd: 'limits', user: 'leo', wake: '07:45', bedtime: '20:00', daily: 600 },
    { cmd: 'learning', user: 'leo', khan: true },
  ]);

  // A ward reads the same rules as statements.
  await h.feed(ward({ children: [child('mia', { learningKhan: true, daily: 90 })] }));
  const t = await h.text();
  for (const w of ['This is what has been agreed for this computer. Only a grown-up can change it.', '07:00 – 20:00', '1h 30m',
    "Khan Academy is time-free — time you spend in it doesn't use up your screen time.", '← See today']) {
    assert.ok(t.includes(w), w);
  }
  assert.equal(await h.page.locator('[data-step], #save-limits, #khan').count(), 0);
  await h.close();
});

test('Connect: invite, picture, countdown, one-second refresh, expiry and pairing', { skip }, async () => {
  const h = await open(browser);
  await h.feed(snap({ deviceCode: '0123abcd 0123abcd 0123abcd 0123abcd 0123abcd 0123abcd 0123abcd 0123abcd' }));
  await nav(h, 'connect');
  assert.match(await h.text(), /Show the pairing code/);
  assert.equal(await h.page.locator('.qr.empty').count(), 1);
  await h.clearSent();
  await h.tick(3000);
  assert.deepEqual(await h.sent(), [], 'no polling before an invite');
  await h.click('#invite');
  assert.deepEqual(await h.sent(), [{ cmd: 'invite' }]);

  await h.feed(snap({ invited: true, secsLeft: 599, qr: SVG }));
  assert.equal(await h.page.locator('.qr svg .qrmark').count(), 1);
  assert.match(await h.text(), /this code expires in 9 min 59s\./);
  await h.clearSent();
  await h.tick(3000);
  assert.equal((await h.sent()).filter((m) => m.cmd === 'refresh').length, 3);
  await h.feed(snap({ invited: true, secsLeft: 42, qr: null }));
  assert.match(await h.text(), /this code expires in 42s\./);
  assert.equal(await h.page.locator('.qr.empty').count(), 1);

  // Pictures that are not a plain SVG document are never inserted.
  for (const bad of ['<svg onload="window.__pwn=1"></svg>', '<svg><script>window.__pwn=1</script></svg>',
    '<svg><a href="https://x"><rect/></a></svg>', '<img src=x onerror="window.__pwn=1">']) {
    await h.feed(snap({ invited: true, secsLeft: 30, qr: bad }));
    assert.equal(await h.page.locator('.qr.empty').count(), 1, bad);
    assert.equal(await h.page.locator('#view svg, #view img').count(), 0, bad);
  }
  assert.equal(await h.page.evaluate(() => window.__pwn), undefined);

  // Expired: the warning, no picture, and still polling while unpaired.
  await h.feed(snap({ invited: false, secsLeft: null, qr: null }));
  assert.match(await h.text(), /That code has expired\. Show a new one\./);
  assert.match(await h.text(), /Show a new pairing code/);
  assert.equal(await h.page.locator('.qr svg').count(), 0);
  await h.clearSent();
  await h.tick(2000);
  assert.equal((await h.sent()).length, 2);

  // The phone pairs: the paired screen, and the polling stops.
  await h.feed(snap({ paired: true }));
  assert.match(await h.text(), /Your phone is connected\./);
  await h.clearSent();
  await h.tick(3000);
  assert.deepEqual(await h.sent(), []);

  // Paired: a different phone gets a code and its countdown, polled, until the token is used.
  await h.click('#invite');
  assert.deepEqual(await h.sent(), [{ cmd: 'invite' }]);
  await h.feed(snap({ paired: true, invited: true, secsLeft: 300, qr: SVG }));
  assert.equal(await h.page.locator('.qr svg').count(), 1);
  assert.match(await h.text(), /this code expires in 5 min 00s\./);
  await h.clearSent();
  await h.tick(1000);
  assert.deepEqual(await h.sent(), [{ cmd: 'refresh' }]);
  await h.feed(snap({ paired: true, invited: false, qr: null }));
  assert.match(await h.text(), /Your phone is connected\./);
  assert.equal(await h.page.locator('.qr').count(), 0);
  await h.clearSent();
  await h.tick(2000);
  assert.deepEqual(await h.sent(), []);
  await h.close();
});

test('Connect by hand: trimmed link and subject; a blank link posts nothing', { skip }, async () => {
  const h = await open(browser);
  await h.feed(snap());
  await nav(h, 'connect');
  await h.click('#by-hand summary');
  await h.page.locator('#pair-link').fill('   \n ');
  await h.clearSent();
  await h.click('#pair');
  assert.deepEqual(await h.sent(), []);
  assert.equal(await h.page.locator('#toast').innerText(), 'Paste the pairing link');
  assert.equal(await h.page.locator('#toast').getAttribute('class'), 'show err');
  await h.page.locator('#pair-link').fill('  bunker://abc?relay=wss://r.example\n');
  await h.page.locator('#pair-subject').fill(' ' + 'A'.repeat(64) + ' ');
  // What was typed survives a refresh of the same screen.
  await h.feed(snap());
  assert.equal(await h.page.locator('#pair-subject').inputValue(), ' ' + 'A'.repeat(64) + ' ');
  await h.click('#pair');
  assert.equal(await h.page.locator('#pair').innerText(), 'Working…');
  assert.deepEqual(await h.sent(), [{ cmd: 'pair', link: 'bunker://abc?relay=wss://r.example', subject: 'A'.repeat(64) }]);
  await h.close();
});

test('Recovery: posts recovery with its own toast; a ward has neither screen', { skip }, async () => {
  const h = await open(browser);
  await h.feed(snap());
  await nav(h, 'recovery');
  const t = await h.text();
  for (const w of ["Lift all limits for now — resume when you're ready.", 'Put agreed limits back in force.',
    'Stop Tavrin entirely and unfreeze everything.', 'Opens the safety tool — it asks for your admin password.']) {
    assert.ok(t.includes(w), w);
  }
  await h.clearSent();
  await h.click('#recovery');
  assert.deepEqual(await h.sent(), [{ cmd: 'recovery' }]);
  assert.equal(await h.page.locator('#toast').innerText(), 'Opening Recovery…');
  assert.notEqual(await h.page.locator('#recovery').innerText(), 'Working…');
  await h.tick(2600);
  assert.equal(await h.page.locator('#toast.show').count(), 0);

  await h.feed(ward());
  assert.equal(await h.page.locator('#view').getAttribute('data-screen'), 'today');
  await nav(h, 'connect');
  assert.equal(await h.page.locator('#view').getAttribute('data-screen'), 'today');
  await h.close();
});
