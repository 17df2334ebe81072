// Formatters, key-cap texts and profile summaries, on the examples their behaviour is known by.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import {
  chordParts, fmtBytes, fmtClock, fmtDurTag, fmtPrecise, fmtRelDate, fmtShortDur,
} from '../../src/main/helpers.js';
import { initState, state } from '../../src/main/prefs.js';
import {
  getActiveQualityProfile, summarizeAudioChannels, summarizeProfileCaptureTarget,
} from '../../src/main/profiles.js';
import { MemoryStorage } from '../support/fake-dom.mjs';

function table(fn, cases) {
  for (const [input, expected] of cases) {
    assert.deepEqual(fn(...(Array.isArray(input) ? input : [input])), expected, `${fn.name}(${JSON.stringify(input)})`);
  }
}

describe('formatters', () => {
  test('fmtBytes', () => table(fmtBytes, [
    [0, '0.0 MB'], [-5, '0.0 MB'], [undefined, '0.0 MB'], [52428800, '50.0 MB'], [1073741824, '1.00 GB'],
    [1610612736, '1.50 GB'], [1073741823, '1024.0 MB'],
  ]));
  test('fmtClock', () => table(fmtClock, [
    [3725.9, '01:02:05'], [-5, '00:00:00'], [360000, '100:00:00'], [NaN, '00:00:00'], [59.6, '00:00:59'],
  ]));
  test('fmtShortDur', () => table(fmtShortDur, [
    [125, '2:05'], [59.5, '1:00'], [3600, '60:00'], [59.6, '1:00'], [undefined, '0:00'], [-3, '0:00'],
  ]));
  test('fmtPrecise', () => table(fmtPrecise, [[0, '00:00.0'], [65.24, '01:05.2'], [754.3, '12:34.3'], [-1, '00:00.0']]));
  test('fmtRelDate', () => {
    const now = Date.UTC(2026, 2, 5, 12, 0, 0);
    table(fmtRelDate, [
      [[0, now], 'On Device'], [[undefined, now], 'On Device'], [[now - 59000, now], 'Just now'],
      [[now + 60000, now], 'Just now'], [[now - 60000, now], '1m ago'], [[now - 3599000, now], '59m ago'],
      [[now - 86399000, now], '23h ago'],
    ]);
    const old = fmtRelDate(now - 3 * 86400000, now);
    assert.equal(old, new Date(now - 3 * 86400000).toLocaleDateString(undefined, { month: 'short', day: 'numeric' }));
  });
  test('fmtDurTag', () => table(fmtDurTag, [
    [30, '30s'], [60, '1m'], [90, '90s'], [120, '2m'], [150, '150s'], [180, '3m'], [240, '4m'],
  ]));
});

describe('chordParts', () => {
  const chord = (code, mods = {}) => ({ alt: false, ctrl: false, shift: false, ...mods, code });
  test('modifiers in fixed order, then the key', () => table(chordParts, [
    [chord('KeyM', { alt: true, ctrl: true, shift: true }), ['CTRL', 'ALT', 'SHIFT', 'M']],
    [chord('Backquote', { shift: true }), ['SHIFT', '`']],
    [chord('F10', { alt: true }), ['ALT', 'F10']],
    [chord('Digit5'), ['5']],
    [chord('Numpad5'), ['NUMPAD5']],
    [chord('Space'), ['SPACE']],
    [chord('ArrowUp'), ['ARROWUP']],
    [chord('Backslash'), ['\\']],
    [chord('Quote'), ["'"]],
    [chord('BracketLeft'), ['[']],
    [chord('Slash'), ['/']],
  ]));
});

describe('summaries', () => {
  const prof = (fields) => ({ captureMode: 'entire_screen', monitorIndex: -1, windowTitle: '', windowLabel: '', ...fields });
  test('capture target, short and verbose', () => {
    const cases = [
      [prof({ captureMode: 'active_game' }), 'Active Game', 'Active Game (Tabbed Into)'],
      [prof({ captureMode: 'specific_window', windowLabel: 'Chrome', windowTitle: 'x' }), 'Chrome', 'Window: Chrome'],
      [prof({ captureMode: 'specific_window', windowTitle: ' Game ' }), 'Game', 'Window: Game'],
      [prof({ captureMode: 'specific_window' }), 'Window', 'Specific Window'],
      [prof({ monitorIndex: 1 }), 'Monitor 2', 'Entire Screen (Monitor 2)'],
      [prof({}), 'Entire Screen', 'Entire Screen (Primary Monitor)'],
      [prof({ captureMode: 'specific_window', windowLabel: 'a'.repeat(30) }), `${'a'.repeat(24)}…`, `Window: ${'a'.repeat(24)}…`],
      [prof({ captureMode: 'specific_window', windowLabel: 'b'.repeat(26) }), 'b'.repeat(26), `Window: ${'b'.repeat(26)}`],
    ];
    for (const [p, short, verbose] of cases) {
      assert.equal(summarizeProfileCaptureTarget(p), short);
      assert.equal(summarizeProfileCaptureTarget(p, true), verbose);
    }
  });
  test('audio channels, short and verbose', () => {
    const cases = [
      [{}, 'Desktop, Mic', 'Desktop Audio, Microphone'],
      [{ discord_enabled: true, game_enabled: true }, 'Desktop, Mic, Discord, Game', 'Desktop Audio, Microphone, Discord, Game Audio'],
      [{ desktop_enabled: false, mic_enabled: false }, 'Muted (No Audio)', 'Muted (No Audio)'],
      [null, 'Desktop, Mic', 'Desktop Audio, Microphone'],
    ];
    for (const [aud, short, verbose] of cases) {
      assert.equal(summarizeAudioChannels(aud), short);
      assert.equal(summarizeAudioChannels(aud, true), verbose);
    }
  });
  test('the active quality profile follows qualityMode', () => {
    initState(new MemoryStorage());
    assert.equal(getActiveQualityProfile(), state.clipProfile);
    state.qualityMode = 'recording';
    assert.equal(getActiveQualityProfile(), state.recordProfile);
  });
});
