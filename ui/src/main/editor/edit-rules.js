// The editing rules of the workspace, free of the DOM: the timeline's axis and drags, split and
// Delete, new text layers, trims, the output length and the stage's CSS values. Each takes the
// project (or plain numbers) and returns values; the view modules apply them.
import { lookFilterText } from './catalogues.js';
import { effectStrength, vignetteAmount } from './frame-compositor.js';

export const num = (v, fallback) => (typeof v === 'number' && Number.isFinite(v) ? v : fallback);
export const clamp = (v, lo, hi) => Math.min(hi, Math.max(lo, v));
export const round2 = (v) => Math.round(v * 100) / 100;

// Seconds the timeline's axis spans: the whole source clip.
export function timelineSpan(proj, edDuration) {
  return Math.max(0.1, edDuration || num(proj?.duration, 0) || 1);
}

export function trimBounds(proj, edDuration) {
  const tIn = num(proj?.trimIn, 0);
  const tOut = num(proj?.trimOut, 0) || edDuration || 0;
  return { tIn, tOut };
}

export const projectRate = (proj) => num(proj?.speed?.rate, 1);

// The parts of the source the edit keeps, in order: the trimmed span less its deleted ranges
// (ranges that overlap, or one added twice, count once; their parts outside the span not at all).
export function keptSegments(proj, edDuration) {
  const { tIn, tOut } = trimBounds(proj, edDuration);
  const ranges = (proj?.deletedRanges ?? [])
    .map((r) => [Math.max(tIn, num(r?.start, 0)), Math.min(tOut, num(r?.end, 0))])
    .filter(([a, b]) => b > a)
    .sort((x, y) => x[0] - y[0]);
  const parts = [];
  let from = tIn;
  for (const [a, b] of ranges) {
    if (a > from) parts.push({ start: from, end: a });
    from = Math.max(from, b);
  }
  if (tOut > from) parts.push({ start: from, end: tOut });
  return parts;
}

// Seconds of the source the edit keeps.
export function keptSourceSpan(proj, edDuration) {
  return keptSegments(proj, edDuration).reduce((sum, part) => sum + part.end - part.start, 0);
}

// Length of the edit in seconds: the span it keeps, played at the project's rate.
export function outputDuration(proj, edDuration) {
  return keptSourceSpan(proj, edDuration) / Math.max(0.25, projectRate(proj));
}

// The split a press of B would make at time t: { ok, t } or { ok: false, reason }.
export function splitAt(proj, t, edDuration) {
  const at = round2(t);
  const { tIn, tOut } = trimBounds(proj, edDuration);
  if (at <= tIn + 0.2 || at >= tOut - 0.2) return { ok: false, reason: 'Move playhead inside the clip to split' };
  if ((proj.cuts ?? []).some((c) => Math.abs(c - at) < 0.2)) return { ok: false, reason: 'Already split at this timestamp' };
  return { ok: true, t: at };
}

// What Delete does to the segment under t. Returns null when t lies in no segment; otherwise
// { kind: 'first' | 'last' | 'middle', changes } with the project fields to assign.
export function segmentDeletion(proj, t, edDuration) {
  const cuts = (proj.cuts ?? []).filter((c) => Number.isFinite(c));
  if (!cuts.length) return null;
  const { tIn, tOut } = trimBounds(proj, edDuration);
  const points = [tIn, ...cuts, tOut].sort((a, b) => a - b);
  const k = points.findIndex((p, i) => i < points.length - 1 && p <= t && t <= points[i + 1]);
  if (k < 0) return null;
  if (k === 0) {
    return { kind: 'first', changes: { trimIn: points[1], cuts: cuts.filter((c) => c > points[1] + 0.05) } };
  }
  if (k === points.length - 2) {
    return { kind: 'last', changes: { trimOut: points[k], cuts: cuts.filter((c) => c < points[k] - 0.05) } };
  }
  const ranges = Array.isArray(proj.deletedRanges) ? proj.deletedRanges : [];
  return { kind: 'middle', changes: { deletedRanges: [...ranges, { start: points[k], end: points[k + 1] }] } };
}

// Cuts the timeline draws (strictly inside the trimmed span, off its ends by 0.05 s).
export function visibleCuts(proj, edDuration) {
  const { tIn, tOut } = trimBounds(proj, edDuration);
  return (proj.cuts ?? []).filter((c) => c > tIn + 0.05 && c < tOut - 0.05);
}

// Where playback continues from t: the end of a deleted range t lies in (up to 0.04 s before
// its end), never past `limit`; t itself otherwise.
export function skipDeletedRange(proj, t, limit) {
  for (const r of proj?.deletedRanges ?? []) {
    if (t >= r.start && t < r.end - 0.04) return Math.min(r.end, limit);
  }
  return t;
}

// The time span of a new text layer dropped at the playhead.
export function newTextLayerSpan(trimIn, currentTime, edDuration) {
  const D = Math.max(2, edDuration || 10);
  const t0 = Math.max(num(trimIn, 0), num(currentTime, 0));
  const start = clamp(round2(t0), 0, D - 0.5);
  const end = Math.min(D, round2(start + Math.min(3.5, Math.max(1.2, 0.25 * D))));
  return { start, end };
}

// A timeline text drag: the layer's new span for mode "move", "left" or "right" after dt seconds.
export function dragTextSpan(mode, startAtPress, endAtPress, dt, edDuration) {
  const D = Math.max(0.5, edDuration || 10);
  if (mode === 'move') {
    const len = endAtPress - startAtPress;
    const start = round2(clamp(startAtPress + dt, 0, D - len));
    return { start, end: round2(start + len) };
  }
  if (mode === 'left') return { start: round2(clamp(startAtPress + dt, 0, endAtPress - 0.25)), end: endAtPress };
  return { start: startAtPress, end: round2(clamp(endAtPress + dt, startAtPress + 0.25, D)) };
}

// A stage text drag: the layer's new point in percent, kept between 5 and 95.
export function dragTextPoint(xAtPress, yAtPress, dxPx, dyPx, stageW, stageH) {
  return {
    x: clamp(xAtPress + (dxPx / Math.max(1, stageW)) * 100, 5, 95),
    y: clamp(yAtPress + (dyPx / Math.max(1, stageH)) * 100, 5, 95),
  };
}

export const clampTrimIn = (t, trimOut) => clamp(t, 0, trimOut - 0.2);
export const clampTrimOut = (t, trimIn, edDuration) => clamp(t, trimIn + 0.2, edDuration);

// "↻ 90°": a quarter turn, kept in -180..180.
export function rotateQuarter(r) {
  const next = (num(r, 0) + 90) % 360;
  return next > 180 ? next - 360 : next;
}

// The Type panel's In and Out fields.
export function textLayerStartFromField(value, end) {
  const n = Number.parseFloat(value);
  return clamp(Number.isFinite(n) ? n : 0, 0, end - 0.2);
}
export function textLayerEndFromField(value, start, edDuration) {
  const M = Math.max(0.5, edDuration || 10);
  const n = Number.parseFloat(value);
  return clamp(Number.isFinite(n) ? n : M, start + 0.2, M);
}

// Base heights (percent) of the audio lane's 64 decorative bars.
export const AUDIO_BAR_BASES = Array.from({ length: 64 }, (_, k) => 22 + Math.round(72 * Math.abs(Math.sin(0.72 * k) * Math.cos(0.29 * k))));

export function audioBarScale(proj) {
  return proj?.audio?.muted ? 0.06 : Math.min(1.4, num(proj?.audio?.volume, 100) / 100);
}

// ---- stage values

export function stageVideoStyle(proj, c) {
  const tr = proj.transform ?? {};
  const base = num(tr.scale, 100) / 100 * c.scaleMul;
  const sx = tr.flipH ? -base : base;
  const sy = tr.flipV ? -base : base;
  const r = num(tr.rotate, 0) + c.rotDelta;
  return {
    transform: `translate(${num(tr.x, 0)}px, ${num(tr.y, 0)}px) translate(${c.txPct.toFixed(2)}%, ${c.tyPct.toFixed(2)}%) scale(${sx.toFixed(3)}, ${sy.toFixed(3)}) rotate(${r.toFixed(2)}deg)`,
    opacity: String(clamp(c.opacity, 0, 1)),
    mixBlendMode: tr.blend || 'normal',
  };
}

// The CSS filter list of a frame: the grade and look, then the transition's blur.
export function frameFilterText(gradeFilter, extraBlur) {
  const parts = gradeFilter ? [gradeFilter] : [];
  if (extraBlur > 0.1) parts.push(`blur(${extraBlur.toFixed(1)}px)`);
  return parts.join(' ') || 'none';
}

export function stageEffectLayers(proj) {
  const s = effectStrength(proj);
  const v = vignetteAmount(proj);
  const type = proj.effect?.type;
  const layers = [];
  if (v > 0.01) layers.push(`radial-gradient(circle, transparent ${Math.round(62 - 26 * v)}%, rgba(0,0,0,${(0.88 * v).toFixed(2)}) 100%)`);
  if (type === 'letterbox' && s > 0) {
    const h = Math.round(6 + 8 * s);
    layers.push(`linear-gradient(to bottom, #000 ${h}%, transparent ${h}%, transparent ${100 - h}%, #000 ${100 - h}%)`);
  }
  if (type === 'scanlines' && s > 0) {
    const a = (0.38 * s).toFixed(2);
    layers.push(`repeating-linear-gradient(to bottom, transparent 0px, transparent 2px, rgba(0,0,0,${a}) 2px, rgba(0,0,0,${a}) 4px)`);
  }
  if (type === 'grain' && s > 0) layers.push(`repeating-radial-gradient(circle at 20% 30%, rgba(255,255,255,${(0.08 * s).toFixed(2)}) 0, transparent 2px)`);
  let shadow = 'none';
  if (type === 'chromatic' && s > 0) {
    const d = 3 * s;
    const a = (0.28 * s).toFixed(2);
    shadow = `inset ${d.toFixed(1)}px 0 0 rgba(255,40,80,${a}), inset ${(-d).toFixed(1)}px 0 0 rgba(40,210,255,${a})`;
  }
  return { background: layers.length ? layers.join(', ') : 'none', boxShadow: shadow };
}

// The look's filter text for a tile preview ("none" for the empty one).
export const lookPreviewFilter = (id) => lookFilterText(id) || 'none';
