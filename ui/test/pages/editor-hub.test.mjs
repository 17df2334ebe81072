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
// and deletions like the real one), opened on the Editor tab's hub. A project given as a store
// entry ({file, text} or {file, error}) is listed as it is.
async function openHub({ clips, projects = [], replies = {} }) {
  const p = await openPage(browser, { replies });
  await p.boot();
  await p.page.evaluate(([c, texts]) => {
    Object.assign(window.__pelkoStandIn.fake, { clips: c, editorProjects: texts });
  }, [clips, projects.map((proj) => ('file' in proj ? proj : JSON.stringify(proj)))]);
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

  test('project files that hold no project are named with where they are; Show File reveals one', async () => {
    const dir = '/home/pelko/.local/share/Skorvix/projects';
    const p = await openHub({ clips: [], projects: [
      { ...PROJECT, exportedPath: null },
      { file: `${dir}/proj_2_ltn1.json`, error: 'File is not UTF-8 text' },
      { file: `${dir}/proj_3_empt.json`, text: '' },
      { file: `${dir}/proj_4_trnc.json`, text: '{"id":"proj_4_trnc","na' },
    ] });
    assert.deepEqual(await texts(p, '#ed-drafts-grid .ed-hub-title-line'), ['<b>y</b>']);
    const notices = await p.page.$$eval('#ed-hub-notices .ed-hub-notice', (els) => els.map((e) => e.firstChild.textContent));
    assert.deepEqual(notices, [
      'A project could not be read: File is not UTF-8 text.',
      'A project could not be read: File is empty.',
      'A project could not be read: File is not valid JSON (cut short or damaged).',
    ]);
    assert.deepEqual(await texts(p, '#ed-hub-notices .ed-hub-notice-file'),
      [`${dir}/proj_2_ltn1.json`, `${dir}/proj_3_empt.json`, `${dir}/proj_4_trnc.json`]);
    await p.clearLogs();
    await p.page.click('#ed-hub-notices .ed-hub-notice:first-child button');
    await p.settle();
    assert.deepEqual(await commandArgs(p, 'reveal_in_explorer'), [{ path: `${dir}/proj_2_ltn1.json` }]);
    assert.deepEqual(await commandArgs(p, 'delete_editor_project'), []);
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

  // A project's times belong to its source: on the exported clip they would cut the wrong part.
  test('without its source, the exported clip opens whole as a new project and the stored one is kept', async () => {
    const ways = [
      ['the hub card', '#ed-exports-grid .ed-hub-card .btn-glass:text("Open in Editor")'],
      ["the library's Edit", `article.clip-card[data-path="${FOLDER}/Edited_A.mp4"] .clip-edit`],
    ];
    for (const [way, button] of ways) {
      const p = await openHub({ clips: [clip('Edited_A.mp4')], projects: [PROJECT] });
      if (way !== 'the hub card') {
        await p.page.click('.rail-btn[data-tab="library"]');
        await p.settle();
      }
      await p.clearLogs();
      await p.page.click(button);
      await p.settle();
      assert.equal(await p.page.textContent('#ed-clip-name'), 'Edited_A.mp4', way);
      assert.deepEqual(await toasts(p), ['The source clip "Clip_1.mp4" of "<b>y</b>" is missing: "Edited_A.mp4" opens whole ' +
        'as a new project, and "<b>y</b>" stays as it was'], way);
      await videoMetadataLoaded(p);
      await p.page.clock.runFor(450);
      await p.settle();
      assert.equal(await p.page.textContent('#ed-trim-summary'), '00:00.0 → 00:12.0 (12.0s)', way);
      const saved = await savedProjects(p);
      assert.deepEqual(saved.map((s) => [s.id === PROJECT.id, s.sourcePath, s.exportedPath, s.trimIn, s.trimOut, s.cuts]),
        [[false, `${FOLDER}/Edited_A.mp4`, null, 0, 12, []]], way);
      const stored = await p.page.evaluate(() => window.__pelkoStandIn.fake.editorProjects);
      assert.ok(stored.includes(JSON.stringify(PROJECT)), `${way}: the stored project is unchanged`);
      await p.close();
    }
  });
});

describe('deleting from the hub', () => {
  const elsewhere = { id: 'proj_2_efgh', name: 'Far', exportedPath: '/mnt/other/Edited_B.mp4', updatedAt: 1 };
  const draft = { id: 'proj_3_ijkl', name: 'Draft <i>z</i>', sourcePath: `${FOLDER}/Clip_1.mp4`, sourceFileName: 'Clip_1.mp4',
    exportedPath: null, updatedAt: 2 };
  const cardOf = (title) => `.ed-hub-card:has(.ed-hub-title-line:text-is(${JSON.stringify(title)}))`;
  const deleteOn = (p, title) => p.page.click(`${cardOf(title)} .btn-glass:text("Delete")`);
  const deletions = async (p) => ({ clips: (await commandArgs(p, 'delete_saved_clip')).map((a) => a.path),
    projects: (await commandArgs(p, 'delete_editor_project')).map((a) => a.projectId) });
  const dialog = async (p) => ({
    shown: await p.page.isVisible('#confirm-delete-modal'), title: await p.page.textContent('#del-modal-title'),
    desc: await p.page.textContent('#del-modal-desc'), confirm: await p.page.textContent('#del-confirm-btn'),
  });

  test('each card asks first and names what goes; leaving the question deletes nothing', async () => {
    const p = await openHub({ clips: [clip('Edited_A.mp4'), clip('Clip_1.mp4')], projects: [PROJECT, elsewhere, draft] });
    assert.deepEqual(await texts(p, '#ed-exports-grid .ed-hub-badge'), ['Editable Project', 'Editable Project']);
    const metas = await texts(p, '#ed-exports-grid .ed-hub-meta');
    assert.match(metas[0], /^1\.0 MB • /);
    assert.doesNotMatch(metas[1], /•/, 'an export outside the clips folder has no size');
    const cases = [
      { card: '<b>y</b>', title: 'Delete project and clip?', confirm: 'Delete Both',
        desc: 'Are you sure you want to permanently delete the project "<b>y</b>" and its exported clip "Edited_A.mp4" ' +
          '(1.0 MB)? Both are removed. This cannot be undone.',
        deleted: { clips: [`${FOLDER}/Edited_A.mp4`], projects: ['proj_1_abcd'] },
        toasts: ['Clip deleted', 'Deleted project "<b>y</b>"'] },
      { card: 'Far', title: 'Delete project?', confirm: 'Delete Project',
        desc: 'Are you sure you want to permanently delete the project "Far"? Its exported video ' +
          '"/mnt/other/Edited_B.mp4" is not deleted. This cannot be undone.',
        deleted: { clips: [], projects: ['proj_2_efgh'] }, toasts: ['Deleted project "Far"'] },
      { card: 'Draft <i>z</i>', title: 'Delete draft?', confirm: 'Delete Draft',
        desc: 'Are you sure you want to permanently delete the draft "Draft <i>z</i>"? Its clip "Clip_1.mp4" is not ' +
          'deleted. This cannot be undone.',
        deleted: { clips: [], projects: ['proj_3_ijkl'] }, toasts: ['Deleted draft "Draft <i>z</i>"'] },
    ];
    const leave = [
      ['Cancel', () => p.page.click('#del-cancel-btn')],
      ['the backdrop', () => p.page.click('#confirm-delete-modal', { position: { x: 5, y: 5 } })],
      ['Escape', () => p.page.keyboard.press('Escape')],
    ];
    for (const c of cases) {
      for (const [how, dismiss] of leave) {
        await p.clearLogs();
        await deleteOn(p, c.card);
        await p.settle();
        assert.deepEqual(await dialog(p), { shown: true, title: c.title, desc: c.desc, confirm: c.confirm }, c.card);
        if (how === 'Cancel') await p.screenshot(`editor-hub-ask-${c.confirm.toLowerCase().replace(' ', '-')}`);
        assert.deepEqual(await deletions(p), { clips: [], projects: [] }, `${c.card}: nothing before the answer`);
        await dismiss();
        await p.settle();
        assert.equal(await p.page.isVisible('#confirm-delete-modal'), false, `${c.card}, ${how}`);
        assert.deepEqual(await deletions(p), { clips: [], projects: [] }, `${c.card}, ${how}: nothing deleted`);
        assert.equal(await p.page.isVisible(cardOf(c.card)), true, `${c.card}, ${how}: the card stays`);
      }
      await p.page.clock.runFor(4000);
      await p.clearLogs();
      await deleteOn(p, c.card);
      await p.settle();
      await p.page.click('#del-confirm-btn');
      await p.settle();
      assert.deepEqual(await deletions(p), c.deleted, c.card);
      assert.deepEqual(await toasts(p), c.toasts, c.card);
      assert.equal(await p.page.isVisible(cardOf(c.card)), false, `${c.card}: the card goes`);
    }
    assert.deepEqual(await texts(p, '#ed-exports-grid h4'), ['No finished edits yet']);
    assert.equal(await p.page.isVisible('#ed-drafts-section'), false);
    await p.close();
  });

  test('"Don\'t show this again" stops the question for projects only, and is kept', async () => {
    const p = await openHub({ clips: [clip('Edited_A.mp4'), clip('Clip_1.mp4')], projects: [PROJECT, elsewhere, draft] });
    await deleteOn(p, 'Far');
    await p.settle();
    await p.page.check('#del-dont-show-chk');
    await p.page.click('#del-confirm-btn');
    await p.settle();
    const prefs = JSON.parse(await p.page.evaluate(() => localStorage.getItem('replay_prefs_v3')));
    assert.deepEqual([prefs.skipDeleteProjectConfirm, prefs.skipDeleteClipConfirm], [true, false]);
    await p.clearLogs();
    await deleteOn(p, '<b>y</b>');
    await p.settle();
    assert.equal(await p.page.isVisible('#confirm-delete-modal'), false);
    assert.deepEqual(await deletions(p), { clips: [`${FOLDER}/Edited_A.mp4`], projects: ['proj_1_abcd'] });
    // a clip of the library still asks
    await p.page.click('.rail-btn[data-tab="library"]');
    await p.settle();
    await p.page.click(`article.clip-card[data-path="${FOLDER}/Clip_1.mp4"] .clip-delete`);
    await p.settle();
    assert.equal(await p.page.textContent('#del-modal-title'), 'Delete clip?');
    await p.close();
  });

  test('a clip that cannot be deleted keeps its project', async () => {
    const p = await openHub({ clips: [clip('Edited_A.mp4')], projects: [PROJECT],
      replies: { delete_saved_clip: { error: 'Permission denied' } } });
    await p.clearLogs();
    await deleteOn(p, '<b>y</b>');
    await p.settle();
    await p.page.click('#del-confirm-btn');
    await p.settle();
    assert.deepEqual(await deletions(p), { clips: [`${FOLDER}/Edited_A.mp4`], projects: [] });
    assert.deepEqual(await texts(p, '#toast-area .toast.err'), ['Permission denied']);
    assert.deepEqual(await texts(p, '#ed-exports-grid .ed-hub-badge'), ['Editable Project']);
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
