// Audio section rules: the routing note, the target-select rule and the gain percentages.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { audioRoutingNote, programItems, selectChoices, volumePct } from '../../src/main/settings/audio.js';

describe('routing note', () => {
  const on = (desktop, mic, discord, game) => ({ desktop_enabled: desktop, mic_enabled: mic, discord_enabled: discord, game_enabled: game });
  const DESKTOP_TOO = 'Note: Desktop Audio already captures all system sound (games + Discord). Turn off Desktop Audio if you want ONLY Game/Discord without background music.';
  const ISOLATED = 'Isolated app audio active — capturing only your selected channels while excluding background music & browsers.';
  const NONE = 'All audio channels are currently off — saved clips will have no audio track.';
  const PLAIN = 'Desktop Audio captures all system output. Uncheck Desktop and enable Game + Discord + Mic to exclude background music.';
  for (const [name, aud, note] of [
    ['desktop and Discord', on(true, false, true, false), DESKTOP_TOO],
    ['desktop, mic and game', on(true, true, false, true), DESKTOP_TOO],
    ['game only', on(false, false, false, true), ISOLATED],
    ['mic, Discord and game', on(false, true, true, true), ISOLATED],
    ['all off', on(false, false, false, false), NONE],
    ['the defaults', on(true, true, false, false), PLAIN],
    ['mic only', on(false, true, false, false), PLAIN],
    ['desktop only', on(true, false, false, false), PLAIN],
  ]) test(name, () => assert.equal(audioRoutingNote(aud), note));
});

describe('target selects', () => {
  const first = { value: 'default', text: 'Default Speakers / Headphones' };
  const items = [{ value: 'out-1', text: 'Speakers [Default]' }, { value: 'out-2', text: 'Headset' }];
  const missing = () => 'Saved Output Device (Disconnected)';
  const notRunning = (v) => `${v.toLowerCase()} (Not Running)`;

  test('a listed choice is selected', () => {
    assert.deepEqual(selectChoices(first, items, 'out-2', 'default', missing), { options: [first, ...items], selected: 'out-2' });
  });
  test('an absent device is kept as "(Disconnected)" and stays selected', () => {
    assert.deepEqual(selectChoices(first, items, 'usb-9', 'default', missing),
      { options: [first, ...items, { value: 'usb-9', text: 'Saved Output Device (Disconnected)' }], selected: 'usb-9' });
  });
  test('a program that is not running is kept as "(Not Running)"', () => {
    const auto = { value: 'auto', text: 'Auto-detect Active Game' };
    assert.deepEqual(selectChoices(auto, [], 'Valorant.EXE', 'auto', notRunning),
      { options: [auto, { value: 'Valorant.EXE', text: 'valorant.exe (Not Running)' }], selected: 'Valorant.EXE' });
  });
  test('empty, fallback or missing stored values select the fallback without an extra entry', () => {
    for (const stored of ['', 'default', undefined, null, 5]) {
      assert.deepEqual(selectChoices(first, items, stored, 'default', missing), { options: [first, ...items], selected: 'default' }, String(stored));
    }
  });
  test('program entries: lower case, " • Playing" for an audio session', () => {
    assert.deepEqual(programItems([{ process_name: 'Discord.exe', activeAudio: true }, { process_name: 'Game.EXE', activeAudio: false }]),
      [{ value: 'Discord.exe', text: 'discord.exe • Playing' }, { value: 'Game.EXE', text: 'game.exe' }]);
  });
});

test('gain percentages', () => {
  for (const [v, pct] of [[1, 100], [1.5, 150], [2, 200], [0, 0], [0.355, 36], [undefined, 100], [null, 100], [NaN, 100], ['x', 100]]) {
    assert.equal(volumePct(v), pct, String(v));
  }
});
