// The capture profiles as the page shows and sends them: their summaries, the active one, and the
// ReplayConfig records built from them for the engine.
import { numberOr0 } from './helpers.js';
import { normalizeAudioConfig, state } from './prefs.js';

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
