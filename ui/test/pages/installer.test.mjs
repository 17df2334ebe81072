// The installer page in Chromium with the stand-in bridge and a paused clock: what an existing
// installation changes, the options sent, the progress view, and the error box.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { launchBrowser, openPage } from '../support/harness.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(() => browser?.close());

const INFO = { version: '0.2.3', install_dir: '/home/u/.local/share/Pelko', already_installed: false };

async function openInstaller(replies = {}) {
  const p = await openPage(browser, {
    file: 'installer.html',
    viewport: { width: 476, height: 596 },
    replies: { get_installer_info: { result: INFO }, ...replies },
  });
  await p.until(() => window.__pelkoStandIn.ops.some((op) => op.name === 'event.listen'));
  return p;
}

async function advance(p, ms) {
  await p.page.clock.runFor(ms);
  await p.settle();
  await p.settle();
}

const text = (p, selector) => p.page.textContent(selector);
const steps = (p) => p.page.$$eval('#step-list li', (items) => items.map((li) => [...li.classList].sort().join(' ')));

describe('ready view', () => {
  test('a fresh machine and an existing installation', async () => {
    let p = await openInstaller();
    assert.equal(await text(p, '#inst-headline'), 'Install Pelko Studio');
    assert.equal(await text(p, '#btn-install-label'), 'Install Pelko');
    assert.equal(await text(p, '#inst-ver-pill'), 'v0.2.3');
    assert.equal(await text(p, '#inst-dir-text'), '/home/u/.local/share/Pelko');
    assert.equal(await p.page.isVisible('#inst-foot'), false, 'no update claim without an update server');
    await p.screenshot('installer-ready');
    await p.close();

    p = await openInstaller({ get_installer_info: { result: { ...INFO, update_note: 'Automatic updates enabled via updates.example.com' } } });
    assert.equal(await text(p, '#inst-foot'), 'Automatic updates enabled via updates.example.com');
    assert.equal(await p.page.isVisible('#inst-foot'), true);
    await p.close();

    p = await openInstaller({ get_installer_info: { result: { ...INFO, already_installed: true } } });
    assert.equal(await text(p, '#inst-headline'), 'Update / Reinstall Pelko');
    assert.equal(await text(p, '#btn-install-label'), 'Update Pelko');
    assert.deepEqual(p.errors, []);
    await p.close();
  });

  test('a failed info call keeps the static texts', async () => {
    const p = await openInstaller({ get_installer_info: { error: 'nope' } });
    assert.equal(await text(p, '#inst-ver-pill'), 'v0.1.0');
    assert.equal(await text(p, '#inst-dir-text'), '~/.local/share/Pelko');
    assert.equal(await p.page.isVisible('#inst-foot'), false);
    await p.close();
  });
});

describe('installing', () => {
  test('sends the three switches and follows the progress events', async () => {
    const p = await openInstaller({ run_pelko_installer: { result: '/x/pelko', delayMs: 60000 } });
    await p.page.click('#opt-desktop', { force: true });
    await p.page.click('#opt-autostart', { force: true });
    await p.page.click('#btn-install-now');
    await p.settle();
    const run = (await p.calls()).find((c) => c.name === 'run_pelko_installer');
    assert.deepEqual(run.args, { options: { desktop_shortcut: false, start_menu_shortcut: true, auto_start: true } });
    assert.equal(await p.page.isVisible('#view-ready'), false);
    assert.equal(await p.page.isVisible('#view-progress'), true);
    assert.deepEqual(await steps(p), ['active', '', '', '']);

    await p.emit('installer://progress', { step: 2, percent: 150, message: 'Installing Pelko Studio…', detail: 'Copying', done: false });
    assert.equal(await text(p, '#prog-pct'), '100%');
    assert.equal(await p.page.$eval('#prog-bar-fill', (el) => el.style.width), '100%');
    assert.deepEqual(await steps(p), ['done', 'active', '', '']);

    await p.emit('installer://progress', { step: 3, message: '', detail: null, done: false });
    assert.equal(await text(p, '#prog-pct'), '0%');
    assert.equal(await text(p, '#prog-title'), 'Installing…');
    assert.equal(await text(p, '#prog-detail'), '');

    await p.emit('installer://progress', { step: 5, percent: 100, message: 'Pelko Installed!', detail: 'Launching Pelko Studio…', done: true });
    assert.deepEqual(await steps(p), ['done', 'done', 'done', 'done']);
    assert.equal(await p.page.$eval('#prog-emblem-wrap', (el) => el.classList.contains('done')), true);
    await p.screenshot('installer-done');
    assert.deepEqual(p.errors, []);
    await p.close();
  });

  test('launches 650 ms after success, and shows a failed launch', async () => {
    const p = await openInstaller({
      run_pelko_installer: { result: '/x/pelko' },
      launch_installed_and_exit: { error: 'Failed launching Pelko: No such file or directory' },
    });
    await p.page.click('#btn-install-now');
    await advance(p, 649);
    assert.equal((await p.callNames()).includes('launch_installed_and_exit'), false);
    await advance(p, 1);
    await p.until(() => !document.getElementById('inst-error').hidden);
    assert.equal(await text(p, '#inst-error'), 'Installed, but failed to launch: Failed launching Pelko: No such file or directory');
    assert.equal(await p.page.isVisible('#view-ready'), false);
    await p.close();
  });

  test('an installer failure shows its text as it came', async () => {
    const p = await openInstaller({ run_pelko_installer: { error: 'Failed creating /x/Pelko: Permission denied <b>' } });
    await p.page.click('#btn-install-now');
    await p.until(() => !document.getElementById('inst-error').hidden);
    assert.equal(await text(p, '#inst-error'), 'Failed creating /x/Pelko: Permission denied <b>');
    await advance(p, 5000);
    assert.equal((await p.callNames()).includes('launch_installed_and_exit'), false);
    await p.close();
  });
});
