// One model of a frame at a moment: picture opacity and motion, a full-frame flash, the sound's
// gain, the grade's CSS filter list and text-layer animation. The stage and the export only map
// these values onto their medium. Times are seconds on the source video's timeline.
import { lookFilterText } from './catalogues.js';

const clamp01 = (v) => Math.min(1, Math.max(0, v));
const num = (v, fallback) => (typeof v === 'number' && Number.isFinite(v) ? v : fallback);
const isSet = (type) => typeof type === 'string' && type !== '' && type !== 'none';

export function neutralMotionEffect() {
  return { opacity: 1, scaleMul: 1, txPct: 0, tyPct: 0, rotDeg: 0, extraBlur: 0, flashOverlay: null };
}

export function evaluateTransitionOrAnimEffect(kind, progress, isOut) {
  const p = clamp01(num(progress, 0));
  const q = 1 - p;
  const fx = neutralMotionEffect();
  switch (kind) {
    case 'fade':
    case 'dissolve':
      fx.opacity = p;
      break;
    case 'fade_black':
      fx.flashOverlay = { color: '#000000', alpha: q };
      break;
    case 'flash':
    case 'flash_white':
      fx.flashOverlay = { color: '#ffffff', alpha: 0.92 * q };
      break;
    case 'zoom':
    case 'zoom_in':
      fx.scaleMul = isOut ? 1 + 0.45 * q : 0.65 + 0.35 * p;
      fx.opacity = Math.min(1, 1.4 * p);
      break;
    case 'zoom_out':
      fx.scaleMul = 1.45 - 0.45 * p;
      fx.opacity = Math.min(1, 1.4 * p);
      break;
    case 'slide_left':
      fx.txPct = isOut ? -45 * q : 45 * q;
      fx.opacity = Math.min(1, 1.5 * p);
      break;
    case 'slide_right':
      fx.txPct = isOut ? 45 * q : -45 * q;
      fx.opacity = Math.min(1, 1.5 * p);
      break;
    case 'slide_up':
    case 'slide_down':
      fx.tyPct = 40 * q;
      fx.opacity = Math.min(1, 1.5 * p);
      break;
    case 'blur':
    case 'blur_cut':
      fx.extraBlur = 14 * q;
      fx.opacity = Math.min(1, 1.3 * p);
      break;
    case 'spin':
      fx.rotDeg = -28 * q;
      fx.scaleMul = 0.78 + 0.22 * p;
      fx.opacity = Math.min(1, 1.5 * p);
      break;
    case 'glitch_cut':
      fx.txPct = Math.sin(48 * q) * q * 6;
      fx.extraBlur = 4 * q;
      break;
    default:
      break;
  }
  return fx;
}

// Strength of the project's visual effect, 0..1; a record without intensity counts as 60.
export function effectStrength(proj) {
  return num(proj?.effect?.intensity, 60) / 100;
}

export function vignetteAmount(proj) {
  const fromGrade = num(proj?.adjust?.vignette, 0) / 100;
  return proj?.effect?.type === 'vignette' ? Math.max(fromGrade, effectStrength(proj)) : fromGrade;
}

function merge(state, fx) {
  state.opacity *= fx.opacity;
  state.scaleMul *= fx.scaleMul;
  state.txPct += fx.txPct;
  state.tyPct += fx.tyPct;
  state.rotDelta += fx.rotDeg;
  state.extraBlur += fx.extraBlur;
  if (fx.flashOverlay && fx.flashOverlay.alpha > (state.overlay?.alpha ?? 0)) state.overlay = { ...fx.flashOverlay };
}

export function computeFrameCompositorState(proj, t) {
  const p = proj ?? {};
  const tIn = num(p.trimIn, 0);
  const tOut = Math.max(tIn + 0.1, num(p.trimOut, num(p.duration, 1)));
  const elapsed = Math.max(0, t - tIn);
  const remaining = Math.max(0, tOut - t);
  const span = Math.max(0.1, tOut - tIn);

  const s = {
    opacity: num(p.transform?.opacity, 100) / 100,
    scaleMul: 1, txPct: 0, tyPct: 0, rotDelta: 0, extraBlur: 0, overlay: null, audioGain: 1,
  };

  const tr = p.transition ?? {};
  const d = Math.max(0.15, num(tr.duration, 0.6));
  if (isSet(tr.inType) && elapsed < d) merge(s, evaluateTransitionOrAnimEffect(tr.inType, elapsed / d, false));
  if (isSet(tr.outType) && remaining < d) merge(s, evaluateTransitionOrAnimEffect(tr.outType, remaining / d, true));

  const cuts = p.cutTransitions && typeof p.cutTransitions === 'object' ? p.cutTransitions : {};
  for (const [key, ct] of Object.entries(cuts)) {
    if (!isSet(ct?.type)) continue;
    const c = Number(key);
    if (!Number.isFinite(c)) continue;
    const h = Math.max(0.1, num(ct.duration, 0.5) / 2);
    const dist = Math.abs(t - c);
    if (dist < h) merge(s, evaluateTransitionOrAnimEffect(ct.type, dist / h, t < c));
  }

  const an = p.animation ?? {};
  const a = Math.max(0.15, num(an.duration, 0.6));
  if (isSet(an.inType) && elapsed < a) merge(s, evaluateTransitionOrAnimEffect(an.inType, elapsed / a, false));
  if (isSet(an.outType) && remaining < a) merge(s, evaluateTransitionOrAnimEffect(an.outType, remaining / a, true));

  const e = elapsed;
  switch (an.comboType) {
    case 'pulse': s.scaleMul *= 1 + 0.035 * Math.sin(6.5 * e); break;
    case 'shake': s.txPct += 0.9 * Math.sin(37 * e); s.tyPct += 0.9 * Math.cos(43 * e); break;
    case 'ken_burns': s.scaleMul *= 1 + (0.14 * e) / span; break;
    case 'rock': s.rotDelta += 2.6 * Math.sin(3.2 * e); break;
    default: break;
  }

  const strength = effectStrength(p);
  if (p.effect?.type === 'shake' && strength > 0) {
    const amp = 1.8 * strength;
    s.txPct += amp * Math.sin(41 * t);
    s.tyPct += amp * Math.cos(33 * t);
  }

  const au = p.audio ?? {};
  let gain = au.muted ? 0 : Math.min(2, Math.max(0, num(au.volume, 100) / 100));
  const fadeIn = num(au.fadeIn, 0);
  const fadeOut = num(au.fadeOut, 0);
  if (gain > 0 && fadeIn > 0 && elapsed < fadeIn) gain *= elapsed / fadeIn;
  if (gain > 0 && fadeOut > 0 && remaining < fadeOut) gain *= Math.max(0, remaining / fadeOut);
  s.audioGain = gain;
  return s;
}

export function computeEditorFilterString(proj) {
  const adj = proj?.adjust ?? {};
  const v = (key) => num(adj[key], 0);
  const b = Math.max(0.2, 1 + v('bright') / 100 + v('highlights') / 280 - v('shadows') / 360);
  const c = Math.max(0.2, 1 + v('contrast') / 100 + v('shadows') / 260);
  const sat = Math.max(0, 1 + v('sat') / 100);
  const sepia = v('temp') > 0 ? Math.min(0.65, v('temp') / 95) : 0;
  const hue = (v('temp') < 0 ? 0.55 * v('temp') : 0) + 1.1 * v('tint');
  const blur = Math.max(0, v('blur'));

  const terms = [];
  if (Math.abs(b - 1) > 0.005) terms.push(`brightness(${b.toFixed(3)})`);
  if (Math.abs(c - 1) > 0.005) terms.push(`contrast(${c.toFixed(3)})`);
  if (Math.abs(sat - 1) > 0.005) terms.push(`saturate(${sat.toFixed(3)})`);
  if (sepia > 0.005) terms.push(`sepia(${sepia.toFixed(3)})`);
  if (Math.abs(hue) > 0.5) terms.push(`hue-rotate(${hue.toFixed(1)}deg)`);
  if (blur > 0.05) terms.push(`blur(${blur.toFixed(1)}px)`);

  const look = proj?.filter?.type;
  if (isSet(look) && num(proj.filter.strength, 80) > 0) {
    const text = lookFilterText(look);
    if (text) terms.push(text);
  }
  const strength = effectStrength(proj);
  if (proj?.effect?.type === 'bloom' && strength > 0) {
    const k = 0.25 * strength;
    terms.push(`brightness(${(1 + k).toFixed(2)}) contrast(${(1 + k / 2).toFixed(2)})`);
  }
  return terms.join(' ');
}

// How a text layer animates at t: opacity, scale, pixels below its place, characters shown.
export function computeTextLayerAnimation(layer, t) {
  const text = String(layer?.text ?? '');
  const start = num(layer?.start, 0);
  const end = num(layer?.end, start);
  const elapsed = Math.max(0, t - start);
  const remaining = Math.max(0, end - t);
  const len = end - start;
  const d = Math.min(0.45, Math.max(0.15, 0.25 * len));
  const out = { visible: start <= t && t <= end, opacity: 1, scale: 1, dyPx: 0, text };
  switch (layer?.anim) {
    case 'fade':
      out.opacity = Math.min(1, elapsed / d, remaining / d);
      break;
    case 'pop': {
      const p = Math.min(1, elapsed / d);
      out.scale = 0.65 + 0.35 * p;
      out.opacity = Math.min(1, 1.4 * p, remaining / d);
      break;
    }
    case 'slideUp': {
      const p = Math.min(1, elapsed / d);
      out.dyPx = (1 - p) * 24;
      out.opacity = Math.min(1, 1.4 * p, remaining / d);
      break;
    }
    case 'typewriter': {
      const p = Math.min(1, elapsed / Math.max(0.35, Math.min(1.5, 0.55 * len)));
      const chars = Array.from(text);
      out.text = chars.slice(0, Math.max(1, Math.round(p * chars.length))).join('');
      break;
    }
    default:
      break;
  }
  return out;
}
