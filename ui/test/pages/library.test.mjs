// The Library tab in Chromium with the stand-in bridge: one listing per burst of loads, counts and
// the empty state, share links, the delete dialog, the test clip, and text from files kept literal.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { launchBrowser, openPage } from '../support/harness.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(() => browser?.close());

const FOLDER = '/home/pelko/Videos/InstantReplays';
const clip = (file_name, extra = {}) => ({
  file_name, file_path: `${FOLDER}/${file_name}`, size_bytes: 52428800, duration_secs: 30, width: 1920, height: 1080,
  fps: 60, modified_unix_ms: 1765000000000, ...extra,
});
const CLIPS = [clip('Clip_30s_1.mp4'), clip('Recording_2.mp4', { height: 1440, width: 2560 }), clip('Edited_3.webm', { fps: 30 })];
const listing = (clips = CLIPS) => ({ result: { folder_path: FOLDER, total_bytes: clips.length * 52428800, clips } });

async function openLibrary(options = {}) {
  const p = await openPage(browser, { ...options, replies: { list_saved_clips: listing(options.clips), ...options.replies } });
  await p.boot();
  await p.page.evaluate(() => {
    window.__copied = [];
    Object.defineProperty(navigator, 'clipboard', { value: { writeText: async (t) => { window.__copied.push(t); } } });
  });
  await p.page.click('.rail-btn[data-tab="library"]');
  await p.settle();
  await p.clearLogs();
  return p;
}

const texts = (p, selector) => p.page.$$eval(selector, (els) => els.map((e) => e.textContent));
const toasts = (p) => texts(p, '#toast-area .toast');
// The Library's own commands: Pelko's copy of the setup, written after a stored change (a share
// link) or at start, is left out.
const libraryCalls = async (p) => (await p.callNames()).filter((name) => name !== 'write_setup_copy');
const cardButton = (p, name, cls) => p.page.locator(`article.clip-card[data-path="${FOLDER}/${name}"] .${cls}`);

describe('loading and filters', () => {
  test('two loads in a row make one listing; a failing one is silent and keeps the grid', async () => {
    const p = await openLibrary();
    await p.page.evaluate(() => { document.getElementById('lib-refresh-btn').click(); document.getElementById('lib-refresh-btn').click(); });
    await p.settle();
    assert.deepEqual(await p.callNames(), ['list_saved_clips']);
    await p.reject('list_saved_clips', 'disk gone');
    await p.page.click('#lib-refresh-btn');
    await p.settle();
    assert.equal((await texts(p, '.clip-title')).length, 3);
    assert.deepEqual(await toasts(p), []);
    // the stand-in serves no video files; only those loads may fail
    assert.deepEqual(p.errors.filter((e) => !e.includes('Failed to load resource')), []);
    await p.close();
  });

  test('counts cover all clips while an empty filter result shows the empty state', async () => {
    const p = await openLibrary();
    assert.deepEqual(await texts(p, '.clip-title'), ['Clip_30s_1', 'Recording_2', 'Edited_3']);
    await p.page.click('.lib-pill[data-res="uhd"]');
    assert.deepEqual(await texts(p, '.clip-title'), ['Recording_2']);
    await p.page.fill('#lib-search', ' nothing-like-this ');
    assert.equal(await p.page.isVisible('#lib-empty'), true);
    assert.deepEqual(await texts(p, '.lib-count'), ['3', '0', '1', '1']);
    assert.equal(await p.page.textContent('#lib-storage-meta'), '3 clips • 150.0 MB');
    await p.screenshot('library-empty-filter');
    await p.close();
  });
});

test('at most four card videos load at once, each near the viewport', async () => {
  const many = Array.from({ length: 40 }, (_, i) => clip(`Clip_${i}.mp4`));
  const p = await openPage(browser, { replies: { list_saved_clips: listing(many) } });
  await p.boot();
  await p.page.evaluate(() => {
    window.__maxLoading = 0;
    window.__everLoaded = new Set();
    new MutationObserver(() => {
      const loading = [...document.querySelectorAll('#clip-grid video[src]')];
      for (const v of loading) window.__everLoaded.add(v.closest('article').dataset.path);
      window.__maxLoading = Math.max(window.__maxLoading, loading.length);
    }).observe(document.body, { subtree: true, attributes: true, attributeFilter: ['src'] });
  });
  await p.page.click('.rail-btn[data-tab="library"]');
  await p.settle();
  // loads start after paints, one a task: the page's clock moves them on
  for (let i = 0; i < 200 && !(await p.page.evaluate(() => window.__everLoaded.size >= 8)); i += 1) {
    await p.page.clock.runFor(50);
  }
  await p.until(() => window.__everLoaded.size >= 8);
  // a grid taller than its box keeps its cards' height (auto rows once collapsed to nothing)
  assert.ok(await p.page.$eval('#clip-grid article.clip-card', (card) => card.getBoundingClientRect().height > 150));
  const seen = await p.page.evaluate(() => ({ max: window.__maxLoading, count: window.__everLoaded.size }));
  assert.ok(seen.max >= 1 && seen.max <= 4, `at most four at once, saw ${seen.max}`);
  assert.ok(seen.count < 40, `only cards near the viewport load (${seen.count} of 40)`);
  await p.close();
});

test('a long list shows its first cards at once and the rest after paints; a redraw restarts it', async () => {
  const many = Array.from({ length: 450 }, (_, i) => clip(`Clip_${i}.mp4`, { fps: i % 2 ? 60 : 30 }));
  const p = await openLibrary({ clips: many });
  // the first drawing covers the grid's part of the window and stops about a row below it
  const firstDrawing = () => p.page.$eval('#clip-grid', (grid) => {
    const cards = grid.querySelectorAll('article.clip-card');
    const below = grid.getBoundingClientRect().bottom;
    return { count: cards.length, filled: cards[cards.length - 1].getBoundingClientRect().top >= below,
      rowsBelow: [...cards].filter((c) => c.getBoundingClientRect().top >= below).length / getComputedStyle(grid).gridTemplateColumns.split(' ').length };
  });
  for (const pill of ['all', '60fps']) {
    if (pill !== 'all') await p.page.click(`.lib-pill[data-res="${pill}"]`);
    const first = await firstDrawing();
    assert.equal(first.filled, true, `${pill}: the window is filled`);
    assert.ok(first.rowsBelow <= 2, `${pill}: ${first.count} cards, ${first.rowsBelow} rows of them out of sight`);
  }
  await p.page.clock.runFor(1000);
  const paths = await p.page.$$eval('#clip-grid article.clip-card', (cards) => cards.map((c) => c.dataset.path));
  assert.equal(paths.length, 225, 'every 60 fps clip once, none of the first drawing');
  assert.equal(new Set(paths).size, 225);
  assert.deepEqual(await texts(p, '.lib-count'), ['450', '0', '0', '0']);
  await p.close();
});

describe('share button', () => {
  test('upload, cache, copy without a call; a click during an upload does nothing', async () => {
    const p = await openLibrary({ replies: { upload_clip_for_sharing: { result: 'https://share.example/abc', delayMs: 1000 } } });
    const share = cardButton(p, 'Clip_30s_1.mp4', 'clip-share');
    await share.click();
    assert.equal(await share.textContent(), 'Uploading...');
    await share.click({ force: true });
    await p.page.clock.runFor(1000);
    await p.settle();
    assert.equal(await share.textContent(), 'Copy Link ✓');
    assert.deepEqual(await libraryCalls(p), ['upload_clip_for_sharing']);
    assert.ok((await toasts(p)).includes('Link created & copied! Paste to send to friends'));
    assert.deepEqual(await p.page.evaluate(() => window.__copied), ['https://share.example/abc']);
    assert.deepEqual(JSON.parse(await p.page.evaluate(() => localStorage.getItem('replay_shared_links_v1'))),
      { [`${FOLDER}/Clip_30s_1.mp4`]: 'https://share.example/abc' });
    await p.clearLogs();
    await share.click();
    await p.settle();
    assert.deepEqual(await p.callNames(), []);
    assert.ok((await toasts(p)).includes('Share link copied to clipboard'));
    await p.close();
  });

  test('Copy Path copies the full path and says so; a refused clipboard shows nothing', async () => {
    const path = `${FOLDER}/Recording_2.mp4`;
    const p = await openLibrary();
    await p.page.click(`article.clip-card[data-path="${path}"] .clip-thumb`);
    await p.page.click('#modal-copy-btn');
    await p.settle();
    assert.deepEqual(await p.page.evaluate(() => window.__copied), [path]);
    assert.deepEqual(await toasts(p), ['Copied file path']);
    await p.page.evaluate(() => {
      navigator.clipboard.writeText = async () => { throw new DOMException('Write permission denied.', 'NotAllowedError'); };
    });
    await p.page.click('#modal-copy-btn');
    await p.settle();
    assert.deepEqual(await toasts(p), ['Copied file path'], 'only the first copy\'s toast');
    assert.deepEqual(p.errors.filter((e) => !e.includes('Failed to load resource')), []);
    await p.close();
  });

  test('a failure restores the label and shows the text', async () => {
    const p = await openLibrary({ replies: { upload_clip_for_sharing: { error: 'Only .mp4 clips can be uploaded' } } });
    const share = cardButton(p, 'Edited_3.webm', 'clip-share');
    await share.click();
    await p.settle();
    assert.equal(await share.textContent(), 'Upload');
    assert.deepEqual(await toasts(p), ['Only .mp4 clips can be uploaded']);
    assert.equal(await share.isDisabled(), false);
    await p.close();
  });
});

describe('deleting', () => {
  test('the dialog\'s texts; "Don\'t show this again" survives a reload', async () => {
    const p = await openLibrary({ replies: { delete_saved_clip: { result: null } } });
    await cardButton(p, 'Clip_30s_1.mp4', 'clip-delete').click();
    assert.equal(await p.page.textContent('#del-modal-title'), 'Delete clip?');
    assert.equal(await p.page.textContent('#del-modal-desc'),
      'Are you sure you want to permanently delete "Clip_30s_1.mp4" (50.0 MB)? This cannot be undone.');
    assert.equal(await p.page.textContent('#del-confirm-btn'), 'Delete Permanently');
    await p.page.check('#del-dont-show-chk');
    await p.page.click('#del-confirm-btn');
    await p.settle();
    assert.deepEqual(await p.callNames(), ['delete_saved_clip', 'list_saved_clips']);
    assert.ok((await toasts(p)).includes('Clip deleted'));
    await p.page.reload();
    await p.boot();
    await p.page.click('.rail-btn[data-tab="library"]');
    await p.settle();
    await p.clearLogs();
    await cardButton(p, 'Recording_2.mp4', 'clip-delete').click();
    await p.settle();
    assert.equal(await p.page.isVisible('#confirm-delete-modal'), false);
    assert.deepEqual(await p.callNames(), ['delete_saved_clip', 'list_saved_clips']);
    await p.close();
  });

  test('the player closes before its clip is deleted; a failed delete keeps the favourite and the link', async () => {
    const path = `${FOLDER}/Clip_30s_1.mp4`;
    const p = await openLibrary({
      storage: { replay_favs_v2: JSON.stringify([path]), replay_shared_links_v1: JSON.stringify({ [path]: 'https://l/1' }) },
      replies: { delete_saved_clip: { error: 'Permission denied' } },
    });
    assert.equal(await p.page.getAttribute('#modal-video', 'controls'), null, 'no controls made at load');
    await p.page.click(`article.clip-card[data-path="${path}"] .clip-thumb`);
    assert.equal(await p.page.isVisible('#player-modal'), true);
    assert.equal(await p.page.getAttribute('#modal-video', 'controls'), '', 'the browser\'s own controls');
    assert.equal(await p.page.textContent('#modal-meta'), '1920 × 1080 • 60 FPS • 50.0 MB');
    assert.equal(await p.page.textContent('#modal-upload-btn'), 'Copy Link ✓');
    await p.page.click('#modal-del-btn');
    assert.equal(await p.page.isVisible('#player-modal'), true, 'the player stays under the dialog');
    await p.page.click('#del-confirm-btn');
    await p.settle();
    assert.equal(await p.page.isVisible('#player-modal'), false);
    assert.equal(await p.page.getAttribute('#modal-video', 'src'), null);
    assert.deepEqual(await toasts(p), ['Permission denied']);
    assert.deepEqual(JSON.parse(await p.page.evaluate(() => localStorage.getItem('replay_favs_v2'))), [path]);
    assert.deepEqual(JSON.parse(await p.page.evaluate(() => localStorage.getItem('replay_shared_links_v1'))), { [path]: 'https://l/1' });
    assert.equal(await cardButton(p, 'Clip_30s_1.mp4', 'clip-star').getAttribute('class'), 'clip-star active');
    await p.close();
  });
});

describe('empty state and safety', () => {
  test('test clip with the engine stopped', async () => {
    const p = await openLibrary({ clips: [] });
    assert.equal(await p.page.isVisible('#lib-empty'), true);
    await p.page.click('#lib-test-clip-btn');
    await p.settle();
    assert.equal(await p.page.textContent('#lib-test-clip-btn'), 'Capturing 3s...');
    assert.deepEqual(await libraryCalls(p), ['start_replay_buffer']);
    await p.page.clock.runFor(2999);
    assert.deepEqual(await libraryCalls(p), ['start_replay_buffer']);
    await p.page.clock.runFor(1);
    await p.settle();
    const names = await libraryCalls(p);
    assert.deepEqual(names.slice(0, 3), ['start_replay_buffer', 'save_instant_replay', 'list_saved_clips']);
    assert.ok((await toasts(p)).includes('Test clip saved'));
    assert.equal(await p.page.textContent('#lib-test-clip-btn'), 'Capture 3s Test Clip');
    await p.close();
  });

  test('a hostile file name shows as literal text and nothing runs', async () => {
    const evil = '<img src=x onerror=window.__x=1>.mp4';
    const p = await openLibrary({ clips: [clip(evil)], replies: { delete_saved_clip: { result: null } } });
    assert.deepEqual(await texts(p, '.clip-title'), ['<img src=x onerror=window.__x=1>']);
    await p.page.click('.clip-card .clip-thumb');
    assert.equal(await p.page.textContent('#modal-title'), evil);
    await p.page.click('#modal-del-btn');
    assert.match(await p.page.textContent('#del-modal-desc'), /<img src=x onerror=window.__x=1>\.mp4/);
    assert.equal(await p.page.$$eval('img', (imgs) => imgs.filter((i) => i.getAttribute('src') === 'x').length), 0);
    assert.equal(await p.page.evaluate(() => window.__x), undefined);
    await p.close();
  });
});
