// Mixer maths: decibel readout, meter position, peak hold, channel levels and labels.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { volPercentToDbLabel } from '../../src/main/helpers.js';
import {
  channelMeterPct, describeAudioTargetShort, getAllAudioProgramChoices, linearPeakToMeterPct, nextPeakHold,
  refreshToastText, wantsMicMonitor,
} from '../../src/main/recorder/mixer.js';

const channel = (type, config = {}, visible = true) => ({ id: type, type, name: type, visible,
  config: { volume: 100, muted: false, ...config } });

describe('readouts', () => {
  test('volPercentToDbLabel', () => {
    for (const [vol, muted, text] of [
      [100, false, '0.0 dB'], [99.5, false, '0.0 dB'], [99, false, '-0.1 dB'], [50, false, '-6.0 dB'],
      [10, false, '-20.0 dB'], [1, false, '-40.0 dB'], [0, false, '-∞ dB'], [-5, false, '-∞ dB'],
      [100, true, '-∞ dB'], [NaN, false, '-∞ dB'],
    ]) assert.equal(volPercentToDbLabel(vol, muted), text, `${vol} ${muted}`);
  });

  test('linearPeakToMeterPct', () => {
    for (const [peak, pct] of [
      [1, 100], [2, 100], [0.5, 89.97], [0.1, 66.67], [0.01, 33.33], [0.001, 0], [0.0008, 0], [0, 0],
      [undefined, 0], [null, 0], [0.25, 79.93],
    ]) assert.ok(Math.abs(linearPeakToMeterPct(peak) - pct) < 0.01, `${peak} → ${linearPeakToMeterPct(peak)}`);
  });

  test('refresh toast: singular only for one app', () => {
    assert.equal(refreshToastText(1), 'Audio refreshed (1 active audio app)');
    assert.equal(refreshToastText(0), 'Audio refreshed (0 active audio apps)');
    assert.equal(refreshToastText(3), 'Audio refreshed (3 active audio apps)');
  });
});

describe('peak hold', () => {
  test('held 900 ms after the last rise, then falls 3.2 per update down to the current level', () => {
    let hold = nextPeakHold(undefined, 80, 1000);
    assert.deepEqual(hold, { pct: 80, holdUntil: 1900 });
    const trace = [];
    for (let now = 1140; now <= 3000; now += 140) {
      hold = nextPeakHold(hold, 60, now);
      trace.push(Number(hold.pct.toFixed(1)));
    }
    // 1140..1820 hold; 1960 onwards falls until it meets 60.
    assert.deepEqual(trace, [80, 80, 80, 80, 80, 80, 76.8, 73.6, 70.4, 67.2, 64, 60.8, 60, 60]);
    hold = nextPeakHold(hold, 70, 3100);
    assert.deepEqual(hold, { pct: 70, holdUntil: 4000 });
    assert.deepEqual(nextPeakHold({ pct: 70, holdUntil: 4000 }, 70, 3950), { pct: 70, holdUntil: 4850 });
  });
});

describe('channels', () => {
  const levels = { default_output: 0.5, default_input: 0.1, devices: { 'out-2': 0, 'mic-2': 1 },
    apps: { 'spotify.exe': 1 } };

  test('meter level of a channel: device, default, program, volume and mute', () => {
    const cases = [
      [channel('desktop_audio', { volume: 50 }), 79.93],
      [channel('desktop_audio', { deviceId: 'missing' }), 89.97],
      [channel('desktop_audio', { deviceId: 'out-2' }), 0],
      [channel('audio_input', { deviceId: 'mic-2', volume: 10 }), 66.67],
      [channel('audio_input', {}), 66.67],
      [channel('app_audio', { appProcess: 'Spotify.exe' }), 100],
      [channel('app_audio', { appProcess: '' }), 0],
      [channel('app_audio', { appProcess: 'game.exe' }), 0],
      [channel('desktop_audio', { muted: true }), 0],
      [channel('desktop_audio', {}, false), 0],
      [channel('desktop_audio', { volume: 'loud' }), 89.97],
    ];
    for (const [src, pct] of cases) {
      assert.ok(Math.abs(channelMeterPct(src, levels) - pct) < 0.01, `${JSON.stringify(src.config)} ${src.visible}`);
    }
    assert.equal(channelMeterPct(channel('desktop_audio'), {}), 0);
  });

  test('monitorMic only for a visible microphone channel not muted by its flag', () => {
    assert.equal(wantsMicMonitor([channel('audio_input', {}, false)]), false);
    assert.equal(wantsMicMonitor([channel('audio_input', { muted: true })]), false);
    assert.equal(wantsMicMonitor([channel('audio_input', { volume: 0 })]), true);
    assert.equal(wantsMicMonitor([channel('desktop_audio')]), false);
  });

  test('describeAudioTargetShort', () => {
    const lists = { inputs: [{ id: 'a', name: 'USB Mic', is_default: true }], outputs: [], apps: [] };
    const cases = [
      [channel('app_audio', { appDisplayName: 'Spotify', appProcess: 'x.exe' }), 'Spotify'],
      [channel('app_audio', { appProcess: 'Spotify.EXE' }), 'Spotify'],
      [channel('app_audio', {}), 'Select Program'],
      [channel('audio_input', { deviceId: 'b', deviceName: 'Line In' }), 'Line In'],
      [channel('audio_input', { deviceId: 'default', deviceName: 'Default Microphone' }), 'USB Mic'],
      [channel('desktop_audio', { deviceId: 'b' }), 'Default Output'],
    ];
    for (const [src, label] of cases) assert.equal(describeAudioTargetShort(src, lists), label);
    assert.equal(describeAudioTargetShort(channel('audio_input'), { inputs: [] }), 'Default Mic');
  });

  test('program choices: audio sessions first, windows add the rest once', () => {
    const choices = getAllAudioProgramChoices(
      { apps: [{ pid: 1, process_name: 'zoom.exe', display_name: 'Zoom' },
        { pid: 2, process_name: 'Spotify.exe', display_name: 'Spotify' }] },
      { windows: [{ process_name: 'spotify.exe' }, { process_name: 'editor.EXE' }, { process_name: '' },
        { process_name: 'bash' }] });
    assert.deepEqual(choices.map((c) => [c.display_name, c.activeAudio]),
      [['Spotify', true], ['Zoom', true], ['Bash', false], ['Editor', false]]);
  });
});
