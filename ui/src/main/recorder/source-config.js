// Pure rules of the source properties dialog: the name proposed for a new source and the config
// that OK builds from the values read off each type's form.
import { TEXT_FONT_OPTIONS } from '../text-fonts.js';
import { DEFAULT_TEXT_FALLBACK } from './compositor.js';
import { SOURCE_TYPES } from './layout.js';

const clamp = (v, lo, hi) => Math.min(hi, Math.max(lo, v));
const text = (v) => (v === undefined || v === null ? '' : String(v));

// The type's name, followed by n + 1 when n sources of that type exist already.
export function proposedSourceName(type, sources) {
  const base = SOURCE_TYPES[type]?.name ?? type;
  const n = sources.filter((s) => s.type === type).length;
  return n > 0 ? `${base} ${n + 1}` : base;
}

// An address without an http(s) scheme (any case) or "data:" gets "https://" in front.
export function normalizeOverlayUrl(raw) {
  const url = text(raw).trim();
  if (!url || /^https?:\/\//i.test(url) || url.startsWith('data:')) return url;
  return `https://${url}`;
}

// The opacity field as a whole percent: empty, 0 or not a number means 100; then 10..100.
export function browserOpacityFromField(raw) {
  const n = parseInt(text(raw), 10);
  return clamp(Number.isNaN(n) || n === 0 ? 100 : n, 10, 100);
}

export const withoutExe = (name) => text(name).replace(/\.exe$/i, '');

// The mixer's own values of an audio source survive an edit; a new source starts at 100, unmuted.
function mixerValues(previous) {
  return {
    volume: typeof previous?.volume === 'number' ? previous.volume : 100,
    muted: Boolean(previous?.muted),
  };
}

function deviceConfig(fields, devices, fallbackName, previous) {
  const deviceId = text(fields.deviceId) || 'default';
  const listed = (devices ?? []).find((d) => d.id === deviceId);
  return { deviceId, deviceName: listed ? listed.name : fallbackName, ...mixerValues(previous) };
}

const sliderNumber = (v, lo, hi) => clamp(Number(v) || 0, lo, hi);

export function textConfigFromFields(f) {
  return {
    text: text(f.text).trim() || DEFAULT_TEXT_FALLBACK,
    fontFamily: text(f.fontFamily) || TEXT_FONT_OPTIONS[0].value,
    fontSize: clamp(Number(f.fontSize) || 18, 10, 96),
    color: text(f.color) || '#f4f4f5',
    bold: Boolean(f.bold),
    italic: Boolean(f.italic),
    uppercase: Boolean(f.uppercase),
    shadow: Boolean(f.shadow),
    align: text(f.align) || 'center',
    bgColor: text(f.bgColor) || '#09090b',
    bgOpacity: sliderNumber(f.bgOpacity, 0, 100),
    bgRadius: sliderNumber(f.bgRadius, 0, 28),
    bgPadding: sliderNumber(f.bgPadding, 0, 32),
    position: text(f.position) || 'bottom-left',
  };
}

// The whole new config of a source of `type` from its form's values. `previous` is the edited
// source's config (null for a new source); keys not built here are dropped.
export function buildSourceConfig(type, fields, { audioSources = null, previous = null } = {}) {
  const f = fields ?? {};
  switch (type) {
    case 'display_capture': {
      const index = parseInt(text(f.monitor), 10);
      return { monitorMode: 'index', monitorIndex: Number.isNaN(index) ? 0 : index };
    }
    case 'game_capture':
      return { gameTitle: text(f.title), gameLabel: text(f.label) };
    case 'window_capture':
      return { windowTitle: text(f.title), windowLabel: text(f.label) };
    case 'browser_source':
      return { url: normalizeOverlayUrl(f.url), opacity: browserOpacityFromField(f.opacity) };
    case 'image_overlay':
      return { imagePath: text(f.imagePath).trim(), position: text(f.position) || 'top-right' };
    case 'text_gdi':
      return textConfigFromFields(f);
    case 'audio_input':
      return deviceConfig(f, audioSources?.inputs, 'Default Microphone', previous);
    case 'desktop_audio':
      return deviceConfig(f, audioSources?.outputs, 'Default Output', previous);
    case 'app_audio': {
      const appProcess = text(f.appProcess);
      return { appProcess, appDisplayName: text(f.appDisplay) || withoutExe(appProcess), ...mixerValues(previous) };
    }
    default:
      return {};
  }
}
