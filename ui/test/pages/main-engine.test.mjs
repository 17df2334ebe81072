// The engine controls on the main page with the stand-in engine: the buffer, clip and recording
// actions with their toasts, the status displays of each poll and the poll interval per state.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { launchBrowser, openPage } from '../support/harness.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(() => browser?.close());

const toasts = (p) => p.page.$$eval('#toast-area .toast', (els) => els.map((el) => ({ text: el.textContent, err: el.classList.contains('err') })));
const text = (p, id) => p.page.textContent(`#${id}`);
const bodyClasses = (p) => p.page.evaluate(() => [...document.body.classList].sort());
// The engine's own calls: the clip list reloads and the recorder tab's source lists, preview and
// meters are other modules' business.
const OTHER_CALLS = new Set(['list_saved_clips', 'list_capture_sources', 'list_audio_sources', 'get_preview_frame',
  'get_audio_levels']);
const names = async (p) => (await p.calls()).map((c) => c.name).filter((n) => !OTHER_CALLS.has(n));

async function click(p, id) {
  if (id.startsWith('recorder-') && !(await p.page.isVisible(`#${id}`))) await p.page.click('.rail-btn[data-tab="recorder"]');
  await p.page.click(`#${id}`);
  await p.settle();
  await p.settle();
}

describe('engine controls', () => {
  test('idle → buffering → recording: classes, displays, poll intervals; the chip while recording only polls', async () => {
    const p = await openPage(browser);
    await p.boot();
    await p.clearLogs();

    await click(p, 'top-buffer-toggle');
    assert.deepEqual(await names(p), ['start_replay_buffer', 'get_replay_status']);
    assert.deepEqual(await bodyClasses(p), ['buffer-on']);
    assert.equal(await text(p, 'recorder-btn-buffer'), 'Stop Replay Buffer');
    // The chain armed at boot fires 4000 ms after it (idle), then every 1800 ms while buffering.
    await p.page.clock.runFor(12000);
    await p.settle();
    await p.reply('get_replay_status', {
      running: true, recording_active: false, recording_elapsed_secs: 0, buffered_duration_secs: 12.2,
      encoded_frames: 12345, dropped_frames: 3, active_encoder: 'NVIDIA NVENC (H.264)', active_capture_label: 'Monitor 1',
    });
    await p.clearLogs();
    await p.page.clock.runFor(1800);
    await p.settle();
    assert.deepEqual(await names(p), ['get_replay_status']);
    assert.equal(await text(p, 'top-status-label'), 'Buffer • 12s');
    assert.equal(await text(p, 'recorder-stat-buf'), 'BUF 12.2s');
    assert.equal(await text(p, 'recorder-stat-frames'), '12,345 frames (3 dropped)');
    assert.equal(await text(p, 'recorder-stat-enc'), 'NVIDIA NVENC (H.264) • Monitor 1');
    const bar = await p.page.evaluate(() => parseFloat(document.getElementById('lib-buffer-bar').style.width));
    assert.ok(Math.abs(bar - (12.2 / 120) * 100) < 0.001, `bar ${bar}`);

    await p.reply('get_replay_status', { running: true, recording_active: true, recording_elapsed_secs: 65, buffered_duration_secs: 20 });
    await click(p, 'top-rec-toggle');
    assert.deepEqual(await bodyClasses(p), ['rec-on']);
    assert.equal(await text(p, 'top-status-label'), 'REC 1:05');
    assert.equal(await text(p, 'recorder-stat-rec'), 'REC 00:01:05');
    assert.equal(await text(p, 'top-rec-label'), 'Stop');
    assert.equal(await text(p, 'recorder-btn-record'), 'Stop Recording');
    assert.equal(await text(p, 'recorder-btn-buffer'), 'Stop Replay Buffer');
    assert.equal(await text(p, 'recorder-stat-enc'), 'Standby');

    await p.clearLogs();
    await click(p, 'top-buffer-toggle');
    await click(p, 'recorder-btn-buffer');
    assert.deepEqual(await names(p), ['get_replay_status', 'get_replay_status']);
    await p.page.clock.runFor(1000);
    await p.settle();
    assert.equal((await names(p)).length, 3, 'recording polls every 1000 ms');
    assert.ok((await toasts(p)).some((t) => t.text === 'Recording started (60 FPS)'));
    assert.deepEqual(p.errors, []);
    await p.close();
  });

  test('a rejected start shows the back end text as an error and the chip stays Idle', async () => {
    const p = await openPage(browser, { storage: { replay_prefs_v3: JSON.stringify({ clipProfile: { bitrateMbps: 60 } }) } });
    await p.boot();
    await click(p, 'top-buffer-toggle');
    assert.deepEqual(await toasts(p), [{ text: 'Invalid bitrate 60 Mbps: must be between 5 and 50 Mbps', err: true }]);
    assert.equal(await text(p, 'top-status-label'), 'Idle');
    assert.deepEqual(await bodyClasses(p), []);
    await p.close();
  });

  test('Save Replay saves the first slot and reloads the clips; a stopped engine errors', async () => {
    const p = await openPage(browser);
    await p.boot();
    await click(p, 'recorder-btn-save');
    assert.deepEqual((await toasts(p))[0], { text: 'Replay engine is not running', err: true });
    await click(p, 'top-buffer-toggle');
    await p.clearLogs();
    await click(p, 'recorder-btn-save');
    const saves = (await p.calls()).filter((c) => c.name === 'save_instant_replay');
    assert.deepEqual(saves.map((c) => c.args), [{ durationSecs: 30 }]);
    assert.ok((await toasts(p)).some((t) => t.text === 'Saved 30s clip'));
    assert.ok((await p.callNames()).includes('list_saved_clips'));

    await p.close();
  });

  test('the save button toasts its slot length as a tag: 120/90/180 s read 2m/90s/3m', async () => {
    for (const [secs, tag] of [[120, '2m'], [90, '90s'], [180, '3m']]) {
      const hotkeys = { clip_bindings: [{ chord: { alt: true, ctrl: false, shift: false, code: 'F10' }, duration_secs: secs }] };
      const p = await openPage(browser, { storage: { replay_prefs_v3: JSON.stringify({ hotkeys }) } });
      await p.boot();
      await click(p, 'top-buffer-toggle');
      await click(p, 'recorder-btn-save');
      assert.ok((await toasts(p)).some((t) => t.text === `Saved ${tag} clip`), `${secs} s`);
      await p.close();
    }
  });

  test('a failed status request changes nothing and shows nothing', async () => {
    const p = await openPage(browser);
    await p.boot();
    await click(p, 'top-buffer-toggle');
    const before = await text(p, 'top-status-label');
    await p.reject('get_replay_status', 'engine gone');
    await p.page.clock.runFor(1800);
    await p.settle();
    assert.equal(await text(p, 'top-status-label'), before);
    assert.deepEqual(await bodyClasses(p), ['buffer-on']);
    assert.deepEqual((await toasts(p)).map((t) => t.text), ['Replay buffer started']);
    assert.deepEqual(p.errors, []);
    await p.close();
  });

  test('a recording that stopped by itself shows why beside REC until the next one starts', async () => {
    const p = await openPage(browser);
    await p.boot();
    await click(p, 'top-buffer-toggle');
    const why = 'Recording stopped: writing to /v failed: No space left on device. What was recorded until then is kept in /v/Recording_1.mp4.';
    await p.emit('replay-error', why);
    await p.settle();
    assert.deepEqual(await toasts(p), [{ text: 'Replay buffer started', err: false }, { text: why, err: true }]);
    await p.reply('get_replay_status', { running: true, recording_active: false, recording_error: why });
    await p.page.clock.runFor(4000);  // the poll armed at boot
    await p.settle();
    if (!(await p.page.isVisible('#recorder-stat-rec'))) await p.page.click('.rail-btn[data-tab="recorder"]');
    assert.equal(await text(p, 'recorder-stat-rec-error'), why);
    assert.ok(await p.page.isVisible('#recorder-stat-rec-error'));
    assert.deepEqual(await bodyClasses(p), ['buffer-on']);

    await p.reply('get_replay_status', { running: true, recording_active: true, recording_elapsed_secs: 1, recording_error: null });
    await click(p, 'top-rec-toggle');
    assert.equal(await text(p, 'recorder-stat-rec-error'), '');
    assert.ok(!(await p.page.isVisible('#recorder-stat-rec-error')));
    assert.deepEqual(p.errors, []);
    await p.close();
  });

  test('a recovered recording is named in a toast and the Recordings list reloads with it', async () => {
    for (const [path, name] of [
      ['/home/u/Videos/InstantReplays/Recording_1700000000000.mp4', 'Recording_1700000000000.mp4'],
      ['C:\\Users\\u\\Videos\\InstantReplays\\Recording_1700000000001_2.mp4', 'Recording_1700000000001_2.mp4'],
    ]) {
      const p = await openPage(browser);
      await p.boot();
      await p.clearLogs();
      const recording = { file_name: name, file_path: path, size_bytes: 1000, modified_unix_ms: 1700000000000,
        duration_secs: 240, width: 1920, height: 1080, fps: 60 };
      await p.reply('list_saved_clips', { folder_path: '/home/u/Videos/InstantReplays', total_bytes: 1000, clips: [recording] });
      await p.emit('recording-recovered', path);
      await p.settle();
      await p.settle();
      assert.deepEqual(await toasts(p), [{ text: `Recovered an unfinished recording: ${name}`, err: false }], path);
      assert.deepEqual((await p.callNames()).filter((n) => n === 'list_saved_clips'), ['list_saved_clips']);
      assert.equal(await text(p, 'lib-count-recordings'), '1');
      assert.deepEqual(p.errors, []);
      await p.close();
    }
  });

  test('the overlay preview button sends its command and ignores a refusal', async () => {
    const p = await openPage(browser, { replies: { trigger_overlay_preview: { error: 'Command trigger_overlay_preview not found' } } });
    await p.boot();
    await click(p, 'top-preview-overlay');
    const calls = (await p.calls()).filter((c) => c.name === 'trigger_overlay_preview');
    assert.deepEqual(calls.map((c) => c.args), [{ gameName: null }]);
    assert.deepEqual(await toasts(p), []);
    assert.deepEqual(p.errors, []);
    await p.close();
  });
});
