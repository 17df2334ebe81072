// Audio mixer and level meters of the recorder studio. A channel's volume and mute only scale its
// meter here; the engine's own mix follows the capture profiles.
import { hasBridge, invoke } from '../bridge.js';
import { showToast, volPercentToDbLabel } from '../helpers.js';
import { savePrefs, state } from '../prefs.js';
import { syncAudioSettingsUI } from '../neighbours/settings.js';
import { openAddSourceModal } from './add-source.js';
import { AUDIO_SOURCE_TYPES, SOURCE_TYPES } from './layout.js';
import { pageIsIdle } from './preview.js';
import { renderSceneSources } from './source-list.js';
import { loadCaptureSources, openSourcePropsModal } from './source-props.js';
import { cloneSceneSnapshot, openSourceContextMenu, pushSceneUndo, recordSceneSnapshot } from './stage-edit.js';

export const PEAK_HOLD_MS = 900;
export const PEAK_FALL_PER_CYCLE = 3.2;
export const CLIPPING_PCT = 94;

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
export const METER_PAUSE_MS = 140;
export const NO_CHANNEL_STEP_MS = 350;
export const IDLE_STEP_MS = 600;

const svg = (width, paths) => `<svg viewBox="0 0 20 20" fill="none" stroke="currentColor" stroke-width="${width}" ` +
  `stroke-linecap="round" stroke-linejoin="round" aria-hidden="true">${paths}</svg>`;
const SPEAKER = '<path d="M3 8h3l4-3.5v11L6 12H3z"/>';
const ICON_SOUND = svg(1.6, `${SPEAKER}<path d="M13 7.5a3.5 3.5 0 0 1 0 5M15.5 5a7 7 0 0 1 0 10"/>`);
const ICON_MUTED = svg(1.6, `${SPEAKER}<path d="M13 8l4 4M17 8l-4 4"/>`);
const ICON_GEAR = svg(1.5, '<circle cx="10" cy="10" r="2.5"/><path d="M10 2.5v2M10 15.5v2M2.5 10h2M15.5 10h2' +
  'M4.7 4.7l1.4 1.4M13.9 13.9l1.4 1.4M4.7 15.3l1.4-1.4M13.9 6.1l1.4-1.4"/><circle cx="10" cy="10" r="5.5"/>');

const clampVolume = (v) => Math.min(100, Math.max(0, Math.round(Number(v) || 0)));
const el = (tag, cls, text) => {
  const node = document.createElement(tag);
  if (cls) node.className = cls;
  if (text !== undefined) node.textContent = text;
  return node;
};

function setMuteLook(card, src) {
  const muted = isEffectivelyMuted(src);
  card.classList.toggle('is-muted', muted);
  const btn = card.querySelector('.mixer-mute-btn');
  btn.classList.toggle('muted', muted);
  btn.title = muted ? 'Unmute' : 'Mute';
  btn.innerHTML = muted ? ICON_MUTED : ICON_SOUND;
  card.querySelector('.mixer-ch-db').textContent = volPercentToDbLabel(clampVolume(src.config.volume), muted);
}

function buildCard(src) {
  const card = el('div', 'mixer-channel');
  card.dataset.sourceId = src.id;
  card.classList.toggle('selected', src.id === state.selectedSourceId);
  const head = el('div', 'mixer-ch-head');
  const title = el('div', 'mixer-ch-title');
  const icon = el('span', 'mixer-ch-icon');
  icon.innerHTML = SOURCE_TYPES[src.type].icon;
  const sub = describeAudioTargetShort(src);
  const subEl = el('span', 'mixer-ch-sub', sub);
  subEl.title = sub;
  title.append(icon, el('span', 'mixer-ch-name', src.name), subEl);
  head.append(title, el('span', 'mixer-ch-db'));
  const track = el('div', 'mixer-meter-track');
  track.append(el('div', 'mixer-meter-fill'), el('div', 'mixer-meter-peak'));
  const controls = el('div', 'mixer-ch-controls');
  const fader = el('input', 'mixer-fader');
  Object.assign(fader, { type: 'range', min: '0', max: '100', step: '1' });
  fader.value = String(clampVolume(src.config.volume));
  fader.style.setProperty('--vol-pct', `${fader.value}%`);
  fader.setAttribute('aria-label', `${src.name} volume`);
  const mute = el('button', 'mixer-btn mixer-mute-btn');
  const gear = el('button', 'mixer-btn mixer-gear-btn');
  gear.title = 'Audio Properties';
  gear.innerHTML = ICON_GEAR;
  controls.append(fader, mute, gear);
  card.append(head, track, controls);
  setMuteLook(card, src);

  card.addEventListener('click', (e) => {
    if (e.target.closest('.mixer-fader, .mixer-btn')) return;
    state.selectedSourceId = src.id;
    savePrefs();
    renderSceneSources();
  });
  card.addEventListener('contextmenu', (e) => {
    e.preventDefault();
    openSourceContextMenu(e.clientX, e.clientY, src.id);
  });
  // The scene as it was at the press: the change that ends a drag records it, so that undo
  // returns to it. A press that leaves the volume where it was gets no change event, so its
  // release lets the snapshot go (a later key change has no undo step).
  let held = null;
  let pressedAt = null;
  fader.addEventListener('pointerdown', () => {
    held = cloneSceneSnapshot(`Adjust ${src.name} volume`);
    pressedAt = fader.value;
  });
  const release = () => {
    if (fader.value === pressedAt) held = null;
    pressedAt = null;
  };
  fader.addEventListener('pointerup', release);
  fader.addEventListener('pointercancel', release);
  fader.addEventListener('input', () => {
    src.config.volume = clampVolume(fader.value);
    if (src.config.volume > 0 && src.config.muted) src.config.muted = false;
    fader.style.setProperty('--vol-pct', `${src.config.volume}%`);
    setMuteLook(card, src);
  });
  fader.addEventListener('change', () => {
    if (held) recordSceneSnapshot(held);
    held = null;
    savePrefs();
  });
  mute.addEventListener('click', () => {
    pushSceneUndo(`${isEffectivelyMuted(src) ? 'Unmute' : 'Mute'} ${src.name}`);
    if (!src.visible) {
      src.visible = true;
      src.config.muted = false;
    } else {
      src.config.muted = !src.config.muted;
    }
    savePrefs();
    renderSceneSources();
  });
  gear.addEventListener('click', () => openSourcePropsModal(src.type, src.id));
  return card;
}

export function renderAudioMixer() {
  const list = document.getElementById('recorder-mixer-list');
  if (!list) return;
  const channels = audioChannels();
  if (!channels.length) {
    const note = el('div', 'mixer-empty');
    const second = el('div', null, 'Click ');
    second.append(el('b', null, '＋'), ' to add Mic, Desktop Audio, or Program Audio.');
    note.append(el('div', null, 'No audio channels active.'), second);
    list.replaceChildren(note);
    return;
  }
  list.replaceChildren(...channels.map((src) => {
    if (!src.config || typeof src.config !== 'object') src.config = {};
    if (typeof src.config.volume !== 'number') src.config.volume = 100;
    if (typeof src.config.muted !== 'boolean') src.config.muted = false;
    return buildCard(src);
  }));
}

function showLevels(channels, levels, now) {
  const list = document.getElementById('recorder-mixer-list');
  for (const src of channels) {
    const card = list && [...list.querySelectorAll('.mixer-channel')].find((c) => c.dataset.sourceId === src.id);
    if (!card) continue;
    const pct = channelMeterPct(src, levels);
    const fill = card.querySelector('.mixer-meter-fill');
    fill.style.width = `${pct.toFixed(1)}%`;
    fill.classList.toggle('clipping', pct > CLIPPING_PCT);
    const hold = nextPeakHold(mixerPeakHold.get(src.id), pct, now);
    mixerPeakHold.set(src.id, hold);
    const marker = card.querySelector('.mixer-meter-peak');
    if (hold.pct > 1.5 && !isEffectivelyMuted(src)) {
      marker.style.left = `calc(${Math.min(99, hold.pct).toFixed(1)}% - 2px)`;
      marker.style.opacity = '1';
    } else {
      marker.style.opacity = '0';
    }
  }
}

const wait = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
let audioMeterLoopActive = false;

export async function startAudioMeterLoop() {
  if (audioMeterLoopActive || !hasBridge()) return;
  audioMeterLoopActive = true;
  try {
    while (state.activeTab === 'recorder') {
      if (pageIsIdle()) {
        await wait(IDLE_STEP_MS);
        continue;
      }
      const channels = audioChannels();
      if (!channels.length) {
        await wait(NO_CHANNEL_STEP_MS);
        continue;
      }
      try {
        const levels = await invoke('get_audio_levels', { monitorMic: wantsMicMonitor(channels) });
        showLevels(channels, levels, performance.now());
      } catch {
        // a failed reading leaves the meters as they were
      }
      await wait(METER_PAUSE_MS);
    }
  } finally {
    audioMeterLoopActive = false;
  }
}

export function wireMixer() {
  document.getElementById('recorder-mixer-add-btn')?.addEventListener('click', () => openAddSourceModal('audio'));
  document.getElementById('recorder-mixer-refresh-btn')?.addEventListener('click', () => {
    loadCaptureSources();
    loadAudioSources(true);
  });
}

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
