// The projects hub and every way into the workspace, with the stand-in bridge and the fake clock.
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
  file_name, file_path: `${FOLDER}/${file_name}`, size_bytes: 1048576, duration_secs: 12, width: 1920, height: 1080,
  fps: 60, modified_unix_ms: 1765000000000, ...extra,
});
// Exported as Edited_A.mp4, stored with its path in another letter case.
const PROJECT = {
  id: 'proj_1_abcd', name: '<b>y</b>', exportedPath: `${FOLDER}/edited_a.MP4`, sourcePath: `${FOLDER}/Clip_1.mp4`,
  sourceFileName: 'Clip_1.mp4', updatedAt: 5, duration: 12, trimIn: 2, trimOut: 8, cuts: [3],
};

// A page past boot whose stand-in back end holds these clips and project texts (it stores saves
// and deletions like the real one), opened on the Editor tab's hub.
async function openHub({ clips, projects = [], replies = {} }) {
  const p = await openPage(browser, { replies });
  await p.boot();
  await p.page.evaluate(([c, texts]) => {
    Object.assign(window.__pelkoStandIn.fake, { clips: c, editorProjects: texts });
  }, [clips, projects.map((proj) => JSON.stringify(proj))]);
  await p.page.click('.rail-btn[data-tab="editor"]');
  await p.settle();
  return p;
}

const texts = (p, selector) => p.page.$$eval(selector, (els) => els.map((e) => e.textContent));
const toasts = (p) => texts(p, '#toast-area .toast');
const commandArgs = async (p, name) => (await p.calls()).filter((c) => c.name === name).map((c) => c.args);
const savedProjects = async (p) => (await commandArgs(p, 'save_editor_project')).map((a) => JSON.parse(a.jsonData));
// Without a served file the stage's video never loads; its metadata handler then takes the clip's length.
const videoMetadataLoaded = (p) => p.page.evaluate(() => document.getElementById('ed-video').dispatchEvent(new Event('loadedmetadata')));

async function editFromLibrary(p, fileName) {
  await p.page.click('.rail-btn[data-tab="library"]');
  await p.settle();
  await p.page.click(`article.clip-card[data-path="${FOLDER}/${fileName}"] .clip-edit`);
  await p.settle();
}

describe('hub', () => {
  test('cards, one save 450 ms after opening a clip, and the activity contexts', async () => {
    const p = await openHub({ clips: [clip('Edited_A.mp4'), clip('Clip_1.mp4')], projects: [PROJECT] });
    assert.deepEqual(await commandArgs(p, 'set_discord_activity_context'), [{ mode: 'idle', editorProject: null }]);
    assert.deepEqual(await texts(p, '#ed-exports-grid .ed-hub-badge'), ['Editable Project']);
    assert.equal(await p.page.textContent('#ed-exports-count'), '1 export');
    assert.equal(await p.page.textContent('#ed-exports-grid .ed-hub-title-line'), '<b>y</b>');
    assert.equal(await p.page.$$eval('#ed-exports-grid b', (els) => els.length), 0);
    assert.equal(await p.page.isVisible('#ed-drafts-section'), false);

    await p.page.click('.rail-btn[data-tab="library"]');
    await p.settle();
    await p.clearLogs();
    await p.page.click(`article.clip-card[data-path="${FOLDER}/Clip_1.mp4"] .clip-edit`);
    await p.settle();
    assert.equal(await p.page.isVisible('#ed-workspace'), true);
    assert.equal(await p.page.textContent('#ed-clip-name'), 'Clip_1.mp4');
    assert.equal(await p.page.textContent('#ed-player-meta'), '1920×1080 • 60 FPS');
    assert.equal(await p.page.getAttribute('#ed-video', 'crossorigin'), 'anonymous');
    assert.equal(await p.page.getAttribute('#ed-video', 'src'), `pelko-file://localhost/${FOLDER.replaceAll('/', '%2F')}%2FClip_1.mp4`);
    assert.deepEqual(await commandArgs(p, 'set_discord_activity_context'), [{ mode: 'editing', editorProject: 'Clip_1' }]);
    await p.page.clock.runFor(449);
    assert.deepEqual(await savedProjects(p), []);
    await p.page.clock.runFor(1);
    await p.settle();
    const saves = await commandArgs(p, 'save_editor_project');
    assert.equal(saves.length, 1);
    assert.deepEqual(Object.keys(saves[0]), ['projectId', 'jsonData']);
    const saved = JSON.parse(saves[0].jsonData);
    assert.equal(saves[0].projectId, saved.id);
    assert.match(saved.id, /^proj_\d+_[0-9a-z]{4}$/);
    assert.deepEqual(
      [saved.name, saved.sourcePath, saved.sourceUrl, saved.sourceFileName, saved.exportedPath, saved.trimIn, saved.trimOut, saved.duration],
      ['Clip_1', `${FOLDER}/Clip_1.mp4`, null, 'Clip_1.mp4', null, 0, 12, 12]);
    assert.match(await p.page.textContent('#ed-autosave-status'), /^Auto-saved \d\d:\d\d/);
    await p.page.clock.runFor(2000);
    assert.equal((await savedProjects(p)).length, 1);

    // the draft is listed on the next visit of the hub
    await p.page.click('.rail-btn[data-tab="editor"]');
    await p.settle();
    assert.equal(await p.page.isVisible('#ed-drafts-section'), true);
    assert.equal(await p.page.textContent('#ed-drafts-count'), '1 draft');
    assert.deepEqual(await texts(p, '#ed-drafts-grid .ed-hub-title-line'), ['Clip_1']);
    assert.deepEqual(await texts(p, '#ed-drafts-grid .ed-hub-badge'), ['Draft']);
    await p.screenshot('editor-hub');
    await p.close();
  });

  test('three opens within 450 ms make one save, of the project open when it runs', async () => {
    const p = await openHub({ clips: [clip('Clip_1.mp4'), clip('Clip_2.mp4'), clip('Clip_3.mp4')] });
    await p.clearLogs();
    for (const name of ['Clip_1.mp4', 'Clip_2.mp4', 'Clip_3.mp4']) {
      await editFromLibrary(p, name);
      await p.page.clock.runFor(200);
    }
    await p.page.clock.runFor(249);
    assert.deepEqual(await savedProjects(p), []);
    await p.page.clock.runFor(1);
    await p.settle();
    assert.deepEqual((await savedProjects(p)).map((s) => s.name), ['Clip_3']);
    await p.page.clock.runFor(1000);
    assert.equal((await savedProjects(p)).length, 1);
    await p.close();
  });

  test('"← Projects" saves at once and shows the hub', async () => {
    const p = await openHub({ clips: [clip('Clip_1.mp4')] });
    await editFromLibrary(p, 'Clip_1.mp4');
    await p.clearLogs();
    await p.page.click('#ed-back-projects');
    await p.settle();
    assert.deepEqual((await savedProjects(p)).map((s) => s.name), ['Clip_1']);
    assert.equal(await p.page.isVisible('#ed-projects-hub'), true);
    assert.equal(await p.page.isVisible('#ed-workspace'), false);
    assert.deepEqual(await commandArgs(p, 'set_discord_activity_context'), [{ mode: 'idle', editorProject: null }]);
    await p.page.clock.runFor(1000);
    assert.equal((await savedProjects(p)).length, 1, 'no second save from the first schedule');
    await p.close();
  });

  test('"＋ New Project" opens an empty stage and saves nothing', async () => {
    const p = await openHub({ clips: [] });
    assert.deepEqual(await texts(p, '#ed-exports-grid h4'), ['No finished edits yet']);
    assert.equal(await p.page.textContent('#ed-exports-count'), '0 exports');
    await p.clearLogs();
    await p.page.click('#ed-new-project-btn');
    await p.settle();
    assert.equal(await p.page.isVisible('#ed-stage-empty'), true);
    assert.equal(await p.page.textContent('#ed-clip-name'), 'No clip on timeline');
    assert.equal(await p.page.textContent('#ed-player-meta'), 'Select media to start');
    assert.deepEqual(await toasts(p), ['New project created — select a clip from Media']);
    assert.deepEqual(await commandArgs(p, 'set_discord_activity_context'), [{ mode: 'editing', editorProject: 'Project Mar 2' }]);
    assert.equal(await p.page.getAttribute('#ed-tool-rail .ed-rail-tool.active', 'data-tool'), 'media');
    await p.page.clock.runFor(2000);
    assert.deepEqual(await savedProjects(p), []);
    await p.close();
  });
});

describe('opening a finished edit', () => {
  test('restores its project with the source clip when it is listed', async () => {
    const p = await openHub({ clips: [clip('Edited_A.mp4'), clip('Clip_1.mp4')], projects: [PROJECT] });
    await p.clearLogs();
    await p.page.click('#ed-exports-grid .ed-hub-card');
    await p.settle();
    assert.equal(await p.page.isVisible('#ed-workspace'), true);
    assert.equal(await p.page.textContent('#ed-clip-name'), 'Clip_1.mp4');
    assert.deepEqual(await toasts(p), ['Loaded "<b>y</b>"']);
    assert.deepEqual(await commandArgs(p, 'set_discord_activity_context'), [{ mode: 'editing', editorProject: '<b>y</b>' }]);

    // the library's Edit on the exported clip brings back the same project
    await p.page.clock.runFor(3100);
    assert.deepEqual(await savedProjects(p), [], 'opening a stored project saves nothing by itself');
    await p.clearLogs();
    await editFromLibrary(p, 'Edited_A.mp4');
    assert.equal(await p.page.textContent('#ed-clip-name'), 'Clip_1.mp4');
    assert.deepEqual(await toasts(p), ['Loaded "<b>y</b>"']);
    await videoMetadataLoaded(p);
    await p.page.clock.runFor(450);
    await p.settle();
    const [saved] = await savedProjects(p);
    assert.deepEqual([saved.id, saved.cuts, saved.trimIn, saved.trimOut, saved.exportedPath],
      ['proj_1_abcd', [3], 2, 8, PROJECT.exportedPath]);
    assert.equal(await p.page.$$eval('#toast-area b', (els) => els.length), 0);
    await p.close();
  });

  test('without its source, the exported clip goes on the stage; bounds kept while they fit', async () => {
    for (const [trimOut, expected] of [[8, [2, 8]], [12.05, [2, 12.05]], [20, [2, 12]]]) {
      const p = await openHub({ clips: [clip('Edited_A.mp4')], projects: [{ ...PROJECT, trimOut }] });
      await p.clearLogs();
      await p.page.click('#ed-exports-grid .ed-hub-card .btn-glass:text("Open in Editor")');
      await p.settle();
      assert.equal(await p.page.textContent('#ed-clip-name'), 'Edited_A.mp4');
      await videoMetadataLoaded(p);
      await p.page.clock.runFor(450);
      await p.settle();
      const saved = await savedProjects(p);
      assert.equal(saved.length, 1);
      assert.deepEqual([saved[0].trimIn, saved[0].trimOut, saved[0].duration, saved[0].sourcePath], [...expected, 12, PROJECT.sourcePath],
        `trimOut ${trimOut}`);
      await p.close();
    }
  });
});

describe('deleting from the hub', () => {
  test('a finished card drops its project first; cancelling the clip deletion leaves an "Exported Edit"', async () => {
    const elsewhere = { id: 'proj_2_efgh', name: 'Far', exportedPath: '/mnt/other/Edited_B.mp4', updatedAt: 1 };
    const p = await openHub({ clips: [clip('Edited_A.mp4')], projects: [PROJECT, elsewhere] });
    assert.deepEqual(await texts(p, '#ed-exports-grid .ed-hub-badge'), ['Editable Project', 'Editable Project']);
    const metas = await texts(p, '#ed-exports-grid .ed-hub-meta');
    assert.match(metas[0], /^1\.0 MB • /);
    assert.doesNotMatch(metas[1], /•/, 'an export outside the clips folder has no size');
    await p.clearLogs();
    await p.page.click('#ed-exports-grid .ed-hub-card:first-child .btn-glass:text("Delete")');
    await p.settle();
    assert.deepEqual(await commandArgs(p, 'delete_editor_project'), [{ projectId: 'proj_1_abcd' }]);
    assert.equal(await p.page.isVisible('#confirm-delete-modal'), true);
    assert.equal(await p.page.textContent('#del-modal-desc'),
      'Are you sure you want to permanently delete "Edited_A.mp4" (1.0 MB)? This cannot be undone.');
    await p.page.click('#del-cancel-btn');
    await p.settle();
    assert.deepEqual(await texts(p, '#ed-exports-grid .ed-hub-badge'), ['Exported Edit', 'Editable Project']);
    assert.deepEqual(await texts(p, '#ed-exports-grid .ed-hub-title-line'), ['Edited_A', 'Far']);
    assert.equal((await commandArgs(p, 'delete_saved_clip')).length, 0);
    await p.close();
  });

  test('a draft card deletes its project with a toast', async () => {
    const draft = { id: 'proj_3_ijkl', name: 'Draft <i>z</i>', sourcePath: `${FOLDER}/Clip_1.mp4`, exportedPath: null, updatedAt: 2 };
    const p = await openHub({ clips: [clip('Clip_1.mp4')], projects: [draft] });
    assert.equal(await p.page.textContent('#ed-drafts-count'), '1 draft');
    await p.page.click('#ed-drafts-grid .btn-glass:text("Delete")');
    await p.settle();
    assert.deepEqual(await toasts(p), ['Deleted draft "Draft <i>z</i>"']);
    assert.equal(await p.page.isVisible('#ed-drafts-section'), false);
    await p.close();
  });
});

describe('naming', () => {
  test('a project named "Project …" takes the name of the clip picked in the media bin; a name of the user\'s own stays', async () => {
    const p = await openHub({ clips: [clip('Edited_B_1.mp4'), clip('Clip_2.WEBM'), clip('Clip_3.mp4')] });
    await p.page.click('#ed-new-project-btn');
    await p.settle();
    assert.equal(await p.page.inputValue('#ed-project-name'), 'Project Mar 2');
    const steps = [
      // [name typed into the project bar, clip picked, the project's name then]
      ['Project X', 'Edited_B_1.mp4', 'Edited_B_1'],
      ['Project Y', 'Clip_2.WEBM', 'Clip_2'],
      ['My Highlight', 'Clip_3.mp4', 'My Highlight'],
      ['Projects', 'Clip_2.WEBM', 'Projects'],
    ];
    for (const [typed, fileName, expected] of steps) {
      await p.page.fill('#ed-project-name', typed);
      await p.page.click(`#ed-media-grid .ed-bin-item:has(.ed-bin-name:text-is("${fileName}"))`);
      await p.settle();
      assert.equal(await p.page.textContent('#ed-clip-name'), fileName);
      await videoMetadataLoaded(p);
      assert.equal(await p.page.inputValue('#ed-project-name'), expected, `"${typed}" with ${fileName}`);
      await p.page.clock.runFor(450);
      await p.settle();
      const saved = await savedProjects(p);
      assert.deepEqual([saved.at(-1).name, saved.at(-1).sourceFileName], [expected, fileName], `"${typed}" with ${fileName}`);
    }
    await p.close();
  });
});
