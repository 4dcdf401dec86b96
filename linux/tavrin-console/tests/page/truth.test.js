'use strict';
// What the page says of accounts Tavrin does not keep, of limits it cannot
// read and of a paused computer: only what holds at that moment, and fixes
// that work.
const test = require('node:test');
const assert = require('node:assert/strict');
const { chromiumAvailable, launch, open, live, child, snap, ward } = require('./harness');

const skip = chromiumAvailable() ? false : 'chromium is not installed';
let browser;
test.before(async () => { if (!skip) browser = await launch(); });
test.after(async () => { if (browser) await browser.close(); });

const nav = (h, r) => h.page.evaluate((x) => document.querySelector(`[data-route="${x}"]`).click(), r);

test('accounts with limits that are not kept: apart on Home, with what makes them kept, and never "in force"', { skip }, async () => {
  const stale = live({ __stale: '3 hours' });
  const kids = [
    child('mia', { kept: 'yes' }),
    child('out', { kept: 'notInGroup', live: null }),
    child('boss', { kept: 'never', live: stale }),
    child('nobody', { kept: 'never', live: null }),
    child('ghost', { kept: 'noAccount', live: null }),
  ];
  const h = await open(browser);
  await h.feed(snap({ children: kids }));
  await nav(h, 'home');
  const home = await h.text();
  assert.ok(home.includes('Tavrin is protecting this computer'), home);
  // Only the kept child is among the kept; the others apart, each with its reason.
  assert.deepEqual(await h.page.locator('.kids:not(.notkept) .who b').allInnerTexts(), ['Mia']);
  assert.deepEqual(await h.page.locator('.kids.notkept .who b').allInnerTexts(), ['Out', 'Boss', 'Nobody', 'Ghost']);
  assert.equal((home.match(/Kept on this device/g) || []).length, 1, home);
  const apart = await h.page.locator('.kids.notkept').innerText();
  for (const w of ["Out isn't in the tavrin-managed group, so these limits aren't kept. To keep them, run sudo usermod -aG tavrin-managed out — they apply within seconds.",
    'Boss is an administrator or a system account. Tavrin never limits those, whatever group they\'re in, so these limits can never be kept.',
    "Nobody is an administrator or a system account.",
    "There's no account called ghost on this computer, so these limits apply to no one."]) {
    assert.ok(apart.includes(w), `${w}\n${apart}`);
  }
  assert.ok(!/usermod[^\n]*(boss|nobody|ghost)/.test(apart), apart);

  // Their Today says they are not kept, and nothing about limits in force.
  for (const i of [1, 2, 3, 4]) {
    await nav(h, 'home');
    await h.page.locator(`[data-open="${i}"]`).click();
    const t = await h.text();
    assert.ok(t.includes(`${kids[i].user.charAt(0).toUpperCase() + kids[i].user.slice(1)} isn't kept by Tavrin.`), t);
    assert.ok(!t.includes('still in force'), t);
    assert.ok(!t.includes("isn't reporting"), t);
    assert.ok(!t.includes('may have stopped'), t);
    assert.equal(await h.page.locator('#give').count(), 0, t);
    assert.equal(await h.page.locator('#dot-today').getAttribute('class'), 'dot off');
  }
  // The rules do not promise that a change takes effect.
  await nav(h, 'time');
  const rules = await h.text();
  assert.ok(!rules.includes('Changes take effect within seconds'), rules);
  assert.ok(rules.includes("There's no account called ghost"), rules);

  // With no kept account, Home does not say Tavrin protects anything.
  await h.feed(snap({ children: kids.slice(1) }));
  await nav(h, 'home');
  const none = await h.text();
  assert.ok(!none.includes('Tavrin is protecting this computer'), none);
  assert.ok(none.includes('No account is kept yet'), none);

  // A ward whose own account is not kept is told so.
  await h.feed(ward({ viewer: { user: 'out', isWard: true }, children: kids }));
  await nav(h, 'today');
  const w = await h.text();
  assert.ok(w.includes("Your account isn't kept by Tavrin."), w);
  assert.ok(!w.includes('still in force') && !w.includes('Ask for'), w);
  assert.deepEqual(h.errors, []);
  await h.close();
});

test('paused: a child is offered no admin card, and no limit is said to run out first', { skip }, async () => {
  const L = live({ effectiveSeconds: 0, budgetSeconds: 0, budgetDaySeconds: 0, budgetWeekSeconds: 3600, scheduleSeconds: 5400,
    locked: true, reason: 'budget', usedTodaySeconds: 3600,
    buckets: [{ id: 'v', label: 'Video', usedSeconds: 900, limitSeconds: 900, remainingSeconds: 0, weekLimitSeconds: -1, weekRemainingSeconds: -1, spent: true, capped: true }] });
  const h = await open(browser);
  for (const s of [ward({ paused: true, children: [child('mia', { live: L })] }),
    snap({ paused: true, children: [child('mia', { live: L })] })]) {
    await h.feed(s);
    const t = await h.text();
    assert.ok(t.includes('Paused'), t);
    assert.ok(!t.includes('runs out first'), t);
    assert.equal(await h.page.locator('.shape').count(), 0, t);
    assert.ok(!t.includes('finished for today') && !t.includes('0 min left'), t);
    if (s.viewer.isWard) {
      assert.equal(await h.page.locator('.give-card').count(), 0, t);
      assert.ok(!t.includes('admin password') && !t.includes('Give 15 min') && !t.includes('Ask for'), t);
    }
  }
  // Not paused: the same figures say what runs out first.
  await h.feed(ward({ paused: false, children: [child('mia', { live: L })] }));
  assert.ok((await h.text()).includes('runs out first'));
  await h.close();
});

test('limits that cannot be read: no Give, the child stays locked until they are fixed, and how', { skip }, async () => {
  const L = live({ effectiveSeconds: 0, scheduleSeconds: 0, budgetSeconds: -1, locked: true, reason: 'malformed' });
  const h = await open(browser);
  await h.feed(snap({ children: [child('mia', { live: L })] }));
  let t = await h.text();
  assert.equal(await h.page.locator('#give').count(), 0, t);
  assert.equal(await h.page.locator('#take').count(), 0, t);
  for (const w of ["Tavrin can't read their limits, so it has locked to be safe. It stays locked until the limits are fixed.",
    "No time can be given or taken while Tavrin can't read Mia's limits: Mia stays locked until they are fixed.",
    'Save their limits under The rules to write them afresh']) {
    assert.ok(t.includes(w), `${w}\n${t}`);
  }
  assert.ok(!t.includes('send them again'), t);
  await h.click('.fix [data-go="time"]');
  assert.equal(await h.page.locator('#view').getAttribute('data-screen'), 'time');
  assert.equal(await h.page.locator('#save-limits').count(), 1);

  // Paired: the phone may be where they come from.
  await h.feed(snap({ children: [child('mia', { paired: true, live: L })] }));
  await nav(h, 'today');
  assert.ok((await h.text()).includes('If their limits come from your phone, send them again from there.'));

  await h.feed(ward({ children: [child('mia', { live: L })] }));
  t = await h.text();
  assert.ok(t.includes("Tavrin can't read the agreed limits, so it has locked to be safe. It stays locked until a grown-up fixes them."), t);
  assert.ok(!t.includes('The rules') || !t.includes('Check'), t);
  assert.equal(await h.page.locator('#give').count(), 0);
  await h.close();
});

test('limits that cannot be read: the rules show no defaults as if set, and the child is offered no ask', { skip }, async () => {
  const L = live({ effectiveSeconds: 0, scheduleSeconds: 0, budgetSeconds: -1, locked: true, reason: 'malformed',
    buckets: [{ id: 'g', label: 'Games', usedSeconds: 60, limitSeconds: 60, remainingSeconds: 0, capped: true, spent: true }],
    askFirst: [{ pkg: 'org.x', label: 'X' }] });
  const h = await open(browser);
  await h.feed(snap({ children: [child('mia', { live: L, unreadable: true })] }));
  await nav(h, 'time');
  let t = await h.text();
  assert.ok(t.includes("Tavrin can't read Mia's limits file, so nothing below comes from it: these are starting values, not what was set."), t);
  assert.ok(t.includes('Saving replaces the file with these'), t);
  assert.ok(!t.includes('Changes take effect within seconds'), t);

  await h.feed(ward({ children: [child('mia', { live: L, unreadable: true })] }));
  await nav(h, 'time');
  t = await h.text();
  assert.ok(t.includes("Tavrin can't read the limits agreed for you, so nothing here can be shown."), t);
  assert.ok(!t.includes('07:00'), t);
  assert.ok(!t.includes('This is what has been agreed'), t);
  await nav(h, 'today');
  t = await h.text();
  assert.equal(await h.page.locator('#ask-send').count(), 0, t);
  assert.equal(await h.page.locator('[data-ask]').count(), 0, t);
  assert.equal(await h.page.locator('[data-ask-bucket]').count(), 0, t);
  assert.equal(await h.page.locator('[data-ask-open]').count(), 0, t);
  assert.ok(t.includes("More time can't help while Tavrin can't read your limits"), t);
  await h.close();
});

test('without the tavrin program the console offers no ask, and says why', { skip }, async () => {
  const L = live({
    buckets: [{ id: 'g', label: 'Games', usedSeconds: 60, limitSeconds: 60, remainingSeconds: 0, capped: true, spent: true }],
    askFirst: [{ pkg: 'org.x', label: 'X' }] });
  const h = await open(browser);
  const counts = async () => h.page.locator('#ask-send, [data-ask], [data-ask-bucket], [data-ask-open]').count();
  await h.feed(ward({ askClient: true, children: [child('mia', { live: L })] }));
  assert.equal(await counts(), 6);
  await h.feed(ward({ askClient: false, children: [child('mia', { live: L })] }));
  const t = await h.text();
  assert.equal(await counts(), 0, t);
  assert.ok(t.includes("Asking from here needs the tavrin program, which isn't installed on this computer. " +
    "Use the asks in the menu of Tavrin's icon in the panel when they can be chosen, or ask a grown-up in person."), t);
  await h.close();
});

test("the parent's Today opens on a kept child, not the first account by name", { skip }, async () => {
  const h = await open(browser);
  await h.feed(snap({ children: [child('aaron', { kept: 'never' }), child('mia', { kept: 'yes' })] }));
  await nav(h, 'today');
  const t = await h.text();
  assert.ok(t.includes('Mia today'), t);
  await h.close();
});

test('first run without the set-up program: the way in that works here', { skip }, async () => {
  const h = await open(browser);
  await h.feed(snap({ configured: false, children: [], candidates: ['anna', 'boss', 'kid'], setupInstalled: false,
    keepable: [{ user: 'anna', inGroup: false }, { user: 'kid', inGroup: true }] }));
  await nav(h, 'home');
  let t = await h.text();
  assert.equal(await h.page.locator('#setup').count(), 0, t);
  for (const w of ['sudo groupadd -f tavrin-managed', 'sudo usermod -aG tavrin-managed anna',
    'sudo tavrin-settings --set anna --wake 07:00 --bedtime 20:00 --daily 120', 'Save limits for anna']) {
    assert.ok(t.includes(w), `${w}\n${t}`);
  }
  assert.ok(!t.includes('boss'), t);
  assert.ok(!/tavrin-setup/.test(t), t);
  await h.page.locator('#setup-pick').selectOption('1');
  t = await h.text();
  assert.ok(t.includes('Kid is in the tavrin-managed group already.'), t);
  assert.ok(!t.includes('usermod'), t);
  await h.click('#setup-limits');
  assert.deepEqual((await h.sent()).filter((m) => m.cmd === 'limits'),
    [{ cmd: 'limits', user: 'kid', wake: '07:00', bedtime: '20:00', daily: 120 }]);

  // No account the daemon could keep: say so, and what would make one.
  await h.feed(snap({ configured: false, children: [], candidates: ['boss'], setupInstalled: false, keepable: [] }));
  t = await h.text();
  assert.ok(t.includes('No account here can be kept yet.'), t);
  // With the set-up program the one button stays.
  await h.feed(snap({ configured: false, children: [], candidates: ['anna'], setupInstalled: true, keepable: [] }));
  assert.equal(await h.page.locator('#setup').count(), 1);
  await h.close();
});
