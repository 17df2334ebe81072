// The frame model on the moments its behaviour is known by.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import {
  computeEditorFilterString, computeFrameCompositorState, computeTextLayerAnimation, effectStrength, vignetteAmount,
} from '../../src/main/editor/frame-compositor.js';
import { createBlankEditorProject } from '../../src/main/editor/project-model.js';

const near = (actual, expected, label) => assert.ok(Math.abs(actual - expected) < 1e-9, `${label}: ${actual} != ${expected}`);
const project = (over = {}) => ({ ...createBlankEditorProject(), duration: 10, trimOut: 10, ...over });

describe('computeFrameCompositorState', () => {
  test('all defaults are neutral at any time', () => {
    for (const t of [0, 0.1, 5, 9.95, 10, 12]) {
      const s = computeFrameCompositorState(project(), t);
      assert.deepEqual(s, { opacity: 1, scaleMul: 1, txPct: 0, tyPct: 0, rotDelta: 0, extraBlur: 0, overlay: null, audioGain: 1 }, `t=${t}`);
    }
    assert.equal(computeEditorFilterString(project()), '');
  });

  test('an intro fade to black is measured from trimIn', () => {
    const s = computeFrameCompositorState(project({ trimIn: 2, transition: { inType: 'fade_black', outType: 'none', duration: 0.6 } }), 2.3);
    assert.equal(s.overlay.color, '#000000');
    near(s.overlay.alpha, 0.5, 'alpha');
    assert.equal(s.opacity, 1);
  });

  test('a cut transition spans its duration centred on the cut', () => {
    const proj = project({ cutTransitions: { 5: { type: 'flash_white', duration: 1.0 } } });
    const alpha = (t) => computeFrameCompositorState(proj, t).overlay?.alpha ?? null;
    near(alpha(5), 0.92, 't=5');
    near(alpha(4.75), 0.46, 't=4.75');
    near(alpha(5.25), 0.46, 't=5.25');
    for (const t of [5.5, 5.8, 4.5, 4]) assert.equal(alpha(t), null, `t=${t}`);
  });

  test('gain: boost, fade-in, mute', () => {
    const audio = { volume: 200, fadeIn: 2, fadeOut: 0, muted: false };
    const gain = (t, a = audio) => computeFrameCompositorState(project({ trimIn: 1, audio: a }), t).audioGain;
    near(gain(2), 1, '1 s after trimIn');
    near(gain(3), 2, '2 s after trimIn');
    near(gain(6), 2, 'later');
    assert.equal(gain(1.5, { ...audio, muted: true, fadeOut: 3 }), 0);
    assert.equal(gain(5, { volume: 900 }), 2, 'clamped to 2');
  });

  test('the outgoing side of zoom grows to 1.45 as the clip ends', () => {
    const s = computeFrameCompositorState(project({ transition: { inType: 'none', outType: 'zoom_in', duration: 0.6 } }), 10);
    near(s.scaleMul, 1.45, 'scale at the end');
  });

  test('letterbox and effect strength', () => {
    assert.equal(effectStrength(project({ effect: { type: 'letterbox', intensity: 0 } })), 0);
    assert.equal(effectStrength({ effect: { type: 'letterbox' } }), 0.6);
    near(vignetteAmount(project({ effect: { type: 'vignette', intensity: 30 }, adjust: { vignette: 50 } })), 0.5, 'vignette');
    const shake0 = computeFrameCompositorState(project({ effect: { type: 'shake', intensity: 0 } }), 3.3);
    assert.equal(shake0.txPct, 0);
  });
});

describe('computeEditorFilterString', () => {
  const grade = (adjust, over = {}) => computeEditorFilterString(project({ adjust, ...over }));
  test('grade terms', () => {
    assert.equal(grade({ temp: -20, tint: 10 }), '');
    assert.equal(grade({ temp: 19 }), 'sepia(0.200)');
    assert.equal(grade({ bright: 10, highlights: 28, shadows: 0 }), 'brightness(1.200)');
    assert.equal(grade({ temp: -20 }), 'hue-rotate(-11.0deg)');
    assert.equal(grade({ blur: 2.5, sat: -100 }), 'saturate(0.000) blur(2.5px)');
  });
  test('looks and bloom', () => {
    assert.equal(grade({}, { filter: { type: 'noir', strength: 0 } }), '');
    assert.equal(grade({}, { filter: { type: 'noir', strength: 2 } }), 'grayscale(1) contrast(1.28) brightness(0.96)');
    assert.equal(grade({}, { filter: { type: 'sparkly', strength: 80 } }), '');
    assert.equal(grade({}, { effect: { type: 'bloom', intensity: 100 } }), 'brightness(1.25) contrast(1.13)');
  });
});

describe('computeTextLayerAnimation', () => {
  test('typewriter over 4 s', () => {
    const layer = { text: 'WATCH THIS', start: 0, end: 4, anim: 'typewriter' };
    assert.equal(computeTextLayerAnimation(layer, 0).text, 'W');
    assert.equal(computeTextLayerAnimation(layer, 1.5).text, 'WATCH THIS');
    assert.equal(computeTextLayerAnimation(layer, 3.9).opacity, 1);
  });
  test('fade, pop and slideUp', () => {
    const layer = (anim) => ({ text: 'x', start: 1, end: 3, anim });
    near(computeTextLayerAnimation(layer('fade'), 1.225).opacity, 0.5, 'fade in halfway');
    near(computeTextLayerAnimation(layer('pop'), 1).scale, 0.65, 'pop start');
    near(computeTextLayerAnimation(layer('slideUp'), 1).dyPx, 24, 'slide start');
    assert.equal(computeTextLayerAnimation(layer('fade'), 3.5).visible, false);
  });
});
