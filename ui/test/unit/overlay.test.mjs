// The overlay card's texts without a page: keycaps, durations, the clock, the pill and the
// recording button's configuration.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { chordKeycaps } from '../../src/overlay/keycaps.js';
import { durationText, gameTexts, initial, pillState, recordingClock } from '../../src/overlay/format.js';
import { recordingConfig } from '../../src/overlay/recording.js';

test('keycaps: modifiers in a fixed order, then the key', () => {
  const cases = [
    [{ ctrl: true, alt: true, shift: true, code: 'KeyM' }, ['CTRL', 'ALT', 'SHIFT', 'M']],
    [{ shift: true, alt: true, ctrl: false, code: 'Backquote' }, ['ALT', 'SHIFT', '`']],
    [{ code: 'Digit5' }, ['5']],
    [{ alt: true, code: 'F10' }, ['ALT', 'F10']],
    [{ code: 'Backslash' }, ['\\']],
    [null, []],
  ];
  for (const [chord, caps] of cases) assert.deepEqual(chordKeycaps(chord), caps, JSON.stringify(chord));
});

test('durations: whole minutes from 60 s on', () => {
  assert.deepEqual([30, 60, 90, 120, 180].map(durationText), ['30s', '1m', '90s', '2m', '3m']);
});

test('recording clock and pill', () => {
  assert.equal(recordingClock(3725.9), '62:05');
  assert.equal(recordingClock(65.9), '01:05');
  assert.equal(recordingClock(6000), '100:00');
  assert.equal(recordingClock(-3), '00:00');
  assert.deepEqual(pillState({ recording_active: true, recording_elapsed_secs: 3725.9, running: true }),
    { text: 'REC 62:05', cls: 'rec', recLabel: 'Stop Recording' });
  assert.deepEqual(pillState({ running: true, buffered_duration_secs: 59.6 }),
    { text: 'Buffer 60s', cls: 'ready', recLabel: 'Start Recording' });
  assert.equal(pillState({ running: true, buffered_duration_secs: 59.5 }).text, 'Buffer 60s');
  assert.equal(pillState({ running: true }).text, 'Buffer 0s');
  assert.deepEqual(pillState({}), { text: 'Standby', cls: '', recLabel: 'Start Recording' });
});

test('game texts and initials', () => {
  assert.deepEqual(gameTexts(''), { game: 'Desktop', headline: 'Ready to clip' });
  assert.deepEqual(gameTexts('desktop'), { game: 'desktop', headline: 'Ready to clip • desktop' });
  assert.equal(initial('  élise '), 'É');
  assert.equal(initial(''), '?');
});

test('recording buffer: the longest clip slot, at least 60 s, no audio key', () => {
  const slots = (...secs) => ({ clip_bindings: secs.map((s) => ({ duration_secs: s })) });
  assert.equal(recordingConfig(slots(30, 120)).buffer_duration_secs, 120);
  assert.equal(recordingConfig(slots(10, 30)).buffer_duration_secs, 60);
  assert.equal(recordingConfig(null).buffer_duration_secs, 60);
  const config = recordingConfig(slots(30));
  assert.deepEqual(Object.keys(config), ['resolution', 'framerate', 'bitrate_mbps', 'buffer_duration_secs',
    'preferred_encoder', 'target', 'output_directory']);
  assert.equal('audio' in config, false);
  assert.deepEqual(config.target, { type: 'PrimaryMonitor' });
});
