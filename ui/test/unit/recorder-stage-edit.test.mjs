// Stage editing rules: moves and resizes with the edge snap, hit testing, the context menu's
// place in the window, and the scene's bounded undo history.
import assert from 'node:assert/strict';
import { beforeEach, describe, test } from 'node:test';

import { initState, state } from '../../src/main/prefs.js';
import { VISUAL_SOURCE_TYPES } from '../../src/main/recorder/layout.js';
import {
  MAX_UNDO_HISTORY, pushSceneUndo, redoSceneAction, sceneRedoStack, sceneUndoStack, undoSceneAction,
} from '../../src/main/recorder/stage-edit.js';
import {
  contextMenuPlacement, hitTestTransforms, movedTransform, newSourceId, resizedTransform, transformChanged,
} from '../../src/main/recorder/stage-rules.js';
import { fillSeams } from '../../src/main/wiring.js';
import { MemoryStorage, installFakeDocument } from '../support/fake-dom.mjs';

// An undo redraws the scene, which reaches the other tabs through their seams, as boot fills them.
fillSeams();

const box = (x, y, w, h) => ({ x, y, w, h });
const round = (t) => Object.fromEntries(Object.entries(t).map(([k, v]) => [k, Math.round(v * 1000) / 1000]));

describe('moving a layer', () => {
  test('snap to the frame edges, left before right, then the -80..95 stop', () => {
    const cases = [
      // [orig, dx, dy, expected]
      [box(10, 10, 20, 20), -8.6, 0, box(0, 10, 20, 20)],          // left edge within 1.5 of 0
      [box(10, 10, 20, 20), -11.4, 0, box(0, 10, 20, 20)],         // just past 0, still within 1.5
      [box(10, 10, 20, 20), -8.4, 0, box(1.6, 10, 20, 20)],        // 1.6 away: no snap
      [box(10, 10, 20, 20), 69, 0, box(80, 10, 20, 20)],           // right edge at 99 snaps x to 100 - w
      [box(10, 10, 20, 20), 71.4, 0, box(80, 10, 20, 20)],
      [box(10, 10, 98.8, 20), -9, 0, box(0, 10, 98.8, 20)],        // both edges near: the left wins
      [box(10, 10, 20, 20), 0, -9, box(10, 0, 20, 20)],            // the same for y
      [box(10, 10, 20, 20), 0, 69.5, box(10, 80, 20, 20)],
      [box(10, 10, 20, 20), -200, -200, box(-80, -80, 20, 20)],    // stops
      [box(10, 10, 20, 20), 200, 200, box(95, 95, 20, 20)],
    ];
    for (const [orig, dx, dy, want] of cases) {
      assert.deepEqual(round(movedTransform(orig, dx, dy)), want, `${JSON.stringify(orig)} by ${dx},${dy}`);
    }
  });
});

describe('resizing a layer', () => {
  test('each handle moves its own edges within their limits', () => {
    const o = box(20, 20, 30, 30);
    const cases = [
      ['mr', 300, 0, box(20, 20, 200, 30)],       // right handle stops at 200
      ['mr', -300, 0, box(20, 20, 8, 30)],        // and at 8
      ['bc', 0, 300, box(20, 20, 30, 200)],
      ['bc', 0, -300, box(20, 20, 30, 8)],
      ['mr', 49, 0, box(20, 20, 80, 30)],         // right edge at 99: snaps to the frame's edge
      ['ml', 300, 0, box(42, 20, 8, 30)],         // left handle: the right edge stays put
      ['ml', -400, 0, box(-380, 20, 430, 30)],    // and grows past 200
      ['tc', 0, 300, box(20, 42, 30, 8)],
      ['tc', 0, -400, box(20, -380, 30, 430)],
      ['ml', -19, 0, box(0, 20, 50, 30)],         // left edge within 1.5 of 0: widened to the frame
      ['tl', -5, -5, box(15, 15, 35, 35)],
      ['br', 5, 5, box(20, 20, 35, 35)],
      ['tr', 5, -5, box(20, 15, 35, 35)],
      ['bl', -5, 5, box(15, 20, 35, 35)],
    ];
    for (const [dir, dx, dy, want] of cases) assert.deepEqual(round(resizedTransform(o, dir, dx, dy)), want, dir);
  });

  test('x = 93 with w = 8: the snap after the clamp leaves w at 7', () => {
    assert.deepEqual(round(resizedTransform(box(93, 0, 8, 8), 'mr', 0.2, 0)), box(93, 0, 7, 8));
  });

  test('a change counts only beyond 0.05', () => {
    assert.equal(transformChanged(box(1, 1, 1, 1), box(1.04, 0.96, 1, 1.03)), false);
    assert.equal(transformChanged(box(1, 1, 1, 1), box(1, 1, 1.06, 1)), true);
  });
});

describe('hit test and menu placement', () => {
  test('the upper visible visual layer containing the point, edges included', () => {
    const s = (id, type, t, visible = true) => ({ id, type, visible, transform: t });
    const sources = [s('low', 'display_capture', box(0, 0, 100, 100)), s('text', 'text_gdi', box(10, 10, 20, 20)),
      s('hidden', 'image_overlay', box(0, 0, 50, 50), false), s('mic', 'audio_input', box(0, 0, 100, 100))];
    const hit = (x, y) => hitTestTransforms(sources, VISUAL_SOURCE_TYPES, x, y)?.id ?? null;
    assert.equal(hit(15, 15), 'text');
    assert.equal(hit(30, 30), 'text');
    assert.equal(hit(31, 30), 'low');
    assert.equal(hit(101, 50), null);
  });

  test('the menu stays 8 px inside the window; unmeasured it counts as 184 x 270', () => {
    const cases = [
      [[100, 100, 180, 300, 1360, 860], { left: 100, top: 100 }],
      [[1300, 800, 180, 300, 1360, 860], { left: 1172, top: 552 }],
      [[1300, 800, 0, 0, 1360, 860], { left: 1168, top: 582 }],
      [[2, 3, 180, 300, 1360, 860], { left: 8, top: 8 }],
      [[50, 50, 180, 300, 150, 200], { left: 8, top: 8 }],
    ];
    for (const [args, want] of cases) assert.deepEqual(contextMenuPlacement(...args), want, args.join(','));
  });

  test('new ids: src_, the time, five base-36 characters', () => {
    assert.equal(newSourceId(1700000000000, () => 0.999), 'src_1700000000000_zzzzz');
    assert.match(newSourceId(), /^src_\d+_[0-9a-z]{5}$/);
  });
});

describe('scene undo history', () => {
  let toasts;
  beforeEach(() => {
    toasts = installFakeDocument();
    initState(new MemoryStorage());
    sceneUndoStack.length = 0;
    sceneRedoStack.length = 0;
  });
  const rename = (name) => {
    pushSceneUndo(`Rename ${state.sceneSources[0].name}`);
    state.sceneSources[0].name = name;
  };

  test('41 changes keep 40 steps; the 41st undo says "Nothing to undo"', () => {
    const first = state.sceneSources[0].name;
    for (let i = 1; i <= 41; i += 1) rename(`n${i}`);
    assert.equal(sceneUndoStack.length, MAX_UNDO_HISTORY);
    for (let i = 0; i < 40; i += 1) undoSceneAction();
    assert.equal(state.sceneSources[0].name, 'n1');   // the change from the first name is gone
    assert.notEqual(state.sceneSources[0].name, first);
    undoSceneAction();
    const texts = toasts().map((t) => t.text);
    assert.equal(texts.length, 41);
    assert.equal(texts[0], 'Undid: Rename n40');
    assert.equal(texts.at(-1), 'Nothing to undo');
  });

  test('undo and redo restore sources and selection; a new change empties redo', () => {
    state.selectedSourceId = state.sceneSources[0].id;
    pushSceneUndo('Delete Mic / Aux');
    const removed = state.sceneSources.shift();
    state.selectedSourceId = null;
    undoSceneAction();
    assert.equal(state.sceneSources[0].id, removed.id);
    assert.equal(state.selectedSourceId, removed.id);
    redoSceneAction();
    assert.equal(state.sceneSources.some((s) => s.id === removed.id), false);
    assert.equal(state.selectedSourceId, null);
    undoSceneAction();
    rename('x');
    assert.equal(sceneRedoStack.length, 0);
    const before = toasts().length;
    redoSceneAction();
    assert.equal(toasts().length, before);   // silent
    assert.deepEqual(toasts().map((t) => t.text),
      ['Undid: Delete Mic / Aux', 'Redid: Delete Mic / Aux', 'Undid: Delete Mic / Aux']);
  });

  test('a snapshot is a deep copy labelled "Action" by default', async () => {
    const { cloneSceneSnapshot } = await import('../../src/main/recorder/stage-edit.js');
    const snap = cloneSceneSnapshot();
    state.sceneSources[0].config.volume = 3;
    assert.equal(snap.label, 'Action');
    assert.notEqual(snap.sceneSources[0].config.volume, 3);
  });
});
