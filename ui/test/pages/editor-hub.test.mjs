// The projects hub and opening a clip in the workspace, with the stand-in bridge.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { launchBrowser, openPage } from '../support/harness.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(() => browser?.close());

const FOLDER = '/home/pelko/Videos/InstantReplays';
const clip = (file_name) => ({
  file_name, file_path: `${FOLDER}/${file_name}`, size_bytes: 1048576, duration_secs: 12, width: 1920, height: 1080,
  fps: 60, modified_unix_ms: 1765000000000,
});
const PROJECT = { id: 'proj_1_abcd', name: '<b>y</b>', exportedPath: `${FOLDER}/edited_a.MP4`, sourcePath: `${FOLDER}/Clip_1.mp4`, updatedAt: 5 };

test('hub cards, one save 450 ms after opening a clip, and the activity context', async () => {
  const p = await openPage(browser, {
    replies: {
      list_saved_clips: { result: { folder_path: FOLDER, total_bytes: 0, clips: [clip('Edited_A.mp4'), clip('Clip_1.mp4')] } },
      list_editor_projects: { result: [JSON.stringify(PROJECT)] },
      save_editor_project: { result: null },
    },
  });
  await p.boot();
  await p.page.click('.rail-btn[data-tab="editor"]');
  await p.settle();
  const idle = (await p.calls()).filter((c) => c.name === 'set_discord_activity_context').map((c) => c.args);
  assert.deepEqual(idle, [{ mode: 'idle', editorProject: null }]);
  const badges = await p.page.$$eval('#ed-exports-grid .ed-hub-badge', (els) => els.map((e) => e.textContent));
  assert.deepEqual(badges, ['Editable Project']);
  assert.equal(await p.page.textContent('#ed-exports-grid .ed-hub-title-line'), '<b>y</b>');
  assert.equal(await p.page.$$eval('#ed-exports-grid b', (els) => els.length), 0);

  await p.page.click('.rail-btn[data-tab="library"]');
  await p.settle();
  await p.clearLogs();
  await p.page.click(`article.clip-card[data-path="${FOLDER}/Clip_1.mp4"] .clip-edit`);
  await p.settle();
  assert.equal(await p.page.isVisible('#ed-workspace'), true);
  assert.equal(await p.page.textContent('#ed-clip-name'), 'Clip_1.mp4');
  assert.equal(await p.page.getAttribute('#ed-video', 'crossorigin'), 'anonymous');
  const ctx = (await p.calls()).filter((c) => c.name === 'set_discord_activity_context').map((c) => c.args);
  assert.deepEqual(ctx, [{ mode: 'editing', editorProject: 'Clip_1' }]);
  await p.page.clock.runFor(449);
  assert.equal((await p.callNames()).includes('save_editor_project'), false);
  await p.page.clock.runFor(1);
  await p.settle();
  const saves = (await p.calls()).filter((c) => c.name === 'save_editor_project');
  assert.equal(saves.length, 1);
  const saved = JSON.parse(saves[0].args.jsonData);
  assert.equal(saves[0].args.projectId, saved.id);
  assert.equal(saved.sourceUrl, null);
  assert.equal(saved.sourcePath, `${FOLDER}/Clip_1.mp4`);
  assert.equal(saved.name, 'Clip_1');
  await p.page.clock.runFor(2000);
  assert.equal((await p.calls()).filter((c) => c.name === 'save_editor_project').length, 1);
  await p.close();
});
