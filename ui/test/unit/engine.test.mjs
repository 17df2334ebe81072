// The engine status displays' texts for one status answer, and the recording toast.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { recordingStartedText, stageTagText, statusTexts } from '../../src/main/engine.js';

const page = (over = {}) => ({
  running: false, recordingActive: false, recordingElapsed: 0, activeEncoder: null, activeCaptureLabel: null,
  clipProfile: { bufferSecs: 120, resolution: 'Native', captureTarget: { mode: 'active_game' } }, ...over,
});

describe('status texts', () => {
  test('idle, buffering and recording', () => {
    const idle = statusTexts({}, page());
    assert.equal(idle.topLabel, 'Idle');
    assert.equal(idle.statEnc, 'Standby');
    assert.equal(idle.bufferButton, 'Start Replay Buffer');
    assert.equal(idle.statFrames, '0 frames (0 dropped)');

    const buf = statusTexts({ buffered_duration_secs: 12.4, encoded_frames: 12345, dropped_frames: 3 },
      page({ running: true, activeEncoder: 'NVIDIA NVENC (H.264)' }));
    assert.equal(buf.topLabel, 'Buffer • 12s');
    assert.equal(buf.statBuf, 'BUF 12.4s');
    assert.equal(buf.statFrames, '12,345 frames (3 dropped)');
    assert.equal(buf.statEnc, 'NVIDIA NVENC (H.264)');
    assert.equal(buf.bufferButton, 'Stop Replay Buffer');
    assert.equal(buf.recLabel, 'Record');

    for (const [secs, top, strip] of [[65, 'REC 1:05', 'REC 00:01:05'], [59.6, 'REC 1:00', 'REC 00:00:59']]) {
      const rec = statusTexts({}, page({ running: true, recordingActive: true, recordingElapsed: secs,
        activeEncoder: 'AMD AMF VCE (H.264)', activeCaptureLabel: 'Entire Screen' }));
      assert.equal(rec.topLabel, top);
      assert.equal(rec.statRec, strip);
      assert.equal(rec.recLabel, 'Stop');
      assert.equal(rec.recordButton, 'Stop Recording');
      assert.equal(rec.statEnc, 'AMD AMF VCE (H.264) • Entire Screen');
    }
  });

  test('why the last recording stopped shows while none runs', () => {
    const why = 'Recording stopped: its folder /v was removed. What was recorded until then was saved again in /v/R.mp4.';
    assert.equal(statusTexts({}, page({ running: true, recordingError: why })).recError, why);
    assert.equal(statusTexts({}, page({ running: true, recordingActive: true, recordingError: why })).recError, '');
    assert.equal(statusTexts({}, page({ running: true, recordingError: null })).recError, '');
  });

  test('the buffer bar fills to the clip length and never past it, dividing by at least 1 s', () => {
    for (const [buffered, bufferSecs, percent] of [[60, 120, 50], [200, 120, 100], [0.5, 0, 50], [3, 0, 100]]) {
      const t = statusTexts({ buffered_duration_secs: buffered }, page({ running: true, clipProfile: { bufferSecs } }));
      assert.equal(t.bufferBarPercent, percent, `${buffered}/${bufferSecs}`);
    }
  });

  test('stage tag and recording toast', () => {
    assert.equal(stageTagText(page({ activeCaptureLabel: 'Monitor 2', clipProfile: { resolution: 'P1080' } })),
      'Monitor 2 • 1920 × 1080');
    assert.match(stageTagText(page({ activeCaptureLabel: 'X', clipProfile: { resolution: 'Weird' } })),
      /Source Native \(no scaling\)$/);
    assert.equal(recordingStartedText('Fps30'), 'Recording started (30 FPS)');
    assert.equal(recordingStartedText(undefined), 'Recording started (60 FPS)');
  });
});

describe('applyQualitySettings', () => {
  test('idle saves and pushes both profiles; running pushes the engine profile live; failures toast', async (t) => {
    t.mock.timers.enable({ apis: ['setTimeout'] });
    const { installFakeDocument, MemoryStorage } = await import('../support/fake-dom.mjs');
    const { takeBridgeHandles } = await import('../../src/main/bridge.js');
    const { initState, state } = await import('../../src/main/prefs.js');
    const { applyQualitySettings } = await import('../../src/main/engine.js');
    const { fillSeams } = await import('../../src/main/wiring.js');
    fillSeams();  // the settings screen it redraws is reached through its seam, as at boot
    const toasts = installFakeDocument();
    document.hasFocus = () => false;  // no status poll from here
    const storage = new MemoryStorage();
    initState(storage);
    const calls = [];
    let failLive = null;
    takeBridgeHandles({ __pelkoShell: { commands: { invoke: async (name, args) => {
      calls.push([name, args]);
      if (name === 'update_profile_configs') throw 'ignored';
      if (name === 'update_replay_config' && failLive) throw failLive;
      return null;
    } } } });
    const run = async (over) => {
      Object.assign(state, over);
      calls.length = 0;
      await applyQualitySettings();
      return calls.map(([name, args]) => [name, args?.config?.buffer_duration_secs ?? null]);
    };
    const last = () => toasts().at(-1);

    assert.deepEqual(await run({ running: false, recordingActive: false, qualityMode: 'clips' }), [['update_profile_configs', null]]);
    assert.deepEqual(last(), { text: 'Clips quality profile saved', err: false });
    assert.ok(storage.getItem('replay_prefs_v3'), 'saved before pushing');
    await run({ qualityMode: 'recording' });
    assert.deepEqual(last(), { text: 'Recording quality profile saved', err: false });

    // Buffering: the clip profile (120 s) even while the page shows the record profile.
    assert.deepEqual(await run({ running: true }), [['update_profile_configs', null], ['update_replay_config', 120]]);
    assert.deepEqual(last(), { text: 'Updated live GPU encoder settings', err: false });
    assert.deepEqual(await run({ recordingActive: true, qualityMode: 'clips' }),
      [['update_profile_configs', null], ['update_replay_config', 180]]);
    assert.deepEqual(last(), { text: 'Settings saved: they apply once the recording ends', err: false });

    failLive = 'Invalid bitrate 60 Mbps: must be between 5 and 50 Mbps';
    await run({});
    assert.deepEqual(last(), { text: failLive, err: true });
  });
});
