// The editor's workspace in Chromium with the stand-in bridge and real clips (made by ffmpeg,
// served with byte ranges under the paths the page asks for). These cases run on real time:
// playback and recording need the media clock.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { launchBrowser, openPage } from '../support/harness.mjs';

const FOLDER = '/home/pelko/Videos/InstantReplays';
const CLIP_PATH = `${FOLDER}/Clip_30s.mp4`;
let browser;
let fixtures;

function makeClip(file, seconds) {
  execFileSync('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc2=size=640x360:rate=30', '-f', 'lavfi', '-i',
    'sine=frequency=1000:sample_rate=48000', '-t', String(seconds), '-c:v', 'libx264', '-pix_fmt', 'yuv420p', '-g', '30',
    '-c:a', 'aac', '-ac', '2', '-movflags', '+faststart', file]);
}

before(async () => {
  fixtures = mkdtempSync(path.join(tmpdir(), 'pelko-editor-'));
  makeClip(path.join(fixtures, 'clip30.mp4'), 30);
  makeClip(path.join(fixtures, 'MY_RACE.mp4'), 3);
  execFileSync('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc2=size=640x360:rate=30', '-f', 'lavfi', '-i',
    'sine=frequency=1000:sample_rate=48000', '-t', '4', '-c:v', 'libvpx', '-deadline', 'realtime', '-c:a', 'libopus',
    path.join(fixtures, 'clip4.webm')]);
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  rmSync(fixtures, { recursive: true, force: true });
});

const CLIP = {
  file_name: 'Clip_30s.mp4', file_path: CLIP_PATH, size_bytes: 3849168, duration_secs: 30, width: 640, height: 360, fps: 30,
  modified_unix_ms: 1765000000000,
};

function draft(over = {}) {
  return {
    id: 'proj_1_test', name: 'Draft', createdAt: 1, updatedAt: 2, exportedPath: null, sourcePath: CLIP_PATH,
    sourceFileName: 'Clip_30s.mp4', duration: 30, aspect: '16:9', trimIn: 0, trimOut: 30, cuts: [], deletedRanges: [],
    cutTransitions: {}, textLayers: [], ...over,
  };
}

// Opens the page on real time with one library clip and one draft, and opens the draft.
async function openDraft(project, replies = {}, files = {}) {
  const p = await openPage(browser, {
    clock: false,
    files: { [CLIP_PATH]: path.join(fixtures, 'clip30.mp4'), ...files },
    replies: {
      list_saved_clips: { result: { folder_path: FOLDER, total_bytes: 0, clips: [CLIP] } },
      list_editor_projects: { result: [{ file: '/home/pelko/.local/share/Skorvix/projects/draft.json', text: JSON.stringify(draft(project)) }] },
      save_editor_project: { result: null },
      ...replies,
    },
  });
  await p.boot();
  await p.page.click('.rail-btn[data-tab="editor"]');
  await p.page.click('#ed-drafts-grid .ed-hub-card button:has-text("Open in Editor")');
  await p.until(() => document.getElementById('ed-video').readyState >= 2 && document.getElementById('ed-timecode').textContent.endsWith('00:30.0'),
    undefined, 30000);
  return p;
}


async function seek(p, t) {
  await p.page.evaluate((to) => new Promise((resolve) => {
    const v = document.getElementById('ed-video');
    v.addEventListener('seeked', () => resolve(), { once: true });
    v.currentTime = to;
  }), t);
  await p.until(() => true);
}

const toasts = (p) => p.page.$$eval('#toast-area .toast', (els) => els.map((e) => e.textContent));

test('trim summary, play from just before out, and a deleted range skipped in play', async () => {
  const p = await openDraft({ trimIn: 5, trimOut: 20, speed: { rate: 2, preservePitch: true }, deletedRanges: [{ start: 8, end: 10 }] });
  // the edit's own length: 15 s trimmed, 2 s of it deleted, at rate 2
  assert.equal(await p.page.textContent('#ed-trim-summary'), '00:05.0 → 00:20.0 (6.5s)');
  assert.equal(await p.page.textContent('#ed-speed-dur-val'), '6.5s');
  await p.screenshot('editor-workspace');

  await seek(p, 19.95);
  const restarted = await p.page.evaluate(() => {
    document.getElementById('ed-play-btn').click();
    return document.getElementById('ed-video').currentTime;
  });
  assert.ok(restarted >= 5 && restarted < 6, `restarted at ${restarted}`);
  await p.page.click('#ed-play-btn');

  await seek(p, 7.6);
  await p.page.click('#ed-play-btn');
  await p.until(() => document.getElementById('ed-video').currentTime > 8.05, undefined, 8000);
  // the loop's next frame has moved the video past the range
  const after = await p.page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(
    () => resolve(document.getElementById('ed-video').currentTime)))));
  assert.ok(after >= 10, `still inside the deleted range at ${after}`);
  await p.page.click('#ed-play-btn');
  assert.deepEqual(p.errors, []);
  await p.close();
});

test('a text layer shows only within its span, as plain text, and stage and trim drags clamp', async () => {
  const layer = { id: 'txt_1', text: '<img src=x onerror="window.__hit=1">', start: 2, end: 5, x: 50, y: 50, fontSize: 28, anim: 'none' };
  const p = await openDraft({ trimIn: 0, trimOut: 30, textLayers: [layer] });
  await seek(p, 5.01);
  assert.equal(await p.page.$$eval('.ed-stage-text-item', (els) => els.length), 0);
  await seek(p, 4);
  assert.equal(await p.page.textContent('.ed-stage-text-item'), layer.text);
  assert.equal(await p.page.$$eval('#ed-text-stage img, #ed-lane-text img', (els) => els.length), 0);

  const box = await p.page.locator('.ed-stage-text-item').boundingBox();
  await p.page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await p.page.mouse.down();
  await p.page.mouse.move(box.x - 3000, box.y + 3000, { steps: 4 });
  await p.page.mouse.up();
  const placed = await p.page.$eval('.ed-stage-text-item', (el) => [el.style.left, el.style.top]);
  assert.deepEqual(placed, ['5%', '95%']);
  assert.equal(await p.page.isVisible('#ed-text-insp-form'), true);

  await p.page.click('#ed-txt-bg-btn');
  await p.page.click('#gcp-swatches > :first-child');
  assert.equal(await p.page.textContent('#ed-txt-bg-op-val'), '65%');
  assert.match(await p.page.$eval('.ed-stage-text-item', (el) => el.style.background), /rgba\(\d+, \d+, \d+, 0\.65\)/);

  const track = await p.page.locator('#ed-track').boundingBox();
  const handle = await p.page.locator('#trim-handle-in').boundingBox();
  await p.page.mouse.move(handle.x + 3, handle.y + handle.height / 2);
  await p.page.mouse.down();
  await p.page.mouse.move(track.x + track.width + 200, handle.y + handle.height / 2, { steps: 5 });
  await p.page.mouse.up();
  assert.equal(await p.page.textContent('#ed-trim-summary'), '00:29.8 → 00:30.0 (0.2s)');
  assert.equal(await p.page.evaluate(() => window.__hit), undefined);
  assert.deepEqual(p.errors, []);
  await p.close();
});

test('editor keys act only in the workspace with nothing focused and the export dialog closed', async () => {
  const p = await openDraft({});
  const diamonds = () => p.page.$$eval('.ed-cut-diamond', (els) => els.length);
  const paused = () => p.page.evaluate(() => document.getElementById('ed-video').paused);
  await seek(p, 3.456);
  await p.page.focus('#ed-media-search');
  await p.page.keyboard.press('b');
  await p.page.keyboard.press('Space');
  assert.equal(await diamonds(), 0);
  assert.equal(await paused(), true);
  await p.page.evaluate(() => document.activeElement.blur());

  await p.page.click('#ed-export-btn');
  assert.equal(await p.page.isVisible('#ed-export-modal'), true);
  await p.page.evaluate(() => document.activeElement.blur());
  for (const key of ['b', 'Space', 'Delete', 'Control+z']) await p.page.keyboard.press(key);
  assert.equal(await diamonds(), 0);
  assert.equal(await paused(), true);
  await p.page.click('#ed-exp-close');
  assert.equal(await p.page.isVisible('#ed-export-modal'), false);

  await p.page.keyboard.press('b');
  assert.equal(await diamonds(), 1);
  assert.ok((await toasts(p)).includes('Split at 00:03.5 — click the diamond to add a transition'));
  await seek(p, 3.5);
  await p.page.keyboard.press('B');
  assert.ok((await toasts(p)).includes('Already split at this timestamp'));
  await seek(p, 12);
  await p.page.keyboard.press('b');
  await seek(p, 8);
  await p.page.keyboard.press('Delete');
  assert.equal(await p.page.$$eval('.ed-deleted-range', (els) => els.length), 1);
  await p.page.keyboard.press('Control+z');
  assert.equal(await p.page.$$eval('.ed-deleted-range', (els) => els.length), 0);
  await p.page.keyboard.press('Space');
  await p.until(() => !document.getElementById('ed-video').paused);
  await p.page.keyboard.press('Space');
  assert.deepEqual(p.errors, []);
  await p.close();
});

// Records every text the export dialog's percentage and status show, in order.
async function watchProgress(p) {
  await p.page.evaluate(() => {
    window.__progress = [];
    const note = () => window.__progress.push(`${document.getElementById('ed-exp-status').textContent}|${document.getElementById('ed-exp-pct').textContent}`);
    const observer = new MutationObserver(note);
    for (const id of ['ed-exp-pct', 'ed-exp-status']) observer.observe(document.getElementById(id), { childList: true, characterData: true, subtree: true });
  });
}

test('a rendered export saves the recorded bytes with the chosen extension and links the project', async () => {
  const layer = { id: 'txt_1', text: 'CLUTCH', start: 0, end: 2, x: 50, y: 45, fontSize: 44, anim: 'pop' };
  const p = await openDraft({ trimIn: 1, trimOut: 3, aspect: '9:16', textLayers: [layer] }, {
    save_rendered_edit: { result: `${FOLDER}/Edited_Clip_1772445600000.webm` },
  });
  await p.page.click('#ed-export-btn');
  assert.equal(await p.page.inputValue('#ed-exp-mode'), 'render');
  await p.page.fill('#ed-exp-name', 'My Cut');
  await p.screenshot('editor-export-dialog');
  await watchProgress(p);
  await p.page.click('#ed-exp-start');
  await p.until(() => document.getElementById('ed-export-modal').hidden, undefined, 20000);
  const calls = await p.calls();
  const save = calls.find((c) => c.name === 'save_rendered_edit');
  assert.ok(save, 'save_rendered_edit called');
  // Sent as raw bytes (logged in their tagged base64 form), the recording's whole file.
  const bytes = Buffer.from(save.args.bytes?.$bytes ?? '', 'base64');
  assert.ok(bytes.length > 1000, `bytes: ${JSON.stringify(save.args.bytes).slice(0, 80)}`);
  assert.equal(save.args.projectName, 'My Cut');
  assert.ok(['mp4', 'webm'].includes(save.args.extension));
  assert.equal(save.args.outputDirectory, null);
  const progress = await p.page.evaluate(() => window.__progress);
  const saving = progress.findIndex((s) => s.startsWith('Saving file...'));
  assert.ok(saving > 0, progress.join(', '));
  for (const entry of progress.slice(0, saving)) assert.ok(Number.parseInt(entry.split('|')[1], 10) <= 99, entry);
  const stored = JSON.parse(calls.filter((c) => c.name === 'save_editor_project').at(-1).args.jsonData);
  assert.equal(stored.exportedPath, `${FOLDER}/Edited_Clip_1772445600000.webm`);
  assert.equal(stored.name, 'My Cut');
  assert.ok((await toasts(p)).includes('Exported "My Cut" — available in Library & Editor Projects'));
  assert.deepEqual(p.errors, []);
  await p.close();
});

test('Cancel and the stall watchdog end a running export; nothing is saved', async () => {
  const p = await openDraft({ trimIn: 0, trimOut: 30, audio: { volume: 150, fadeIn: 0, fadeOut: 0, muted: false } });
  await p.page.click('#ed-export-btn');
  await p.page.click('#ed-exp-start');
  await p.until(() => Number.parseInt(document.getElementById('ed-exp-pct').textContent, 10) >= 1, undefined, 10000);
  await p.page.click('#ed-exp-cancel');
  await p.until(() => document.getElementById('ed-export-modal').hidden);
  assert.equal(await p.page.evaluate(() => document.getElementById('ed-video').paused), true);
  assert.equal(await p.page.isEnabled('#ed-exp-start'), true);
  assert.equal(await p.page.textContent('#ed-exp-start'), 'Export Now');

  // Every video the page makes from here on, the export's own included.
  await p.page.evaluate(() => {
    window.__videos = [];
    const make = document.createElement.bind(document);
    document.createElement = (tag, ...rest) => {
      const node = make(tag, ...rest);
      if (String(tag).toLowerCase() === 'video') window.__videos.push(node);
      return node;
    };
  });
  await p.page.click('#ed-export-btn');
  await p.page.click('#ed-exp-start');
  await p.until(() => Number.parseInt(document.getElementById('ed-exp-pct').textContent, 10) >= 1, undefined, 10000);
  // The video stops advancing: paused from outside, it never plays on.
  await p.page.evaluate(() => {
    for (const v of [document.getElementById('ed-video'), ...window.__videos]) {
      v.play = () => Promise.resolve();
      v.pause();
    }
  });
  await p.until(() => document.getElementById('ed-exp-start').textContent === 'Export Now', undefined, 15000);
  assert.ok((await toasts(p)).includes('Export stopped: the video stopped playing'));
  assert.equal(await p.page.isVisible('#ed-export-modal'), true);
  assert.equal((await p.callNames()).includes('save_rendered_edit'), false);
  assert.deepEqual(p.errors, []);
  await p.close();
});

test('a local import plays from its in-memory URL and always renders', async () => {
  const p = await openDraft({}, { save_rendered_edit: { result: `${FOLDER}/Edited_MY_RACE_1.webm` } });
  await p.page.setInputFiles('#ed-import-file', path.join(fixtures, 'MY_RACE.mp4'));
  await p.until(() => document.getElementById('ed-video').src.startsWith('blob:') && document.getElementById('ed-video').readyState >= 2);
  assert.equal(await p.page.textContent('#ed-clip-name'), 'MY_RACE.mp4');
  await p.page.fill('#ed-media-search', 'ace');
  assert.deepEqual(await p.page.$$eval('#ed-media-grid .ed-bin-item:not([hidden]) .ed-bin-name', (els) => els.map((e) => e.textContent)), ['MY_RACE.mp4']);
  await p.page.click('#ed-play-btn');
  await p.until(() => document.getElementById('ed-video').currentTime > 0.3);
  await p.page.click('#ed-play-btn');

  await p.page.click('#ed-export-btn');
  assert.equal(await p.page.inputValue('#ed-exp-mode'), 'render');
  await p.page.selectOption('#ed-exp-mode', 'lossless');
  await watchProgress(p);
  await p.page.click('#ed-exp-start');
  await p.until(() => document.getElementById('ed-export-modal').hidden, undefined, 20000);
  const names = await p.callNames();
  assert.equal(names.includes('export_trimmed_clip'), false);
  assert.equal(names.includes('save_rendered_edit'), true);
  // the status says what runs: a render, whatever the menu said
  const statuses = new Set((await p.page.evaluate(() => window.__progress)).map((s) => s.split('|')[0]));
  assert.equal(statuses.has('Trimming MP4...'), false, [...statuses].join(', '));
  assert.equal(statuses.has('Rendering edit layers...'), true, [...statuses].join(', '));
  assert.deepEqual(p.errors, []);
  await p.close();
});

test('a WebM clip of the library is rendered, never trimmed losslessly', async () => {
  const webm = { ...CLIP, file_name: 'Clip_4s.webm', file_path: `${FOLDER}/Clip_4s.webm`, duration_secs: 0 };
  const p = await openPage(browser, {
    clock: false,
    files: { [webm.file_path]: path.join(fixtures, 'clip4.webm') },
    replies: {
      list_saved_clips: { result: { folder_path: FOLDER, total_bytes: 0, clips: [webm] } },
      list_editor_projects: { result: [] },
      save_editor_project: { result: null },
      save_rendered_edit: { result: `${FOLDER}/Edited_Clip_4s_1.mp4` },
    },
  });
  await p.boot();
  await p.page.click('.rail-btn[data-tab="library"]');
  await p.page.click(`article.clip-card[data-path="${webm.file_path}"] .clip-edit`);
  await p.until(() => document.getElementById('ed-video').readyState >= 2 && document.getElementById('ed-video').duration > 3.5,
    undefined, 20000);
  await p.page.click('#ed-export-btn');
  assert.equal(await p.page.inputValue('#ed-exp-mode'), 'render');
  await p.page.selectOption('#ed-exp-mode', 'lossless');
  await p.page.click('#ed-exp-start');
  await p.until(() => document.getElementById('ed-export-modal').hidden || document.querySelector('#toast-area .toast.err'),
    undefined, 20000);
  const names = await p.callNames();
  assert.equal(names.includes('export_trimmed_clip'), false);
  assert.equal(names.includes('save_rendered_edit'), true);
  assert.deepEqual(p.errors, []);
  await p.close();
});

// Thumbnail videos that hold a source now: the Library's cards, the bin's tiles, the hub's cards.
const LOADING_THUMBS = '.clip-thumb video[src], .ed-bin-thumb video[src], .ed-hub-thumb video[src]';

test('the media bin: built only when shown, posters a few at a time and released, a search filters in place', async () => {
  const many = Array.from({ length: 60 }, (_, i) => ({
    ...CLIP, file_name: `Clip_${i}.mp4`, file_path: `${FOLDER}/Clip_${i}.mp4`, modified_unix_ms: 1765000000000 - i,
  }));
  const edit = { ...CLIP, file_name: 'Edited_Cut_1.mp4', file_path: `${FOLDER}/Edited_Cut_1.mp4` };
  const clips = [edit, ...many];
  const p = await openPage(browser, {
    clock: false,
    files: Object.fromEntries(clips.map((c) => [c.file_path, path.join(fixtures, 'clip30.mp4')])),
    replies: {
      list_saved_clips: { result: { folder_path: FOLDER, total_bytes: 0, clips } },
      list_editor_projects: { result: [] },
      save_editor_project: { result: null },
    },
  });
  await p.boot();
  await p.page.evaluate((selector) => {
    window.__maxLoading = 0;
    window.__binDraws = 0;
    new MutationObserver(() => {
      window.__maxLoading = Math.max(window.__maxLoading, document.querySelectorAll(selector).length);
    }).observe(document.body, { subtree: true, attributes: true, attributeFilter: ['src'] });
    new MutationObserver(() => { window.__binDraws += 1; }).observe(document.getElementById('ed-media-grid'), { childList: true });
  }, LOADING_THUMBS);

  // The hub: its card's poster is drawn and its video let go; the hidden bin stays unbuilt,
  // also through a reload of the clips.
  await p.page.click('.rail-btn[data-tab="editor"]');
  await p.until(() => document.querySelector('#ed-exports-grid canvas.poster-drawn'), undefined, 20000);
  await p.page.click('#ed-hub-refresh-btn');
  await p.settle();
  await p.until((s) => document.querySelectorAll(s).length === 0, LOADING_THUMBS);
  assert.equal(await p.page.$eval('#ed-media-grid', (g) => g.children.length), 0);

  // The workspace: the first 60 tiles, posters of the first screen only, four loads at most.
  await p.page.click('#ed-new-project-btn');
  assert.equal(await p.page.$$eval('#ed-media-grid .ed-bin-item', (els) => els.length), 60);
  await p.until(() => document.querySelectorAll('#ed-media-grid canvas.poster-drawn').length >= 6, undefined, 30000);
  await p.until((s) => document.querySelectorAll(s).length === 0, LOADING_THUMBS, 20000);
  const seen = await p.page.evaluate(() => ({
    max: window.__maxLoading,
    lastLoaded: Boolean(document.querySelector('#ed-media-grid .ed-bin-item:last-of-type video')),
  }));
  assert.ok(seen.max >= 1 && seen.max <= 4, `at most four loads at once, saw ${seen.max}`);
  assert.equal(seen.lastLoaded, false, 'a tile far below the drawer loads nothing');
  assert.equal(await p.page.evaluate(() => window.__binDraws), 1);
  // the rest shows as the drawer scrolls to its end
  await p.page.$eval('#ed-drawer-panels', (panels) => { panels.scrollTop = panels.scrollHeight; });
  await p.until(() => document.querySelectorAll('#ed-media-grid .ed-bin-item:not([hidden])').length === 61);
  assert.equal(await p.page.$eval('#ed-media-grid .ed-bin-item:nth-last-child(3) .ed-bin-name', (e) => e.textContent), 'Clip_59.mp4');
  await p.page.$eval('#ed-drawer-panels', (panels) => { panels.scrollTop = 0; });

  // A search hides and shows the same tiles.
  await p.page.evaluate(() => { document.querySelector('#ed-media-grid .ed-bin-item:nth-child(7)').__kept = true; });
  await p.page.fill('#ed-media-search', 'CLIP_5');
  const shown = await p.page.$$eval('#ed-media-grid .ed-bin-item:not([hidden]) .ed-bin-name', (els) => els.map((e) => e.textContent));
  assert.deepEqual(shown, ['Clip_5.mp4', ...Array.from({ length: 10 }, (_, i) => `Clip_5${i}.mp4`)]);
  assert.equal(await p.page.$eval('#ed-media-grid .ed-bin-item:not([hidden])', (tile) => tile.__kept), true);
  await p.page.fill('#ed-media-search', 'no such clip');
  assert.equal(await p.page.isVisible('#ed-media-grid .ed-bin-empty'), true);
  await p.page.fill('#ed-media-search', '');
  assert.equal(await p.page.isVisible('#ed-media-grid .ed-bin-empty'), false);

  // Picking a clip in the bin marks its tile without drawing the bin again; opening one from the
  // Library (whose tab reloaded the clips) draws it once.
  await p.page.evaluate(() => { window.__binDraws = 0; });
  await p.page.click('#ed-media-grid .ed-bin-item:has(.ed-bin-name:text-is("Clip_3.mp4"))');
  assert.equal(await p.page.evaluate(() => window.__binDraws), 0);
  await p.page.click('.rail-btn[data-tab="library"]');
  await p.settle();
  await p.page.evaluate(() => { window.__binDraws = 0; });
  await p.page.click(`article.clip-card[data-path="${FOLDER}/Clip_4.mp4"] .clip-edit`);
  await p.settle();
  assert.deepEqual(await p.page.$$eval('#ed-media-grid .ed-bin-item.active .ed-bin-name', (els) => els.map((e) => e.textContent)),
    ['Clip_4.mp4']);
  assert.equal(await p.page.evaluate(() => window.__binDraws), 1);
  assert.deepEqual(p.errors, []);
  await p.close();
});

// A recorder whose file is a given fixture, whatever it was shown.
async function fixtureRecorder(p, fixturePath) {
  await p.page.evaluate(async (url) => {
    const file = await (await fetch(url)).blob();
    window.MediaRecorder = class extends EventTarget {
      static isTypeSupported(type) { return type === 'video/mp4'; }
      constructor() { super(); this.state = 'inactive'; }
      start() { this.state = 'recording'; }
      pause() { this.state = 'paused'; }
      resume() { this.state = 'recording'; }
      stop() {
        this.state = 'inactive';
        setTimeout(() => {
          this.dispatchEvent(Object.assign(new Event('dataavailable'), { data: file }));
          this.dispatchEvent(new Event('stop'));
        });
      }
    };
  }, await p.page.evaluate((path) => window.__pelkoShell.commands.convertFileSrc(path), fixturePath));
}

// An export whose video fails with no sound output left, whose recording is not the edit's
// length, or that is cancelled while its file is written: each ends with no file listed as
// finished (the last one deleting the file once written); with the sound back, "Export Now"
// starts the page over.
test('a lost sound output, a wrong length and a Cancel while saving end the export; the sound back restarts the page', async () => {
  const layer = { id: 'txt_1', text: 'GG', start: 0, end: 2, x: 50, y: 50, fontSize: 30, anim: 'none' };
  const SPEAKERS = { outputs: [{ id: 'out-1', name: 'Speakers', is_default: true }], inputs: [], apps: [] };
  const replies = {
    save_rendered_edit: { result: `${FOLDER}/Edited_Clip_1.mp4`, delayMs: 1500 },
    delete_saved_clip: { result: null },
  };
  const files = { '/fixtures/MY_RACE.mp4': path.join(fixtures, 'MY_RACE.mp4') };
  const storedExports = async (p) => (await p.calls()).filter((c) => c.name === 'save_editor_project')
    .map((c) => JSON.parse(c.args.jsonData).exportedPath).filter(Boolean);
  const startExport = async (p) => {
    await p.page.evaluate(() => { for (const t of document.querySelectorAll('#toast-area .toast')) t.remove(); });
    await p.page.click('#ed-export-btn');
    await p.page.click('#ed-exp-start');
  };

  // The sound output goes while the export plays: a media error, and no output listed.
  const p = await openDraft({ trimIn: 1, trimOut: 3, textLayers: [layer] }, replies, files);
  await startExport(p);
  await p.until(() => Number.parseInt(document.getElementById('ed-exp-pct').textContent, 10) >= 1, undefined, 10000);
  await p.reply('list_audio_sources', { outputs: [], inputs: [], apps: [] });
  await p.page.evaluate(() => document.getElementById('ed-video').dispatchEvent(new Event('error')));
  await p.until(() => document.querySelector('#toast-area .toast.err'), undefined, 10000);
  assert.deepEqual(await toasts(p), ['Export stopped: the sound output was lost (no sound device is available)']);
  await p.page.click('#ed-exp-cancel');
  assert.equal(await p.page.isVisible('#ed-export-modal'), false);
  // Still gone: the next export says so at once.
  await startExport(p);
  await p.until(() => document.querySelector('#toast-area .toast.err'), undefined, 10000);
  assert.deepEqual(await toasts(p), ['Export stopped: the sound output was lost (no sound device is available)']);
  await p.page.click('#ed-exp-cancel');
  // Back, but the project cannot be saved: the page does not start over, which would take the
  // unsaved edits with it, and says why.
  await p.reply('list_audio_sources', SPEAKERS);
  await p.reject('save_editor_project', 'No space left on device (os error 28)');
  await startExport(p);
  await p.until(() => [...document.querySelectorAll('#toast-area .toast.err')]
    .some((t) => t.textContent.includes('start over')), undefined, 10000);
  assert.equal(await p.page.evaluate(() => window.__pelkoStandIn.ops.some((o) => o.name === 'window.restart_page')), false);
  assert.equal(await p.page.evaluate(() => localStorage.getItem('pelko_editor_resume_v1')), null);
  await p.page.click('#ed-exp-cancel');
  // Saved: "Export Now" saves the project and asks the shell to start the page over, leaving the
  // export to the page started anew.
  await p.reply('save_editor_project', null);
  await p.clearLogs();
  await startExport(p);
  await p.until(() => window.__pelkoStandIn.ops.some((o) => o.name === 'window.restart_page'), undefined, 10000);
  assert.deepEqual(JSON.parse(await p.page.evaluate(() => localStorage.getItem('pelko_editor_resume_v1'))),
    { projectId: 'proj_1_test', exporting: true });
  // The engine's status polls run on the page's real clock here (every 4 s, whenever a busy
  // machine lets this test take that long): they are left out.
  assert.deepEqual((await p.callNames()).filter((n) => !['list_audio_sources', 'get_replay_status'].includes(n)),
    ['save_editor_project']);
  assert.deepEqual(await storedExports(p), []);
  await p.close();

  // A recording of 3 s for an edit of 2 s fails before anything is saved.
  const q = await openDraft({ trimIn: 1, trimOut: 3, textLayers: [layer] }, replies, files);
  await fixtureRecorder(q, '/fixtures/MY_RACE.mp4');
  await startExport(q);
  await q.until(() => document.querySelector('#toast-area .toast.err'), undefined, 20000);
  assert.deepEqual(await toasts(q), ['Export failed: the recording lasts 3.0 s where the edit lasts 2.0 s']);
  assert.equal((await q.callNames()).includes('save_rendered_edit'), false);
  assert.deepEqual(await storedExports(q), []);
  await q.close();

  // Cancel while the file is written: the dialog closes at once, the file goes once it is there.
  const r = await openDraft({ trimIn: 0, trimOut: 3, textLayers: [layer] }, replies, files);
  await fixtureRecorder(r, '/fixtures/MY_RACE.mp4');
  await startExport(r);
  await r.until(() => document.getElementById('ed-exp-status').textContent === 'Saving file...', undefined, 20000);
  await r.until(() => window.__pelkoStandIn.calls.some((c) => c.name === 'save_rendered_edit'), undefined, 10000);
  await r.page.click('#ed-exp-cancel');
  assert.equal(await r.page.isVisible('#ed-export-modal'), false);
  await r.until(() => window.__pelkoStandIn.calls.some((c) => c.name === 'delete_saved_clip'), undefined, 10000);
  const deleted = (await r.calls()).find((c) => c.name === 'delete_saved_clip');
  assert.deepEqual(deleted.args, { path: `${FOLDER}/Edited_Clip_1.mp4` });
  assert.deepEqual(await storedExports(r), []);
  assert.deepEqual(await toasts(r), []);
  assert.deepEqual([...p.errors, ...q.errors, ...r.errors], []);
  await r.close();
});
