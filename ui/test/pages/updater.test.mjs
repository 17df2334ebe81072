// The update splash in Chromium with the stand-in bridge and a paused clock: when it hands over
// to the main window, that it never does after an applied update, and how progress events show.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { launchBrowser, openPage } from '../support/harness.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(() => browser?.close());

const NOT_UPDATED = { updated: false, current_version: '0.2.3', latest_version: '0.2.3', status: 'up_to_date' };

async function openSplash(check, options = {}) {
  const p = await openPage(browser, {
    file: 'updater.html',
    viewport: { width: 340, height: 390 },
    replies: {
      updater_get_version: { result: '0.2.3' },
      updater_check_and_run: check,
      updater_finish_and_show_main: { result: null },
    },
    ...options,
  });
  await p.until(() => window.__pelkoStandIn.calls.some((c) => c.name === 'updater_check_and_run'));
  return p;
}

const finished = (p) => p.callNames().then((names) => names.includes('updater_finish_and_show_main'));

// Moves the clock by ms and lets the page's promise handlers run.
async function advance(p, ms) {
  await p.page.clock.runFor(ms);
  await p.settle();
  await p.settle();
}

describe('hand-over to the main window', () => {
  const cases = [
    { name: 'a 100 ms check finishes 880 ms after it began', checkMs: 100, finishAt: 880 },
    { name: 'a 2 s check finishes 220 ms after its reply', checkMs: 2000, finishAt: 2220 },
    { name: 'a failed check waits like an up-to-date one', checkMs: 300, finishAt: 880, error: 'job 1 aborted' },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const reply = c.error ? { error: c.error, delayMs: c.checkMs } : { result: NOT_UPDATED, delayMs: c.checkMs };
      const p = await openSplash(reply);
      await advance(p, c.finishAt - 1);
      assert.equal(await finished(p), false, `finished before ${c.finishAt} ms`);
      await advance(p, 1);
      await p.until(() => window.__pelkoStandIn.calls.some((call) => call.name === 'updater_finish_and_show_main'));
      assert.deepEqual(await p.callNames(), ['updater_get_version', 'updater_check_and_run', 'updater_finish_and_show_main']);
      assert.equal(await p.page.textContent('#up-ver-label'), 'v0.2.3');
      assert.deepEqual(p.errors, []);
      await p.close();
    });
  }

  test('never finishes once an update was applied', async () => {
    const p = await openSplash({ result: { ...NOT_UPDATED, updated: true, status: 'updated', latest_version: '0.2.4' }, delayMs: 50 });
    await advance(p, 10000);
    assert.equal(await finished(p), false);
    await p.close();
  });

  test('subscribes to progress before it asks for the check', async () => {
    const p = await openSplash({ result: NOT_UPDATED });
    const ops = await p.ops();
    assert.ok(ops.some((op) => op.name === 'event.listen' && op.args.event === 'updater://progress'));
    await p.close();
  });

  test('without a bridge it keeps its first texts', async () => {
    const p = await openPage(browser, { file: 'updater.html', noBridge: true, viewport: { width: 340, height: 390 } });
    await advance(p, 5000);
    assert.equal(await p.page.textContent('#up-status'), 'Starting Pelko…');
    assert.equal(await p.page.textContent('#up-ver-label'), 'v0.1.0');
    assert.deepEqual(p.errors, []);
    await p.close();
  });
});

describe('progress events', () => {
  const bar = (p) => p.page.$eval('#up-progress-bar', (el) => ({ width: el.style.width, indeterminate: el.classList.contains('indeterminate') }));
  const ready = (p) => p.page.$eval('#up-logo-stage', (el) => el.classList.contains('ready'));

  test('percent, texts and the ready look', async () => {
    const p = await openSplash({ result: NOT_UPDATED, delayMs: 60000 });
    assert.deepEqual(await bar(p), { width: '', indeterminate: true });

    await p.emit('updater://progress', { stage: 'downloading', title: 'Downloading Pelko v<b>1</b>…', detail: '1.00 / 2.00 MB', percent: 140 });
    assert.deepEqual(await bar(p), { width: '100%', indeterminate: false });
    assert.equal(await p.page.textContent('#up-status'), 'Downloading Pelko v<b>1</b>…');  // as text
    assert.equal(await ready(p), false);

    await p.emit('updater://progress', { stage: 'downloading', title: 'Still', detail: '', percent: -5 });
    assert.deepEqual(await bar(p), { width: '0%', indeterminate: false });
    assert.equal(await p.page.textContent('#up-detail'), '1.00 / 2.00 MB');  // an empty detail leaves it

    await p.emit('updater://progress', { stage: 'checking', title: 'Checking for updates…', detail: 'v0.2.3 • h', percent: null });
    assert.deepEqual(await bar(p), { width: '', indeterminate: true });

    for (const stage of ['uptodate', 'ready', 'restarting']) {
      const q = await openSplash({ result: NOT_UPDATED, delayMs: 60000 });
      await q.emit('updater://progress', { stage, title: 'Starting Pelko…', detail: 'v0.2.3', percent: 100 });
      assert.equal(await ready(q), true, stage);
      await q.close();
    }
    await p.screenshot('updater-splash');
    assert.deepEqual(p.errors, []);
    await p.close();
  });
});
