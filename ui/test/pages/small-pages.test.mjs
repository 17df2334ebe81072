// The update splash, the installer and the overlay placeholder as built from their own files.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { launchBrowser, openPage } from '../support/harness.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(() => browser?.close());

const text = (p, selector) => p.page.textContent(selector);

test('updater: version, progress events, then the hand-over to the main window', async () => {
  const p = await openPage(browser, {
    file: 'updater.html',
    label: 'updater',
    replies: { updater_get_version: { result: '1.2.3' }, updater_check_and_run: { result: { updated: false } } },
  });
  await p.settle();
  await p.until(() => window.__pelkoStandIn.listenerCount('updater://progress') === 1);
  assert.equal(await text(p, '#up-ver-label'), 'v1.2.3');
  await p.emit('updater://progress', { title: 'Downloading update', detail: '4.0 MB of 8.0 MB', percent: 50 });
  assert.equal(await text(p, '#up-status'), 'Downloading update');
  assert.equal(await text(p, '#up-detail'), '4.0 MB of 8.0 MB');
  assert.equal(await p.page.$eval('#up-progress-bar', (el) => [el.className, el.style.width].join(' ')), ' 50%');
  assert.deepEqual(await p.callNames(), ['updater_get_version', 'updater_check_and_run']);
  await p.page.clock.runFor(880);
  await p.settle();
  assert.deepEqual(await p.callNames(), ['updater_get_version', 'updater_check_and_run', 'updater_finish_and_show_main']);
  assert.deepEqual(p.errors, []);
  await p.close();
});

test('installer: version, window buttons, install with the chosen options, and a failure shown as text', async () => {
  const p = await openPage(browser, {
    file: 'installer.html',
    label: 'installer',
    replies: {
      get_installer_info: { result: { version: '1.2.3' } },
      run_pelko_installer: { error: 'Could not write <Pelko.exe>: disk full' },
    },
  });
  await p.settle();
  assert.equal(await text(p, '#inst-ver-pill'), 'v1.2.3');
  await p.page.click('#inst-min');
  await p.page.click('#inst-close');
  await p.settle();
  assert.deepEqual((await p.ops()).map((o) => o.name), ['window.minimize', 'window.close']);

  await p.page.click('#opt-autostart');
  await p.page.click('#btn-install-now');
  await p.settle();
  const [install] = (await p.calls()).filter((c) => c.name === 'run_pelko_installer');
  assert.deepEqual(install.args, { options: { desktop_shortcut: true, start_menu_shortcut: true, auto_start: true } });
  assert.equal(await text(p, '#inst-error'), 'Could not write <Pelko.exe>: disk full');
  assert.equal(await p.page.isVisible('#inst-error'), true);
  assert.equal(await p.page.isEnabled('#btn-install-now'), true);

  await p.reply('run_pelko_installer', null);
  await p.reply('launch_installed_and_exit', null);
  await p.page.click('#btn-install-now');
  await p.settle();
  assert.deepEqual((await p.callNames()).slice(-2), ['run_pelko_installer', 'launch_installed_and_exit']);
  assert.equal(await p.page.isVisible('#inst-error'), false);
  assert.deepEqual(p.errors, []);
  await p.close();
});

test('overlay placeholder loads without errors', async () => {
  const p = await openPage(browser, { file: 'overlay.html', label: 'overlay' });
  await p.settle();
  assert.equal(await p.page.title(), 'Pelko Overlay');
  assert.deepEqual(p.errors, []);
  await p.close();
});
