// Small shared pieces of the main page: element lookup, toasts, and text formatters (times, sizes,
// keys, volumes, colours). The bottom of the page's modules: it imports nothing.

export const $ = (id) => document.getElementById(id);

export const TOAST_VISIBLE_MS = 2800;
export const TOAST_FADE_MS = 220;

export function showToast(msg, isErr = false) {
  const toast = document.createElement('div');
  toast.className = isErr ? 'toast err' : 'toast';
  toast.textContent = String(msg);
  $('toast-area')?.appendChild(toast);
  setTimeout(() => {
    toast.style.transition = 'opacity 0.2s ease';
    toast.style.opacity = '0';
    setTimeout(() => toast.remove(), TOAST_FADE_MS);
  }, TOAST_VISIBLE_MS);
}

// The text of a rejection: the bridge rejects with the back end's text, scripts with an Error.
export const errorText = (err) => (typeof err === 'string' ? err : err?.message ?? String(err));

const pad2 = (n) => String(n).padStart(2, '0');
export const numberOr0 = (value) => {
  const n = Number(value);
  return Number.isFinite(n) ? n : 0;
};

export function fmtBytes(bytes) {
  const n = numberOr0(bytes);
  if (n <= 0) return '0.0 MB';
  const mb = n / 1048576;
  return mb < 1024 ? `${mb.toFixed(1)} MB` : `${(mb / 1024).toFixed(2)} GB`;
}

export function fmtClock(secs) {
  const s = Math.max(0, Math.floor(numberOr0(secs)));
  return [Math.floor(s / 3600), Math.floor((s % 3600) / 60), s % 60].map(pad2).join(':');
}

export function fmtShortDur(secs) {
  const s = Math.max(0, Math.round(numberOr0(secs)));
  return `${Math.floor(s / 60)}:${pad2(s % 60)}`;
}

export function fmtPrecise(secs) {
  const v = Math.max(0, numberOr0(secs));
  return `${pad2(Math.floor(v / 60))}:${(v % 60).toFixed(1).padStart(4, '0')}`;
}

export function fmtRelDate(ms, now = Date.now()) {
  if (!ms) return 'On Device';
  const d = Math.floor((now - ms) / 1000);
  if (d < 60) return 'Just now';
  if (d < 3600) return `${Math.floor(d / 60)}m ago`;
  if (d < 86400) return `${Math.floor(d / 3600)}h ago`;
  return shortDateFormat().format(new Date(ms));
}

// One formatter for every date: toLocaleDateString builds a new one per call, which a grid of a
// thousand clips pays a second for.
let shortDate = null;
function shortDateFormat() {
  shortDate ??= new Intl.DateTimeFormat(undefined, { month: 'short', day: 'numeric' });
  return shortDate;
}

const KEY_TEXT = {
  Backquote: '`',
  Minus: '-',
  Equal: '=',
  BracketLeft: '[',
  BracketRight: ']',
  Backslash: '\\',
  Semicolon: ';',
  Quote: "'",
  Comma: ',',
  Period: '.',
  Slash: '/',
};

export function chordParts(chord) {
  const c = chord || {};
  const parts = [];
  if (c.ctrl) parts.push('CTRL');
  if (c.alt) parts.push('ALT');
  if (c.shift) parts.push('SHIFT');
  const code = String(c.code ?? '');
  parts.push(KEY_TEXT[code] ?? code.replace(/^Key/, '').replace(/^Digit/, '').toUpperCase());
  return parts;
}

export function fmtDurTag(secs) {
  return secs >= 60 && secs % 60 === 0 ? `${secs / 60}m` : `${secs}s`;
}

// A volume in percent (100 = unity) as the decibel label of a mixer channel.
export function volPercentToDbLabel(volPct, muted) {
  if (muted || !(volPct > 0)) return '-∞ dB';
  const db = 20 * Math.log10(volPct / 100);
  return db >= -0.05 ? '0.0 dB' : `${db.toFixed(1)} dB`;
}

// A #rgb or #rrggbb colour with an opacity in percent as CSS rgba() text.
export function hexToRgba(hex, opacityPct) {
  let h = String(hex || '#09090b').replace('#', '').trim();
  h = h.length === 3 ? [...h].map((ch) => ch + ch).join('') : h.padEnd(6, '0').slice(0, 6);
  const channel = (i) => parseInt(h.slice(i, i + 2), 16) || 0;
  const op = Number(opacityPct);
  const alpha = Math.min(1, Math.max(0, Number.isNaN(op) || typeof opacityPct === 'boolean' ? 0 : op / 100));
  return `rgba(${channel(0)}, ${channel(2)}, ${channel(4)}, ${alpha.toFixed(2)})`;
}
