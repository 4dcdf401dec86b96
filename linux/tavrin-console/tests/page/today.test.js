'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { chromiumAvailable, launch, open, live, child, snap, ward } = require('./harness');

const skip = chromiumAvailable() ? false : 'chromium is not installed';
let browser;
test.before(async () => { if (!skip) browser = await launch(); });
test.after(async () => { if (browser) await browser.close(); });

test('start: refresh at load, the sample only when nothing answered within 400 ms', { skip }, async () => {
  const h = await open(browser);
  assert.deepEqual(await h.sent(), [{ cmd: 'refresh' }]);
  await h.tick(399);
  assert.match(await h.text(), /Set up Tavrin first/);
  await h.tick(2);
  const t = await h.text();
  assert.match(t, /Your day/i);
  assert.match(t, /46 min\s*left of screen time/);
  assert.match(t, /\+15 minutes given at this computer today\./);
  await h.close();

  const g = await open(browser);
  await g.tick(100);
  await g.feed(snap());
  await g.tick(1000);
  assert.match(await g.text(), /Mia today/);
  assert.deepEqual(g.errors, []);
  await g.close();
});

test('time card figures, shape rows and notes', { skip }, async () => {
  const cases = [
    ['taken off', live({ __adjust: -30 }), ['30 minutes taken off at this computer today.'], ['-30']],
    ['given', live({ __adjust: 20 }), ['+20 minutes given at this computer today.'], []],
    ['one given', live({ __adjust: 1 }), ['+1 minute given at this computer today.'], ['+1 minutes']],
    ['one taken off', live({ __adjust: -1 }), ['1 minute taken off at this computer today.'], ['minutes taken']],
    ['stale', live({ __stale: '2 minutes' }), ['These figures are 2 minutes old — Tavrin may have stopped.'], []],
    ['cannot save', live({ unsaved: 'the disk is full' }),
      ["This computer can't save the time it counts here: the disk is full. It is still counted"], []],
    ['saves', live({}), [], ["can't save"]],
    ['only a day budget', live({ budgetDaySeconds: 600, scheduleSeconds: -1 }), [], ['Left today', 'runs out first']],
    ['day meter', live({ usedTodaySeconds: 4440, budgetSeconds: 2760 }),
      ['Screen time today', '1h 14m of 2h 00m', '1h 14m used', '46 min left'], []],
    ['no day meter without a budget', live({ budgetSeconds: -1 }), [], ['Screen time today']],
  ];
  const h = await open(browser);
  const figures = [
    [live({ effectiveSeconds: -1, scheduleSeconds: -1, budgetSeconds: -1 }), 'No limit'],
    [live({ effectiveSeconds: 59 }), 'under a minute left'],
    [live({ effectiveSeconds: 3660 }), '1h 01m left'],
    [live({ effectiveSeconds: 3660, buckets: [{ id: 'g', label: 'Games', usedSeconds: 0, limitSeconds: 60, remainingSeconds: 60, weekLimitSeconds: -1, weekRemainingSeconds: -1, spent: false, capped: true }] }),
      '1h 01m left of screen time'],
    [live({ locked: true, reason: 'budget' }), 'Locked'],
  ];
  for (const [L, fig] of figures) {
    await h.feed(snap({ children: [child('mia', { live: L })] }));
    assert.equal(await h.page.locator('.big-figure').innerText(), fig);
  }
  for (const [name, L, want, not] of cases) {
    await h.feed(snap({ children: [child('mia', { live: L })] }));
    const t = await h.text();
    for (const w of want) assert.ok(t.includes(w), `${name}: expected ${JSON.stringify(w)} in\n${t}`);
    for (const w of not) assert.ok(!t.includes(w), `${name}: did not expect ${JSON.stringify(w)}`);
  }
  // Two rows: the smaller marked binding; a tie goes to the earlier row.
  await h.feed(snap({ children: [child('mia', { live: live({ budgetDaySeconds: 1800, budgetWeekSeconds: 1800, scheduleSeconds: 900 }) })] }));
  assert.deepEqual(await h.page.locator('.shape .r.binding').allInnerTexts(), ["Until the day's hours end\n15 min · runs out first"]);
  await h.feed(snap({ children: [child('mia', { live: live({ budgetDaySeconds: 1800, budgetWeekSeconds: 1800, scheduleSeconds: 3600 }) })] }));
  assert.equal(await h.page.locator('.shape .r').count(), 3);
  assert.match(await h.page.locator('.shape .r.binding').innerText(), /^Left today/);
  await h.close();
});

// The minutes the console shows for a moment are those the trays show: both
// read the same cases.
test('time left in the minutes the trays show', { skip }, async () => {
  const file = require('node:path').join(__dirname, '../../../../tests/data/minutes-left.json');
  const { cases } = JSON.parse(require('node:fs').readFileSync(file, 'utf8'));
  assert.ok(cases.length > 5);
  const h = await open(browser);
  for (const [seconds, want] of cases) {
    await h.feed(snap({ children: [child('mia', { live: live({ effectiveSeconds: seconds }) })] }));
    const fig = (await h.page.locator('.big-figure').innerText()).replace(/ left$/, '');
    if (typeof want === 'string') {
      assert.equal(fig, want, `${seconds} s`);
      continue;
    }
    const m = /^(?:(\d+)h (\d\d)m|(\d+) min)$/.exec(fig);
    assert.ok(m, `${seconds} s shown as ${fig}`);
    const minutes = m[3] !== undefined ? Number(m[3]) : Number(m[1]) * 60 + Number(m[2]);
    assert.equal(minutes, want, `${seconds} s shown as ${fig}`);
  }
  await h.close();
});

test('reason sentences for a ward and for an admin', { skip }, async () => {
  const at = Date.parse('2026-03-02T17:30:00Z') / 1000;
  const cases = [
    [{ locked: true, reason: 'schedule', nextOpen: at }, 'Outside your agreed hours. Back on at 17:30.', 'Outside their agreed hours. Back on at 17:30.'],
    [{ locked: true, reason: 'schedule' }, 'Outside your agreed hours.', 'Outside their agreed hours.'],
    [{ locked: true, reason: 'budget' }, 'Your time for today is used up. It starts again tomorrow.', 'Their time for today is used up. It starts again tomorrow.'],
    [{ locked: true, reason: 'standdown' }, 'A grown-up called time. It stays locked until they lift it.', null],
    [{ locked: true, reason: 'malformed' }, "Tavrin can't read the agreed limits, so it has locked to be safe. It stays locked until a grown-up fixes them.",
      "Tavrin can't read their limits, so it has locked to be safe. It stays locked until the limits are fixed."],
    [{ locked: true, reason: 'other' }, "Locked. Tavrin can't say why just now, so it has erred on the safe side.", null],
    [{ scheduleSeconds: -1, budgetSeconds: -1 }, 'No screen-time limits are set on this computer — only whatever else has been agreed.',
      'No screen-time limits are set on this computer for them — only whatever else has been agreed.'],
    [{ scheduleSeconds: 7200, budgetSeconds: 600 }, "The day's hours end in 2h 00m, and there's 10 min of screen time left. The daily time runs out first.", null],
    [{ scheduleSeconds: 600, budgetSeconds: 600 }, "The day's hours end in 10 min, and there's 10 min of screen time left. The daily time runs out first.", null],
    [{ scheduleSeconds: 300, budgetSeconds: 600 }, "The day's hours end in 5 min, and there's 10 min of screen time left. The hours run out first.", null],
    [{ scheduleSeconds: -1, budgetSeconds: 600 }, "There's 10 min of screen time left.", null],
  ];
  const h = await open(browser);
  for (const [over, forWard, forAdmin] of cases) {
    const L = live(over);
    await h.feed(ward({ children: [child('mia', { live: L })] }));
    assert.ok((await h.text()).includes(forWard), `ward: ${forWard}\n${await h.text()}`);
    await h.feed(snap({ viewer: { user: 'dad', isWard: false }, children: [child('mia', { live: L })] }));
    assert.ok((await h.text()).includes(forAdmin || forWard), `admin: ${forAdmin || forWard}`);
  }
  await h.close();
});

test('allowances, ask cards and give-or-take', { skip }, async () => {
  const buckets = [
    { id: 'games', label: 'Games', usedSeconds: 1500, limitSeconds: 2700, remainingSeconds: 1200, weekLimitSeconds: -1, weekRemainingSeconds: -1, spent: false, capped: true },
    { id: 'video', label: 'Video', usedSeconds: 1800, limitSeconds: 1800, remainingSeconds: 0, weekLimitSeconds: -1, weekRemainingSeconds: -1, spent: true, capped: true },
    { id: 'draw', label: 'Drawing', usedSeconds: 60, limitSeconds: 0, remainingSeconds: 0, weekLimitSeconds: -1, weekRemainingSeconds: -1, spent: false, capped: false },
    { id: 'read', label: 'Reading', usedSeconds: 0, limitSeconds: 3600, remainingSeconds: 3600, weekLimitSeconds: 7200, weekRemainingSeconds: 5400, spent: false, capped: true },
  ];
  const L = live({ buckets, askFirst: [{ pkg: 'org.example.Paint', label: 'Paint' }] });
  const h = await open(browser);
  await h.feed(ward({ children: [child('mia', { live: L })] }));
  const t = await h.text();
  for (const w of ['Its own allowance', '25 min of 45 min', '30 min used · finished for today', '1 min used · not capped today',
    '1h 00m left today · 1h 30m left this week', 'Ask for more Video time', 'Ask to open Paint',
    'Video is finished for today. More time here adds general screen time — it doesn\'t reopen it. Only a grown-up can change that.']) {
    assert.ok(t.includes(w), w);
  }
  assert.ok(!t.includes('Ask for more Games time'));

  await h.clearSent();
  await h.click('text=Ask for more Video time');
  await h.feed(ward({ children: [child('mia', { live: L })] }));
  await h.click('text=Ask to open Paint');
  await h.feed(ward({ children: [child('mia', { live: L })] }));
  await h.click('[data-ask="30"]');
  await h.feed(ward({ children: [child('mia', { live: L })] }));
  await h.page.locator('#ask-range').fill('45');
  assert.equal(await h.page.locator('#ask-send').innerText(), 'Ask for 45 minutes');
  assert.equal(await h.page.locator('#ask-label').innerText(), '45 min');
  await h.click('#ask-send');
  assert.equal(await h.page.locator('#ask-send').innerText(), 'Working…');
  assert.deepEqual(await h.sent(), [
    { cmd: 'askBucket', bucketId: 'video', label: 'Video', minutes: 15 },
    { cmd: 'askOpen', pkg: 'org.example.Paint', label: 'Paint' },
    { cmd: 'ask', minutes: 30 },
    { cmd: 'ask', minutes: 45 },
  ]);

  // Unpaired ward: nowhere to ask.
  await h.feed(ward({ paired: false, children: [child('mia', { live: L })] }));
  const u = await h.text();
  assert.ok(u.includes('Need more time?') && !u.includes('Ask to open') && !u.includes('Ask for more Video time'));

  // Admin: give and take with the chosen chip; without limits nothing to give.
  await h.feed(snap({ children: [child('mia')] }));
  await h.clearSent();
  await h.click('[data-adj="30"]');
  assert.equal(await h.page.locator('#give').innerText(), 'Give 30 min');
  await h.click('#give');
  await h.feed(snap({ children: [child('mia')] }));
  await h.click('#take');
  assert.deepEqual(await h.sent(), [{ cmd: 'adjust', user: 'mia', minutes: 30 }, { cmd: 'adjust', user: 'mia', minutes: -30 }]);
  await h.feed(snap({ children: [child('mia', { live: live({ scheduleSeconds: -1, budgetSeconds: -1 }) })] }));
  assert.match(await h.text(), /Mia has no daily limit or bedtime set, so there's no time to give or take\./);
  assert.equal(await h.page.locator('#give').count(), 0);
  await h.close();
});

test('no live figures, several children, popup and ward modes', { skip }, async () => {
  const h = await open(browser);
  await h.feed(snap({ children: [child('mia', { live: null }), child('leo')] }));
  assert.match(await h.text(), /Tavrin isn't reporting from this computer yet/);
  assert.equal(await h.page.locator('#dot-today').getAttribute('class'), 'dot off');
  await h.page.locator('#pick-today').selectOption({ label: 'Leo' });
  assert.match(await h.text(), /Leo today/);
  await h.feed(snap({ children: [child('mia', { live: null }), child('leo')] }));
  assert.match(await h.text(), /Leo today/, 'the choice survives a snapshot');

  // A ward whose name matches no child sees the first child; no Connect or Recovery.
  await h.feed(ward({ viewer: { user: 'zed', isWard: true }, children: [child('mia'), child('leo')] }));
  assert.ok(!(await h.page.locator('#nav-connect').isVisible()));
  assert.ok(!(await h.page.locator('#nav-recovery').isVisible()));
  assert.match(await h.page.locator('#foot').innerText(), /This is your Tavrin\./);
  await h.close();

  const p = await open(browser, { popup: true });
  await p.feed(snap());
  assert.ok(!(await p.page.locator('#side').isVisible()));
  await p.page.evaluate(() => document.querySelector('[data-route="home"]').click());
  assert.equal(await p.page.locator('#view').getAttribute('data-screen'), 'today');
  await p.clearSent();
  await p.page.keyboard.press('Escape');
  assert.deepEqual(await p.sent(), [{ cmd: 'close' }]);
  await p.close();

  const n = await open(browser);
  await n.feed(snap());
  await n.clearSent();
  await n.page.keyboard.press('Escape');
  assert.deepEqual(await n.sent(), []);
  await n.close();
});

test('return time: the day when it is not today, on a 24-hour clock, in the child\'s zone', { skip }, async () => {
  // The page's clock reads Monday 2 March 2026, 09:00 UTC.
  const cases = [
    ['2026-03-02T17:30:00Z', undefined, '17:30'],
    ['2026-03-02T21:05:00Z', 'UTC', '21:05'],
    ['2026-03-03T07:00:00Z', undefined, '07:00 tomorrow'],
    ['2026-03-03T00:00:00Z', 'UTC', '00:00 tomorrow'],
    ['2026-03-05T07:00:00Z', 'UTC', '07:00 on Thursday'],
    ['2026-03-12T07:00:00Z', 'UTC', '07:00 on 12 March'],
    // 22:00 on Monday in Auckland now; 06:30 on Tuesday there.
    ['2026-03-02T17:30:00Z', 'Pacific/Auckland', '06:30 tomorrow'],
    // An unknown zone: the page's own.
    ['2026-03-03T07:00:00Z', 'Mars/Olympus', '07:00 tomorrow'],
  ];
  const h = await open(browser);
  for (const [when, tz, shown] of cases) {
    const L = live({ locked: true, reason: 'schedule', nextOpen: Date.parse(when) / 1000 });
    await h.feed(snap({ children: [child('mia', { tz, live: L })] }));
    const text = await h.text();
    assert.ok(text.includes(`Outside their agreed hours. Back on at ${shown}.`), `${when} ${tz}: ${text}`);
    assert.ok(!/AM|PM/.test(text), text);
  }
  await h.close();
});

test('paused: Home and Today say so, and neither that Tavrin protects nor that it may have stopped', { skip }, async () => {
  const h = await open(browser);
  const stale = live({ __stale: '2 minutes' });
  const rows = [
    ['admin', snap({ paused: true, children: [child('mia', { live: stale })] }), 'Resume it from Recovery.'],
    ['ward', ward({ paused: true, children: [child('mia', { live: stale })] }), 'until a grown-up resumes it.'],
    ['no live figures', snap({ paused: true, children: [child('mia', { live: null })] }), 'Resume it from Recovery.'],
  ];
  for (const [name, s, tail] of rows) {
    await h.feed(s);
    await h.page.evaluate(() => document.querySelector('[data-route="today"]').click());
    const today = await h.text();
    assert.ok(today.includes('Enforcement is paused, so no limits are being kept on this computer right now'), `${name}: ${today}`);
    assert.ok(today.includes(tail), `${name}: ${today}`);
    assert.ok(!today.includes('may have stopped'), name);
    assert.ok(!today.includes("isn't reporting"), name);
    await h.page.evaluate(() => document.querySelector('[data-route="home"]').click());
    const home = await h.text();
    assert.ok(home.includes('Enforcement is paused'), `${name}: ${home}`);
    assert.ok(!home.includes('Tavrin is protecting this computer'), name);
  }
  // Paused over figures that last said locked: nothing says locked.
  for (const s of [snap({ paused: true, children: [child('mia', { live: live({ locked: true, reason: 'budget' }) })] }),
    ward({ paused: true, children: [child('mia', { live: live({ locked: true, reason: 'schedule', nextOpen: 1e9 }) })] })]) {
    await h.feed(s);
    await h.page.evaluate(() => document.querySelector('[data-route="today"]').click());
    const today = await h.text();
    assert.ok(!/locked|Back on|used up|Ask for/i.test(today), today);
    assert.ok(today.includes('Paused'), today);
    await h.page.evaluate(() => document.querySelector('[data-route="home"]').click());
    const home = await h.text();
    assert.ok(!/locked/i.test(home), home);
    assert.ok(home.includes('Paused'), home);
  }
  // Not paused: as before.
  await h.feed(snap({ paused: false, children: [child('mia', { live: stale })] }));
  assert.ok((await h.text()).includes('Tavrin is protecting this computer'));
  await h.page.evaluate(() => document.querySelector('[data-route="today"]').click());
  assert.ok((await h.text()).includes('These figures are 2 minutes old — Tavrin may have stopped.'));
  await h.close();
});

test('timers: 5 s refresh on every screen while not busy; toast for 2600 ms', { skip }, async () => {
  const h = await open(browser);
  await h.feed(snap());
  await h.clearSent();
  await h.tick(5000);
  assert.deepEqual(await h.sent(), [{ cmd: 'refresh' }]);
  await h.click('#give');
  await h.clearSent();
  await h.tick(10000);
  assert.deepEqual(await h.sent(), [], 'no refresh while a command is pending');
  await h.feed(snap());
  for (const screen of ['home', 'time', 'recovery']) {
    await h.click(`[data-route="${screen}"]`);
    await h.clearSent();
    await h.tick(10000);
    assert.deepEqual(await h.sent(), [{ cmd: 'refresh' }, { cmd: 'refresh' }], screen);
  }
  // A paused computer is stated as soon as a refresh says so, on any screen.
  await h.click('[data-route="home"]');
  await h.feed(snap({ paused: true }));
  assert.match(await h.text(), /paused/i);
  await h.feed(snap({ paused: false }));
  assert.doesNotMatch(await h.text(), /paused/i);

  await h.toast('Limits saved.');
  assert.ok(await h.page.locator('#toast.show').isVisible());
  await h.tick(2000);
  await h.toast("That didn't complete. Please try again.", 'err');
  await h.tick(2000);
  assert.equal(await h.page.locator('#toast').getAttribute('class'), 'show err');
  await h.tick(700);
  assert.equal(await h.page.locator('#toast.show').count(), 0);
  await h.close();
});

test('bad input: escaped values and an unparsable snapshot', { skip }, async () => {
  const evil = '<img src=x onerror="window.__pwn=1">&\'"';
  const L = live({
    buckets: [{ id: 'x', label: evil, usedSeconds: 1, limitSeconds: 1, remainingSeconds: 0, weekLimitSeconds: -1, weekRemainingSeconds: -1, spent: true, capped: true }],
    askFirst: [{ pkg: 'p', label: evil }], __stale: evil,
  });
  const h = await open(browser);
  await h.clearSent();
  for (const s of [
    ward({ children: [child(evil, { live: L, wake: evil })], viewer: { user: evil, isWard: true } }),
    snap({ children: [child(evil, { live: L }), child('leo')] }),
    snap({ configured: false, children: [], candidates: [evil] }),
  ]) {
    await h.feed(s);
    for (const r of ['today', 'home', 'time']) {
      await h.page.evaluate((x) => document.querySelector(`[data-route="${x}"]`).click(), r);
      assert.equal(await h.page.locator('#view img').count(), 0);
    }
    await h.page.evaluate(() => document.querySelector('[data-route="today"]').click());
  }
  await h.feed(ward({ children: [child('mia', { live: L })] }));
  assert.ok((await h.text()).includes('Ask to open ' + evil));
  await h.tick(100);
  assert.equal(await h.page.evaluate(() => window.__pwn), undefined);
  assert.deepEqual((await h.sent()).filter((m) => m.cmd !== 'refresh'), [], 'drawing posts nothing');

  // A snapshot that does not parse keeps what was shown and clears busy.
  await h.feed(snap());
  await h.click('#give');
  assert.equal(await h.page.locator('#give').innerText(), 'Working…');
  await h.page.evaluate(() => window.__tavrin('{not json'));
  assert.equal(await h.page.locator('#give').innerText(), 'Give 15 min');
  assert.match(await h.text(), /Mia today/);
  assert.deepEqual(h.errors, []);
  await h.close();
});

test('colour sets and reduced motion follow the desktop', { skip }, async () => {
  const look = async (opts) => {
    const h = await open(browser, opts);
    await h.feed(snap());
    await h.click('#give');
    const r = await h.page.evaluate(() => ({
      paper: getComputedStyle(document.body).backgroundColor,
      wax: getComputedStyle(document.getElementById('give')).backgroundColor,
      spin: getComputedStyle(document.querySelector('.spin')).animationName,
    }));
    await h.close();
    return r;
  };
  assert.deepEqual(await look({}), { paper: 'rgb(244, 242, 236)', wax: 'rgb(143, 42, 36)', spin: 'spin' });
  assert.deepEqual(await look({ colorScheme: 'dark', reducedMotion: 'reduce' }),
    { paper: 'rgb(23, 20, 15)', wax: 'rgb(201, 86, 74)', spin: 'none' });
});
