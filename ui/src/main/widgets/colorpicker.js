// The glass colour picker: one shared popover (`glass-color-popover`) with a saturation/value
// plane, a hue strip, a hex field and preset swatches. A caller opens it at a trigger with the
// colour in force and a callback that receives every new colour as "#rrggbb"; there is no
// confirm and no cancel. The colour is held unrounded as hue, saturation and value.
import { $ } from '../helpers.js';
import { closeGlassDropdown } from './dropdown.js';

export const DEFAULT_HEX = '#f4f4f5';
export const GCP_SWATCHES = [
  '#ffffff', '#f4f4f5', '#a1a1aa', '#52525b', '#27272a', '#18181b', '#09090b', '#000000',
  '#ef4444', '#f97316', '#f59e0b', '#22c55e', '#10b981', '#06b6d4', '#38bdf8', '#a855f7',
];

export let _gcpTriggerEl = null;
export let _gcpOnChange = null;
export let _gcpH = 0;
export let _gcpS = 0;
export let _gcpV = 1;
export let _gcpDragMode = null;

const clamp = (n, lo, hi) => Math.min(hi, Math.max(lo, n));
const hexDigits = (raw) => String(raw ?? '').replace(/[^0-9a-fA-F]/g, '');

export function normalizeHex6(raw, fallback = DEFAULT_HEX) {
  const d = hexDigits(raw);
  if (d.length === 3) return `#${[...d].map((c) => c + c).join('')}`.toLowerCase();
  if (d.length === 6) return `#${d.toLowerCase()}`;
  return fallback;
}

export function hexToHsv(hex) {
  const n = parseInt(normalizeHex6(hex).slice(1), 16);
  const r = ((n >> 16) & 255) / 255;
  const g = ((n >> 8) & 255) / 255;
  const b = (n & 255) / 255;
  const max = Math.max(r, g, b);
  const min = Math.min(r, g, b);
  const d = max - min;
  let h = 0;
  if (d !== 0) {
    if (max === r) h = 60 * (((g - b) / d) % 6);
    else if (max === g) h = 60 * ((b - r) / d + 2);
    else h = 60 * ((r - g) / d + 4);
  }
  if (h < 0) h += 360;
  return { h, s: max === 0 ? 0 : d / max, v: max };
}

export function hsvToHex(h, s, v) {
  const hue = ((h % 360) + 360) % 360;
  const c = v * s;
  const x = c * (1 - Math.abs(((hue / 60) % 2) - 1));
  const m = v - c;
  const sectors = [[c, x, 0], [x, c, 0], [0, c, x], [0, x, c], [x, 0, c], [c, 0, x]];
  const rgb = sectors[Math.min(5, Math.floor(hue / 60))];
  return `#${rgb.map((ch) => Math.round((ch + m) * 255).toString(16).padStart(2, '0')).join('')}`;
}

function setFromHex(hex) {
  ({ h: _gcpH, s: _gcpS, v: _gcpV } = hexToHsv(hex));
}

export function renderGlassColorPickerUI(emitChange = false) {
  const hex = hsvToHex(_gcpH, _gcpS, _gcpV);
  const box = $('gcp-sv-box');
  if (box) box.style.backgroundColor = hsvToHex(_gcpH, 1, 1);
  const cursor = $('gcp-sv-cursor');
  if (cursor) {
    cursor.style.left = `${(_gcpS * 100).toFixed(2)}%`;
    cursor.style.top = `${((1 - _gcpV) * 100).toFixed(2)}%`;
  }
  const thumb = $('gcp-hue-thumb');
  if (thumb) thumb.style.left = `${((_gcpH / 360) * 100).toFixed(2)}%`;
  const dot = $('gcp-preview-dot');
  if (dot) dot.style.backgroundColor = hex;
  const input = $('gcp-hex-input');
  if (input && document.activeElement !== input) input.value = hex.toUpperCase();
  if (emitChange && _gcpOnChange) _gcpOnChange(hex);
}

export function closeGlassColorPicker() {
  _gcpTriggerEl?.classList.remove('picker-open');
  _gcpTriggerEl = null;
  _gcpOnChange = null;
  _gcpDragMode = null;
  const pop = $('glass-color-popover');
  if (pop) pop.hidden = true;
}

export function openGlassColorPicker(triggerEl, initialHex, onChange) {
  const pop = $('glass-color-popover');
  if (!pop || !triggerEl) return;
  if (_gcpTriggerEl === triggerEl && !pop.hidden) {
    closeGlassColorPicker();
    return;
  }
  closeGlassDropdown(false);
  closeGlassColorPicker();
  _gcpTriggerEl = triggerEl;
  _gcpOnChange = typeof onChange === 'function' ? onChange : null;
  triggerEl.classList.add('picker-open');
  setFromHex(initialHex || DEFAULT_HEX);
  renderGlassColorPickerUI(false);

  pop.style.left = '0px';
  pop.style.top = '0px';
  pop.hidden = false;
  const hp = pop.offsetHeight;
  const wp = pop.offsetWidth;
  const t = triggerEl.getBoundingClientRect();
  const vw = window.innerWidth;
  const vh = window.innerHeight;
  const above = vh - t.bottom - 10 < hp && t.top > hp + 10;
  let top = above ? t.top - hp - 6 : t.bottom + 6;
  top = Math.max(8, Math.min(top, vh - hp - 8));
  let left = t.left;
  if (left + wp > vw - 8) left = Math.max(8, vw - wp - 8);
  pop.style.left = `${Math.round(left)}px`;
  pop.style.top = `${Math.round(top)}px`;
}

function dragTo(e) {
  if (_gcpDragMode === 'sv') {
    const r = $('gcp-sv-box').getBoundingClientRect();
    if (!r.width || !r.height) return;
    _gcpS = clamp((e.clientX - r.left) / r.width, 0, 1);
    _gcpV = clamp(1 - (e.clientY - r.top) / r.height, 0, 1);
  } else if (_gcpDragMode === 'hue') {
    const r = $('gcp-hue-bar').getBoundingClientRect();
    if (!r.width) return;
    _gcpH = clamp(((e.clientX - r.left) / r.width) * 360, 0, 359.9);
  } else {
    return;
  }
  renderGlassColorPickerUI(true);
}

function startDrag(mode) {
  return (e) => {
    if (e.button !== 0) return;
    e.preventDefault();
    _gcpDragMode = mode;
    dragTo(e);
  };
}

export function initGlassColorPicker() {
  const pop = $('glass-color-popover');
  const box = $('gcp-sv-box');
  const bar = $('gcp-hue-bar');
  const input = $('gcp-hex-input');
  const grid = $('gcp-swatches');
  if (!pop || !box || !bar || !input || !grid) return;

  grid.replaceChildren(...GCP_SWATCHES.map((color) => {
    const b = document.createElement('button');
    b.type = 'button';
    b.className = 'gcp-swatch-btn';
    b.dataset.color = color;
    b.style.backgroundColor = color;
    b.title = color.toUpperCase();
    return b;
  }));
  grid.addEventListener('click', (e) => {
    const b = e.target instanceof Element ? e.target.closest('.gcp-swatch-btn') : null;
    if (!b) return;
    setFromHex(b.dataset.color);
    renderGlassColorPickerUI(true);
  });
  box.addEventListener('pointerdown', startDrag('sv'));
  bar.addEventListener('pointerdown', startDrag('hue'));
  window.addEventListener('pointermove', (e) => _gcpDragMode && dragTo(e));
  window.addEventListener('pointerup', () => { _gcpDragMode = null; });
  input.addEventListener('input', () => {
    const d = hexDigits(input.value.trim());
    if (d.length !== 6) return;
    setFromHex(d);
    renderGlassColorPickerUI(true);
  });
  input.addEventListener('blur', () => renderGlassColorPickerUI(false));
  document.addEventListener('mousedown', (e) => {
    if (pop.hidden) return;
    if (pop.contains(e.target) || _gcpTriggerEl?.contains(e.target)) return;
    closeGlassColorPicker();
  }, true);
  document.addEventListener('keydown', (e) => {
    if (pop.hidden || e.key !== 'Escape') return;
    e.preventDefault();
    e.stopPropagation();
    closeGlassColorPicker();
  });
  window.addEventListener('resize', () => !pop.hidden && closeGlassColorPicker());
}
