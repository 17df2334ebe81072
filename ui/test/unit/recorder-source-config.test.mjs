// Source properties rules: proposed names and the config OK builds for each type.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import {
  browserOpacityFromField, buildSourceConfig, normalizeOverlayUrl, proposedSourceName,
} from '../../src/main/recorder/source-config.js';
import { TEXT_FONT_OPTIONS } from '../../src/main/text-fonts.js';

const texts = (...names) => names.map((name) => ({ type: 'text_gdi', name }));

describe('proposed names', () => {
  test('the type name, then n + 1 for n existing sources of the type', () => {
    assert.equal(proposedSourceName('text_gdi', []), 'Text');
    assert.equal(proposedSourceName('text_gdi', texts('Text')), 'Text 2');
    assert.equal(proposedSourceName('text_gdi', [...texts('Text', 'Text 3'), { type: 'image_overlay' }]), 'Text 3');
    assert.equal(proposedSourceName('app_audio', texts('Text')), 'Program Audio');
    assert.equal(proposedSourceName('mystery', [{ type: 'mystery' }]), 'mystery 2');
  });
});

describe('browser source fields', () => {
  test('addresses', () => {
    for (const [raw, want] of [
      ['overlay.example/alerts', 'https://overlay.example/alerts'], ['  a.b  ', 'https://a.b'],
      ['HTTPS://A.B/x', 'HTTPS://A.B/x'], ['http://127.0.0.1:8080/', 'http://127.0.0.1:8080/'],
      ['data:text/html,<p>x</p>', 'data:text/html,<p>x</p>'], ['', ''], ['   ', ''], [undefined, ''],
      ['javascript:alert(1)', 'https://javascript:alert(1)'],
    ]) assert.equal(normalizeOverlayUrl(raw), want, String(raw));
  });

  test('opacity', () => {
    for (const [raw, want] of [['5', 10], ['150', 100], ['0', 100], ['', 100], ['abc', 100], ['55', 55],
      ['-20', 10], ['72.9', 72]]) assert.equal(browserOpacityFromField(raw), want, raw);
  });
});

describe('config built by OK', () => {
  const audioSources = {
    inputs: [{ id: 'in-2', name: 'USB Mic', is_default: false }],
    outputs: [{ id: 'out-1', name: 'Speakers', is_default: true }],
  };
  test('per type; old keys are dropped, mixer values carried over', () => {
    const cases = [
      ['display_capture', { monitor: '2' }, null, { monitorMode: 'index', monitorIndex: 2 }],
      ['display_capture', { monitor: '' }, null, { monitorMode: 'index', monitorIndex: 0 }],
      ['game_capture', { title: '', label: '' }, null, { gameTitle: '', gameLabel: '' }],
      ['window_capture', { title: 'Doc - Editor', label: 'editor' }, { stale: 1 },
        { windowTitle: 'Doc - Editor', windowLabel: 'editor' }],
      ['browser_source', { url: 'x.y', opacity: '5' }, null, { url: 'https://x.y', opacity: 10 }],
      ['image_overlay', { imagePath: ' /a/b.png ', position: '' }, null, { imagePath: '/a/b.png', position: 'top-right' }],
      ['audio_input', { deviceId: 'in-2' }, { volume: 40, muted: true, deviceId: 'x' },
        { deviceId: 'in-2', deviceName: 'USB Mic', volume: 40, muted: true }],
      ['audio_input', { deviceId: 'gone' }, null,
        { deviceId: 'gone', deviceName: 'Default Microphone', volume: 100, muted: false }],
      ['desktop_audio', { deviceId: '' }, { volume: 'loud' },
        { deviceId: 'default', deviceName: 'Default Output', volume: 100, muted: false }],
      ['app_audio', { appProcess: 'Spotify.EXE', appDisplay: '' }, { volume: 70 },
        { appProcess: 'Spotify.EXE', appDisplayName: 'Spotify', volume: 70, muted: false }],
      ['app_audio', { appProcess: 'game.exe', appDisplay: 'Game' }, null,
        { appProcess: 'game.exe', appDisplayName: 'Game', volume: 100, muted: false }],
      ['video_device', { anything: 1 }, { old: 1 }, {}],
      ['unknown', {}, null, {}],
    ];
    for (const [type, fields, previous, want] of cases) {
      assert.deepEqual(buildSourceConfig(type, fields, { audioSources, previous }), want, `${type} ${JSON.stringify(fields)}`);
    }
  });

  test('text: defaults for empty controls and clamped numbers', () => {
    const empty = buildSourceConfig('text_gdi', { text: '   ', fontSize: '0', bgOpacity: '', bgRadius: '', bgPadding: '' });
    assert.deepEqual(empty, {
      text: 'REC • 60 FPS', fontFamily: TEXT_FONT_OPTIONS[0].value, fontSize: 18, color: '#f4f4f5', bold: false,
      italic: false, uppercase: false, shadow: false, align: 'center', bgColor: '#09090b', bgOpacity: 0, bgRadius: 0,
      bgPadding: 0, position: 'bottom-left',
    });
    const big = buildSourceConfig('text_gdi', { text: ' Live ', fontSize: '60', bgOpacity: '140', bgRadius: '99',
      bgPadding: '-3', bold: true, align: 'right', color: '#ef4444', position: 'top-right' });
    assert.deepEqual([big.text, big.fontSize, big.bgOpacity, big.bgRadius, big.bgPadding, big.bold, big.align, big.color,
      big.position], ['Live', 60, 100, 28, 0, true, 'right', '#ef4444', 'top-right']);
    assert.equal(buildSourceConfig('text_gdi', { fontSize: '5' }).fontSize, 10);
    assert.equal(buildSourceConfig('text_gdi', { fontSize: '200' }).fontSize, 96);
  });
});
