// The workspace's editing and export rules on the cases their behaviour is known by.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import {
  dragTextPoint, dragTextSpan, keptSegments, newTextLayerSpan, outputDuration, rotateQuarter, segmentDeletion, skipDeletedRange,
  splitAt, textLayerEndFromField, textLayerStartFromField,
} from '../../src/main/editor/edit-rules.js';
import {
  RECORDER_FORMATS, chooseRecorderFormat, createStallWatchdog, exportFontPx, exportFrameSize, exportProgress, exportSpan,
  projectHasCompositedEdits,
} from '../../src/main/editor/export-rules.js';
import { createBlankEditorProject } from '../../src/main/editor/project-model.js';

const project = (over = {}) => ({ ...createBlankEditorProject(), duration: 30, trimIn: 0, trimOut: 30, ...over });

describe('Delete on a split segment', () => {
  test('cuts at 10 and 20: first, middle and last segment', () => {
    const p = project({ cuts: [10, 20] });
    assert.deepEqual(segmentDeletion(p, 15, 30), { kind: 'middle', changes: { deletedRanges: [{ start: 10, end: 20 }] } });
    assert.deepEqual(segmentDeletion(p, 5, 30), { kind: 'first', changes: { trimIn: 10, cuts: [20] } });
    assert.deepEqual(segmentDeletion(p, 25, 30), { kind: 'last', changes: { trimOut: 20, cuts: [10] } });
  });

  test('a cut 0.03 s inside trimIn still splits the segments', () => {
    const p = project({ trimIn: 5, cuts: [5.03, 12] });
    assert.deepEqual(segmentDeletion(p, 5.01, 30), { kind: 'first', changes: { trimIn: 5.03, cuts: [12] } });
    assert.deepEqual(segmentDeletion(p, 8, 30), { kind: 'middle', changes: { deletedRanges: [{ start: 5.03, end: 12 }] } });
  });

  test('no cuts, or a time outside every segment, deletes nothing', () => {
    assert.equal(segmentDeletion(project(), 5, 30), null);
    assert.equal(segmentDeletion(project({ trimIn: 4, cuts: [10] }), 2, 30), null);
  });
});

test('split rounds to a hundredth and refuses within 0.2 s of a cut or the trim bounds', () => {
  const p = project({ trimIn: 1, trimOut: 20 });
  assert.deepEqual(splitAt(p, 3.456, 30), { ok: true, t: 3.46 });
  p.cuts = [3.46];
  const cases = [
    [3.5, 'Already split at this timestamp'],
    [1.2, 'Move playhead inside the clip to split'],
    [19.85, 'Move playhead inside the clip to split'],
  ];
  for (const [t, reason] of cases) assert.deepEqual(splitAt(p, t, 30), { ok: false, reason }, `t=${t}`);
  assert.deepEqual(splitAt(p, 3.7, 30), { ok: true, t: 3.7 });
});

test('new text layer spans', () => {
  const cases = [
    // trimIn, playhead, clip length -> span
    [0, 8.5, 9, { start: 8.5, end: 9 }],
    [0, 12.0, 40, { start: 12, end: 15.5 }],
    [0, 0, 0, { start: 0, end: 2.5 }],
    [6, 2, 40, { start: 6, end: 9.5 }],
  ];
  for (const [trimIn, t, d, span] of cases) assert.deepEqual(newTextLayerSpan(trimIn, t, d), span, `${t} in ${d}`);
});

test('text drags clamp to the lane, the stage and their minimum lengths', () => {
  assert.deepEqual(dragTextSpan('move', 2, 5, -10, 30), { start: 0, end: 3 });
  assert.deepEqual(dragTextSpan('move', 2, 5, 40, 30), { start: 27, end: 30 });
  assert.deepEqual(dragTextSpan('left', 2, 5, 9, 30), { start: 4.75, end: 5 });
  assert.deepEqual(dragTextSpan('right', 2, 5, -9, 30), { start: 2, end: 2.25 });
  assert.deepEqual(dragTextPoint(50, 50, -5000, 5000, 800, 450), { x: 5, y: 95 });
  assert.deepEqual(dragTextPoint(50, 50, 80, -45, 800, 450), { x: 60, y: 40 });
});

test('Type panel In and Out fields', () => {
  assert.equal(textLayerEndFromField('1', 3, 30), 3.2);
  assert.equal(textLayerEndFromField('x', 3, 30), 30);
  assert.equal(textLayerStartFromField('9', 5), 4.8);
  assert.equal(textLayerStartFromField('', 5), 0);
});

test('"↻ 90°" from 0 gives 90, 180, -90, 0', () => {
  const seen = [];
  let r = 0;
  for (let i = 0; i < 4; i++) seen.push((r = rotateQuarter(r)));
  assert.deepEqual(seen, [90, 180, -90, 0]);
});

test('output duration is the span kept (trimmed, less deleted ranges) at the rate', () => {
  const cases = [
    [{ trimIn: 2, trimOut: 12, speed: { rate: 2, preservePitch: true } }, '5.0'],
    [{ trimIn: 2, trimOut: 12, speed: { rate: 0.25, preservePitch: true } }, '40.0'],
    [{ trimIn: 5, trimOut: 20, speed: { rate: 2, preservePitch: true } }, '7.5'],
    [{ trimIn: 0, trimOut: 0, speed: { rate: 1 } }, '30.0'],
    [{ deletedRanges: [{ start: 3, end: 13 }, { start: 17, end: 27 }] }, '10.0'],
    // one range added twice, ranges that overlap, and parts outside the trim count once or not at all
    [{ deletedRanges: [{ start: 10, end: 20 }, { start: 10, end: 20 }] }, '20.0'],
    [{ deletedRanges: [{ start: 10, end: 20 }, { start: 15, end: 22 }] }, '18.0'],
    [{ trimIn: 5, trimOut: 25, deletedRanges: [{ start: 0, end: 8 }, { start: 20, end: 40 }] }, '12.0'],
    [{ trimIn: 0, trimOut: 20, deletedRanges: [{ start: 5, end: 10 }], speed: { rate: 2, preservePitch: true } }, '7.5'],
  ];
  for (const [over, text] of cases) assert.equal(outputDuration(project(over), 30).toFixed(1), text);
});

test('the kept parts are the trimmed span less the deleted ranges', () => {
  const cases = [
    [{}, [[0, 30]]],
    [{ deletedRanges: [{ start: 3, end: 13 }, { start: 17, end: 27 }] }, [[0, 3], [13, 17], [27, 30]]],
    [{ deletedRanges: [{ start: 17, end: 27 }, { start: 3, end: 13 }, { start: 3, end: 13 }] }, [[0, 3], [13, 17], [27, 30]]],
    [{ deletedRanges: [{ start: 10, end: 20 }, { start: 15, end: 22 }] }, [[0, 10], [22, 30]]],
    [{ trimIn: 5, trimOut: 25, deletedRanges: [{ start: 0, end: 8 }, { start: 20, end: 40 }] }, [[8, 20]]],
    [{ trimIn: 5, trimOut: 25, deletedRanges: [{ start: 5, end: 25 }] }, []],
  ];
  for (const [over, parts] of cases) {
    assert.deepEqual(keptSegments(project(over), 30).map((p) => [p.start, p.end]), parts, JSON.stringify(over));
  }
});

test('playback skips a deleted range up to its end, never past the limit', () => {
  const p = project({ deletedRanges: [{ start: 4, end: 6 }, { start: 18, end: 25 }] });
  assert.equal(skipDeletedRange(p, 4.01, 30), 6);
  assert.equal(skipDeletedRange(p, 5.97, 30), 5.97);
  assert.equal(skipDeletedRange(p, 3.9, 30), 3.9);
  assert.equal(skipDeletedRange(p, 19, 20), 20);
});

describe('projectHasCompositedEdits', () => {
  const cases = [
    ['a blank project', {}, false],
    ['cuts only', { cuts: [3, 7] }, false],
    ['blend only', { transform: { ...project().transform, blend: 'screen' } }, false],
    ['volume 101', { audio: { ...project().audio, volume: 101 } }, false],
    ['volume 102', { audio: { ...project().audio, volume: 102 } }, true],
    ['rate 1.02', { speed: { rate: 1.02 } }, false],
    ['rate 1.05', { speed: { rate: 1.05 } }, true],
    ['a text layer', { textLayers: [{ id: 't' }] }, true],
    ['a deleted range', { deletedRanges: [{ start: 1, end: 2 }] }, true],
    ['an empty cut transition entry', { cutTransitions: { 3: {} } }, true],
    ['a look', { filter: { type: 'noir', strength: 80 } }, true],
    ['muted', { audio: { ...project().audio, muted: true } }, true],
    ['a fade-out', { audio: { ...project().audio, fadeOut: 0.5 } }, true],
    ['flip', { transform: { ...project().transform, flipV: true } }, true],
    ['grade', { adjust: { ...project().adjust, tint: -1 } }, true],
    ['9:16', { aspect: '9:16' }, true],
    ['combo animation', { animation: { ...project().animation, comboType: 'pulse' } }, true],
  ];
  for (const [name, over, expected] of cases) test(name, () => assert.equal(projectHasCompositedEdits(project(over)), expected));
});

test('recorder format: the first supported in the fixed order, webm with no type when none is', () => {
  assert.deepEqual(RECORDER_FORMATS.map((f) => f.mimeType), [
    'video/mp4;codecs=avc1.42E01E,mp4a.40.2', 'video/mp4', 'video/webm;codecs=vp9,opus', 'video/webm;codecs=vp8,opus',
    'video/webm',
  ]);
  const only = (...types) => (t) => types.includes(t);
  assert.deepEqual(chooseRecorderFormat(only('video/webm', 'video/mp4')), { mimeType: 'video/mp4', extension: 'mp4' });
  assert.deepEqual(chooseRecorderFormat(only('video/webm;codecs=vp8,opus', 'video/webm')), { mimeType: 'video/webm;codecs=vp8,opus', extension: 'webm' });
  assert.deepEqual(chooseRecorderFormat(() => { throw new Error('no'); }), { mimeType: null, extension: 'webm' });
});

test('export frame geometry', () => {
  assert.deepEqual(exportFrameSize('9:16'), { width: 720, height: 1280 });
  assert.deepEqual(exportFrameSize('1:1'), { width: 1080, height: 1080 });
  assert.deepEqual(exportFrameSize('16:9'), { width: 1280, height: 720 });
  assert.deepEqual(exportFrameSize(undefined), { width: 1280, height: 720 });
  assert.equal(exportFontPx(30, 720), 34);
  assert.equal(exportFontPx(undefined, 1280), 56);
});

test('export span and progress never reach 100 while rendering', () => {
  const short = exportSpan(project({ trimIn: 4, trimOut: 4.1 }), 30);
  assert.deepEqual([short.tIn, short.tOut.toFixed(2), short.span.toFixed(2)], [4, '4.20', '0.20']);
  const { tIn, span } = exportSpan(project({ trimIn: 5, trimOut: 20 }), 30);
  assert.deepEqual([5, 12.5, 19.99, 20, 25].map((t) => exportProgress(t, tIn, span)), [0, 50, 99, 99, 99]);
});

test('stall watchdog on a manual clock', () => {
  let now = 0;
  const dog = createStallWatchdog(() => now);
  const steps = [
    [0, 1.0, false], [5000, 1.0, false], [9999, 1.0, false], [10000, 1.5, false], [19999, 1.5, false], [20000, 1.5, true],
  ];
  for (const [at, videoTime, stalled] of steps) {
    now = at;
    assert.equal(dog.stalled(videoTime), stalled, `at ${at} ms`);
  }
});
