// The recorder studio in Chromium with the stand-in bridge: the default scene, preview snapshots,
// level meters and the source list.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { launchBrowser, openPage } from '../support/harness.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(() => browser?.close());

// A 32-bit bottom-up BMP of one colour.
function bmp(width, height, [r, g, b]) {
  const size = 54 + width * height * 4;
  const bytes = Buffer.alloc(size);
  bytes.write('BM', 0, 'ascii');
  bytes.writeUInt32LE(size, 2); bytes.writeUInt32LE(54, 10); bytes.writeUInt32LE(40, 14);
  bytes.writeInt32LE(width, 18); bytes.writeInt32LE(height, 22); bytes.writeUInt16LE(1, 26); bytes.writeUInt16LE(32, 28);
  for (let i = 54; i < size; i += 4) { bytes[i] = b; bytes[i + 1] = g; bytes[i + 2] = r; bytes[i + 3] = 255; }
  return [...bytes];
}

const prefs = (scene, extra = {}) => ({ replay_prefs_v3: JSON.stringify({ soundEnabled: false, sceneSources: scene, ...extra }) });
const display = (id, monitorIndex, extra = {}) => ({ id, type: 'display_capture', name: id, visible: true, locked: false,
  config: { monitorMode: 'index', monitorIndex }, ...extra });

async function openRecorder(options = {}) {
  const p = await openPage(browser, options);
  await p.boot();
  await p.page.evaluate(() => {
    window.__revoked = [];
    const revoke = URL.revokeObjectURL.bind(URL);
    URL.revokeObjectURL = (url) => { window.__revoked.push(url); revoke(url); };
  });
  await p.page.click('.rail-btn[data-tab="recorder"]');
  await p.settle();
  return p;
}

const layerImage = (p, id) => p.page.evaluate((sid) =>
  document.querySelector(`.stage-overlay-item[data-source-id="${sid}"] img.stage-layer-video-img`)?.getAttribute('src'), id);
const previewCalls = async (p) => (await p.calls()).filter((c) => c.name === 'get_preview_frame');

describe('default scene', () => {
  test('empty storage: four rows top layer first, a display layer and a hidden game layer', async () => {
    const p = await openRecorder();
    const rows = await p.page.$$eval('#recorder-sources-list .scene-source-row', (els) =>
      els.map((el) => [el.querySelector('.src-row-name').textContent, el.classList.contains('selected'),
        el.classList.contains('disabled')]));
    assert.deepEqual(rows, [
      ['Display Capture', true, false], ['Game Capture', false, true], ['Desktop Audio', false, false],
      ['Mic / Aux', false, false],
    ]);
    const layers = await p.page.$$eval('#recorder-stage-overlays .stage-overlay-item', (els) =>
      els.map((el) => [el.dataset.sourceType, el.style.display, el.style.zIndex]));
    assert.deepEqual(layers, [['game_capture', 'none', '3'], ['display_capture', '', '4']]);
    const cards = await p.page.$$eval('#recorder-mixer-list .mixer-channel', (els) =>
      els.map((el) => [el.querySelector('.mixer-ch-name').textContent, el.querySelector('.mixer-ch-sub').textContent,
        el.querySelector('.mixer-ch-db').textContent]));
    assert.deepEqual(cards, [['Mic / Aux', 'Microphone', '0.0 dB'], ['Desktop Audio', 'Speakers', '0.0 dB']]);
    const box = await p.page.evaluate(() => {
      const el = document.getElementById('recorder-transform-box');
      return [el.style.display, el.style.left, el.style.width];
    });
    assert.deepEqual(box, ['', '0%', '100%']);
    const preview = await previewCalls(p);
    assert.deepEqual(preview.map((c) => c.args), [{ target: { type: 'MonitorByIndex', value: 0 } }]);
    console.log(`screenshot: ${await p.screenshot('pages-recorder-default')}`);
    assert.deepEqual(p.errors, []);
    await p.close();
  });

  test('the studio fills the tab at the window\'s default and smallest sizes; the stage stays 16:9, no label is cut', async () => {
    const scene = [display('Display Capture', 0), { id: 'win', type: 'window_capture', name: 'Window Capture', visible: true,
      locked: false, config: { windowTitle: '', windowLabel: '' } }, { id: 'out', type: 'desktop_audio',
      name: 'Desktop Audio', visible: true, locked: false, config: { deviceId: 'default', deviceName: 'Default Output', volume: 100, muted: false } }];
    for (const viewport of [{ width: 1360, height: 860 }, { width: 1020, height: 660 }]) {
      const p = await openRecorder({ viewport, storage: prefs(scene) });
      const layout = await p.page.evaluate(() => {
        const box = (el) => el.getBoundingClientRect();
        const tab = box(document.getElementById('tab-recorder'));
        const studio = box(document.querySelector('.recorder-layout'));
        const frame = box(document.getElementById('recorder-viewport-frame'));
        // A label is cut when its text is wider than its box (an ellipsis hides the rest).
        const cut = [...document.querySelectorAll('.src-row-name, .mixer-ch-name, .mixer-ch-sub, .mixer-ch-db, .dock-header > span')]
          .filter((el) => {
            const g = document.createElement('canvas').getContext('2d');
            g.font = getComputedStyle(el).font;
            return g.measureText(el.textContent).width > el.getBoundingClientRect().width;
          }).map((el) => el.textContent);
        return { tab: tab.width, studio: studio.width, ratio: frame.width / frame.height, cut };
      });
      assert.equal(layout.studio, layout.tab, `${viewport.width} px: the studio spans the tab`);
      assert.ok(Math.abs(layout.ratio - 16 / 9) < 0.01, `${viewport.width} px: stage ratio ${layout.ratio}`);
      assert.deepEqual(layout.cut, [], `${viewport.width} px: cut labels`);
      if (viewport.width === 1360) console.log(`screenshot: ${await p.screenshot('pages-recorder-layout')}`);
      await p.close();
    }
  });

  test('a source named with markup shows its name as text', async () => {
    const p = await openRecorder({ storage: prefs([display('<b>x</b>', 0)]) });
    assert.equal(await p.page.textContent('.scene-source-row .src-row-name'), '<b>x</b>');
    assert.equal(await p.page.$('.scene-source-row b'), null);
    await p.close();
  });
});

describe('live preview', () => {
  test('a snapshot becomes a blob: image, the previous one is revoked; short or failed replies change nothing', async () => {
    const p = await openRecorder({ replies: { get_preview_frame: { bytes: bmp(4, 2, [255, 0, 0]) } } });
    await p.until(() => document.querySelector('[data-source-id="src_default_display"] img')?.src.startsWith('blob:'));
    const first = await layerImage(p, 'src_default_display');
    const cycle = async () => {
      await p.page.clock.runFor(280);
      await p.settle();
    };
    const bytes = (b) => p.page.evaluate((v) => window.__pelkoStandIn.replyBytes('get_preview_frame', v), b);
    await bytes(bmp(4, 2, [0, 255, 0]));
    await cycle();
    const second = await layerImage(p, 'src_default_display');
    assert.ok(second.startsWith('blob:') && second !== first);
    assert.deepEqual(await p.page.evaluate(() => window.__revoked), [first]);
    await bytes(bmp(1, 1, [0, 0, 255]).slice(0, 54));
    await cycle();
    await p.reject('get_preview_frame', 'Capture target not found');
    await cycle();
    assert.equal(await layerImage(p, 'src_default_display'), second);
    assert.deepEqual(await p.page.evaluate(() => window.__revoked), [first]);
    assert.equal((await previewCalls(p)).length, 4);
    // The same picture as an array of byte values: shown as the BMP it is, not as its text.
    await p.page.evaluate((v) => window.__pelkoStandIn.reply('get_preview_frame', v), Array.from(bmp(4, 2, [0, 0, 255])));
    await cycle();
    const third = await layerImage(p, 'src_default_display');
    assert.ok(third.startsWith('blob:') && third !== second);
    assert.deepEqual(await p.page.evaluate(() => window.__revoked), [first, second]);
    assert.deepEqual(await p.page.evaluate(async (url) => {
      const img = document.querySelector('[data-source-id="src_default_display"] img');
      await img.decode();
      return [img.naturalWidth, img.naturalHeight, (await (await fetch(url)).blob()).size];
    }, third), [4, 2, 54 + 4 * 2 * 4]);
    assert.deepEqual(p.errors, []);
    await p.close();
  });

  test('two display layers of one monitor share one request per cycle', async () => {
    const p = await openRecorder({ storage: prefs([display('a', 1), display('b', 1)]) });
    await p.page.clock.runFor(290);
    await p.settle();
    const calls = await previewCalls(p);
    assert.deepEqual(calls.map((c) => c.args), [{ target: { type: 'MonitorByIndex', value: 1 } }, { target: { type: 'MonitorByIndex', value: 1 } }]);
    assert.equal(await layerImage(p, 'a'), await layerImage(p, 'b'));
    await p.close();
  });

  test('unfocused: no requests; focus: the next within 600 ms; leaving the tab ends the loop', async () => {
    const p = await openRecorder();
    await p.setFocus(false);
    await p.page.clock.runFor(600);
    await p.clearLogs();
    await p.page.clock.runFor(3000);
    assert.equal((await previewCalls(p)).length, 0);
    await p.setFocus(true);
    await p.page.clock.runFor(600);
    await p.settle();
    assert.ok((await previewCalls(p)).length >= 1);
    await p.page.click('.rail-btn[data-tab="library"]');
    await p.page.clock.runFor(300);
    await p.clearLogs();
    await p.page.clock.runFor(3000);
    assert.equal((await previewCalls(p)).length, 0);
    await p.close();
  });
});

describe('mixer', () => {
  test('levels at volume 50: fill about 79.9 %, marker held 900 ms then falling', async () => {
    const scene = [{ id: 'out', type: 'desktop_audio', name: 'Desktop Audio', visible: true, locked: false,
      config: { deviceId: 'default', deviceName: 'Default Output', volume: 50, muted: false } }];
    const p = await openRecorder({ storage: prefs(scene), replies: { get_audio_levels: { result: { default_output: 0.5 } } } });
    const meter = () => p.page.evaluate(() => {
      const card = document.querySelector('.mixer-channel[data-source-id="out"]');
      return [card.querySelector('.mixer-meter-fill').style.width, card.querySelector('.mixer-meter-peak').style.left,
        card.querySelector('.mixer-ch-db').textContent];
    });
    await p.until(() => document.querySelector('.mixer-meter-fill')?.style.width !== '');
    assert.deepEqual(await meter(), ['79.9%', 'calc(79.9% - 2px)', '-6.0 dB']);
    await p.reply('get_audio_levels', { default_output: 0 });
    await p.page.clock.runFor(140 * 6);
    await p.settle();
    assert.deepEqual((await meter()).slice(0, 2), ['0%', 'calc(79.9% - 2px)']);
    // Past the hold the marker falls 3.2 points per cycle.
    await p.page.clock.runFor(140);
    await p.settle();
    assert.equal((await meter())[1], 'calc(76.7% - 2px)');
    await p.page.clock.runFor(140);
    await p.settle();
    assert.equal((await meter())[1], 'calc(73.5% - 2px)');
    const calls = (await p.calls()).filter((c) => c.name === 'get_audio_levels');
    assert.deepEqual(calls[0].args, { monitorMic: false });
    assert.deepEqual(p.errors, []);
    await p.close();
  });

  test('monitorMic only while a microphone channel is visible and not muted by its flag', async () => {
    const mic = (extra, config = {}) => ({ id: 'mic', type: 'audio_input', name: 'Mic', visible: true, locked: false,
      config: { deviceId: 'default', deviceName: 'Default Microphone', volume: 100, muted: false, ...config }, ...extra });
    for (const [scene, want] of [[mic({ visible: false }), false], [mic({}, { muted: true }), false],
      [mic({}, { volume: 0 }), true]]) {
      const p = await openRecorder({ storage: prefs([scene]) });
      await p.until(() => window.__pelkoStandIn.calls.some((c) => c.name === 'get_audio_levels'));
      const call = (await p.calls()).find((c) => c.name === 'get_audio_levels');
      assert.deepEqual(call.args, { monitorMic: want }, JSON.stringify(scene));
      await p.close();
    }
  });

  test('a fader drag is one undo step back to the volume before the press; a key change saves without one, also after a press that moved nothing', async () => {
    const scene = [{ id: 'out', type: 'desktop_audio', name: 'Desktop Audio', visible: true, locked: false,
      config: { deviceId: 'default', deviceName: 'Default Output', volume: 100, muted: false } }];
    const p = await openRecorder({ storage: prefs(scene) });
    const fader = '.mixer-channel[data-source-id="out"] .mixer-fader';
    const volume = async () => [await p.page.$eval(fader, (el) => el.value),
      await p.page.evaluate(() => JSON.parse(localStorage.getItem('replay_prefs_v3')).sceneSources[0].config.volume)];
    const undo = async () => {
      // Ctrl+Z is the text field's own while the fader has the focus.
      await p.page.evaluate(() => document.activeElement?.blur());
      await p.page.keyboard.press('Control+z');
      await p.settle();
    };
    const lastToast = async () => (await p.page.$$eval('#toast-area .toast', (els) => els.map((el) => el.textContent))).at(-1);
    const box = await p.page.locator(fader).boundingBox();
    const y = box.y + box.height / 2;
    // A press and release on the handle (at 100 it sits at the right end) changes nothing; the
    // key change that follows has no undo step.
    await p.page.mouse.click(box.x + box.width - 2, y);
    await p.settle();
    assert.deepEqual(await volume(), ['100', 100]);
    await p.page.keyboard.press('ArrowLeft');
    await p.settle();
    assert.deepEqual(await volume(), ['99', 99]);
    await undo();
    assert.equal(await lastToast(), 'Nothing to undo');
    assert.deepEqual(await volume(), ['99', 99]);

    await p.page.mouse.move(box.x + box.width * 0.8, y);
    await p.page.mouse.down();
    await p.page.mouse.move(box.x + box.width * 0.5, y, { steps: 3 });
    await p.page.mouse.up();
    await p.settle();
    const [dragged] = await volume();
    assert.ok(Number(dragged) > 30 && Number(dragged) < 70, `dragged to ${dragged}`);
    assert.equal((await volume())[1], Number(dragged));
    await undo();
    assert.deepEqual(await volume(), ['99', 99]);
    assert.equal(await lastToast(), 'Undid: Adjust Desktop Audio volume');
    await p.page.focus(fader);
    await p.page.keyboard.press('ArrowLeft');
    await p.settle();
    assert.deepEqual(await volume(), ['98', 98]);
    await undo();
    assert.equal(await lastToast(), 'Nothing to undo');
    assert.deepEqual(p.errors, []);
    await p.close();
  });

  test('refresh toast: singular, plural, none on failure', async () => {
    const p = await openRecorder();
    const toasts = () => p.page.$$eval('#toast-area .toast', (els) => els.map((el) => el.textContent));
    await p.page.click('#recorder-mixer-refresh-btn');
    await p.settle();
    assert.deepEqual(await toasts(), ['Audio refreshed (1 active audio app)']);
    await p.reply('list_audio_sources', { outputs: [], inputs: [], apps: [] });
    await p.page.click('#recorder-mixer-refresh-btn');
    await p.settle();
    assert.ok((await toasts()).includes('Audio refreshed (0 active audio apps)'));
    const before = (await toasts()).length;
    await p.reject('list_audio_sources', 'no audio');
    await p.page.click('#recorder-mixer-refresh-btn');
    await p.settle();
    assert.equal((await toasts()).length, before);
    await p.close();
  });
});

describe('source list', () => {
  test('a row dropped in the 3 px gap between two rows lands below the upper row', async () => {
    const p = await openRecorder({ storage: prefs([display('a', 0), display('b', 0), display('c', 0)]) });
    const box = (id) => p.page.$eval(`.scene-source-row[data-id="${id}"]`, (el) => {
      const r = el.getBoundingClientRect();
      return { x: r.left + r.width / 2, top: r.top, bottom: r.bottom };
    });
    const [a, b, c] = [await box('a'), await box('b'), await box('c')];
    assert.ok(Math.abs(b.top - c.bottom - 3) < 0.5, `gap ${b.top - c.bottom}`);
    const mouse = p.page.mouse;
    await mouse.move(a.x, (a.top + a.bottom) / 2);
    await mouse.down();
    await mouse.move(a.x, a.top - 6, { steps: 2 });
    await mouse.move(a.x, (c.bottom + b.top) / 2, { steps: 3 });
    assert.deepEqual(await p.page.$$eval('.drop-before, .drop-after', (els) => els.map((el) => [el.dataset.id, el.className])),
      [['c', 'scene-source-row drop-after']]);
    await mouse.up();
    await p.settle();
    const rows = await p.page.$$eval('.scene-source-row', (els) => els.map((el) => el.dataset.id));
    assert.deepEqual(rows, ['c', 'a', 'b']);
    const stored = await p.page.evaluate(() => JSON.parse(localStorage.getItem('replay_prefs_v3')).sceneSources.map((s) => s.id));
    assert.deepEqual(stored, ['b', 'a', 'c']);
    assert.equal(await p.page.$('.dragging, body.dragging-source-row'), null);
    assert.deepEqual(p.errors, []);
    await p.close();
  });

  test('the eye of a locked source toasts and changes nothing', async () => {
    const p = await openRecorder({ storage: prefs([display('a', 0, { locked: true })]) });
    await p.page.click('.scene-source-row .src-eye-btn');
    await p.settle();
    assert.deepEqual(await p.page.$$eval('#toast-area .toast', (els) => els.map((el) => el.textContent)),
      ['Unlock source to toggle visibility']);
    assert.equal(await p.page.$eval('.stage-overlay-item', (el) => el.style.display), '');
    await p.close();
  });
});

describe('browser layers', () => {
  const SECOND = 'http://second-origin.test/frame.html';
  // The framed page reports its size whenever its parent asks.
  const framed = `<!doctype html><body style="margin:0;background:#123"><script>
    addEventListener('message', (e) => { if (e.data === 'report') parent.postMessage({ height: 400, width: 600 }, '*'); });
  </script></body>`;

  test('a page of a second origin fits its layer by message; the same message from another window does nothing', async () => {
    const scene = [{ id: 'web', type: 'browser_source', name: 'Alerts', visible: true, locked: false,
      config: { url: SECOND, opacity: 100 } }];
    const p = await openRecorder({ storage: prefs(scene), serve: { [SECOND]: { body: framed } } });
    const layerFrame = '.stage-overlay-item[data-source-id="web"] iframe.stage-browser-iframe';
    await p.until((sel) => document.querySelector(sel)?.contentWindow?.length === 0, layerFrame);
    const height = () => p.page.$eval('.stage-overlay-item[data-source-id="web"]', (el) => el.style.height);
    assert.equal(await height(), '48%');

    // A stray frame of the same page, outside every layer, and the page itself.
    await p.page.evaluate((url) => new Promise((resolve) => {
      const stray = document.createElement('iframe');
      stray.id = 'stray';
      stray.onload = resolve;
      stray.src = url;
      document.body.append(stray);
    }), SECOND);
    await p.page.evaluate(() => {
      document.getElementById('stray').contentWindow.postMessage('report', '*');
      window.postMessage({ height: 400, width: 600 }, '*');
    });
    await p.page.waitForTimeout(300);
    assert.equal(await height(), '48%');

    await p.page.evaluate((sel) => document.querySelector(sel).contentWindow.postMessage('report', '*'), layerFrame);
    await p.until(() => document.querySelector('.stage-overlay-item[data-source-id="web"]').style.height !== '48%');
    const { got, want } = await p.page.evaluate(() => {
      const frame = document.getElementById('recorder-viewport-frame').getBoundingClientRect();
      const el = document.querySelector('.stage-overlay-item[data-source-id="web"]');
      return { got: parseFloat(el.style.height), want: ((400 * 0.42 * frame.width) / 600 / frame.height) * 100 };
    });
    assert.ok(Math.abs(got - want) < 1e-3, `${got} vs ${want}`);
    const stored = await p.page.evaluate(() => JSON.parse(localStorage.getItem('replay_prefs_v3')).sceneSources[0].transform.h);
    assert.ok(Math.abs(stored - want) < 1e-9, `${stored} vs ${want}`);
    assert.deepEqual(p.errors, []);
    await p.close();
  });
});
