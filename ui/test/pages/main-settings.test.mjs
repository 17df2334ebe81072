// The Settings tab with the stand-in bridge: navigation and search, the settings refresh (top
// bar chips and key caps included), capture-target changes and their pushes, quality controls,
// PC Storage, clip slots, chord recording with Escape's precedence, and the clip chime.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { launchBrowser, openPage } from '../support/harness.mjs';

// The capture sources the page loads when a tab opens: no window is running.
const NO_WINDOWS = { list_capture_sources: { result: { monitors: [], windows: [] } } };

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(() => browser?.close());

const toastTexts = (p) => p.page.$$eval('#toast-area .toast', (els) => els.map((el) => (el.classList.contains('err') ? `error: ${el.textContent}` : el.textContent)));
const text = (p, selector) => p.page.textContent(selector);
const stored = (p) => p.page.evaluate(() => JSON.parse(localStorage.getItem('replay_prefs_v3') ?? 'null'));
// The settings' own commands: loaders of other tabs are left out.
const OTHER_CALLS = new Set(['list_audio_sources', 'get_preview_frame', 'get_audio_levels']);
const calls = async (p) => (await p.calls()).filter((c) => !OTHER_CALLS.has(c.name));
const names = async (p) => (await calls(p)).map((c) => c.name);

async function settle(p) {
  for (let i = 0; i < 4; i += 1) await p.settle();
}

async function openSettings(p, section = null) {
  await p.page.click('.rail-btn[data-tab="settings"]');
  if (section) await p.page.click(`#tab-settings .sub-nav-item[data-sec="${section}"]`);
  await settle(p);
  await p.clearLogs();
}

const shownSection = (p) => p.page.evaluate(() => ({
  nav: [...document.querySelectorAll('#tab-settings .sub-nav-item.active')].map((b) => b.dataset.sec),
  sections: [...document.querySelectorAll('.settings-section.active')].map((s) => s.id),
}));

// A change of a settings select as the glass dropdown commits it.
function chooseOption(p, selector, value, text = value) {
  return p.page.evaluate(([sel, v, t]) => {
    const select = document.querySelector(sel);
    if (![...select.options].some((o) => o.value === v)) select.add(new Option(t, v));
    select.value = v;
    select.dispatchEvent(new Event('change', { bubbles: true }));
  }, [selector, value, text]);
}

const slotTexts = (p) => p.page.$$eval('#clip-hk-list .hotkey-row', (rows) => rows.map((row) => ({
  title: row.querySelector('strong').textContent,
  sub: row.querySelector('.hk-copy span').textContent,
  bind: row.querySelector('.hk-bind-btn').textContent,
  length: row.querySelector('select').selectedOptions[0].textContent,
  remove: Boolean(row.querySelector('button[title="Remove hotkey slot"]')),
})));

describe('settings navigation and refresh', () => {
  test('sub-navigation and search: "a" overlay, "discord" overlay, "game"/"nvenc" quality, "xyz" no change', async () => {
    const p = await openPage(browser);
    await p.boot();
    await openSettings(p);
    assert.deepEqual(await shownSection(p), { nav: ['hotkeys'], sections: ['sec-hotkeys'] });
    await p.page.click('#tab-settings .sub-nav-item[data-sec="storage"]');
    assert.deepEqual(await shownSection(p), { nav: ['storage'], sections: ['sec-storage'] });
    for (const [query, section] of [['a', 'overlay'], ['discord', 'overlay'], ['game', 'quality'], ['xyz', 'quality'], ['nvenc', 'quality'], ['DISK', 'storage'], ['', 'storage']]) {
      await p.page.fill('#settings-filter', query);
      assert.deepEqual(await shownSection(p), { nav: [section], sections: [`sec-${section}`] }, query);
    }
    assert.deepEqual(await calls(p), [], 'navigation sends nothing');
    // The section stays across tab switches.
    await p.page.click('.rail-btn[data-tab="library"]');
    await p.page.click('.rail-btn[data-tab="settings"]');
    assert.deepEqual((await shownSection(p)).nav, ['storage']);
    await p.screenshot('main-settings-storage');
    assert.deepEqual(p.errors, []);
    await p.close();
  });

  test('the refresh draws chips, key caps, slots, profile pills, fills and the buffer estimate', async () => {
    const hotkeys = {
      clip_bindings: [
        { chord: { alt: true, ctrl: false, shift: false, code: 'F10' }, duration_secs: 45 },
        { chord: { alt: false, ctrl: true, shift: true, code: 'Backquote' }, duration_secs: 120 },
      ],
      toggle_recording: { alt: true, ctrl: false, shift: false, code: 'F9' },
      toggle_overlay: { alt: false, ctrl: false, shift: true, code: 'Digit7' },
    };
    const prefs = { hotkeys, clipProfile: { bitrateMbps: 20, bufferSecs: 120, resolution: 'P1080', framerate: 'Fps30', captureMode: 'active_game' } };
    const p = await openPage(browser, { storage: { replay_prefs_v3: JSON.stringify(prefs) } });
    await p.boot();
    const chips = await p.page.$$eval('#top-clip-slots .shortcut-bar', (els) => els.map((el) => ({
      title: el.title, caps: [...el.querySelectorAll('.keycaps kbd')].map((k) => k.textContent), desc: el.querySelector('.shortcut-desc').textContent,
    })));
    assert.deepEqual(chips, [
      { title: 'Save last 45s clip', caps: ['ALT', 'F10'], desc: 'Clip 45s' },
      { title: 'Save last 120s clip', caps: ['CTRL', 'SHIFT', '`'], desc: 'Clip 2m' },
    ]);
    assert.deepEqual(await p.page.$$eval('#top-ov-keys kbd', (els) => els.map((e) => e.textContent)), ['SHIFT', '7']);
    await openSettings(p);
    assert.deepEqual(await slotTexts(p), [
      { title: 'Clip Keybind 1', sub: 'Save the previous 45s of gameplay', bind: 'ALT + F10', length: '45 seconds', remove: true },
      { title: 'Clip Keybind 2', sub: 'Save the previous 2m of gameplay', bind: 'CTRL + SHIFT + `', length: '2 minutes', remove: true },
    ]);
    assert.equal(await text(p, '#bind-toggle-overlay'), 'SHIFT + 7');
    assert.equal(await p.page.isVisible('#btn-add-clip-hk'), true);

    await p.page.click('#tab-settings .sub-nav-item[data-sec="quality"]');
    assert.equal(await text(p, '#qp-clips-val'), 'Active Game • 1080p • 30 FPS • 20 Mbps');
    assert.equal(await text(p, '#qp-rec-val'), 'Active Game • 1080p • 60 FPS • 25 Mbps');
    assert.equal(await text(p, '#set-buffer-val'), '120s (~300 MB)');
    assert.equal(await text(p, '#set-fps-sub'), '30 FPS target');
    assert.equal(await text(p, '#set-res-dims'), '1920 × 1080');
    assert.equal(await p.page.isVisible('#set-capture-game-hint'), true);
    assert.equal(await p.page.isVisible('#set-capture-monitor-row'), false);
    // Dragging the sliders edits memory only: 50 Mbps × 180 s, full fills.
    for (const [id, value] of [['set-bitrate', '50'], ['set-buffer', '180']]) {
      await p.page.$eval(`#${id}`, (el, v) => { el.value = v; el.dispatchEvent(new Event('input', { bubbles: true })); }, value);
    }
    assert.equal(await text(p, '#set-buffer-val'), '180s (~1125 MB)');
    assert.equal(await text(p, '#set-bitrate-val'), '50 Mbps');
    const widths = await p.page.evaluate(() => ['set-bitrate-fill', 'set-buffer-fill'].map((id) => document.getElementById(id).style.width));
    assert.deepEqual(widths, ['100%', '100%']);
    assert.equal((await stored(p)).clipProfile.bitrateMbps, 20, 'not stored before Apply');
    assert.deepEqual(await calls(p), []);

    // The recording profile: buffer hidden, "What to Record", the slider edits that profile only.
    await p.page.click('#set-profile-overview .qp-pill[data-mode="recording"]');
    assert.equal(await p.page.isVisible('#set-buffer-block'), false);
    assert.equal(await text(p, '#set-capture-target-title'), 'What to Record');
    assert.equal(await text(p, '#set-profile-desc'), 'Applies to manual Start Recording & ALT + F9 recordings');
    await p.page.$eval('#set-bitrate', (el) => { el.value = '5'; el.dispatchEvent(new Event('input', { bubbles: true })); });
    assert.equal(await p.page.evaluate(() => document.getElementById('set-bitrate-fill').style.width), '6%');
    assert.equal(await text(p, '#qp-rec-val'), 'Active Game • 1080p • 60 FPS • 5 Mbps');
    assert.equal(await text(p, '#qp-clips-val'), 'Active Game • 1080p • 30 FPS • 50 Mbps');
    await p.page.click('#set-res-seg [data-val="P4K"]');
    assert.equal(await text(p, '#qp-rec-val'), 'Active Game • 4K • 60 FPS • 5 Mbps');
    assert.equal(await p.page.inputValue('#set-quality-mode'), 'recording');
    await p.screenshot('main-settings-quality');
    assert.deepEqual(p.errors, []);
    await p.close();
  });
});

describe('capture target', () => {
  test('monitor 2 while buffering switches live; during a recording the change is only stored and pushed', async () => {
    const p = await openPage(browser);
    await p.boot();
    await p.page.click('#top-buffer-toggle');
    await settle(p);
    await openSettings(p, 'quality');
    await chooseOption(p, '#set-capture-monitor-sel', '1', 'Monitor 2 — 2560×1440');
    await settle(p);
    assert.deepEqual(await names(p), ['update_profile_configs', 'update_replay_config', 'get_replay_status']);
    const [profiles, live] = await calls(p);
    assert.deepEqual(profiles.args.clipConfig.target, { type: 'MonitorByIndex', value: 1 });
    assert.deepEqual(live.args.config.target, { type: 'MonitorByIndex', value: 1 });
    assert.deepEqual(profiles.args.recordConfig.target, { type: 'PrimaryMonitor' }, 'the recording profile is untouched');
    assert.ok((await toastTexts(p)).includes('Now clipping: Entire Screen (Monitor 2)'));
    assert.equal((await stored(p)).clipProfile.monitorIndex, 1);
    // The monitor is not listed: the select shows the primary entry, the profile keeps its index.
    assert.equal(await p.page.inputValue('#set-capture-monitor-sel'), 'primary');

    await p.page.click('#top-rec-toggle');
    await settle(p);
    await p.clearLogs();
    await p.page.click('#set-capture-mode-seg [data-val="active_game"]');
    await settle(p);
    assert.deepEqual(await names(p), ['update_profile_configs']);
    assert.ok((await toastTexts(p)).includes('Clip target: Active Game (Tabbed Into)'));
    assert.equal(await p.page.inputValue('#recorder-clip-target-quick'), 'active_game');
    assert.deepEqual(p.errors, []);
    await p.close();
  });

  test('a refused live switch is an error toast; the target stays stored', async () => {
    const p = await openPage(browser, { replies: { update_replay_config: { error: 'Capture target not found: Window title cannot be empty' } } });
    await p.boot();
    await p.page.click('#top-buffer-toggle');
    await settle(p);
    await openSettings(p, 'quality');
    await p.page.click('#set-capture-mode-seg [data-val="active_game"]');
    await settle(p);
    assert.deepEqual(await names(p), ['update_profile_configs', 'update_replay_config']);
    assert.ok((await toastTexts(p)).includes('error: Capture target not found: Window title cannot be empty'));
    assert.equal((await stored(p)).clipProfile.captureMode, 'active_game');
    await p.close();
  });

  test('a stored window that is not running; the placeholder stores an empty label; window texts stay text', async () => {
    const title = '<img src=x onerror="window.__pwned=1">Raid';
    const prefs = { clipProfile: { captureMode: 'specific_window', windowTitle: title, windowLabel: '<b>Game</b>' } };
    const p = await openPage(browser, { storage: { replay_prefs_v3: JSON.stringify(prefs) }, replies: NO_WINDOWS });
    await p.boot();
    await openSettings(p, 'quality');
    const options = () => p.page.$$eval('#set-capture-window-sel option', (els) => els.map((o) => [o.value, o.textContent, o.selected]));
    assert.deepEqual(await options(), [
      ['', 'No capturable windows found', false],
      [title, '<b>game</b> (Not Running)', true],
    ]);
    assert.equal(await p.page.evaluate(() => document.querySelector('#tab-settings img, #tab-settings b')), null);
    assert.equal(await text(p, '#qp-clips-val'), '<b>Game</b> • Native • 60 FPS • 20 Mbps');

    await chooseOption(p, '#set-capture-window-sel', '');
    await settle(p);
    const clip = (await stored(p)).clipProfile;
    assert.equal(clip.windowTitle, '');
    assert.equal(clip.windowLabel, '', 'the placeholder text is not a label');
    assert.ok((await toastTexts(p)).includes('Clip window: Specific Window'));
    assert.equal(await text(p, '#qp-clips-val'), 'Window • Native • 60 FPS • 20 Mbps');
    assert.equal(await p.page.evaluate(() => window.__pwned), undefined);
    assert.deepEqual(p.errors, []);
    await p.close();
  });

  test('the recorder quick select: Specific Window with no window known sends the user to Capture & Quality', async () => {
    const p = await openPage(browser, { replies: NO_WINDOWS });
    await p.boot();
    await p.page.click('.rail-btn[data-tab="recorder"]');
    await settle(p);
    await p.clearLogs();
    await chooseOption(p, '#recorder-clip-target-quick', 'specific_window');
    await settle(p);
    assert.deepEqual(await shownSection(p), { nav: ['quality'], sections: ['sec-quality'] });
    assert.equal(await p.page.isVisible('#tab-settings'), true);
    assert.ok((await toastTexts(p)).includes('Pick a target window in Capture & Quality'));
    assert.equal(await names(p).then((n) => n.includes('update_profile_configs')), false);
    assert.equal((await stored(p))?.clipProfile?.captureMode ?? 'entire_screen', 'entire_screen', 'not stored');

    await p.clearLogs();
    await chooseOption(p, '#recorder-clip-target-quick', 'active_game');
    await settle(p);
    assert.deepEqual(await names(p), ['update_profile_configs']);
    assert.ok((await toastTexts(p)).includes('Clip target: Active Game (Tabbed Into)'));
    assert.equal((await stored(p)).clipProfile.captureMode, 'active_game');
    await p.close();
  });
});

describe('quality and storage', () => {
  test('Save Folder Path stores the trimmed folder, pushes it and lists it; blank means the default', async () => {
    const p = await openPage(browser);
    await p.boot();
    await openSettings(p, 'storage');
    await p.page.fill('#set-output-dir', '  /home/me/My Clips  ');
    await p.page.click('#set-save-storage');
    await settle(p);
    const sent = await calls(p);
    assert.deepEqual(sent.map((c) => c.name), ['prepare_clips_folder', 'update_profile_configs', 'list_saved_clips']);
    assert.deepEqual(sent[0].args, { path: '/home/me/My Clips' });
    assert.equal(sent[1].args.clipConfig.output_directory, '/home/me/My Clips');
    assert.equal(sent[1].args.recordConfig.output_directory, '/home/me/My Clips');
    assert.deepEqual(sent[2].args, { directory: '/home/me/My Clips' });
    assert.equal((await stored(p)).outputDir, '/home/me/My Clips');
    assert.ok((await toastTexts(p)).includes('Clips quality profile saved'));

    await p.clearLogs();
    await p.page.fill('#set-output-dir', '   ');
    await p.page.click('#set-save-storage');
    await settle(p);
    const blank = await calls(p);
    assert.deepEqual(blank[0].args, { path: null });
    assert.equal(blank[1].args.clipConfig.output_directory, null);
    assert.deepEqual(blank[2].args, { directory: null });
    assert.equal((await stored(p)).outputDir, '');

    await p.clearLogs();
    await p.page.fill('#set-output-dir', '');
    await p.page.click('#set-open-dir');
    await p.page.fill('#set-output-dir', ' /tmp/new folder ');
    await p.page.click('#set-open-dir');
    await settle(p);
    assert.deepEqual((await calls(p)).map((c) => [c.name, c.args]), [
      ['reveal_in_explorer', { path: null }], ['reveal_in_explorer', { path: '/tmp/new folder' }],
    ]);
    // An unsaved edit gives way to the stored folder at the next refresh.
    await p.page.click('#tab-settings .sub-nav-item[data-sec="quality"]');
    await p.page.click('#set-fps-seg [data-val="Fps120"]');
    assert.equal(await p.page.inputValue('#set-output-dir'), '');
    assert.deepEqual(p.errors, []);
    await p.close();
  });

  test('Save Folder Path: the back end settles the folder, "~" is the home folder, a refused one leaves the folder in force', async () => {
    const p = await openPage(browser);
    await p.boot();
    await openSettings(p, 'storage');
    await p.page.fill('#set-output-dir', ' ~/Name ');
    await p.page.click('#set-save-storage');
    await settle(p);
    const sent = await calls(p);
    assert.deepEqual(sent.map((c) => c.name), ['prepare_clips_folder', 'update_profile_configs', 'list_saved_clips']);
    assert.deepEqual(sent[0].args, { path: '~/Name' });
    assert.equal(sent[1].args.clipConfig.output_directory, '/home/pelko/Name');
    assert.deepEqual(sent[2].args, { directory: '/home/pelko/Name' });
    assert.equal(await p.page.inputValue('#set-output-dir'), '/home/pelko/Name');
    assert.equal((await stored(p)).outputDir, '/home/pelko/Name');

    // Refusals: a relative folder, and one the back end cannot write. Each is said then, with its
    // reason, and nothing is stored or pushed: the folder in force stays.
    const refusals = [
      ['Clips', null, '"Clips" is not a full folder path. Start it with / (or with ~/ for a folder in your home folder).'],
      ['/media/ro', 'Cannot save clips in "/media/ro": Read-only file system (os error 30)', null],
    ];
    for (const [typed, scripted, text] of refusals) {
      if (scripted) await p.reject('prepare_clips_folder', scripted);
      await p.clearLogs();
      await p.page.fill('#set-output-dir', typed);
      await p.page.click('#set-save-storage');
      await settle(p);
      assert.deepEqual(await names(p), ['prepare_clips_folder'], typed);
      assert.ok((await toastTexts(p)).includes(`error: ${text ?? scripted}`), typed);
      assert.equal((await stored(p)).outputDir, '/home/pelko/Name', typed);
    }
    assert.deepEqual(p.errors, []);
    await p.close();
  });

  test('a clips folder stored by an earlier version: "~" is settled into the home folder, a relative one gives way with a word', async () => {
    const rows = [
      ['~/Old Clips', '/home/pelko/Old Clips', []],
      ['Clips', null, ['Your clips folder "Clips" is not a full folder path, so new clips go to the default folder until '
        + 'you choose one in Settings, PC Storage.']],
      ['/srv/clips', '/srv/clips', []],
    ];
    for (const [storedDir, folder, notes] of rows) {
      const p = await openPage(browser, { storage: { replay_prefs_v3: JSON.stringify({ outputDir: storedDir }) } });
      await p.boot();
      await settle(p);
      const sent = await p.calls();
      assert.deepEqual(sent.filter((c) => c.name === 'resolve_clips_folder').map((c) => c.args), [{ path: storedDir }]);
      const pushed = sent.filter((c) => c.name === 'update_profile_configs').map((c) => c.args.clipConfig.output_directory);
      // The load pushes what is stored; a folder settled otherwise is pushed again, before any clip listing.
      assert.deepEqual(pushed, folder === storedDir ? [storedDir] : [storedDir, folder], storedDir);
      const listed = sent.filter((c) => c.name === 'list_saved_clips').map((c) => c.args.directory);
      assert.deepEqual(listed, [folder], storedDir);
      assert.equal((await stored(p)).outputDir, folder ?? '', storedDir);
      assert.equal(await p.page.inputValue('#set-output-dir'), folder ?? '', storedDir);
      assert.deepEqual(await p.page.$$eval('#start-notice-lines p', (els) => els.map((el) => el.textContent)), notes);
      assert.deepEqual(p.errors, []);
      await p.close();
    }
  });

  test('Apply Quality Settings hands the profile to the running engine: live while buffering, after a recording', async () => {
    const live = 'Updated live GPU encoder settings';
    const afterRecording = 'Settings saved: they apply once the recording ends';
    for (const [chip, shown, notShown] of [['#top-buffer-toggle', live, afterRecording], ['#top-rec-toggle', afterRecording, live]]) {
      const p = await openPage(browser);
      await p.boot();
      await p.page.click(chip);
      await settle(p);
      await openSettings(p, 'quality');
      await p.page.click('#set-encoder-seg [data-val="NvidiaNvenc"]');
      await p.page.click('#set-apply-btn');
      await settle(p);
      assert.deepEqual(await names(p), ['update_profile_configs', 'update_replay_config', 'get_replay_status'], chip);
      const toasts = await toastTexts(p);
      assert.ok(toasts.includes(shown) && !toasts.includes(notShown), `${chip}: ${toasts.join(' | ')}`);
      assert.equal((await stored(p)).clipProfile.encoder, 'NvidiaNvenc');
      if (chip === '#top-buffer-toggle') assert.equal((await calls(p))[1].args.config.preferred_encoder, 'NvidiaNvenc');
      await p.close();
    }
  });
});

describe('hotkeys and clip slots', () => {
  test('recording a chord: Ctrl alone waits, Ctrl+Shift+K is stored and pushed, Escape stores nothing', async () => {
    const p = await openPage(browser);
    await p.boot();
    await openSettings(p);
    const bind = '#clip-hk-list .hotkey-row:nth-child(1) .hk-bind-btn';
    await p.page.click(bind);
    assert.equal(await text(p, bind), 'Press keys...');
    await p.page.keyboard.down('Control');
    await p.page.keyboard.up('Control');
    assert.equal(await text(p, bind), 'Press keys...');
    assert.equal(await p.page.$eval(bind, (el) => el.classList.contains('listening')), true);
    await p.page.keyboard.press('Control+Shift+KeyK');
    await settle(p);
    const pushes = (await calls(p)).filter((c) => c.name === 'update_hotkey_settings');
    assert.equal(pushes.length, 1);
    assert.deepEqual(pushes[0].args.settings.clip_bindings[0], { chord: { alt: false, ctrl: true, shift: true, code: 'KeyK' }, duration_secs: 30 });
    assert.equal(await text(p, bind), 'CTRL + SHIFT + K');
    assert.equal(await p.page.$$eval('.hk-bind-btn.listening', (els) => els.length), 0);
    assert.deepEqual(await p.page.$$eval('#top-clip-slots .shortcut-bar:first-child kbd', (els) => els.map((e) => e.textContent)), ['CTRL', 'SHIFT', 'K']);
    assert.ok((await toastTexts(p)).includes('Updated global hotkey'));
    assert.deepEqual((await stored(p)).hotkeys.clip_bindings[0].chord, { alt: false, ctrl: true, shift: true, code: 'KeyK' });

    // A bare key is a chord too; Escape while armed restores the text and stores nothing.
    await p.clearLogs();
    await p.page.click('#bind-toggle-rec');
    await p.page.keyboard.press('KeyA');
    await settle(p);
    assert.equal(await text(p, '#bind-toggle-rec'), 'A');
    await p.clearLogs();
    const before = await stored(p);
    await p.page.click('#bind-toggle-overlay');
    await p.page.keyboard.press('Escape');
    await settle(p);
    assert.equal(await text(p, '#bind-toggle-overlay'), 'SHIFT + `');
    assert.deepEqual(await calls(p), []);
    assert.deepEqual(await stored(p), before);
    assert.deepEqual(p.errors, []);
    await p.close();
  });

  test('Escape closes only the topmost open dialog, and none while a chord is being recorded', async () => {
    const p = await openPage(browser);
    await p.boot();
    await openSettings(p);
    const open = () => p.page.evaluate(() => ['confirm-delete-modal', 'player-modal'].filter((id) => !document.getElementById(id).hidden));
    await p.page.evaluate(() => {
      document.getElementById('player-modal').hidden = false;
      document.getElementById('confirm-delete-modal').hidden = false;
    });
    await p.page.$eval('#bind-toggle-rec', (b) => b.click());  // under the dialogs
    await p.page.keyboard.press('Escape');
    assert.deepEqual(await open(), ['confirm-delete-modal', 'player-modal'], 'the Escape cancelled the binding only');
    await p.page.keyboard.press('Escape');
    assert.deepEqual(await open(), ['player-modal']);
    await p.page.keyboard.press('Escape');
    assert.deepEqual(await open(), []);
    assert.deepEqual(p.errors, []);
    await p.close();
  });

  test('slots: add on the defaults gives Alt+F8 for 3 minutes and a 180 s buffer; lengths; remove; three is the most', async () => {
    const p = await openPage(browser, { storage: { replay_prefs_v3: JSON.stringify({ clipProfile: { bufferSecs: 120 } }) } });
    await p.boot();
    await p.page.click('#top-buffer-toggle');
    await settle(p);
    await openSettings(p);
    await p.page.click('#btn-add-clip-hk');
    await settle(p);
    assert.deepEqual(await names(p), ['update_hotkey_settings', 'update_profile_configs', 'update_replay_config']);
    const sent = await calls(p);
    assert.deepEqual(sent[0].args.settings.clip_bindings[2], { chord: { alt: true, ctrl: false, shift: false, code: 'F8' }, duration_secs: 180 });
    assert.equal(sent[1].args.clipConfig.buffer_duration_secs, 180);
    assert.equal(sent[2].args.config.buffer_duration_secs, 180);
    assert.ok((await toastTexts(p)).includes('Added clip hotkey slot'));
    assert.equal(await p.page.isVisible('#btn-add-clip-hk'), false);
    assert.deepEqual((await slotTexts(p)).map((s) => [s.title, s.bind, s.length, s.remove]), [
      ['Clip Keybind 1', 'ALT + F10', '30 seconds', true],
      ['Clip Keybind 2', 'SHIFT + M', '2 minutes', true],
      ['Clip Keybind 3', 'ALT + F8', '3 minutes', true],
    ]);
    await p.page.$eval('#btn-add-clip-hk', (b) => b.click());
    await settle(p);
    assert.ok((await toastTexts(p)).includes('error: Maximum of 3 clip keybinds reached'));

    await p.clearLogs();
    await p.page.selectOption('#clip-hk-list .hotkey-row:nth-child(1) select', '15');
    await settle(p);
    assert.deepEqual(await names(p), ['update_hotkey_settings', 'update_profile_configs', 'update_replay_config']);
    assert.equal((await calls(p))[1].args.clipConfig.buffer_duration_secs, 180, 'never lowered');
    assert.ok((await toastTexts(p)).includes('Clip 1 duration set to 15s'));

    await p.clearLogs();
    await p.page.click('#clip-hk-list .hotkey-row:nth-child(2) button[title="Remove hotkey slot"]');
    await p.page.click('#clip-hk-list .hotkey-row:nth-child(2) button[title="Remove hotkey slot"]');
    await settle(p);
    assert.deepEqual(await names(p), ['update_hotkey_settings', 'update_hotkey_settings']);
    assert.deepEqual((await slotTexts(p)).map((s) => [s.title, s.length, s.remove]), [['Save Instant Clip', '15 seconds', false]]);
    assert.equal(await p.page.isVisible('#btn-add-clip-hk'), true);
    assert.ok((await toastTexts(p)).includes('Removed clip hotkey'));
    assert.deepEqual(p.errors, []);
    await p.close();
  });

  test('stored key codes are shown as text in the key caps, chips and bind buttons', async () => {
    const code = '<img src=x onerror="window.__pwned=1">';
    const chord = { alt: false, ctrl: true, shift: false, code };
    const hotkeys = { clip_bindings: [{ chord, duration_secs: 30 }], toggle_recording: chord, toggle_overlay: chord };
    const p = await openPage(browser, { storage: { replay_prefs_v3: JSON.stringify({ hotkeys }) } });
    await p.boot();
    await openSettings(p);
    const shown = code.toUpperCase();
    assert.deepEqual(await p.page.$$eval('#top-clip-slots kbd, #top-rec-keys kbd, #top-ov-keys kbd', (els) => els.map((e) => e.textContent)),
      ['CTRL', shown, 'CTRL', shown, 'CTRL', shown]);
    for (const id of ['bind-toggle-rec', 'bind-toggle-overlay']) assert.equal(await text(p, `#${id}`), `CTRL + ${shown}`);
    assert.equal(await text(p, '#clip-hk-list .hk-bind-btn'), `CTRL + ${shown}`);
    assert.equal(await p.page.$$eval('.topbar img:not(.top-acct-avatar):not([src="pelko-icon.svg"]), #tab-settings img', (els) => els.length), 0);
    assert.equal(await p.page.evaluate(() => window.__pwned), undefined);
    await p.close();
  });

  test('the chime switch and Test', async () => {
    const p = await openPage(browser);
    await p.boot();
    await openSettings(p);
    await p.page.click('#hk-sound-chk');
    await settle(p);
    await p.page.click('#btn-test-sound');
    await settle(p);
    assert.deepEqual((await calls(p)).map((c) => [c.name, c.args]), [['set_clip_sound_enabled', { enabled: false }], ['test_clip_sound', {}]]);
    assert.deepEqual(await toastTexts(p), ['Clip sound muted']);
    assert.equal((await stored(p)).soundEnabled, false);
    await p.page.click('#hk-sound-chk');
    await settle(p);
    assert.deepEqual(await toastTexts(p), ['Clip sound muted', 'Clip sound enabled']);
    await p.close();
  });
});
