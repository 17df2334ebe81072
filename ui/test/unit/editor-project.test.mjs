// The project record, its catalogues and the undo and save rules.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import {
  ED_ANIMATIONS, ED_TEXT_PRESETS, ED_TRANSITIONS, animationsOf, filterName, knownCatalogueName, lookFilterText,
  studioToolTitles, transitionName,
} from '../../src/main/editor/catalogues.js';
import {
  createBlankEditorProject, createDebouncer, createUndoStack, makeEditorId, normalizeEditorProject,
  projectNameFromFileName, readStoredProjects, serializeEditorProject, upsertProject,
} from '../../src/main/editor/project-model.js';

const NOW = Date.UTC(2026, 11, 13, 12);

describe('project record', () => {
  test('{} gives a full project with a fresh id and the date as its name', () => {
    const p = normalizeEditorProject({}, NOW);
    assert.match(p.id, /^proj_\d+_[0-9a-z]{4}$/);
    assert.equal(p.name, `Project ${new Date(NOW).toLocaleDateString(undefined, { month: 'short', day: 'numeric' })}`);
    assert.deepEqual(Object.keys(p), Object.keys(createBlankEditorProject()));
    assert.deepEqual(p.transform, { scale: 100, x: 0, y: 0, rotate: 0, flipH: false, flipV: false, opacity: 100, blend: 'normal' });
    assert.deepEqual([p.cuts, p.deletedRanges, p.textLayers, p.cutTransitions], [[], [], [], {}]);
    for (const raw of [null, 'text', 5, [1, 2]]) assert.equal(normalizeEditorProject(raw, NOW).trimIn, 0);
  });

  test('stored values win; nested groups fill in; bad containers empty; unknown fields survive a save', () => {
    const p = normalizeEditorProject({
      id: 'proj_1_abcd', transform: { scale: 150 }, cuts: '3,4', deletedRanges: {}, cutTransitions: [1],
      textLayers: null, audio: 'loud', custom: { keep: true },
    }, NOW);
    assert.equal(p.id, 'proj_1_abcd');
    assert.deepEqual(p.transform, { scale: 150, x: 0, y: 0, rotate: 0, flipH: false, flipV: false, opacity: 100, blend: 'normal' });
    assert.deepEqual(p.audio, { volume: 100, fadeIn: 0, fadeOut: 0, muted: false });
    assert.deepEqual([p.cuts, p.deletedRanges, p.textLayers, p.cutTransitions], [[], [], [], {}]);
    assert.deepEqual(JSON.parse(serializeEditorProject(p)).custom, { keep: true });
  });

  test('names from clip file names', () => {
    for (const [file, name] of [
      ['Edited_Clip_30s_1700000000000.mp4', 'Clip_30s_1700000000000'], ['EDITED_x.WEBM', 'EDITED_x'],
      ['clip.Mp4', 'clip'], ['a.mkv', 'a.mkv'], ['edited_y.mp4', 'edited_y'],
    ]) assert.equal(projectNameFromFileName(file), name, file);
  });

  test('a local import writes sourceUrl null and keeps its local path', () => {
    const clip = { file_name: 'cap.webm', file_path: 'local://cap.webm', objectUrl: 'blob:x', size_bytes: 9, duration_secs: 0, width: 1920, height: 1080, fps: 60 };
    const p = createBlankEditorProject(clip, NOW);
    assert.equal(p.sourceUrl, 'blob:x');
    const written = JSON.parse(serializeEditorProject(p));
    assert.equal(written.sourceUrl, null);
    assert.equal(written.sourcePath, 'local://cap.webm');
    assert.equal(written.name, 'cap');
  });

  test('ids are letters, digits and underscores', () => {
    assert.equal(makeEditorId('txt', 5, () => 0), 'txt_5_0000');
    assert.equal(makeEditorId('proj', 5, () => 0.999999999), 'proj_5_zzzz');
  });

  test('stored files: projects newest first, the others named with the reason; upsert keeps order', () => {
    const { projects: list, unreadable } = readStoredProjects([
      { file: 'a.json', text: '{"id":"a","updatedAt":1}' },
      { file: 'nope.json', text: 'nope' },
      { file: 'cut.json', text: '{"id":"d","na' },
      { file: 'b.json', text: '{"id":"b","updatedAt":3}' },
      { file: 'empty.json', text: '' },
      { file: 'list.json', text: '[1]' },
      { file: 'latin1.json', error: 'File is not UTF-8 text' },
      { file: 'c.json', text: '{"id":"c","updatedAt":"x"}' },
    ], NOW);
    assert.deepEqual(list.map((p) => p.id), ['b', 'a', 'c']);
    assert.deepEqual(unreadable, [
      { file: 'nope.json', reason: 'File is not valid JSON (cut short or damaged)' },
      { file: 'cut.json', reason: 'File is not valid JSON (cut short or damaged)' },
      { file: 'empty.json', reason: 'File is empty' },
      { file: 'list.json', reason: 'File holds no project' },
      { file: 'latin1.json', reason: 'File is not UTF-8 text' },
    ]);
    upsertProject(list, { id: 'a', name: 'new' });
    assert.equal(list[1].name, 'new');
    upsertProject(list, { id: 'z' });
    assert.equal(list[0].id, 'z');
  });
});

describe('undo and save debounce', () => {
  test('36 records keep 35', () => {
    const stack = createUndoStack();
    for (let i = 0; i < 36; i += 1) stack.push({ ...createBlankEditorProject(null, NOW), trimIn: i });
    assert.equal(stack.size, 35);
    const popped = [];
    for (let p = stack.pop(); p; p = stack.pop()) popped.push(p.trimIn);
    assert.equal(popped.length, 35);
    assert.equal(popped.at(-1), 1, 'the oldest record was dropped');
    assert.equal(stack.pop(), null);
  });

  test('a burst of changes saves once, 450 ms after the last', () => {
    let now = 0;
    const timers = [];
    const clock = {
      setTimer: (fn, ms) => { const t = { at: now + ms, fn, live: true }; timers.push(t); return t; },
      clearTimer: (t) => { t.live = false; },
      advance(ms) {
        now += ms;
        for (const t of timers) if (t.live && t.at <= now) { t.live = false; t.fn(); }
      },
    };
    const saves = [];
    const saver = createDebouncer(() => saves.push(now), clock);
    saver.schedule(); clock.advance(200);
    saver.schedule(); clock.advance(200);
    saver.schedule(); clock.advance(449);
    assert.deepEqual(saves, []);
    clock.advance(1);
    assert.deepEqual(saves, [850]);
    saver.schedule(); saver.flush(); clock.advance(1000);
    assert.deepEqual(saves, [850, 850], 'flush saves at once and leaves no timer');
  });
});

describe('catalogues', () => {
  test('labels fall back to the raw id; summaries leave unknown ids out', () => {
    assert.equal(transitionName('flash_white'), 'Flash White');
    assert.equal(filterName('sparkly'), 'sparkly');
    assert.equal(lookFilterText('sparkly'), '');
    assert.equal(knownCatalogueName('filter', 'sparkly'), null);
    assert.equal(knownCatalogueName('effect', 'bloom'), 'Soft Bloom');
  });
  test('studio tools, with "Studio" for an unknown tool', () => {
    assert.deepEqual(studioToolTitles('animation'), { title: 'Motion', subtitle: 'In, out & continuous clip animations' });
    assert.deepEqual(studioToolTitles('nope'), { title: 'Studio', subtitle: '' });
  });
  test('tables in order', () => {
    assert.equal(ED_TRANSITIONS.length, 10);
    assert.deepEqual(animationsOf('out').map((a) => a.id), ED_ANIMATIONS.out.map((a) => a.id));
    assert.deepEqual(animationsOf('bogus'), []);
    assert.equal(ED_TEXT_PRESETS[0].name, 'Default Text');
  });
});
