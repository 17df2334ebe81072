// The export's own filter: pixels worked out by hand from the Filter Effects formulas.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { ED_FILTERS } from '../../src/main/editor/catalogues.js';
import { applyCanvasFilter, compileCanvasFilter } from '../../src/main/editor/canvas-filter.js';
import { computeEditorFilterString } from '../../src/main/editor/frame-compositor.js';
import { frameFilterText } from '../../src/main/editor/edit-rules.js';

const image = (width, height, fill = () => [0, 0, 0, 0]) => {
  const data = new Uint8ClampedArray(width * height * 4);
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) data.set(fill(x, y), (y * width + x) * 4);
  }
  return { data, width, height };
};
const filtered = (text, rgb) => {
  const img = image(1, 1, () => [...rgb, 255]);
  applyCanvasFilter(img, compileCanvasFilter(text));
  return [...img.data.slice(0, 3)];
};
const pixel = (img, x, y) => [...img.data.slice((y * img.width + x) * 4, (y * img.width + x) * 4 + 4)];

describe('compileCanvasFilter and applyCanvasFilter', () => {
  test('each function the editor writes, on one pixel', () => {
    const cases = [
      ['brightness(1.5)', [100, 150, 200], [150, 225, 255]],
      ['contrast(1.5)', [100, 150, 200], [86, 161, 236]],
      ['contrast(0.5)', [0, 128, 255], [64, 128, 191]],
      ['grayscale(1)', [255, 0, 0], [54, 54, 54]],
      ['grayscale(0.5)', [255, 0, 0], [155, 27, 27]],
      ['sepia(1)', [255, 255, 255], [255, 255, 239]],
      ['saturate(0)', [255, 0, 0], [54, 54, 54]],
      ['saturate(1.5)', [100, 150, 200], [79, 154, 229]],
      ['hue-rotate(180deg)', [255, 0, 0], [0, 109, 109]],
      ['hue-rotate(90deg)', [0, 0, 255], [255, 0, 37]],
      ['blur(0px)', [1, 2, 3], [1, 2, 3]],
    ];
    for (const [text, input, expected] of cases) assert.deepEqual(filtered(text, input), expected, text);
  });

  test('each step is clipped before the next, as a browser clips between filter primitives', () => {
    // unclipped these would cancel out
    assert.deepEqual(filtered('brightness(2) brightness(0.5)', [200, 100, 50]), [128, 100, 50]);
    assert.deepEqual(filtered('saturate(2) saturate(0.5)', [255, 0, 0]), [155, 27, 27]);
    // a matrix that stays inside 0..1 merges with the next one and gives the same pixels
    assert.deepEqual(compileCanvasFilter('grayscale(1) sepia(1)').length, 1);
    assert.deepEqual(filtered('grayscale(1) sepia(1)', [255, 0, 0]), filtered('sepia(1)', [54, 54, 54]));
    assert.deepEqual(compileCanvasFilter('contrast(1.2) brightness(0.9) contrast(1.1)').length, 1);
  });

  test('no filter, and functions it cannot apply are refused rather than dropped', () => {
    for (const text of ['', 'none', '  ']) assert.deepEqual(compileCanvasFilter(text), [], text);
    for (const text of ['invert(1)', 'drop-shadow(2px 2px red)', 'url(#grade)', 'blur(2em)', 'brightness(1.1', 'saturate(1.2) junk']) {
      assert.throws(() => compileCanvasFilter(text), Error, text);
    }
  });

  test('every look and a full grade with a transition blur compile', () => {
    for (const look of ED_FILTERS) {
      const proj = { filter: { type: look.id, strength: 80 }, effect: { type: 'bloom', intensity: 60 } };
      assert.ok(compileCanvasFilter(frameFilterText(computeEditorFilterString(proj), 5)).length > 0, look.id);
    }
    const grade = { adjust: { bright: 20, contrast: -30, sat: 40, temp: 30, tint: 10, blur: 2, highlights: 10, shadows: 10 } };
    const text = frameFilterText(computeEditorFilterString(grade), 3.5);
    for (const fn of ['brightness', 'contrast', 'saturate', 'sepia', 'hue-rotate', 'blur']) assert.ok(text.includes(`${fn}(`), text);
    const cold = frameFilterText(computeEditorFilterString({ adjust: { temp: -40 } }), 0);
    assert.match(cold, /hue-rotate\(-22\.0deg\)/);
    assert.ok(compileCanvasFilter(text).some((s) => s.kind === 'blur'));
    compileCanvasFilter(cold);
  });

  test('blur keeps a flat area, spreads a dot evenly and fades the edge into transparency', () => {
    const flat = image(40, 40, () => [10, 200, 30, 255]);
    applyCanvasFilter(flat, compileCanvasFilter('blur(2px)'));
    assert.deepEqual(pixel(flat, 20, 20), [10, 200, 30, 255]);
    const edge = pixel(flat, 0, 20);
    assert.deepEqual(edge.slice(0, 3), [10, 200, 30]);
    assert.ok(edge[3] > 100 && edge[3] < 200, `edge alpha ${edge[3]}`);

    const dot = image(41, 41, (x, y) => (x === 20 && y === 20 ? [255, 255, 255, 255] : [0, 0, 0, 0]));
    applyCanvasFilter(dot, compileCanvasFilter('blur(3px)'));
    let mass = 0;
    for (let i = 3; i < dot.data.length; i += 4) mass += dot.data[i];
    assert.ok(Math.abs(mass - 255) < 20, `alpha sum ${mass}`);
    assert.deepEqual(pixel(dot, 20, 20).slice(0, 3), [255, 255, 255]);
    assert.deepEqual(pixel(dot, 17, 20), pixel(dot, 23, 20));
    assert.deepEqual(pixel(dot, 20, 17), pixel(dot, 20, 23));
    assert.ok(pixel(dot, 20, 20)[3] > pixel(dot, 23, 20)[3]);
    assert.ok(pixel(dot, 23, 20)[3] > 0);
    assert.equal(pixel(dot, 32, 20)[3], 0);
  });
});
