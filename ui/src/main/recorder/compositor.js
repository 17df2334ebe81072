// Stage compositor: draws the scene's visible sources as stage layers, and the text style and
// colour rules shared with the properties dialog and the editor.
import { TEXT_FONT_OPTIONS } from '../settings/fonts.js';
import { standIn } from '../stand-in.js';

export const DEFAULT_TEXT_FALLBACK = 'REC • 60 FPS';

const nonEmpty = (v) => v !== undefined && v !== null && v !== '';
const clamp = (v, lo, hi) => Math.min(hi, Math.max(lo, v));
// Only a stored number counts; a number written as text reads as missing.
const storedNumber = (v, fallback, lo, hi) => clamp(typeof v === 'number' && !Number.isNaN(v) ? v : fallback, lo, hi);

export function normalizeTextConfig(cfg = {}, fallbackText = DEFAULT_TEXT_FALLBACK) {
  const c = cfg ?? {};
  const size = Number(c.fontSize);
  return {
    text: typeof c.text === 'string' && c.text !== '' ? c.text : fallbackText,
    fontFamily: nonEmpty(c.fontFamily) ? c.fontFamily : TEXT_FONT_OPTIONS[0].value,
    fontSize: clamp(size && !Number.isNaN(size) ? size : 18, 10, 96),
    color: nonEmpty(c.color) ? c.color : '#f4f4f5',
    bold: c.bold !== false,
    italic: Boolean(c.italic),
    uppercase: Boolean(c.uppercase),
    shadow: c.shadow !== false,
    align: ['left', 'center', 'right'].includes(c.align) ? c.align : 'center',
    bgColor: nonEmpty(c.bgColor) ? c.bgColor : '#09090b',
    bgOpacity: storedNumber(c.bgOpacity, 72, 0, 100),
    bgRadius: storedNumber(c.bgRadius, 6, 0, 28),
    bgPadding: storedNumber(c.bgPadding, 8, 0, 32),
    position: nonEmpty(c.position) ? c.position : 'bottom-left',
  };
}

export function hexToRgba(hex, opacityPct) {
  let h = String(hex || '#09090b').replace('#', '').trim();
  h = h.length === 3 ? [...h].map((ch) => ch + ch).join('') : h.padEnd(6, '0').slice(0, 6);
  const channel = (i) => parseInt(h.slice(i, i + 2), 16) || 0;
  const op = Number(opacityPct);
  const alpha = clamp(Number.isNaN(op) || typeof opacityPct === 'boolean' ? 0 : op / 100, 0, 1);
  return `rgba(${channel(0)}, ${channel(2)}, ${channel(4)}, ${alpha.toFixed(2)})`;
}

// The inline style of a text layer for a normalised style record (without its text).
export function textOverlayStyle(t) {
  const transparent = t.bgOpacity <= 0;
  const blur = transparent || t.bgOpacity >= 98 ? 'none' : 'blur(10px)';
  return {
    fontFamily: t.fontFamily,
    fontSize: `${t.fontSize}px`,
    color: t.color,
    fontWeight: t.bold ? '700' : '400',
    fontStyle: t.italic ? 'italic' : 'normal',
    textTransform: t.uppercase ? 'uppercase' : 'none',
    textShadow: t.shadow ? '0 2px 6px rgba(0, 0, 0, 0.85)' : 'none',
    textAlign: t.align,
    justifyContent: t.align === 'left' ? 'flex-start' : t.align === 'right' ? 'flex-end' : 'center',
    // Scaled by whole tenths so that exact halves (5 × 0.7) round up instead of down.
    padding: `${Math.round((t.bgPadding * 7) / 10)}px ${Math.round((t.bgPadding * 14) / 10)}px`,
    borderRadius: `${t.bgRadius}px`,
    background: transparent ? 'transparent' : hexToRgba(t.bgColor, t.bgOpacity),
    border: !transparent && t.bgOpacity >= 20 ? '1px solid rgba(255, 255, 255, 0.14)' : 'none',
    backdropFilter: blur,
    webkitBackdropFilter: blur,
  };
}

export function applyTextOverlayStyles(el, rawCfg = {}, fallbackText = DEFAULT_TEXT_FALLBACK) {
  const t = normalizeTextConfig(rawCfg, fallbackText);
  el.textContent = t.text;
  Object.assign(el.style, textOverlayStyle(t));
}

export const renderStageOverlays = standIn('renderStageOverlays');
