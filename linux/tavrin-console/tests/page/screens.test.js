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
  assert.equal(await val('wake'), '23:59');
  await step('bedtime', -1);
  assert.equal(await val('bedtime'), '00:00');
  await step('daily', -1, 3);
  assert.equal(await val('daily'), '15 min');
  // A fresh snapshot must not undo the edits.
  await h.feed(snap({ children: [child('mia', { wake: '23:30', bedtime: '00:00', daily: 30 }), child('leo', { wake: '07:15', daily: 585 })] }));
  assert.equal(await val('wake'), '23:59');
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
  // The screen is drawn again every few seconds: a tick not yet saved stays,
  // and is not carried over to another child.
  await h.feed(snap({ children: [child('mia'), child('leo', { wake: '07:15', daily: 585 })] }));
  assert.ok(await h.page.locator('#khan').isChecked());
  await h.page.locator('#pick-time').selectOption({ label: 'Mia' });
  assert.ok(!(await h.page.locator('#khan').isChecked()));
  await h.page.locator('#pick-time').selectOption({ label: 'Leo' });
  await h.page.locator('#khan').check();
  await h.click('#save-learning');
  assert.deepEqual(await h.sent(), [
    { cmd: 'limits', user: 'mia', wake: '23:59', bedtime: '00:00', daily: 15 },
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

test('The rules: a press never moves a value against its button, and times never wrap round midnight', { skip }, async () => {
  const h = await open(browser);
  await nav(h, 'time');
  // [field, start, direction, shown after one press]
  const rows = [
    ['wake', '23:30', 1, '23:59'], ['wake', '23:59', 1, '23:59'], ['wake', '23:59', -1, '23:29'],
    ['wake', '00:00', -1, '00:00'], ['wake', '00:15', -1, '00:00'], ['wake', '07:15', 1, '07:45'],
    ['bedtime', '23:30', 1, '23:59'], ['bedtime', '23:59', 1, '23:59'], ['bedtime', '00:00', -1, '00:00'],
    ['bedtime', '00:29', -1, '00:00'], ['bedtime', '20:00', -1, '19:30'],
    ['daily', 1440, 1, '24 hours'], ['daily', 1440, -1, '10 hours'], ['daily', 720, 1, '12 hours'],
    ['daily', 720, -1, '10 hours'], ['daily', 600, 1, '10 hours'], ['daily', 595, 1, '10 hours'],
    ['daily', 10, -1, '10 min'], ['daily', 10, 1, '15 min'], ['daily', 15, -1, '15 min'], ['daily', 20, -1, '15 min'],
    ['daily', 90, 1, '1h 45m'],
  ];
  for (let i = 0; i < rows.length; i++) {
    const [id, start, dir, want] = rows[i];
    // A child of its own for each row, so each starts from a fresh draft.
    await h.feed(snap({ children: [child('r' + i, { [id]: start })] }));
    await h.click(`[data-step="${id}"][data-dir="${dir}"]`);
    assert.equal(await h.page.locator('#val-' + id).innerText(), want, `${id} ${start} ${dir > 0 ? '+' : '−'}`);
  }
  await h.close();
});

test('Weekend hours: stated on the days they govern, both shown on The rules', { skip }, async () => {
  const weekend = { wake: '10:00', bedtime: '12:00' };
  // [when, child's zone, Home shows]
  const days = [
    ['2026-03-07T09:00:00Z', 'UTC', '10:00 – 12:00'],           // Saturday
    ['2026-03-08T21:00:00Z', 'UTC', '10:00 – 12:00'],           // Sunday
    ['2026-03-02T09:00:00Z', 'UTC', '07:00 – 20:00'],           // Monday
    ['2026-03-06T23:30:00Z', 'Europe/Berlin', '10:00 – 12:00'], // already Saturday in Berlin
    ['2026-03-06T23:30:00Z', 'UTC', '07:00 – 20:00'],
    ['2026-03-07T09:00:00Z', 'Not/AZone', '10:00 – 12:00'],     // the page's own day
  ];
  for (const [time, tz, shown] of days) {
    const h = await open(browser, { time });
    await h.feed(snap({ children: [child('mia', { weekend, tz })] }));
    await nav(h, 'home');
    const t = await h.text();
    assert.ok(t.includes(shown), `${time} ${tz}: ${t}`);
    assert.match(t, /Screen allowed today/i);
    await h.close();
  }
  const h = await open(browser, { time: '2026-03-07T09:00:00Z' });
  await h.feed(ward({ children: [child('mia', { weekend, tz: 'UTC' })] }));
  await nav(h, 'time');
  let t = await h.text();
  assert.match(t, /Screen allowed on weekdays\s+07:00 – 20:00/i);
  assert.match(t, /Screen allowed at weekends\s+10:00 – 12:00/i);
  await h.feed(snap({ viewer: { user: 'dad', isWard: false }, children: [child('mia', { weekend, tz: 'UTC' })] }));
  t = await h.text();
  assert.ok(t.includes('Allowed hours on weekdays'), t);
  assert.ok(t.includes('At weekends: 10:00 – 12:00. Saving here keeps it.'), t);
  // Without a weekend window: one window, labelled as before.
  await h.feed(snap({ children: [child('mia', { weekend: null, tz: 'UTC' })] }));
  t = await h.text();
  assert.ok(t.includes('Allowed hours') && !t.includes('weekdays') && !t.includes('At weekends'), t);
  await nav(h, 'home');
  t = await h.text();
  assert.ok(t.includes('07:00 – 20:00') && !/Screen allowed today/i.test(t), t);
  await h.close();
});

test('Home: a 32-character name stays inside its card and is shown whole as a tooltip', { skip }, async () => {
  const name = 'abcdefghijklmnopqrstuvwxyzabcdef';
  for (const opts of [{}, { viewport: { width: 720, height: 560 } }]) {
    const h = await open(browser, opts);
    await h.feed(snap({ children: [child(name), child('leo')] }));
    await nav(h, 'home');
    const boxes = await h.page.evaluate(() => [...document.querySelectorAll('.card.child')].map((c) => {
      const r = c.getBoundingClientRect(), p = c.querySelector('.pill').getBoundingClientRect();
      return { card: [r.left, r.right], pill: [p.left, p.right] };
    }));
    for (const b of boxes) {
      assert.ok(b.pill[0] >= b.card[0] && b.pill[1] <= b.card[1], JSON.stringify(b));
    }
    assert.equal(await h.page.locator('.card.child .who b').first().getAttribute('title'), name);
    await h.close();
  }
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
  assert.ok(!(await h.text()).includes('Press Show the pairing code'), 'the button is hidden now');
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

  // The phone pairs: the paired screen, and the one-second polling stops
  // (the five-second reading of every screen goes on).
  await h.feed(snap({ paired: true }));
  assert.match(await h.text(), /Your phone is connected\./);
  await h.clearSent();
  await h.tick(4900);
  assert.ok((await h.sent()).length <= 1, JSON.stringify(await h.sent()));

  // Paired: a different phone gets a code and its countdown, polled, until the token is used.
  await h.clearSent();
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
  await h.tick(4900);
  assert.ok((await h.sent()).length <= 1, JSON.stringify(await h.sent()));
  await h.close();
});

test('Connect without a picture: the invite link as selectable text, with steps that match', { skip }, async () => {
  const link = 'tavrin://pair?m=0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef&t=00112233445566778899aabbccddeeff';
  for (const paired of [false, true]) {
    const h = await open(browser);
    await h.feed(snap({ paired }));
    await nav(h, 'connect');
    await h.feed(snap({ paired, invited: true, secsLeft: 300, qr: null, inviteLink: link }));
    const box = h.page.locator('#invite-link');
    assert.equal(await box.innerText(), link);
    assert.equal(await box.evaluate((e) => getComputedStyle(e).userSelect), 'all');
    const t = await h.text();
    assert.ok(!t.includes('Press Show the pairing code'), t);
    assert.ok(t.includes("This computer can't draw the code as a picture, so here it is as a link"), t);
    assert.ok(t.includes('Paste the link into'), t);
    assert.match(t, /this code expires in 5 min 00s\./);
    // Selecting it really selects the link.
    await box.click();
    assert.equal(await h.page.evaluate(() => String(window.getSelection())), link);
    // A picture again: the link is not shown.
    await h.feed(snap({ paired, invited: true, secsLeft: 290, qr: SVG, inviteLink: null }));
    assert.equal(await h.page.locator('#invite-link').count(), 0);
    await h.close();
  }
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
