// The user's setup and Pelko's own copy of it, in Chromium with the stand-in bridge: a cut
// record is kept aside, named at start and the last good copy comes back; a store that lost the
// setup gets it back with a word; the copy follows changes (one write per burst, the last change
// landing, before the window closes) and never holds the Discord token or the sign-in.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { launchBrowser, openPage } from '../support/harness.mjs';
import { SB_SESSION_STORAGE_KEY } from '../support/social-backend.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(() => browser?.close());

const CUT = '{"clipProfile": {"bitrateMbps": 35, "resolu';
const HOTKEYS = {
  clip_bindings: [{ chord: { alt: false, ctrl: true, shift: false, code: 'KeyJ' }, duration_secs: 45 }],
  toggle_recording: { alt: false, ctrl: true, shift: true, code: 'KeyR' },
  toggle_overlay: { alt: true, ctrl: false, shift: false, code: 'Backquote' },
};
const OVERLAY = { enabled: true, auto_arm_buffer: false, corner: 'BottomRight', toast_duration_secs: 9 };
const GOOD_PREFS = { soundEnabled: false, outputDir: '/home/pelko/Clips Mine', hotkeys: HOTKEYS, overlayCfg: OVERLAY };
const FAVS = ['/home/pelko/Clips Mine/a.mp4'];
const LINKS = { '/home/pelko/Clips Mine/a.mp4': 'https://files.example/a' };
const COPY = JSON.stringify({ replay_prefs_v3: GOOD_PREFS, replay_favs_v2: FAVS, replay_shared_links_v1: LINKS });
const COPY_FILE = '/home/pelko/.local/share/Skorvix/setup.json';

const stored = (p, key) => p.page.evaluate((k) => localStorage.getItem(k), key);
const notice = (p) => p.page.evaluate(() => ({
  shown: !document.getElementById('start-notice').hidden,
  lines: [...document.querySelectorAll('#start-notice-lines p')].map((el) => el.textContent),
}));
const argsOf = async (p, name) => (await p.calls()).filter((c) => c.name === name).map((c) => c.args);
const fake = (p) => p.page.evaluate(() => window.__pelkoStandIn.fake);
// The stored record's fields that the copy set (the first unlock stores the whole record again).
const storedPrefs = async (p) => {
  const record = JSON.parse(await stored(p, 'replay_prefs_v3'));
  return Object.fromEntries(Object.keys(GOOD_PREFS).map((key) => [key, record[key]]));
};

describe('the setup at start', () => {
  test('a cut record is kept aside, named at start, and the last good copy comes back', async () => {
    const p = await openPage(browser, { storage: { replay_prefs_v3: CUT }, setupCopy: COPY });
    await p.boot();
    const names = (await p.callNames()).slice(0, 6);
    // Aside first, then the copy: nothing can write over the cut text before it is kept.
    assert.deepEqual(names, ['set_aside_setup_text', 'read_setup_copy', 'update_hotkey_settings',
      'update_overlay_config', 'set_clip_sound_enabled', 'update_profile_configs']);
    const [aside] = (await fake(p)).setAside;
    assert.deepEqual([aside.key, aside.text], ['replay_prefs_v3', CUT]);
    assert.equal(await stored(p, 'replay_prefs_v3_unreadable'), CUT);
    assert.deepEqual(await notice(p), {
      shown: true,
      lines: [
        'Your saved setup could not be read. Its text was kept aside, in case you need it:',
        '• in the window\'s storage, under "replay_prefs_v3_unreadable"',
        `• in the file ${aside.file}`,
        `Pelko brought back the last good copy of it, kept in ${COPY_FILE}.`,
      ],
    });
    // The copy is in force: pushed at load, shown by the settings, and back in the window's storage.
    assert.deepEqual(await argsOf(p, 'update_hotkey_settings'), [{ settings: HOTKEYS }]);
    assert.deepEqual(await argsOf(p, 'update_overlay_config'), [{ config: OVERLAY }]);
    assert.deepEqual(await argsOf(p, 'set_clip_sound_enabled'), [{ enabled: false }]);
    const [profiles] = await argsOf(p, 'update_profile_configs');
    assert.equal(profiles.clipConfig.output_directory, '/home/pelko/Clips Mine');
    assert.deepEqual(await storedPrefs(p), GOOD_PREFS);
    assert.deepEqual(JSON.parse(await stored(p, 'replay_favs_v2')), FAVS);
    assert.equal(await p.page.inputValue('#set-output-dir'), '/home/pelko/Clips Mine');
    console.log(`screenshot: ${await p.screenshot('setup-unreadable-notice')}`);

    // The notice stays until dismissed; a later save leaves the text kept aside as it was.
    await p.page.click('#start-notice-close');
    assert.equal((await notice(p)).shown, false);
    await p.page.click('.rail-btn[data-tab="settings"]');
    await p.page.click('#hk-sound-chk');
    await p.settle();
    assert.equal(JSON.parse(await stored(p, 'replay_prefs_v3')).soundEnabled, true);
    assert.equal(await stored(p, 'replay_prefs_v3_unreadable'), CUT);
    assert.deepEqual(p.errors, []);
    await p.close();
  });

  test('a store that lost the setup gets it back from Pelko\'s copy; the user only signs in again', async () => {
    const p = await openPage(browser, { gate: 'locked', setupCopy: COPY });
    await p.boot();
    assert.deepEqual(await notice(p), {
      shown: true,
      lines: [`The window's storage had lost your setup. Pelko brought it back from its own copy, kept in ${COPY_FILE}. `
        + 'If you are asked to sign in, sign in again; everything else is as you left it.'],
    });
    assert.deepEqual(await argsOf(p, 'update_hotkey_settings'), [{ settings: HOTKEYS }]);
    assert.deepEqual(await storedPrefs(p), GOOD_PREFS);
    assert.deepEqual(JSON.parse(await stored(p, 'replay_favs_v2')), FAVS);
    assert.deepEqual(JSON.parse(await stored(p, 'replay_shared_links_v1')), LINKS);
    assert.equal(await stored(p, 'replay_prefs_v3_unreadable'), null, 'nothing was unreadable');
    // The gate asks for the sign-in, and the notice lies above it where the user can read it.
    assert.equal(await p.page.isVisible('#gate-login-view'), true);
    const onTop = await p.page.$eval('#start-notice', (el) => {
      const r = el.getBoundingClientRect();
      return el.contains(document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2));
    });
    assert.equal(onTop, true);
    console.log(`screenshot: ${await p.screenshot('setup-restored-notice')}`);
    assert.deepEqual(p.errors, []);
    await p.close();
  });
});

describe("Pelko's copy of the setup", () => {
  const TOKEN = 'old-discord-token-123';
  const PREFS = { soundEnabled: true, discordCfg: { client_id: '1', access_token: TOKEN, oauth_user: { id: '7', username: 'nelly' } } };
  const openWithSetup = () => openPage(browser, {
    storage: { replay_prefs_v3: JSON.stringify(PREFS), replay_favs_v2: JSON.stringify(FAVS) },
  });
  const writes = async (p) => (await argsOf(p, 'write_setup_copy')).map((a) => JSON.parse(a.text));
  const toggleChime = (p) => p.page.click('#hk-sound-chk');

  test('holds the three keys as stored, never the Discord token or the sign-in, and is written at start', async () => {
    const p = await openWithSetup();
    await p.boot();
    await p.page.clock.runFor(250);
    await p.settle();
    const [copy, ...more] = await writes(p);
    assert.deepEqual(more, []);
    assert.deepEqual(Object.keys(copy), ['replay_prefs_v3', 'replay_favs_v2', 'replay_shared_links_v1']);
    assert.deepEqual(copy.replay_favs_v2, FAVS);
    assert.equal(copy.replay_prefs_v3.discordCfg.access_token, '');
    assert.deepEqual(copy.replay_prefs_v3.discordCfg.oauth_user, PREFS.discordCfg.oauth_user);
    const text = (await argsOf(p, 'write_setup_copy'))[0].text;
    const session = JSON.parse(await stored(p, SB_SESSION_STORAGE_KEY));
    for (const secret of [TOKEN, session.access_token, session.refresh_token]) {
      assert.equal(text.includes(secret), false, 'no secret in the copy');
    }
    await p.close();
  });

  test('a burst of changes is one write; a change during a write follows it; the last change lands', async () => {
    const p = await openWithSetup();
    await p.boot();
    await p.page.clock.runFor(250);
    await p.settle();
    await p.page.click('.rail-btn[data-tab="settings"]');
    await p.clearLogs();
    for (let i = 0; i < 5; i += 1) await toggleChime(p);  // ends muted
    await p.page.clock.runFor(249);
    await p.settle();
    assert.deepEqual(await writes(p), []);
    await p.page.clock.runFor(1);
    await p.settle();
    assert.deepEqual((await writes(p)).map((c) => c.replay_prefs_v3.soundEnabled), [false]);

    // A slow write: changes meanwhile wait for it, and the latest of them is written after it.
    await p.clearLogs();
    await p.reply('write_setup_copy', null, 1000);
    await toggleChime(p);
    await p.page.clock.runFor(250);
    await p.settle();
    for (let i = 0; i < 3; i += 1) await toggleChime(p);  // muted again: the last change
    await p.page.clock.runFor(500);
    await p.settle();
    assert.deepEqual((await writes(p)).map((c) => c.replay_prefs_v3.soundEnabled), [true], 'one write at a time');
    await p.page.clock.runFor(500 + 250);
    await p.settle();
    assert.deepEqual((await writes(p)).map((c) => c.replay_prefs_v3.soundEnabled), [true, false]);
    await p.page.clock.runFor(1000);
    await p.settle();
    assert.deepEqual(p.errors, []);
    await p.close();
  });

  test('closing the window writes the last change first', async () => {
    const p = await openWithSetup();
    await p.boot();
    await p.page.click('.rail-btn[data-tab="settings"]');
    await p.clearLogs();
    await toggleChime(p);
    await p.page.click('#win-close');
    await p.until(() => window.__pelkoStandIn.ops.some((o) => o.name === 'window.close'));
    const [write] = await p.calls().then((calls) => calls.filter((c) => c.name === 'write_setup_copy'));
    const close = (await p.ops()).find((o) => o.name === 'window.close');
    assert.equal(JSON.parse(write.args.text).replay_prefs_v3.soundEnabled, false);
    assert.ok(write.time <= close.time);
    assert.deepEqual(p.errors, []);
    await p.close();
  });

  test('a copy the back end cannot write is said once', async () => {
    const p = await openPage(browser, {
      storage: { replay_prefs_v3: JSON.stringify(PREFS) },
      replies: { write_setup_copy: { error: 'Permission denied (os error 13)' } },
    });
    await p.boot();
    await p.page.click('.rail-btn[data-tab="settings"]');
    for (let i = 0; i < 2; i += 1) {
      await p.page.clock.runFor(250);
      await p.settle();
      await toggleChime(p);
    }
    await p.page.clock.runFor(250);
    await p.settle();
    const errors = await p.page.$$eval('#toast-area .toast.err', (els) => els.map((el) => el.textContent));
    assert.deepEqual(errors, ["Pelko's copy of your setup could not be saved: Permission denied (os error 13)"]);
    assert.equal((await argsOf(p, 'write_setup_copy')).length, 3);
    await p.close();
  });
});
