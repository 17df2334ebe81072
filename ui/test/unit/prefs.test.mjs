// Load rules of the stored preferences, the save functions, and the ReplayConfig records built
// from the loaded profiles.
import assert from 'node:assert/strict';
import { afterEach, beforeEach, describe, mock, test } from 'node:test';

import {
  DEFAULT_HOTKEYS, buildState, defaultSceneSources, initState, normalizeAudioConfig, normalizeCaptureTargetConfig,
  normalizeHotkeys, savePrefs, saveFavs, saveSharedLinks, state,
} from '../../src/main/prefs.js';
import { buildClipConfig, buildRecordConfig } from '../../src/main/profiles.js';
import { installFakeDocument, MemoryStorage } from '../support/fake-dom.mjs';

const load = (prefs) => buildState(prefs === undefined ? null : JSON.stringify(prefs));

const DEFAULT_AUDIO = {
  desktop_enabled: true, desktop_device_id: 'default', desktop_volume: 1, mic_enabled: true, mic_device_id: 'default',
  mic_volume: 1, discord_enabled: false, discord_process: 'auto', discord_volume: 1, game_enabled: false,
  game_process: 'auto', game_volume: 1, bitrate_kbps: 192,
};

describe('state from an empty store', () => {
  const s = buildState(null, null, null);

  test('has exactly its fields, in order', () => {
    assert.deepEqual(Object.keys(s), [
      'activeTab', 'running', 'recordingActive', 'recordingElapsed', 'recordingError', 'activeEncoder', 'activeCaptureLabel',
      'qualityMode', 'audioChannelFilter',
      'clipProfile', 'recordProfile', 'userChoseRes', 'target', 'targetLabel', 'outputDir', 'soundEnabled', 'hotkeys',
      'overlayCfg', 'discordCfg', 'discordStatus', 'discordLoginBusy',
      'clips', 'totalDiskBytes', 'folderPath', 'libCategory', 'libResFilter', 'libSearch', 'favorites', 'sharedLinks',
      'uploadingPaths', 'modalClip', 'pendingDeleteClip', 'pendingDeleteSourceId', 'pendingDeleteProject',
      'skipDeleteClipConfirm', 'skipDeleteSourceConfirm', 'skipDeleteProjectConfirm',
      'sources', 'audioSources', 'customFonts', 'sceneSources', 'selectedSourceId',
      'editorView', 'editorProjects', 'edProject', 'edClip', 'edDuration', 'edZoom', 'edSelectedTextId',
      'edSelectedCutTime', 'edActiveAssetTab', 'edActiveTransSlot', 'edActiveAnimCat', 'edLocalMedia',
    ]);
  });

  test('gives the page defaults', () => {
    assert.deepEqual(s.clipProfile, {
      captureMode: 'entire_screen', monitorIndex: -1, windowTitle: '', windowLabel: '', resolution: 'Native',
      framerate: 'Fps60', bitrateMbps: 20, bufferSecs: 120, encoder: 'AutoHardware', audio: DEFAULT_AUDIO,
    });
    assert.deepEqual(s.recordProfile, {
      captureMode: 'entire_screen', monitorIndex: -1, windowTitle: '', windowLabel: '', resolution: 'Native',
      framerate: 'Fps60', bitrateMbps: 25, encoder: 'AutoHardware', audio: DEFAULT_AUDIO,
    });
    assert.deepEqual(s.hotkeys, DEFAULT_HOTKEYS);
    assert.notEqual(s.hotkeys, DEFAULT_HOTKEYS);
    assert.deepEqual(s.overlayCfg, { enabled: true, auto_arm_buffer: true, corner: 'TopRight', toast_duration_secs: 6 });
    assert.deepEqual(s.sceneSources, defaultSceneSources());
    assert.equal(s.selectedSourceId, 'src_default_display');
    assert.equal(s.activeTab, 'social');
    assert.deepEqual(s.target, { type: 'PrimaryMonitor' });
    assert.equal(s.targetLabel, 'Primary Monitor');
    assert.equal(s.soundEnabled, true);
    assert.deepEqual([...s.favorites], []);
    assert.deepEqual(s.sharedLinks, {});
    assert.deepEqual(s.discordCfg, {
      enabled: true, client_id: '', access_token: '', oauth_user: null, rpc_enabled: true, rpc_show_game: true,
      rpc_show_specs: true, rpc_show_elapsed: true, rpc_show_idle: true, squad: [],
    });
  });
});

describe('legacy store of top-level keys', () => {
  const legacy = {
    resolution: 'P1440', userChoseRes: false, framerate: 'Fps120', bitrateMbps: 30, bufferSecs: 90,
    encoder: 'NvidiaNvenc', target: { type: 'WindowByTitle', value: 'Game' },
  };
  const window = { captureMode: 'specific_window', monitorIndex: -1, windowTitle: 'Game', windowLabel: 'Game' };

  test('without a chosen resolution: Native, the rest from the top level', () => {
    const s = load(legacy);
    assert.deepEqual(s.clipProfile, {
      ...window, resolution: 'Native', framerate: 'Fps120', bitrateMbps: 30, bufferSecs: 90, encoder: 'NvidiaNvenc',
      audio: DEFAULT_AUDIO,
    });
    assert.deepEqual(s.recordProfile, {
      ...window, resolution: 'Native', framerate: 'Fps120', bitrateMbps: 30, encoder: 'NvidiaNvenc', audio: DEFAULT_AUDIO,
    });
  });

  test('with a chosen resolution: both profiles take it', () => {
    const s = load({ ...legacy, userChoseRes: true });
    assert.equal(s.clipProfile.resolution, 'P1440');
    assert.equal(s.recordProfile.resolution, 'P1440');
    assert.equal(s.userChoseRes, true);
  });
});

describe('capture fields', () => {
  const cases = [
    ['legacy monitor 2', null, { type: 'MonitorByIndex', value: 2 }, { captureMode: 'entire_screen', monitorIndex: 2 }],
    ['legacy primary monitor', null, { type: 'PrimaryMonitor' }, { captureMode: 'entire_screen', monitorIndex: -1 }],
    ['legacy window without a title', null, { type: 'WindowByTitle', value: '' }, { captureMode: 'entire_screen' }],
    ['legacy active game', null, { type: 'ActiveGame' }, { captureMode: 'active_game' }],
    ['legacy monitor with a text index', null, { type: 'MonitorByIndex', value: '2' }, { captureMode: 'entire_screen', monitorIndex: -1 }],
    ['unknown mode falls back to the legacy target', { captureMode: 'fullscreen', monitorIndex: 3 },
      { type: 'MonitorByIndex', value: 1 }, { captureMode: 'entire_screen', monitorIndex: 1 }],
    ['stored mode wins over the legacy target', { captureMode: 'active_game', monitorIndex: 'x', windowTitle: 5 },
      { type: 'MonitorByIndex', value: 1 }, { captureMode: 'active_game', monitorIndex: -1, windowTitle: '' }],
    ['a profile that is not a record', 'entire_screen', null, { captureMode: 'entire_screen', monitorIndex: -1 }],
  ];
  for (const [name, raw, legacy, expected] of cases) {
    test(name, () => {
      const config = normalizeCaptureTargetConfig(raw, legacy);
      assert.deepEqual(Object.keys(config), ['captureMode', 'monitorIndex', 'windowTitle', 'windowLabel']);
      for (const [key, value] of Object.entries(expected)) assert.equal(config[key], value, key);
    });
  }

  test('a record profile without a valid mode takes the legacy target, not the clip profile', () => {
    const s = load({
      clipProfile: { captureMode: 'active_game' }, recordProfile: { captureMode: 'nope' },
      target: { type: 'MonitorByIndex', value: 4 },
    });
    assert.equal(s.clipProfile.captureMode, 'active_game');
    assert.equal(s.recordProfile.captureMode, 'entire_screen');
    assert.equal(s.recordProfile.monitorIndex, 4);
  });

  test('without a record profile the record capture fields, resolution and audio come from the clip profile', () => {
    const s = load({ clipProfile: { captureMode: 'active_game', resolution: 'P720', framerate: 'Fps30', audio: { mic_enabled: false } } });
    assert.equal(s.recordProfile.captureMode, 'active_game');
    assert.equal(s.recordProfile.resolution, 'P720');
    assert.equal(s.recordProfile.framerate, 'Fps60');  // the clip profile's own frame rate is not consulted
    assert.equal(s.recordProfile.audio.mic_enabled, false);
  });
});

describe('numbers and audio', () => {
  test('a bit rate of 0 counts as unset', () => {
    assert.equal(load({ clipProfile: { bitrateMbps: 0 }, bitrateMbps: 35 }).clipProfile.bitrateMbps, 35);
    assert.equal(load({ clipProfile: { bitrateMbps: 0 } }).clipProfile.bitrateMbps, 20);
  });

  const audioCases = [
    ['text "160"', { bitrate_kbps: '160' }, 'bitrate_kbps', 160],
    ['256', { bitrate_kbps: 256 }, 'bitrate_kbps', 192],
    ['128', { bitrate_kbps: 128 }, 'bitrate_kbps', 128],
    ['volume as text', { mic_volume: 'loud' }, 'mic_volume', 1],
    ['volume 1.8', { game_volume: 1.8 }, 'game_volume', 1.8],
    ['extra key kept', { future_key: 'x' }, 'future_key', 'x'],
    ['device kept as stored', { desktop_device_id: 'out-7' }, 'desktop_device_id', 'out-7'],
  ];
  for (const [name, raw, key, expected] of audioCases) {
    test(`audio: ${name}`, () => assert.equal(normalizeAudioConfig(raw)[key], expected));
  }

  test('audio that is not a record gives the defaults', () => {
    for (const raw of [null, undefined, 'x', 5, [1]]) assert.deepEqual(normalizeAudioConfig(raw), DEFAULT_AUDIO);
  });
});

describe('hotkeys, Discord, overlay and scene', () => {
  const slot = (code, secs) => ({ chord: { alt: false, ctrl: true, shift: false, code }, duration_secs: secs });

  test('four slots keep the first three', () => {
    const hk = normalizeHotkeys({ clip_bindings: [slot('KeyA', 10), slot('KeyB', 20), slot('KeyC', 30), slot('KeyD', 40)] });
    assert.deepEqual(hk.clip_bindings.map((s) => s.chord.code), ['KeyA', 'KeyB', 'KeyC']);
    assert.deepEqual(hk.toggle_overlay, DEFAULT_HOTKEYS.toggle_overlay);
    assert.deepEqual(hk.toggle_recording, DEFAULT_HOTKEYS.toggle_recording);
  });

  test('empty slots give all the defaults, stored toggles too', () => {
    const toggle = { alt: false, ctrl: true, shift: false, code: 'KeyR' };
    assert.deepEqual(normalizeHotkeys({ clip_bindings: [], toggle_recording: toggle }), DEFAULT_HOTKEYS);
  });

  test('stored toggles and slots stay as stored', () => {
    const toggle = { alt: false, ctrl: true, shift: false, code: 'KeyR' };
    const hk = normalizeHotkeys({ clip_bindings: [slot('KeyZ', 999)], toggle_recording: toggle });
    assert.deepEqual(hk, { clip_bindings: [slot('KeyZ', 999)], toggle_recording: toggle, toggle_overlay: DEFAULT_HOTKEYS.toggle_overlay });
  });

  test('the squad is dropped, enabled stays as stored', () => {
    const s = load({ discordCfg: { enabled: false, squad: [{ id: '1' }], client_id: 7, access_token: 'tok' } });
    assert.deepEqual(s.discordCfg.squad, []);
    assert.equal(s.discordCfg.enabled, false);
    assert.equal(s.discordCfg.client_id, '');
    assert.equal(s.discordCfg.access_token, 'tok');
    assert.equal(load({ discordCfg: {} }).discordCfg.enabled, true);
  });

  test('a stored overlay record is taken unchanged', () => {
    assert.deepEqual(load({ overlayCfg: { enabled: false } }).overlayCfg, { enabled: false });
  });

  test('scene repair', () => {
    const s = load({
      sceneSources: [
        { id: 'a', type: 'laser_show', name: 'A', config: { gameTitle: 'x' }, transform: { x: 1, y: 2, w: 3, h: 4 } },
        { id: 'b', type: 'game_capture', visible: false, locked: 1 },
        { id: 'c', type: 'app_audio', config: { volume: '80', muted: 'no', process: 'game.exe' } },
        'not a source',
      ],
      selectedSourceId: 'b',
    });
    assert.deepEqual(s.sceneSources, [
      { id: 'a', type: 'display_capture', name: 'A', config: { gameTitle: 'x' }, transform: { x: 1, y: 2, w: 3, h: 4 }, visible: true, locked: false },
      { id: 'b', type: 'game_capture', visible: false, locked: true, config: { monitorMode: 'primary', monitorIndex: 0 } },
      { id: 'c', type: 'app_audio', config: { volume: 100, muted: false, process: 'game.exe' }, visible: true, locked: false },
    ]);
    assert.equal(s.selectedSourceId, 'b');
    assert.deepEqual(load({ sceneSources: [] }).sceneSources, defaultSceneSources());
  });

  test('favourites and shared links', () => {
    const s = buildState(null, JSON.stringify(['/a.mp4', '/b.mp4']), JSON.stringify({ '/a.mp4': 'https://x/a' }));
    assert.deepEqual([...s.favorites], ['/a.mp4', '/b.mp4']);
    assert.deepEqual(s.sharedLinks, { '/a.mp4': 'https://x/a' });
  });
});

describe('unreadable stored keys read as absent, one key at a time', () => {
  const good = {
    prefs: JSON.stringify({ outputDir: '/clips', soundEnabled: false }),
    favs: JSON.stringify(['/a.mp4']),
    links: JSON.stringify({ '/a.mp4': 'https://x/a' }),
  };
  const corrupt = ['{not json', 'null', '42', '"text"', '[1, 2]', 'true'];
  for (const bad of corrupt) {
    test(`replay_prefs_v3 = ${bad}`, () => {
      const s = buildState(bad, good.favs, good.links);
      assert.deepEqual(s, { ...buildState(null, good.favs, good.links) });
      assert.deepEqual([...s.favorites], ['/a.mp4']);
    });
    test(`replay_favs_v2 = ${bad}`, () => {
      const s = buildState(good.prefs, bad, good.links);
      assert.equal(s.outputDir, '/clips');
      assert.equal(s.soundEnabled, false);
      assert.deepEqual([...s.favorites], []);
      assert.deepEqual(s.sharedLinks, { '/a.mp4': 'https://x/a' });
    });
    test(`replay_shared_links_v1 = ${bad}`, () => {
      const s = buildState(good.prefs, good.favs, bad);
      assert.equal(s.outputDir, '/clips');
      assert.deepEqual([...s.favorites], ['/a.mp4']);
      assert.deepEqual(s.sharedLinks, {});
    });
  }

  const wrongFields = [
    ['clipProfile', 'fast'], ['recordProfile', [1]], ['hotkeys', 'Alt+F10'], ['hotkeys', { clip_bindings: [null, 3] }],
    ['overlayCfg', 'on'], ['discordCfg', 5], ['sceneSources', { a: 1 }], ['target', 'PrimaryMonitor'],
    ['targetLabel', 12], ['outputDir', { path: '/x' }], ['selectedSourceId', 3],
  ];
  for (const [key, value] of wrongFields) {
    test(`a ${key} of the wrong shape reads as absent`, () => {
      assert.deepEqual(load({ [key]: value }), buildState(null));
    });
  }
});

describe('saving', () => {
  let storage;
  let toasts;
  beforeEach(() => {
    mock.timers.enable({ apis: ['setTimeout'] });  // toasts' own timers never fire here
    toasts = installFakeDocument();
    storage = new MemoryStorage();
    initState(storage);
  });

  afterEach(() => mock.timers.reset());

  test('savePrefs writes the twenty keys in order', () => {
    savePrefs();
    const stored = JSON.parse(storage.getItem('replay_prefs_v3'));
    assert.deepEqual(Object.keys(stored), [
      'clipProfile', 'recordProfile', 'resolution', 'userChoseRes', 'framerate', 'bitrateMbps', 'bufferSecs', 'encoder',
      'target', 'targetLabel', 'outputDir', 'soundEnabled', 'hotkeys', 'overlayCfg', 'discordCfg', 'sceneSources',
      'selectedSourceId', 'skipDeleteClipConfirm', 'skipDeleteSourceConfirm', 'skipDeleteProjectConfirm',
    ]);
    assert.equal(stored.resolution, 'Native');
    assert.equal(stored.bufferSecs, 120);
  });

  test('a saved store loads back to the same state', () => {
    state.clipProfile.bitrateMbps = 42;
    state.recordProfile.captureMode = 'active_game';
    state.hotkeys.clip_bindings.pop();
    state.favorites.add('/x.mp4');
    state.sharedLinks['/x.mp4'] = 'https://files/x';
    const before = JSON.parse(JSON.stringify({ ...state, favorites: [...state.favorites], uploadingPaths: [] }));
    savePrefs();
    saveFavs();
    saveSharedLinks();
    initState(storage);
    assert.deepEqual(JSON.parse(JSON.stringify({ ...state, favorites: [...state.favorites], uploadingPaths: [] })), before);
  });

  test('a refused write shows one error toast per save and keeps state', () => {
    storage.failWrites = new Error("Setting the value of 'replay_prefs_v3' exceeded the quota.");
    state.outputDir = '/new';
    savePrefs();
    assert.deepEqual(toasts(), [{ text: "Settings could not be saved: Setting the value of 'replay_prefs_v3' exceeded the quota.", err: true }]);
    saveFavs();
    assert.equal(toasts().length, 2);
    assert.equal(state.outputDir, '/new');
  });
});

describe('payloads from the loaded profiles', () => {
  beforeEach(() => initState(new MemoryStorage()));

  test('default clip and record configs, key order included', () => {
    const audio = '{"desktop_enabled":true,"desktop_device_id":null,"desktop_volume":1,"mic_enabled":true,' +
      '"mic_device_id":null,"mic_volume":1,"discord_enabled":false,"discord_process":null,"discord_volume":1,' +
      '"game_enabled":false,"game_process":null,"game_volume":1,"bitrate_kbps":192}';
    assert.equal(JSON.stringify(buildClipConfig()),
      '{"resolution":"Native","framerate":"Fps60","bitrate_mbps":20,"buffer_duration_secs":120,' +
      `"preferred_encoder":"AutoHardware","target":{"type":"PrimaryMonitor"},"output_directory":null,"audio":${audio}}`);
    assert.equal(JSON.stringify(buildRecordConfig()),
      '{"resolution":"Native","framerate":"Fps60","bitrate_mbps":25,"buffer_duration_secs":180,' +
      `"preferred_encoder":"AutoHardware","target":{"type":"PrimaryMonitor"},"output_directory":null,"audio":${audio}}`);
  });

  test('folder, target, volumes and devices', () => {
    const cases = [
      [() => { state.outputDir = '   '; }, (c) => assert.equal(c.output_directory, null)],
      [() => { state.outputDir = '  /clips here  '; }, (c) => assert.equal(c.output_directory, '/clips here')],
      [() => { state.clipProfile.monitorIndex = 0; }, (c) => assert.deepEqual(c.target, { type: 'MonitorByIndex', value: 0 })],
      [() => { state.clipProfile.captureMode = 'active_game'; }, (c) => assert.deepEqual(c.target, { type: 'ActiveGame' })],
      [() => { state.clipProfile.captureMode = 'specific_window'; }, (c) => assert.deepEqual(c.target, { type: 'PrimaryMonitor' })],
      [() => {
        state.clipProfile.captureMode = 'specific_window';
        state.sources.windows = [{ title: 'Listed Game' }];
      }, (c) => {
        assert.deepEqual(c.target, { type: 'WindowByTitle', value: 'Listed Game' });
        assert.equal(state.clipProfile.windowTitle, '');
      }],
      [() => { Object.assign(state.clipProfile, { captureMode: 'specific_window', windowTitle: '  Game  ' }); },
        (c) => assert.deepEqual(c.target, { type: 'WindowByTitle', value: 'Game' })],
      [() => { Object.assign(state.clipProfile.audio, { mic_volume: 1.8, game_volume: 2.5, desktop_volume: -1, discord_volume: 'x' }); },
        (c) => assert.deepEqual([c.audio.mic_volume, c.audio.game_volume, c.audio.desktop_volume, c.audio.discord_volume], [1.8, 2, 0, 1])],
      [() => { Object.assign(state.clipProfile.audio, { desktop_device_id: 'out-2', game_process: 'game.exe', mic_device_id: '' }); },
        (c) => assert.deepEqual([c.audio.desktop_device_id, c.audio.game_process, c.audio.mic_device_id], ['out-2', 'game.exe', null])],
      [() => { state.clipProfile.bitrateMbps = 'fast'; }, (c) => assert.equal(c.bitrate_mbps, null)],
      [() => { state.clipProfile.audio.extra = 1; }, (c) => assert.equal('extra' in c.audio, false)],
    ];
    for (const [change, check] of cases) {
      initState(new MemoryStorage());
      change();
      check(buildClipConfig());
    }
  });
});
