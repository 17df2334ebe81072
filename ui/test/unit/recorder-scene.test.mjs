// Scene model of the recorder studio: default placements, web-layer scaling and heights, capture
// targets and the labels built from them.
import assert from 'node:assert/strict';
import { beforeEach, describe, test } from 'node:test';

import { initState, state } from '../../src/main/prefs.js';
import {
  SOURCE_TYPES, VISUAL_SOURCE_TYPES, AUDIO_SOURCE_TYPES, browserLayerGeometry, captureTargetFromSceneSource,
  defaultTransformForSource, describeSourceTarget, ensureSourceTransform, fittedBrowserHeight,
  formatWindowProcessOptions, framedPageIsOurs, getActiveTransformTargetSource, reportedPageSize,
} from '../../src/main/recorder/layout.js';
import { sceneDisplayTarget } from '../../src/main/recorder/source-list.js';
import { MemoryStorage } from '../support/fake-dom.mjs';

const src = (type, config = {}, extra = {}) => ({ id: `id_${type}`, type, name: SOURCE_TYPES[type].name,
  visible: true, locked: false, config, ...extra });

beforeEach(() => initState(new MemoryStorage()));

describe('source types', () => {
  test('ten types, each with a name and an icon; the groups name only known types', () => {
    assert.equal(Object.keys(SOURCE_TYPES).length, 10);
    for (const [key, t] of Object.entries(SOURCE_TYPES)) {
      assert.ok(t.name && t.sub && t.icon.startsWith('<svg'), key);
    }
    for (const key of [...VISUAL_SOURCE_TYPES, ...AUDIO_SOURCE_TYPES]) assert.ok(SOURCE_TYPES[key], key);
    assert.equal(VISUAL_SOURCE_TYPES.length + AUDIO_SOURCE_TYPES.length, 10);
  });
});

describe('default transforms', () => {
  test('every type and corner', () => {
    const cases = [
      ['text_gdi', { position: 'top-left' }, [3, 4, 26, 9]],
      ['text_gdi', { position: 'top-right' }, [71, 4, 26, 9]],
      ['text_gdi', { position: 'bottom-right' }, [71, 80, 26, 9]],
      ['text_gdi', { position: 'bottom-left' }, [3, 80, 26, 9]],
      ['text_gdi', {}, [3, 80, 26, 9]],
      ['text_gdi', { position: 'middle' }, [3, 80, 26, 9]],
      ['image_overlay', { position: 'top-left' }, [3, 4, 20, 18]],
      ['image_overlay', { position: 'bottom-left' }, [3, 74, 20, 18]],
      ['image_overlay', { position: 'bottom-right' }, [77, 74, 20, 18]],
      ['image_overlay', { position: 'top-right' }, [77, 4, 20, 18]],
      ['image_overlay', undefined, [77, 4, 20, 18]],
      ['image_overlay', { position: 'toString' }, [77, 4, 20, 18]],
      ['video_device', { position: 'top-left' }, [71, 66, 26, 28]],
      ['browser_source', {}, [3, 5, 42, 48]],
      ['display_capture', {}, [0, 0, 100, 100]],
      ['game_capture', {}, [0, 0, 100, 100]],
      ['window_capture', {}, [0, 0, 100, 100]],
      ['desktop_audio', {}, [0, 0, 100, 100]],
    ];
    for (const [type, cfg, [x, y, w, h]] of cases) {
      assert.deepEqual(defaultTransformForSource(type, cfg), { x, y, w, h }, `${type} ${JSON.stringify(cfg)}`);
    }
    assert.notEqual(defaultTransformForSource('text_gdi'), defaultTransformForSource('text_gdi'));
  });

  test('ensureSourceTransform repairs missing or malformed transforms and keeps valid ones', () => {
    const text = src('text_gdi', { position: 'top-right' });
    assert.deepEqual(ensureSourceTransform(text), { x: 71, y: 4, w: 26, h: 9 });
    assert.deepEqual(text.transform, { x: 71, y: 4, w: 26, h: 9 });
    const bad = src('browser_source', {}, { transform: { x: 1, y: '2', w: 3, h: 4 } });
    assert.deepEqual(ensureSourceTransform(bad), { x: 3, y: 5, w: 42, h: 48 });
    const kept = { x: -80, y: 95, w: 200, h: 8 };
    assert.equal(ensureSourceTransform(src('display_capture', {}, { transform: kept })), kept);
  });

  test('the transform box frames the selection, else the top-most visible visual source', () => {
    const display = src('display_capture');
    const text = src('text_gdi', {}, { visible: false });
    const mic = src('audio_input');
    assert.equal(getActiveTransformTargetSource([display, text, mic], 'id_text_gdi'), display);
    assert.equal(getActiveTransformTargetSource([display, text, mic], 'id_audio_input'), display);
    assert.equal(getActiveTransformTargetSource([display, text, mic], 'gone'), display);
    text.visible = true;
    assert.equal(getActiveTransformTargetSource([display, text, mic], 'id_display_capture'), display);
    assert.equal(getActiveTransformTargetSource([display, text, mic], null), text);
    assert.equal(getActiveTransformTargetSource([mic], 'id_audio_input'), null);
  });
});

describe('web layers', () => {
  const layer = () => src('browser_source', {}, { transform: { x: 3, y: 5, w: 42, h: 48 } });

  test('a layer 42 % wide in an 854 px frame lays its page out 600 px wide at scale 0.5978', () => {
    const g = browserLayerGeometry(layer(), 854, 480);
    assert.equal(g.vw, 600);
    assert.equal(g.scale.toFixed(4), '0.5978');
    assert.equal(g.height, Math.round((0.48 * 480) / g.scale));
    const narrow = layer();
    narrow.config.width = 100;
    assert.equal(browserLayerGeometry(narrow, 854, 480).vw, 240);
  });

  test('a reported page size fits the height within 8..96 %', () => {
    const fit = (data) => {
      const size = reportedPageSize(data);
      return size && fittedBrowserHeight(layer(), size.height, size.width, 854, 480);
    };
    assert.ok(Math.abs(fit({ height: 400, width: 600 }) - 49.8167) < 1e-3);
    assert.equal(fit({ height: 900, width: 600 }), 96);
    assert.equal(fit({ height: 20 }), null);
    assert.equal(fit({ frameHeight: '400', clientWidth: '600' }), fit({ height: 400, width: 600 }));
    assert.equal(fit({ height: 400 }), fit({ height: 400, width: 600 }));
    assert.equal(fit({ height: 40, width: 6000 }), 8);
    for (const data of [null, 'height=400', 400, { height: 0, clientHeight: 'x' }]) assert.equal(reportedPageSize(data), null);
  });

  test('only a frame of our own origin is read for its height', () => {
    const page = 'pelko://localhost/index.html';
    const cases = [
      ['pelko://localhost/overlays/alerts.html', true],
      ['overlays/alerts.html', true],
      ['http://127.0.0.1:8080/alerts.html', false],
      ['pelko://localhost.evil/alerts.html', false],
      ['pelko-file://localhost/tmp/alerts.html', false],
      ['data:text/html,<p>hi', false],
      ['https://', false],
    ];
    for (const [url, ours] of cases) assert.equal(framedPageIsOurs(url, page), ours, url);
    assert.equal(framedPageIsOurs('http://127.0.0.1:8080/a.html', 'http://127.0.0.1:8080/index.html'), true);
    assert.equal(framedPageIsOurs('http://127.0.0.1:8081/a.html', 'http://127.0.0.1:8080/index.html'), false);
  });
});

describe('capture targets and labels', () => {
  test('captureTargetFromSceneSource', () => {
    state.sources = { monitors: [], windows: [{ title: 'Doc - Editor', process_name: 'editor.exe' }] };
    state.target = { type: 'MonitorByIndex', value: 1 };
    const cases = [
      [src('display_capture', { monitorIndex: 0, monitorMode: 'primary' }), { type: 'MonitorByIndex', value: 0 }],
      [src('display_capture', { monitorIndex: '1' }), { type: 'PrimaryMonitor' }],
      [src('game_capture', { gameTitle: 'Quake' }), { type: 'WindowByTitle', value: 'Quake' }],
      [src('game_capture', { gameTitle: '' }), { type: 'ActiveGame' }],
      [src('window_capture', { windowTitle: 'Chat' }), { type: 'WindowByTitle', value: 'Chat' }],
      [src('window_capture', {}), { type: 'WindowByTitle', value: 'Doc - Editor' }],
      [src('text_gdi'), { type: 'MonitorByIndex', value: 1 }],
    ];
    for (const [s, expected] of cases) assert.deepEqual(captureTargetFromSceneSource(s), expected, JSON.stringify(s));
    state.sources = { monitors: [], windows: [] };
    assert.deepEqual(captureTargetFromSceneSource(src('window_capture', { windowTitle: '' })), { type: 'PrimaryMonitor' });
  });

  test('window labels count repeated programs', () => {
    const long = 'A very long window title that goes on';
    assert.deepEqual(formatWindowProcessOptions([
      { title: 'Tab one', process_name: 'Chrome.exe' }, { title: 'Tab two', process_name: ' chrome.exe ' },
      { title: '', process_name: '' }, { title: long }, { title: long, process_name: '' },
    ]).map((o) => [o.label, o.processName, o.title]), [
      ['chrome.exe', 'chrome.exe', 'Tab one'], ['chrome.exe (2)', 'chrome.exe', 'Tab two'], ['window', 'window', ''],
      [long.slice(0, 28), long.slice(0, 28), long], [`${long.slice(0, 28)} (2)`, long.slice(0, 28), long],
    ]);
  });

  test('describeSourceTarget', () => {
    state.sources = { monitors: [{ index: 0, name: 'DP-1' }], windows: [] };
    const named = (s, name) => ({ ...s, name });
    const cases = [
      [named(src('display_capture', { monitorIndex: 0 }), 'Screen'), 'Screen (Display 1: DP-1)'],
      [named(src('display_capture', { monitorIndex: 2 }), 'Screen'), 'Screen (Display 3)'],
      [named(src('display_capture', {}), 'Screen'), 'Screen (Display 1: DP-1)'],
      [src('game_capture', { gameLabel: 'quake.exe', gameTitle: 'Quake' }), 'Game Capture (quake.exe)'],
      [src('game_capture', { gameTitle: 'Quake' }), 'Game Capture (Quake)'],
      [src('game_capture', {}), 'Game Capture (Auto Game)'],
      [src('window_capture', { windowTitle: 'Chat' }), 'Window Capture (Chat)'],
      [src('window_capture', {}), 'Window Capture'],
      [src('text_gdi'), 'Text'],
    ];
    for (const [s, expected] of cases) assert.equal(describeSourceTarget(s), expected);
  });

  test('the scene display target counts the further visible layers', () => {
    state.sources = { monitors: [], windows: [] };
    const display = src('display_capture', { monitorIndex: 0 });
    const game = src('game_capture', {}, { visible: false });
    const text = src('text_gdi');
    const cam = src('video_device');
    const mic = src('audio_input');
    assert.deepEqual(sceneDisplayTarget([mic, display]),
      { target: { type: 'MonitorByIndex', value: 0 }, label: 'Display Capture (Display 1)' });
    assert.equal(sceneDisplayTarget([display, game, text]).label, 'Display Capture (Display 1) + 1 Layer');
    assert.equal(sceneDisplayTarget([display, text, cam, mic]).label, 'Display Capture (Display 1) + 2 Layers');
    game.visible = true;
    assert.deepEqual(sceneDisplayTarget([display, game]).target, { type: 'ActiveGame' });
    assert.equal(sceneDisplayTarget([text, mic]), null);
  });
});
