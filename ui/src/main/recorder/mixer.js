// Audio mixer and level meters of the recorder studio. A channel's volume and mute only scale its
// meter here; the engine's own mix follows the capture profiles.
import { hasBridge, invoke } from '../bridge.js';
import { showToast } from '../helpers.js';
import { state } from '../prefs.js';
import { syncAudioSettingsUI } from '../settings/audio.js';
import { standIn } from '../stand-in.js';
import { AUDIO_SOURCE_TYPES } from './layout.js';

export const PEAK_HOLD_MS = 900;
export const PEAK_FALL_PER_CYCLE = 3.2;
export const CLIPPING_PCT = 94;

export function volPercentToDbLabel(volPct, muted) {
  if (muted || !(volPct > 0)) return '-∞ dB';
  const db = 20 * Math.log10(volPct / 100);
  return db >= -0.05 ? '0.0 dB' : `${db.toFixed(1)} dB`;
}

export function linearPeakToMeterPct(peak) {
  if (typeof peak !== 'number' || !(peak > 0.0008)) return 0;
  const db = 20 * Math.log10(Math.min(1, peak));
  return Math.min(100, Math.max(0, ((db + 60) / 60) * 100));
}

// Next peak-hold record for a meter at `pct` at time `now`: a rise holds for PEAK_HOLD_MS, after
// which the marker falls PEAK_FALL_PER_CYCLE points per update, never below the current level.
export function nextPeakHold(prev, pct, now) {
  const held = prev ?? { pct: 0, holdUntil: 0 };
  if (pct >= held.pct) return { pct, holdUntil: now + PEAK_HOLD_MS };
  if (now > held.holdUntil) return { pct: Math.max(pct, held.pct - PEAK_FALL_PER_CYCLE), holdUntil: held.holdUntil };
  return { ...held };
}

export const isEffectivelyMuted = (src) => !src.visible || src.config?.muted === true;

const withoutExe = (name) => String(name ?? '').replace(/\.exe$/i, '');

export function describeAudioTargetShort(src, audioSources = state.audioSources) {
  const cfg = src.config ?? {};
  if (src.type === 'app_audio') return cfg.appDisplayName || withoutExe(cfg.appProcess) || 'Select Program';
  if (cfg.deviceId && cfg.deviceId !== 'default' && cfg.deviceName) return cfg.deviceName;
  if (src.type === 'audio_input') return audioSources?.inputs?.find((d) => d.is_default)?.name || 'Default Mic';
  return audioSources?.outputs?.find((d) => d.is_default)?.name || 'Default Output';
}

export function getAllAudioProgramChoices(audioSources = state.audioSources, sources = state.sources) {
  const byKey = new Map();
  for (const app of audioSources?.apps ?? []) {
    const key = String(app.process_name ?? '').toLowerCase();
    if (!byKey.has(key)) {
      byKey.set(key, { process_name: app.process_name, display_name: app.display_name, activeAudio: true });
    }
  }
  for (const w of sources?.windows ?? []) {
    if (!w.process_name) continue;
    const key = w.process_name.toLowerCase();
    if (byKey.has(key)) continue;
    const bare = withoutExe(w.process_name);
    byKey.set(key, { process_name: w.process_name, display_name: bare.charAt(0).toUpperCase() + bare.slice(1),
      activeAudio: false });
  }
  return [...byKey.values()].sort((a, b) =>
    (a.activeAudio === b.activeAudio ? 0 : a.activeAudio ? -1 : 1)
    || String(a.display_name ?? '').localeCompare(String(b.display_name ?? '')));
}

// True when a visible, unmuted microphone channel wants the default microphone kept open.
export const wantsMicMonitor = (sources) =>
  sources.some((s) => s.type === 'audio_input' && s.visible && s.config?.muted !== true);

// Linear peak of one channel from a levels reply, before volume and mute.
export function rawChannelPeak(src, levels) {
  const cfg = src.config ?? {};
  if (src.type === 'app_audio') {
    return cfg.appProcess ? Number(levels?.apps?.[String(cfg.appProcess).toLowerCase()]) || 0 : 0;
  }
  const devices = levels?.devices ?? {};
  if (cfg.deviceId && cfg.deviceId !== 'default' && Object.hasOwn(devices, cfg.deviceId)) {
    return Number(devices[cfg.deviceId]) || 0;
  }
  const fallback = src.type === 'audio_input' ? levels?.default_input : levels?.default_output;
  return Number(fallback) || 0;
}

export function channelMeterPct(src, levels) {
  if (isEffectivelyMuted(src)) return 0;
  const volume = typeof src.config?.volume === 'number' ? src.config.volume : 100;
  return linearPeakToMeterPct((rawChannelPeak(src, levels) * volume) / 100);
}

export function refreshToastText(appCount) {
  return `Audio refreshed (${appCount} active audio app${appCount === 1 ? '' : 's'})`;
}

export const audioChannels = (sources = state.sceneSources) =>
  sources.filter((s) => AUDIO_SOURCE_TYPES.includes(s.type));

export const mixerPeakHold = new Map();

export const renderAudioMixer = standIn('renderAudioMixer');

export async function loadAudioSources(showFeedback = false) {
  if (!hasBridge()) return;
  let list;
  try {
    list = await invoke('list_audio_sources');
  } catch {
    return;
  }
  state.audioSources = list;
  renderAudioMixer();
  syncAudioSettingsUI();
  if (showFeedback) showToast(refreshToastText(Array.isArray(list?.apps) ? list.apps.length : 0));
}

export const startAudioMeterLoop = standIn('startAudioMeterLoop');
export const wireMixer = standIn('wireMixer');
