// The main page in Chromium with the stand-in bridge: what a load pushes, the engine events,
// toasts, the rail, the status poll and its focus rules, the page without a bridge, a corrupt
// store, and the engine state colours.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { launchBrowser, openPage } from '../support/harness.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(() => browser?.close());

const DEFAULT_AUDIO = {
  desktop_enabled: true, desktop_device_id: null, desktop_volume: 1, mic_enabled: true, mic_device_id: null,
  mic_volume: 1, discord_enabled: false, discord_process: null, discord_volume: 1, game_enabled: false,
  game_process: null, game_volume: 1, bitrate_kbps: 192,
};
const config = (bitrate, buffer) => ({
  resolution: 'Native', framerate: 'Fps60', bitrate_mbps: bitrate, buffer_duration_secs: buffer,
  preferred_encoder: 'AutoHardware', target: { type: 'PrimaryMonitor' }, output_directory: null, audio: DEFAULT_AUDIO,
});

// What the rail's loaders send that the load itself never does: the recorder's preview and meter
// loops, the Connections tab's status refresh and the Discord activity context of the Library and
// the Editor. (The editor hub's loads are the workspace's own at load, counted below.)
const RAIL_LOADER_COMMANDS = ['get_preview_frame', 'get_audio_levels', 'get_discord_status', 'set_discord_activity_context'];

const count = (names, name) => names.filter((n) => n === name).length;
const bodyClasses = (p) => p.page.evaluate(() => [...document.body.classList].sort());
const toasts = (p) => p.page.$$eval('#toast-area .toast', (els) => els.map((el) => ({ text: el.textContent, err: el.classList.contains('err') })));

describe('locked start', () => {
  test("asks for Pelko's copy of the setup, pushes the four settings with default payloads and never asks for the status", async () => {
    const p = await openPage(browser, { gate: 'locked' });
    await p.boot();
    await p.page.clock.runFor(20000);
    const calls = await p.calls();
    assert.deepEqual(calls.map((c) => [c.name, c.args]), [
      // No setup in the window's storage: Pelko's own copy is asked first (there is none).
      ['read_setup_copy', {}],
      ['update_hotkey_settings', { settings: {
        clip_bindings: [
          { chord: { alt: true, ctrl: false, shift: false, code: 'F10' }, duration_secs: 30 },
          { chord: { alt: false, ctrl: false, shift: true, code: 'KeyM' }, duration_secs: 120 },
        ],
        toggle_recording: { alt: true, ctrl: false, shift: false, code: 'F9' },
        toggle_overlay: { alt: false, ctrl: false, shift: true, code: 'Backquote' },
      } }],
      ['update_overlay_config', { config: { enabled: true, auto_arm_buffer: true, corner: 'TopRight', toast_duration_secs: 6 } }],
      ['set_clip_sound_enabled', { enabled: true }],
      ['update_profile_configs', { clipConfig: config(20, 120), recordConfig: config(25, 180) }],
    ]);
    assert.deepEqual(await bodyClasses(p), ['auth-locked']);
    assert.equal(await p.page.isVisible('#gate-login-view'), true);
    assert.equal(await p.page.isVisible('.app-shell'), false);
    console.log(`screenshot: ${await p.screenshot('pages-main-locked')}`);
    assert.deepEqual(p.errors, []);
    await p.close();
  });

  test('a saved clip toasts above the gate and reloads the clips without a status request', async () => {
    const p = await openPage(browser, { gate: 'locked' });
    await p.boot();
    await p.emit('replay-saved', '/home/pelko/Videos/InstantReplays/Clip_30s_1.mp4');
    await p.settle();
    assert.deepEqual(await toasts(p), [{ text: 'Saved clip to Library', err: false }]);
    const names = await p.callNames();
    assert.equal(count(names, 'list_saved_clips'), 1);
    assert.equal(count(names, 'get_replay_status'), 0);
    // The toast is what the pointer would hit at its place: it lies above the gate.
    const onTop = await p.page.$eval('#toast-area .toast', (el) => {
      const r = el.getBoundingClientRect();
      return document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2) === el
        || getComputedStyle(document.getElementById('toast-area')).pointerEvents === 'none';
    });
    assert.equal(onTop, true);
    const zToast = await p.page.$eval('#toast-area', (el) => Number(getComputedStyle(el).zIndex));
    const zGate = await p.page.$eval('#auth-gate-screen', (el) => Number(getComputedStyle(el).zIndex));
    assert.ok(zToast > zGate, `toasts ${zToast} above the gate ${zGate}`);
    await p.close();
  });

  test('an engine error shows an error toast with its text', async () => {
    const p = await openPage(browser, { gate: 'locked' });
    await p.boot();
    await p.emit('replay-error', 'Hardware encoder failed: <b>device lost</b>');
    assert.deepEqual(await toasts(p), [{ text: 'Hardware encoder failed: <b>device lost</b>', err: true }]);
    await p.close();
  });

  test('a toast stays fully visible for 2800 ms and is gone at 3020 ms', async () => {
    const p = await openPage(browser, { gate: 'locked' });
    await p.boot();
    await p.emit('replay-error', 'boom');
    const state = () => p.page.evaluate(() => {
      const el = document.querySelector('#toast-area .toast');
      return el ? { opacity: el.style.opacity, computed: getComputedStyle(el).opacity } : null;
    });
    await p.page.clock.runFor(2799);
    assert.deepEqual(await state(), { opacity: '', computed: '1' });
    await p.page.clock.runFor(1);
    assert.equal((await state()).opacity, '0');
    await p.page.clock.runFor(219);
    assert.notEqual(await state(), null);
    await p.page.clock.runFor(1);
    assert.equal(await state(), null);
    await p.close();
  });
});

describe('unlocked workspace', () => {
  test('rail clicks switch the tab screen and start that tab\'s loaders, none at start', async () => {
    const p = await openPage(browser);
    await p.boot();
    // None at start, also once the page's timers have run: the load lists the projects once (a
    // hub shown at load would list them again) and the editor shows no workspace.
    await p.page.clock.runFor(5000);
    await p.settle();
    const atStart = await p.callNames();
    assert.deepEqual(RAIL_LOADER_COMMANDS.filter((name) => atStart.includes(name)), []);
    assert.equal(count(atStart, 'list_editor_projects'), 1);
    assert.equal(await p.page.$eval('#ed-workspace', (el) => el.hidden), true);
    const active = () => p.page.evaluate(() => ({
      screens: [...document.querySelectorAll('.tab-screen.active')].map((el) => el.id),
      rail: [...document.querySelectorAll('.rail-btn.active')].map((el) => el.dataset.tab),
    }));
    assert.deepEqual(await active(), { screens: ['tab-social'], rail: ['social'] });

    const expected = {
      library: ['list_saved_clips', 'set_discord_activity_context'],
      recorder: ['list_capture_sources', 'list_audio_sources', 'get_preview_frame', 'get_audio_levels'],
      editor: ['list_saved_clips', 'list_editor_projects', 'set_discord_activity_context'],
      social: [],
      connections: ['get_discord_status'],
      settings: ['list_capture_sources', 'list_audio_sources'],
    };
    for (const [tab, commands] of Object.entries(expected)) {
      await p.clearLogs();
      p.socialRequests.length = 0;
      await p.page.click(`.rail-btn[data-tab="${tab}"]`);
      await p.settle();
      assert.deepEqual(await active(), { screens: [`tab-${tab}`], rail: [tab] }, tab);
      // Engine polls are left out: an account sync after Home's reload polls once, whenever the
      // backend answers (the poll test counts them).
      assert.deepEqual((await p.callNames()).filter((name) => name !== 'get_replay_status'), commands, tab);
      // Home reloads the social data
      assert.equal(p.socialRequests.some((r) => r.path.startsWith('/rest/v1/social_posts?')), tab === 'social', tab);
    }
    await p.page.click('.rail-btn[data-tab="editor"]');
    const contexts = (await p.calls()).filter((c) => c.name === 'set_discord_activity_context').map((c) => c.args);
    assert.deepEqual(contexts.at(-1), { mode: 'idle', editorProject: null });
    console.log(`screenshot: ${await p.screenshot('pages-main-unlocked')}`);
    assert.deepEqual(p.errors, []);
    await p.close();
  });

  test('idle polls every 4000 ms; blur or hiding stops them; focus and showing poll at once', async () => {
    const p = await openPage(browser);
    await p.boot();
    const polls = async () => count(await p.callNames(), 'get_replay_status');
    assert.equal(await polls(), 2);  // the first unlock, and the account sync after the first social load
    await p.page.clock.runFor(3999);
    assert.equal(await polls(), 2);
    await p.page.clock.runFor(1);
    await p.settle();
    assert.equal(await polls(), 3);
    await p.page.clock.runFor(4000);
    await p.settle();
    assert.equal(await polls(), 4);

    const setFocus = (focused) => p.setFocus(focused);
    const setHidden = (hidden) => p.setHidden(hidden);

    await setFocus(false);
    await p.page.clock.runFor(20000);
    assert.equal(await polls(), 4);
    await setFocus(true);
    await p.settle();
    assert.equal(await polls(), 5);
    await p.page.clock.runFor(4000);
    await p.settle();
    assert.equal(await polls(), 6);

    await setHidden(true);
    await p.page.clock.runFor(20000);
    assert.equal(await polls(), 6);
    await setHidden(false);
    await p.settle();
    assert.equal(await polls(), 7);
    await p.page.clock.runFor(4000);
    await p.settle();
    assert.equal(await polls(), 8);
    await p.close();
  });

  test('after focus or showing, the next poll waits as long as the state the first poll answered', async () => {
    const p = await openPage(browser);
    await p.boot();
    const polls = async () => count(await p.callNames(), 'get_replay_status');
    const RECORDING = { running: true, recording_active: true, recording_elapsed_secs: 3 };
    const IDLE = { running: false, recording_active: false };
    // The engine changes while the window is away (a hotkey, the overlay); the window comes back.
    for (const [away, back, status, delay] of [
      [() => p.setFocus(false), () => p.setFocus(true), RECORDING, 1000],
      [() => p.setFocus(false), () => p.setFocus(true), IDLE, 4000],
      [() => p.setHidden(true), () => p.setHidden(false), RECORDING, 1000],
      [() => p.setHidden(true), () => p.setHidden(false), IDLE, 4000],
    ]) {
      await away();
      await p.reply('get_replay_status', status);
      await back();
      await p.settle();
      const n = await polls();
      await p.page.clock.runFor(delay - 1);
      await p.settle();
      assert.equal(await polls(), n, `${JSON.stringify(status)}: nothing before ${delay} ms`);
      await p.page.clock.runFor(1);
      await p.settle();
      assert.equal(await polls(), n + 1, `${JSON.stringify(status)}: the next poll at ${delay} ms`);
    }
    assert.deepEqual(p.errors, []);
    await p.close();
  });

  test('the social widgets refresh once a minute only while Home is shown; the account pill opens the profile', async () => {
    const p = await openPage(browser);
    await p.boot();
    // a redraw of the rail replaces the streak's day cells
    const mark = () => p.page.evaluate(() => { document.querySelector('#rw-streak-days .s-day').dataset.old = '1'; });
    const redrawn = () => p.page.evaluate(() => !document.querySelector('#rw-streak-days [data-old]'));
    await mark();
    await p.page.clock.runFor(60000);
    assert.equal(await redrawn(), true);
    await p.page.click('.rail-btn[data-tab="library"]');
    await mark();
    await p.page.clock.runFor(60000);
    assert.equal(await redrawn(), false);
    await p.page.click('#top-account-btn');
    assert.deepEqual(await p.page.evaluate(() => ({
      tab: document.querySelector('.tab-screen.active').id, account: !document.getElementById('soc-pane-account').hidden,
    })), { tab: 'tab-social', account: true });
    await p.close();
  });

  test('the engine state colours the chip and the dot; crimson wins over emerald', async () => {
    const p = await openPage(browser);
    await p.boot();
    const colours = () => p.page.evaluate(() => ({
      dot: getComputedStyle(document.getElementById('top-status-dot')).backgroundColor,
      chip: getComputedStyle(document.getElementById('top-buffer-toggle')).borderColor,
      classes: [...document.body.classList].sort(),
    }));
    const idle = await colours();
    assert.deepEqual(idle, { dot: 'rgb(82, 82, 91)', chip: idle.chip, classes: [] });

    await p.reply('get_replay_status', { running: true, recording_active: false, recording_elapsed_secs: 0 });
    await p.page.clock.runFor(4000);
    await p.settle();
    assert.deepEqual(await colours(), { dot: 'rgb(34, 211, 160)', chip: 'rgba(34, 211, 160, 0.36)', classes: ['buffer-on'] });
    await p.screenshot('pages-main-buffering');

    await p.reply('get_replay_status', { running: true, recording_active: true, recording_elapsed_secs: 3 });
    await p.page.clock.runFor(1800);
    await p.settle();
    assert.deepEqual(await colours(), { dot: 'rgb(255, 59, 92)', chip: 'rgba(255, 59, 92, 0.42)', classes: ['rec-on'] });

    await p.page.evaluate(() => document.body.classList.add('buffer-on'));
    assert.deepEqual(await colours(), { dot: 'rgb(255, 59, 92)', chip: 'rgba(255, 59, 92, 0.42)', classes: ['buffer-on', 'rec-on'] });

    // The poll's interval follows the state: 1000 ms while recording.
    const before = count(await p.callNames(), 'get_replay_status');
    await p.page.clock.runFor(1000);
    await p.settle();
    assert.equal(count(await p.callNames(), 'get_replay_status'), before + 1);
    await p.close();
  });
});

describe('robustness', () => {
  test('without a bridge: no errors, the gate waits for a backend, window buttons inert', async () => {
    const p = await openPage(browser, { noBridge: true });
    await p.boot();
    assert.equal(await p.page.evaluate(() => typeof window.__pelkoShell), 'undefined');
    // No program, so no backend of its own to talk to: the gate stays, the stored session waits.
    assert.equal(await p.page.isVisible('#gate-login-view'), true);
    assert.notEqual(await p.page.evaluate(() => localStorage.getItem('vpgmi_nx_ehkeksl_h0')), null);
    for (const id of ['gate-win-min', 'gate-win-max', 'gate-win-close']) await p.page.click(`#${id}`);
    await p.page.clock.runFor(10000);
    assert.deepEqual(p.errors, []);
    await p.close();
  });

  test('a corrupt replay_prefs_v3 still boots, and win-close closes', async () => {
    const p = await openPage(browser, { storage: { replay_prefs_v3: '{"clipProfile": {"bitrat', replay_favs_v2: 'null' } });
    await p.boot();
    const [pushes] = (await p.calls()).filter((c) => c.name === 'update_profile_configs');
    assert.deepEqual(pushes.args, { clipConfig: config(20, 120), recordConfig: config(25, 180) });
    await p.page.click('#win-close');
    await p.settle();
    assert.deepEqual((await p.ops()).filter((o) => o.name.startsWith('window.')).map((o) => o.name), ['window.close']);
    assert.deepEqual(p.errors, []);
    await p.close();
  });

  test('the gate\'s window buttons work while locked; a refused operation is ignored', async () => {
    const p = await openPage(browser, { gate: 'locked', replies: { 'window.toggle_maximize': { error: 'Command window.toggle_maximize not allowed by ACL' } } });
    await p.boot();
    for (const id of ['gate-win-min', 'gate-win-max', 'gate-win-close']) await p.page.click(`#${id}`);
    await p.settle();
    assert.deepEqual((await p.ops()).filter((o) => o.name.startsWith('window.')).map((o) => o.name),
      ['window.minimize', 'window.toggle_maximize', 'window.close']);
    assert.deepEqual(p.errors, []);
    await p.close();
  });

  test('drag regions: the top bar, its left group and the mark move the window; buttons do not', async () => {
    const p = await openPage(browser);
    await p.boot();
    const drags = async () => (await p.ops()).filter((o) => o.name === 'window.start_dragging').length;
    const box = await p.page.$eval('.topbar', (el) => {
      const r = el.getBoundingClientRect();
      return { x: r.x + r.width / 2, y: r.y + r.height / 2 };
    });
    await p.page.mouse.click(box.x, box.y);
    await p.page.click('.topbar .app-title', { force: true });
    await p.page.click('#top-rec-toggle');
    await p.settle();
    assert.equal(await drags(), 2);
    await p.close();
  });
});
