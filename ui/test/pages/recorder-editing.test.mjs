// Editing the recorder scene in Chromium with the stand-in bridge: stage drags with real pointer
// events, the context menu, keys, rename, deletion through the shared dialog, and the add-source
// and source properties dialogs.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { launchBrowser, openPage } from '../support/harness.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(() => browser?.close());

const base = (id, type, name, extra = {}) => ({ id, type, name, visible: true, locked: false, config: {}, ...extra });
const display = (extra = {}) => base('disp', 'display_capture', 'Screen',
  { config: { monitorMode: 'index', monitorIndex: 0 }, transform: { x: 0, y: 0, w: 100, h: 100 }, ...extra });
const label = (id, name, transform, extra = {}) => base(id, 'text_gdi', name, { config: { text: name }, transform, ...extra });
const mic = (extra = {}) => base('mic', 'audio_input', 'Mic',
  { config: { deviceId: 'default', deviceName: 'Default Microphone', volume: 100, muted: false }, ...extra });

async function openStudio(scene, selectedSourceId, options = {}) {
  const p = await openPage(browser, {
    ...options,
    storage: { replay_prefs_v3: JSON.stringify({ soundEnabled: false, sceneSources: scene, selectedSourceId }) },
  });
  await p.boot();
  await p.page.click('.rail-btn[data-tab="recorder"]');
  await p.settle();
  return p;
}

const toasts = (p) => p.page.$$eval('#toast-area .toast', (els) => els.map((el) => el.textContent));
const lastToast = async (p) => (await toasts(p)).at(-1);
const stored = (p) => p.page.evaluate(() => JSON.parse(localStorage.getItem('replay_prefs_v3')));
const storedSource = async (p, id) => (await stored(p)).sceneSources.find((s) => s.id === id);
const rowNames = (p) => p.page.$$eval('#recorder-sources-list .scene-source-row .src-row-name', (els) =>
  els.map((el) => el.textContent));
const frameBox = (p) => p.page.evaluate(() => {
  const r = document.getElementById('recorder-viewport-frame').getBoundingClientRect();
  return { x: r.left, y: r.top, w: r.width, h: r.height };
});
// A point of the frame given in percent.
const at = (f, px, py) => [f.x + (f.w * px) / 100, f.y + (f.h * py) / 100];

async function drag(p, from, to) {
  await p.page.mouse.move(...from);
  await p.page.mouse.down();
  await p.page.mouse.move(...to, { steps: 4 });
  await p.page.mouse.up();
  await p.settle();
}

// Counts the page's writes of the stored preferences from now on.
const countSaves = (p) => p.page.evaluate(() => {
  window.__saves = 0;
  const set = Storage.prototype.setItem;
  Storage.prototype.setItem = function countingSetItem(key, value) {
    if (key === 'replay_prefs_v3') window.__saves += 1;
    return set.call(this, key, value);
  };
});

describe('stage drags', () => {
  test('a layer dragged near the left edge lands at x = 0 with one "Move" step', async () => {
    const p = await openStudio([display(), label('t', 'Tag', { x: 10, y: 10, w: 20, h: 10 })], 't');
    const f = await frameBox(p);
    await drag(p, at(f, 20, 15), at(f, 11, 15));
    assert.deepEqual(await storedSource(p, 't').then((s) => s.transform), { x: 0, y: 10, w: 20, h: 10 });
    assert.equal(await p.page.evaluate(() => document.querySelector('[data-source-id="t"]').style.left), '0%');
    await p.page.keyboard.press('Control+z');
    await p.page.keyboard.press('Control+z');
    assert.deepEqual((await toasts(p)).slice(-2), ['Undid: Move Tag', 'Nothing to undo']);
    assert.deepEqual(await storedSource(p, 't').then((s) => s.transform), { x: 10, y: 10, w: 20, h: 10 });
    assert.deepEqual(p.errors, []);
    await p.close();
  });

  test('a drag of 0.05 or less records no step but saves once', async () => {
    const p = await openStudio([display(), label('t', 'Tag', { x: 10, y: 10, w: 20, h: 10 })], 't');
    const f = await frameBox(p);
    await countSaves(p);
    // From a whole pixel: the browser rounds pointer positions, and a start on a fraction could
    // round to a whole pixel's move.
    const from = at(f, 20, 15).map(Math.round);
    await drag(p, from, [from[0] + (f.w * 0.04) / 100, from[1]]);
    assert.equal(await p.page.evaluate(() => window.__saves), 1);
    await p.page.keyboard.press('Control+z');
    assert.equal(await lastToast(p), 'Nothing to undo');
    await p.close();
  });

  test('a handle drag resizes; the right handle stops at 8 and snaps to the frame edge', async () => {
    const p = await openStudio([display(), label('t', 'Tag', { x: 10, y: 10, w: 20, h: 10 })], 't');
    const f = await frameBox(p);
    const handle = await p.page.locator('#recorder-transform-box .handle[data-dir="mr"]').boundingBox();
    const from = [handle.x + handle.width / 2, handle.y + handle.height / 2];
    await drag(p, from, [from[0] - f.w, from[1]]);
    assert.equal((await storedSource(p, 't')).transform.w, 8);
    await p.page.keyboard.press('Control+z');
    assert.equal(await lastToast(p), 'Undid: Resize Tag');
    await drag(p, from, [from[0] + (f.w * 69.5) / 100, from[1]]);
    assert.deepEqual((await storedSource(p, 't')).transform, { x: 10, y: 10, w: 90, h: 10 });
    await p.close();
  });

  test('a press on a locked layer selects it and toasts; nothing moves', async () => {
    const p = await openStudio([display(), label('t', 'Tag', { x: 10, y: 10, w: 20, h: 10 }, { locked: true })], 'disp');
    const f = await frameBox(p);
    await drag(p, at(f, 20, 15), at(f, 40, 40));
    const s = await stored(p);
    assert.equal(s.selectedSourceId, 't');
    assert.deepEqual(s.sceneSources[1].transform, { x: 10, y: 10, w: 20, h: 10 });
    assert.deepEqual(s.sceneSources[0].transform, { x: 0, y: 0, w: 100, h: 100 });
    assert.equal(await lastToast(p), 'Source is locked — unlock it in the Sources dock to move or resize');
    assert.equal(await p.page.getAttribute('#recorder-transform-box', 'class'), 'recorder-crop-border locked');
    await p.close();
  });

  test('the upper layer wins the hit test', async () => {
    const p = await openStudio([display(), label('low', 'Low', { x: 10, y: 10, w: 30, h: 30 }),
      label('up', 'Up', { x: 20, y: 20, w: 30, h: 30 })], 'disp');
    const f = await frameBox(p);
    await p.page.mouse.click(...at(f, 25, 25));
    await p.settle();
    assert.equal((await stored(p)).selectedSourceId, 'up');
    await p.page.mouse.click(...at(f, 12, 12));
    await p.settle();
    assert.equal((await stored(p)).selectedSourceId, 'low');
    await p.close();
  });
});

describe('context menu', () => {
  const openMenuOnRow = (p, id) =>
    p.page.click(`.scene-source-row[data-id="${id}"]`, { button: 'right', position: { x: 5, y: 5 } });
  const shown = (p, id) => p.page.isVisible(`#${id}`);

  test('browser items only for a browser source; duplicate and layer order', async () => {
    const web = base('web', 'browser_source', 'Web', { config: { url: '' }, transform: { x: 3, y: 5, w: 42, h: 48 } });
    const p = await openStudio([display(), web, label('t', 'Tag', { x: 10, y: 10, w: 20, h: 10 }, { locked: true })], 't');
    await openMenuOnRow(p, 'web');
    assert.equal(await shown(p, 'source-context-menu'), true);
    assert.equal(await shown(p, 'ctx-refresh-browser-btn'), true);
    assert.equal(await p.page.textContent('#ctx-interact-browser-label'), 'Interact with Browser Page');
    assert.equal((await stored(p)).selectedSourceId, 'web');
    await p.page.mouse.click(5, 5);   // an outside press closes it
    assert.equal(await shown(p, 'source-context-menu'), false);
    await openMenuOnRow(p, 'web');
    await p.page.click('.src-ctx-item[data-act="interact-browser"]');
    assert.equal(await lastToast(p), 'Interactive mode ON for Web (Right-click to return to drag mode)');
    const f = await frameBox(p);
    const under = await p.page.evaluate(([x, y]) =>
      document.elementFromPoint(x, y)?.closest('.stage-overlay-item')?.dataset.sourceId ?? null, at(f, 20, 25));
    assert.equal(under, 'web', 'the transform box lets an interactive page take the pointer');
    await openMenuOnRow(p, 'web');
    assert.equal(await p.page.textContent('#ctx-interact-browser-label'), 'Exit Browser Interaction (Enable Drag)');
    await p.page.click('.src-ctx-item[data-act="interact-browser"]');
    assert.equal(await lastToast(p), 'Drag & Resize mode restored for Web');

    await openMenuOnRow(p, 't');
    assert.equal(await shown(p, 'ctx-refresh-browser-btn'), false);
    assert.equal(await shown(p, 'ctx-interact-browser-btn'), false);
    assert.equal(await p.page.textContent('#ctx-lock-label'), 'Unlock');
    await p.page.click('.src-ctx-item[data-act="duplicate"]');
    assert.equal(await shown(p, 'source-context-menu'), false);
    const s = await stored(p);
    const copy = s.sceneSources.at(-1);
    assert.deepEqual([copy.name, copy.locked, copy.transform, s.selectedSourceId === copy.id],
      ['Tag (Copy)', false, { x: 10, y: 10, w: 20, h: 10 }, true]);
    assert.match(copy.id, /^src_\d+_[0-9a-z]{5}$/);
    assert.deepEqual((await rowNames(p)).slice(0, 2), ['Tag (Copy)', 'Tag']);
    assert.equal(await lastToast(p), 'Duplicated Tag');

    await openMenuOnRow(p, copy.id);
    await p.page.click('.src-ctx-item[data-act="move-up"]');
    assert.deepEqual((await stored(p)).sceneSources.map((x) => x.id), ['disp', 'web', 't', copy.id]);
    await openMenuOnRow(p, 'web');
    await p.page.click('.src-ctx-item[data-act="move-up"]');
    assert.deepEqual((await stored(p)).sceneSources.map((x) => x.id), ['disp', 't', 'web', copy.id]);
    await p.page.keyboard.press('Control+z');
    await p.page.keyboard.press('Control+z');
    assert.deepEqual((await toasts(p)).slice(-2), ['Undid: Move up Web', 'Undid: Duplicate Tag']);
    assert.deepEqual(p.errors, []);
    await p.close();
  });

  test('an interactive web layer: its page takes clicks, its rim the right-click that restores dragging', async () => {
    const SECOND = 'http://second-origin.test/overlay.html';
    // The framed page tells its parent of every click and context menu it gets, and answers a ping.
    const framed = `<!doctype html><body style="margin:0;height:100vh;background:#234"><script>
      for (const type of ['click', 'contextmenu']) addEventListener(type, () => parent.postMessage({ got: type }, '*'));
      addEventListener('message', (e) => { if (e.data === 'ping') parent.postMessage('pong', '*'); });
    </script></body>`;
    const web = base('web', 'browser_source', 'Web', { config: { url: SECOND, opacity: 100 },
      transform: { x: 10, y: 10, w: 50, h: 60 }, interactive: true });
    const tag = label('t', 'Tag', { x: 70, y: 80, w: 20, h: 10 });
    const p = await openStudio([display(), web, tag], 'web', { serve: { [SECOND]: { body: framed } } });
    await p.page.evaluate(() => {
      window.__got = [];
      addEventListener('message', (e) => { if (e.data?.got || e.data === 'pong') window.__got.push(e.data.got ?? e.data); });
    });
    // The page is loaded once it answers.
    await p.until(() => {
      document.querySelector('.stage-overlay-item[data-source-id="web"] iframe').contentWindow.postMessage('ping', '*');
      return window.__got.includes('pong');
    });
    const menuShown = () => p.page.isVisible('#source-context-menu');
    const layer = await p.page.locator('.stage-overlay-item[data-source-id="web"]').boundingBox();
    const rim = [layer.x + 3, layer.y + layer.height / 2];

    // The page in the middle of the layer is the page's own, left button and right.
    await p.page.mouse.click(layer.x + layer.width / 2, layer.y + layer.height / 2);
    await p.until(() => window.__got.includes('click'));
    // Dragging by the rim moves nothing while the page is interactive.
    await drag(p, rim, [rim[0] + 80, rim[1] + 40]);
    assert.deepEqual((await storedSource(p, 'web')).transform, { x: 10, y: 10, w: 50, h: 60 });

    // With the layer selected (the transform box over it) and with another one selected, a
    // right-click on its rim opens its menu; the page sees none of it.
    for (const selected of ['web', 't']) {
      if (selected === 't') await p.page.mouse.click(...at(await frameBox(p), 80, 85));
      assert.equal((await stored(p)).selectedSourceId, selected);
      await p.page.mouse.click(...rim, { button: 'right' });
      assert.equal(await menuShown(), true, `the rim's menu with ${selected} selected`);
      assert.equal(await p.page.textContent('#ctx-interact-browser-label'), 'Exit Browser Interaction (Enable Drag)');
      assert.equal((await stored(p)).selectedSourceId, 'web');
      await p.page.keyboard.press('Escape');
    }
    await p.page.mouse.click(...rim, { button: 'right' });
    await p.page.click('.src-ctx-item[data-act="interact-browser"]');
    assert.equal(await lastToast(p), 'Drag & Resize mode restored for Web');
    await drag(p, [layer.x + layer.width / 2, layer.y + layer.height / 2], [layer.x + layer.width / 2 + 10, layer.y + layer.height / 2]);
    assert.notEqual((await storedSource(p, 'web')).transform.x, 10, 'the layer drags again');
    await p.page.waitForTimeout(200);
    assert.deepEqual(await p.page.evaluate(() => window.__got.filter((m) => m !== 'pong')), ['click']);
    assert.deepEqual(p.errors, []);
    await p.close();
  });

  test('near the window corner the menu stays 8 px inside', async () => {
    const p = await openStudio([display()], 'disp');
    const f = await frameBox(p);
    await p.page.evaluate(() => {
      const box = document.getElementById('recorder-transform-box');
      box.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true, clientX: 1355, clientY: 855 }));
    });
    const menu = await p.page.locator('#source-context-menu').boundingBox();
    assert.equal(Math.round(menu.x + menu.width), 1360 - 8);
    assert.equal(Math.round(menu.y + menu.height), 860 - 8);
    assert.ok(f.w > 0);
    await p.page.keyboard.press('Escape');
    assert.equal(await shown(p, 'source-context-menu'), false);
    await p.close();
  });
});

describe('keys, rename and deletion', () => {
  test('Ctrl+Z on the settings tab undoes a scene change; in a text field nothing', async () => {
    const p = await openStudio([display(), label('t', 'Tag', { x: 10, y: 10, w: 20, h: 10 })], 't');
    await p.page.click('.scene-source-row[data-id="t"] .src-eye-btn');
    await p.page.click('.rail-btn[data-tab="settings"]');
    await p.page.evaluate(() => {
      const input = document.createElement('input');
      input.id = 'probe-field';
      document.body.append(input);
      input.focus();
    });
    await p.page.keyboard.press('Control+z');
    assert.equal(await lastToast(p), undefined);
    await p.page.evaluate(() => document.getElementById('probe-field').blur());
    await p.page.keyboard.press('Control+z');
    assert.equal(await lastToast(p), 'Undid: Hide Tag');
    assert.equal((await storedSource(p, 't')).visible, true);
    await p.page.keyboard.press('Control+y');
    assert.equal(await lastToast(p), 'Redid: Hide Tag');
    await p.close();
  });

  test('F2 renames in place; a blank or unchanged name records nothing', async () => {
    const p = await openStudio([display(), label('t', 'Tag', { x: 10, y: 10, w: 20, h: 10 })], 't');
    await p.page.keyboard.press('F2');
    const field = p.page.locator('.src-inline-rename');
    assert.equal(await field.inputValue(), 'Tag');
    await field.fill('   ');
    await field.press('Enter');
    assert.equal(await p.page.locator('.src-inline-rename').count(), 0);
    assert.deepEqual(await toasts(p), []);
    await p.page.keyboard.press('F2');
    await p.page.locator('.src-inline-rename').fill('  <b>Live</b> ');
    await p.page.locator('.src-inline-rename').press('Enter');
    assert.equal((await storedSource(p, 't')).name, '<b>Live</b>');
    assert.equal(await p.page.textContent('.scene-source-row[data-id="t"] .src-row-name'), '<b>Live</b>');
    await p.page.keyboard.press('Control+z');
    await p.page.keyboard.press('Control+z');
    assert.deepEqual(await toasts(p), ['Renamed to <b>Live</b>', 'Undid: Rename Tag', 'Nothing to undo']);
    await p.close();
  });

  test('Delete asks first; after "Don\'t show this again" sources go at once, clips still ask', async () => {
    const clip = { file_name: 'Clip_1.mp4', file_path: '/v/Clip_1.mp4', size_bytes: 1048576, modified_unix_ms: 0,
      duration_secs: 30, width: 1920, height: 1080, fps: 60 };
    const p = await openStudio([display(), label('a', 'Alpha', { x: 10, y: 10, w: 20, h: 10 }),
      label('b', 'Beta', { x: 50, y: 50, w: 20, h: 10 })], 'a', {
      replies: { list_saved_clips: { result: { folder_path: '/v', total_bytes: 1048576, clips: [clip] } } },
    });
    await p.page.keyboard.press('Delete');
    assert.equal(await p.page.isVisible('#confirm-delete-modal'), true);
    assert.equal(await p.page.textContent('#del-modal-title'), 'Delete source?');
    assert.equal(await p.page.textContent('#del-modal-desc'),
      'Are you sure you want to delete "Alpha" from your scene? (You can press Ctrl+Z to undo.)');
    assert.equal(await p.page.textContent('#del-confirm-btn'), 'Delete Source');
    assert.equal(await p.page.isChecked('#del-dont-show-chk'), false);
    await p.page.keyboard.press('Delete');   // the open dialog turns the stage keys off
    await p.page.check('#del-dont-show-chk');
    await p.page.click('#del-confirm-btn');
    let s = await stored(p);
    assert.deepEqual([s.sceneSources.map((x) => x.id), s.selectedSourceId, s.skipDeleteSourceConfirm],
      [['disp', 'b'], 'b', true]);
    assert.equal(await lastToast(p), 'Deleted Alpha (Ctrl+Z to undo)');

    await p.page.click('#recorder-remove-source-btn');
    assert.equal(await p.page.isVisible('#confirm-delete-modal'), false);
    s = await stored(p);
    assert.deepEqual([s.sceneSources.map((x) => x.id), s.selectedSourceId], [['disp'], 'disp']);
    assert.equal(await lastToast(p), 'Deleted Beta (Ctrl+Z to undo)');
    await p.page.keyboard.press('Control+z');
    assert.equal(await lastToast(p), 'Undid: Delete Beta');

    await p.page.click('.rail-btn[data-tab="library"]');
    await p.settle();
    await p.page.click('article.clip-card .clip-delete');
    assert.equal(await p.page.isVisible('#confirm-delete-modal'), true);
    assert.equal(await p.page.textContent('#del-modal-title'), 'Delete clip?');
    await p.page.click('#del-cancel-btn');
    assert.equal(await p.page.isVisible('#confirm-delete-modal'), false);
    await p.close();
  });

  test('the delete dialog\'s look', async () => {
    const p = await openStudio([display(), label('a', 'Alpha', { x: 10, y: 10, w: 20, h: 10 })], 'a');
    await p.page.keyboard.press('Delete');
    const look = await p.page.evaluate(() => {
      const css = (sel) => getComputedStyle(document.querySelector(sel));
      return [css('#confirm-delete-modal').zIndex, css('.confirm-box').borderRadius, css('#del-modal-title').fontSize,
        css('#del-confirm-btn').color];
    });
    assert.deepEqual(look, ['220', '14px', '14.5px', 'rgb(254, 202, 202)']);
    console.log(`screenshot: ${await p.screenshot('pages-recorder-delete-source')}`);
    await p.page.click('#confirm-delete-modal', { position: { x: 5, y: 5 } });
    assert.equal(await p.page.isVisible('#confirm-delete-modal'), false);
    assert.equal((await stored(p)).sceneSources.length, 2);
    await p.close();
  });

  test('Escape closes properties, then add-source, then the delete dialog', async () => {
    const p = await openStudio([display(), label('a', 'Alpha', { x: 10, y: 10, w: 20, h: 10 })], 'a');
    await p.page.keyboard.press('Delete');
    await p.page.evaluate(() => {
      document.getElementById('add-source-modal').hidden = false;
      document.getElementById('source-props-modal').hidden = false;
    });
    const open = () => p.page.evaluate(() => ['source-props-modal', 'add-source-modal', 'confirm-delete-modal']
      .filter((id) => !document.getElementById(id).hidden));
    await p.page.keyboard.press('Escape');
    assert.deepEqual(await open(), ['add-source-modal', 'confirm-delete-modal']);
    await p.page.keyboard.press('Escape');
    assert.deepEqual(await open(), ['confirm-delete-modal']);
    await p.page.keyboard.press('Escape');
    assert.deepEqual(await open(), []);
    await p.close();
  });
});

describe('add-source and properties dialogs', () => {
  const visibleTiles = (p) => p.page.$$eval('#add-source-modal .src-tile', (els) =>
    els.filter((el) => el.style.display !== 'none').map((el) => el.dataset.type));
  const optionTexts = (p, id) => p.page.$$eval(`#${id} option`, (els) => els.map((el) => el.textContent));

  test('the mixer\'s ＋ shows the audio tiles; a selection survives a category switch', async () => {
    const p = await openStudio([display()], 'disp');
    await p.page.click('#recorder-mixer-add-btn');
    assert.deepEqual(await visibleTiles(p), ['audio_input', 'desktop_audio', 'app_audio']);
    assert.equal(await p.page.textContent('.src-cat.active'), 'Audio');
    await p.page.click('.src-cat[data-cat="graphics"]');
    assert.deepEqual(await visibleTiles(p), ['browser_source', 'image_overlay', 'text_gdi']);
    await p.page.click('.src-tile[data-type="text_gdi"]');
    await p.page.click('.src-cat[data-cat="audio"]');
    assert.equal(await p.page.isEnabled('#add-src-confirm'), true);
    await p.page.click('#add-src-confirm');
    assert.equal(await p.page.isVisible('#add-source-modal'), false);
    await p.until(() => !document.getElementById('source-props-modal').hidden);
    assert.equal(await p.page.textContent('#src-props-title'), 'Configure Text');
    assert.equal(await p.page.inputValue('#props-src-name'), 'Text');
    console.log(`screenshot: ${await p.screenshot('pages-recorder-text-properties')}`);
    await p.page.click('#src-props-cancel');
    await p.page.click('#recorder-add-source-btn');
    assert.equal((await visibleTiles(p)).length, 10);
    assert.equal(await p.page.isEnabled('#add-src-confirm'), false);
    console.log(`screenshot: ${await p.screenshot('pages-recorder-add-source')}`);
    await p.page.click('#add-source-modal', { position: { x: 5, y: 5 } });
    assert.equal(await p.page.isVisible('#add-source-modal'), false);
    await p.close();
  });

  test('OK on a new Text: a styled layer, "Added Text", one undo removes it; an unticked box makes it hidden', async () => {
    const p = await openStudio([display()], 'disp');
    await p.page.click('#recorder-add-source-btn');
    await p.page.dblclick('.src-tile[data-type="text_gdi"]');
    await p.until(() => !document.getElementById('source-props-modal').hidden);
    await p.page.click('#src-props-ok');
    const s = await stored(p);
    const added = s.sceneSources.at(-1);
    assert.deepEqual([added.type, added.name, added.visible, s.selectedSourceId === added.id, added.transform],
      ['text_gdi', 'Text', true, true, { x: 3, y: 80, w: 26, h: 9 }]);
    const look = await p.page.evaluate((id) => {
      const el = document.querySelector(`[data-source-id="${id}"] .stage-overlay-text`);
      return [el.textContent, el.style.padding, el.style.background, el.style.backdropFilter];
    }, added.id);
    assert.deepEqual(look, ['REC • 60 FPS', '6px 11px', 'rgba(9, 9, 11, 0.72)', 'blur(10px)']);
    assert.equal(await lastToast(p), 'Added Text');
    await p.page.keyboard.press('Control+z');
    assert.equal(await lastToast(p), 'Undid: Add Text');
    assert.equal((await stored(p)).sceneSources.length, 1);

    await p.page.click('#recorder-add-source-btn');
    await p.page.click('.src-tile[data-type="text_gdi"]');
    await p.page.uncheck('#add-src-visible-chk');
    await p.page.click('#add-src-confirm');
    await p.until(() => !document.getElementById('source-props-modal').hidden);
    await p.page.click('#src-props-ok');
    assert.equal((await stored(p)).sceneSources.at(-1).visible, false);
    await p.page.click('#recorder-add-source-btn');
    assert.equal(await p.page.isChecked('#add-src-visible-chk'), true);
    assert.deepEqual(p.errors, []);
    await p.close();
  });

  test('monitors, game windows over 300 x 200, and a program name that follows the select', async () => {
    const p = await openStudio([display()], 'disp', {
      replies: {
        list_capture_sources: { result: {
          monitors: [
            { index: 0, name: 'Side', gpu: 'G', width: 1280, height: 1024, refresh_hz: 60, is_primary: false },
            { index: 1, name: '<i>Main</i>', gpu: 'G', width: 2560, height: 1440, refresh_hz: 144, is_primary: true },
          ],
          windows: [
            { title: 'Big Game', process_name: 'Game.exe', width: 1280, height: 720 },
            { title: 'Narrow', process_name: 'tool.exe', width: 300, height: 900 },
            { title: 'Flat', process_name: 'bar.exe', width: 900, height: 200 },
            { title: 'Just', process_name: '', width: 301, height: 201 },
          ],
        } },
        list_audio_sources: { result: { outputs: [], inputs: [],
          apps: [{ pid: 1, process_name: 'Spotify.exe', display_name: 'Spotify' },
            { pid: 2, process_name: 'Discord.exe', display_name: 'Discord' }] } },
      },
    });
    const openNew = async (type) => {
      await p.page.click('#recorder-add-source-btn');
      await p.page.dblclick(`.src-tile[data-type="${type}"]`);
      await p.until(() => !document.getElementById('source-props-modal').hidden);
    };
    await openNew('display_capture');
    assert.deepEqual(await optionTexts(p, 'props-monitor'), ['Display 1: Side (1280×1024 @ 60Hz)',
      'Display 2: <i>Main</i> (2560×1440 @ 144Hz) [Primary]']);
    assert.equal(await p.page.inputValue('#props-src-name'), 'Display Capture 2');
    await p.page.selectOption('#props-monitor', '1');
    await p.page.click('#src-props-ok');
    assert.deepEqual((await stored(p)).sceneSources.at(-1).config, { monitorMode: 'index', monitorIndex: 1 });

    await openNew('game_capture');
    assert.deepEqual(await optionTexts(p, 'props-game-win'), ['Auto-detect foreground game', 'game.exe', 'Just']);
    await p.page.selectOption('#props-game-win', 'Big Game');
    await p.page.click('#src-props-ok');
    assert.deepEqual((await stored(p)).sceneSources.at(-1).config, { gameTitle: 'Big Game', gameLabel: 'game.exe' });

    await openNew('app_audio');
    assert.deepEqual(await optionTexts(p, 'props-audio-app'), ['discord.exe • Playing', 'spotify.exe • Playing',
      'bar.exe', 'game.exe', 'tool.exe']);
    assert.equal(await p.page.inputValue('#props-src-name'), 'Discord Audio');
    await p.page.selectOption('#props-audio-app', 'Spotify.exe');
    assert.equal(await p.page.inputValue('#props-src-name'), 'Spotify Audio');
    await p.page.fill('#props-src-name', 'Music');
    await p.page.selectOption('#props-audio-app', 'Discord.exe');
    assert.equal(await p.page.inputValue('#props-src-name'), 'Music');
    await p.page.click('#src-props-ok');
    assert.deepEqual((await stored(p)).sceneSources.at(-1).config,
      { appProcess: 'Discord.exe', appDisplayName: 'Discord', volume: 100, muted: false });
    assert.equal((await stored(p)).sceneSources.at(-1).name, 'Music');
    assert.deepEqual(p.errors, []);
    await p.close();
  });

  test('the text form: swatch at opacity 0 sets 72, size 60 previews at 42 px; corners and transforms', async () => {
    const p = await openStudio([display(), label('t', 'Tag', { x: 50, y: 50, w: 20, h: 10 },
      { config: { text: 'Tag', position: 'bottom-left' } })], 't');
    const setRange = (id, value) => p.page.evaluate(([sid, v]) => {
      const el = document.getElementById(sid);
      el.value = v;
      el.dispatchEvent(new Event('input', { bubbles: true }));
    }, [id, value]);
    await p.page.click('#recorder-props-source-btn');
    await p.until(() => !document.getElementById('source-props-modal').hidden);
    assert.equal(await p.page.textContent('#src-props-title'), 'Text — Properties');
    await setRange('props-text-bg-opacity', '0');
    assert.equal(await p.page.textContent('#props-text-bg-op-val'), 'Transparent (0%)');
    await p.page.click('#props-text-bg-swatches .props-swatch[data-color="#1e3a8a"]');
    assert.equal(await p.page.inputValue('#props-text-bg-opacity'), '72');
    assert.equal(await p.page.textContent('#props-text-bg-op-val'), '72%');
    assert.equal(await p.page.textContent('#props-text-bg-hex'), '#1E3A8A');
    await setRange('props-text-bg-opacity', '40');
    await p.page.click('#props-text-bg-swatches .props-swatch[data-color="#27272a"]');
    assert.equal(await p.page.inputValue('#props-text-bg-opacity'), '40');
    await setRange('props-text-size', '60');
    assert.equal(await p.page.textContent('#props-text-size-val'), '60 px');
    assert.equal(await p.page.evaluate(() => document.getElementById('props-text-preview-el').style.fontSize), '42px');
    await p.page.fill('#props-text-content', 'Live now');
    assert.equal(await p.page.textContent('#props-text-preview-el'), 'Live now');
    await p.page.click('#props-text-italic');
    await p.page.click('.props-align-btn[data-align="right"]');
    await p.page.click('#src-props-ok');
    let t = await storedSource(p, 't');
    assert.deepEqual([t.config.text, t.config.fontSize, t.config.bgOpacity, t.config.bgColor, t.config.italic,
      t.config.align, t.transform], ['Live now', 60, 40, '#27272a', true, 'right', { x: 50, y: 50, w: 20, h: 10 }]);
    assert.equal(await p.page.isVisible('#source-props-modal'), false);

    await p.page.click('#recorder-props-source-btn');
    await p.until(() => !document.getElementById('source-props-modal').hidden);
    await p.page.selectOption('#props-overlay-pos', 'top-right');
    await p.page.click('#src-props-ok');
    t = await storedSource(p, 't');
    assert.deepEqual([t.config.position, t.transform], ['top-right', { x: 71, y: 4, w: 26, h: 9 }]);
    await p.page.keyboard.press('Control+z');
    assert.equal(await lastToast(p), 'Undid: Edit Tag');
    assert.deepEqual(p.errors, []);
    await p.close();
  });

  test('a locked source opens from ⚙ and the mixer gear, not by double-click; the menu refuses', async () => {
    const p = await openStudio([display(), label('t', 'Tag', { x: 10, y: 10, w: 20, h: 10 }, { locked: true }),
      mic({ locked: true })], 't');
    const propsOpen = () => p.page.evaluate(() => !document.getElementById('source-props-modal').hidden);
    await p.page.dblclick('.scene-source-row[data-id="t"] .src-row-name');
    await p.settle();
    assert.equal(await propsOpen(), false);
    await p.page.click('.scene-source-row[data-id="t"]', { button: 'right' });
    await p.page.click('.src-ctx-item[data-act="props"]');
    assert.equal(await propsOpen(), false);
    assert.equal(await lastToast(p), 'Unlock source to edit properties');
    await p.page.click('#recorder-props-source-btn');
    await p.until(() => !document.getElementById('source-props-modal').hidden);
    assert.equal(await p.page.textContent('#src-props-title'), 'Text — Properties');
    await p.page.click('#src-props-close');
    await p.page.click('.mixer-channel[data-source-id="mic"] .mixer-gear-btn');
    await p.until(() => !document.getElementById('source-props-modal').hidden);
    assert.equal(await p.page.textContent('#src-props-title'), 'Audio Input (Mic) — Properties');
    assert.deepEqual(await optionTexts(p, 'props-audio-in'), ['Default Microphone', 'Microphone [Default]']);
    await p.page.click('#source-props-modal', { position: { x: 5, y: 5 } });
    assert.equal(await propsOpen(), false);
    await p.close();
  });
});
