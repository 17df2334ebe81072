// Small shared pieces of the main page: element lookup, toasts, text formatters, capture-profile
// summaries and the builders of the ReplayConfig records the page sends to the engine.
import { normalizeAudioConfig, state } from './prefs.js';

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

const pad2 = (n) => String(n).padStart(2, '0');
const numberOr0 = (value) => {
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

const nullWhen = (value, placeholder) => (value === placeholder || value === '' || value == null ? null : value);
const clampVolume = (value) => Math.min(2, Math.max(0, numberOr0(value)));

export function buildAudioCapturePayload(aud) {
  const a = normalizeAudioConfig(aud);
  const kbps = Number(a.bitrate_kbps);
  return {
    desktop_enabled: Boolean(a.desktop_enabled),
    desktop_device_id: nullWhen(a.desktop_device_id, 'default'),
    desktop_volume: clampVolume(a.desktop_volume),
    mic_enabled: Boolean(a.mic_enabled),
    mic_device_id: nullWhen(a.mic_device_id, 'default'),
    mic_volume: clampVolume(a.mic_volume),
    discord_enabled: Boolean(a.discord_enabled),
    discord_process: nullWhen(a.discord_process, 'auto'),
    discord_volume: clampVolume(a.discord_volume),
    game_enabled: Boolean(a.game_enabled),
    game_process: nullWhen(a.game_process, 'auto'),
    game_volume: clampVolume(a.game_volume),
    bitrate_kbps: [128, 160, 192].includes(kbps) ? kbps : 192,
  };
}

export function summarizeAudioChannels(aud, verbose = false) {
  const a = normalizeAudioConfig(aud);
  const names = [
    [a.desktop_enabled, 'Desktop Audio', 'Desktop'],
    [a.mic_enabled, 'Microphone', 'Mic'],
    [a.discord_enabled, 'Discord', 'Discord'],
    [a.game_enabled, 'Game Audio', 'Game'],
  ].filter(([on]) => on).map(([, long, short]) => (verbose ? long : short));
  return names.length ? names.join(', ') : 'Muted (No Audio)';
}

export function resolveProfileCaptureTarget(prof) {
  const mode = prof.captureMode || 'entire_screen';
  if (mode === 'active_game') return { type: 'ActiveGame' };
  if (mode === 'specific_window') {
    const title = String(prof.windowTitle ?? '').trim();
    if (title) return { type: 'WindowByTitle', value: title };
    const first = state.sources?.windows?.[0];
    if (first?.title) return { type: 'WindowByTitle', value: first.title };
    return { type: 'PrimaryMonitor' };
  }
  if (typeof prof.monitorIndex === 'number' && prof.monitorIndex >= 0) {
    return { type: 'MonitorByIndex', value: prof.monitorIndex };
  }
  return { type: 'PrimaryMonitor' };
}

function windowLabelOf(prof) {
  const label = String(prof.windowLabel ?? '').trim() || String(prof.windowTitle ?? '').trim();
  return label.length > 26 ? `${label.slice(0, 24)}…` : label;
}

export function summarizeProfileCaptureTarget(prof, verbose = false) {
  const mode = prof.captureMode || 'entire_screen';
  if (mode === 'active_game') return verbose ? 'Active Game (Tabbed Into)' : 'Active Game';
  if (mode === 'specific_window') {
    const label = windowLabelOf(prof);
    if (label) return verbose ? `Window: ${label}` : label;
    return verbose ? 'Specific Window' : 'Window';
  }
  if (typeof prof.monitorIndex === 'number' && prof.monitorIndex >= 0) {
    const n = prof.monitorIndex + 1;
    return verbose ? `Entire Screen (Monitor ${n})` : `Monitor ${n}`;
  }
  return verbose ? 'Entire Screen (Primary Monitor)' : 'Entire Screen';
}

export function getActiveQualityProfile() {
  return state.qualityMode === 'recording' ? state.recordProfile : state.clipProfile;
}

const numberOrNull = (value) => {
  const n = Number(value);
  return Number.isFinite(n) ? n : null;
};

function replayConfigOf(prof, bufferSecs) {
  return {
    resolution: prof.resolution,
    framerate: prof.framerate,
    bitrate_mbps: numberOrNull(prof.bitrateMbps),
    buffer_duration_secs: numberOrNull(bufferSecs),
    preferred_encoder: prof.encoder,
    target: resolveProfileCaptureTarget(prof),
    output_directory: String(state.outputDir ?? '').trim() || null,
    audio: buildAudioCapturePayload(prof.audio),
  };
}

export function buildClipConfig() {
  return replayConfigOf(state.clipProfile, state.clipProfile.bufferSecs);
}

export function buildRecordConfig() {
  return replayConfigOf(state.recordProfile, 180);
}

export function buildConfig() {
  return buildClipConfig();
}
