// What the projects hub lists and how it sums up a project.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { buildFinishedEntries, countLabel, draftProjects, summarizeProjectTags } from '../../src/main/editor/hub-model.js';
import { normalizeEditorProject } from '../../src/main/editor/project-model.js';

describe('summarizeProjectTags', () => {
  const proj = (over) => normalizeEditorProject(over, 0);
  test('parts in order; unknown ids left out; nothing gives "Trimmed Edit"', () => {
    for (const [input, expected] of [
      [null, 'Exported video'],
      [{}, 'Trimmed Edit'],
      [{ cuts: [1] }, '1 Cut'],
      [{ textLayers: [{}, {}], cuts: [1, 2], transition: { inType: 'dissolve' }, animation: { comboType: 'rock' },
        filter: { type: 'noir' }, effect: { type: 'grain' }, speed: { rate: 1.5 } },
      '2 Text • 2 Cuts • Transition • Anim • Noir B&W • Film Grain • 1.50x'],
      [{ transition: { outType: 'dissolve' }, filter: { type: 'sparkly' }, speed: { rate: 1.02 } }, 'Trimmed Edit'],
    ]) assert.equal(summarizeProjectTags(input === null ? null : proj(input)), expected, JSON.stringify(input));
  });
});

describe('hub entries', () => {
  const clip = (file_name, modified_unix_ms) => ({ file_name, file_path: `/c/${file_name}`, modified_unix_ms });
  test('an exported clip whose project path differs in case makes one editable entry', () => {
    const linked = { id: 'p1', exportedPath: '/C/EDITED_A_1700000000000.MP4', updatedAt: 50, sourcePath: '/c/a.mp4' };
    const elsewhere = { id: 'p2', exportedPath: '/elsewhere/Edited_B.mp4', updatedAt: 70 };
    const draft = { id: 'p3', exportedPath: null, sourcePath: '/c/x.mp4', updatedAt: 90 };
    const orphan = { id: 'p4', exportedPath: null, sourcePath: null };
    const clips = [clip('Edited_A_1700000000000.mp4', 10), clip('Clip_1.mp4', 99), clip('edited_c.webm', 60)];
    const entries = buildFinishedEntries(clips, [linked, elsewhere, draft, orphan]);
    assert.deepEqual(entries.map((e) => [e.clip?.file_name ?? null, e.proj?.id ?? null, e.sortTime]), [
      [null, 'p2', 70], ['edited_c.webm', null, 60], ['Edited_A_1700000000000.mp4', 'p1', 50],
    ]);
    assert.deepEqual(draftProjects([linked, elsewhere, draft, orphan]).map((p) => p.id), ['p3']);
    assert.deepEqual([countLabel(1, 'export'), countLabel(0, 'draft'), countLabel(2, 'draft')], ['1 export', '0 drafts', '2 drafts']);
  });
});
