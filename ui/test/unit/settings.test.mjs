// The settings tab's pure rules: the section search, the profile summary, slider fills and the
// buffer's size estimate, and the preset an added clip slot takes.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import {
  bitrateFillPercent, bufferFillPercent, bufferReadoutText, profileSummaryText, settingsSectionForQuery,
} from '../../src/main/settings/capture.js';
import { CLIP_SLOT_PRESETS, nextClipSlotPreset } from '../../src/main/settings/hotkeys.js';
import { DEFAULT_HOTKEYS } from '../../src/main/prefs.js';

describe('settings search', () => {
  test('the first keyword text holding the query picks the section; no match or blank changes nothing', () => {
    const cases = [
      ['a', 'overlay'],  // the hotkeys text has no "a"
      ['discord', 'overlay'],
      ['game', 'quality'],
      ['nvenc', 'quality'],
      ['  NVENC ', 'quality'],
      ['mic', 'audio'],
      ['woff', 'fonts'],
      ['disk', 'storage'],
      ['key', 'hotkeys'],
      ['rate res', 'quality'],  // a plain substring, spaces included
      ['xyz', null],
      ['', null],
      ['   ', null],
    ];
    for (const [query, section] of cases) assert.equal(settingsSectionForQuery(query), section, JSON.stringify(query));
  });
});

describe('capture and quality texts', () => {
  test('slider fills start at 6 % and end full', () => {
    assert.equal(bitrateFillPercent(5), 6);
    assert.equal(bitrateFillPercent(50), 100);
    assert.equal(bitrateFillPercent(27.5), 50);
    assert.equal(bufferFillPercent(30), 6);
    assert.equal(bufferFillPercent(180), 100);
    assert.equal(bufferFillPercent(105), 50);
  });

  test('buffer readout estimates the clip profile in MB', () => {
    assert.equal(bufferReadoutText({ bitrateMbps: 20, bufferSecs: 120 }), '120s (~300 MB)');
    assert.equal(bufferReadoutText({ bitrateMbps: 50, bufferSecs: 180 }), '180s (~1125 MB)');
    assert.equal(bufferReadoutText({ bitrateMbps: 5, bufferSecs: 30 }), '30s (~19 MB)');  // 18.75 rounds up
  });

  test('profile pills read target, resolution, frame rate and bit rate; unknown values read 1080p and 60 FPS', () => {
    assert.equal(profileSummaryText({ captureMode: 'entire_screen', monitorIndex: 1, resolution: 'P1440', framerate: 'Fps120', bitrateMbps: 35 }),
      'Monitor 2 • 1440p • 120 FPS • 35 Mbps');
    assert.equal(profileSummaryText({ captureMode: 'active_game', resolution: 'Weird', framerate: 'Fps240', bitrateMbps: 20 }),
      'Active Game • 1080p • 60 FPS • 20 Mbps');
    assert.equal(profileSummaryText({ captureMode: 'specific_window', windowTitle: '', windowLabel: '', resolution: 'Native', framerate: 'Fps30', bitrateMbps: 5 }),
      'Window • Native • 30 FPS • 5 Mbps');
  });
});

describe('added clip slot', () => {
  const slot = (alt, ctrl, shift, code, secs = 30) => ({ chord: { alt, ctrl, shift, code }, duration_secs: secs });

  test('the first free preset, Ctrl not compared, as a copy', () => {
    assert.deepEqual(nextClipSlotPreset(DEFAULT_HOTKEYS.clip_bindings), slot(true, false, false, 'F8', 180));
    assert.deepEqual(nextClipSlotPreset([slot(true, true, false, 'F10')]), slot(false, false, true, 'KeyM', 120));
    assert.deepEqual(nextClipSlotPreset([slot(false, false, true, 'KeyM')]), slot(true, false, false, 'F10', 30));
    assert.deepEqual(nextClipSlotPreset([slot(false, false, false, 'F10'), slot(true, false, true, 'KeyM')]), slot(true, false, false, 'F10', 30),
      'Alt and Shift are compared');
    const copy = nextClipSlotPreset([]);
    copy.chord.code = 'F1';
    assert.equal(CLIP_SLOT_PRESETS[0].chord.code, 'F10', 'the presets stay untouched');
  });
});
