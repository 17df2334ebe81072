// Settings: audio channels of the two capture profiles. Every change is stored at once (a gain
// when its slider is released) and handed to the back end with both profiles.
import { hasBridge, invoke } from '../bridge.js';
import { $, showToast } from '../helpers.js';
import { defaultAudioConfig, savePrefs, state } from '../prefs.js';
import { buildClipConfig, buildRecordConfig, getActiveQualityProfile, summarizeAudioChannels } from '../profiles.js';
import { applyQualitySettings } from '../neighbours/engine.js';
import { getAllAudioProgramChoices, loadAudioSources, loadCaptureSources } from '../neighbours/recorder.js';
import { syncSettingsUI } from './capture.js';

export const AUDIO_CHANNELS = ['desktop', 'mic', 'discord', 'game'];

// ---- Pure rules ------------------------------------------------------------------------------

export function audioRoutingNote(aud) {
  const isolated = aud.discord_enabled || aud.game_enabled;
  if (aud.desktop_enabled && isolated) {
    return 'Note: Desktop Audio already captures all system sound (games + Discord). Turn off Desktop Audio if you want ONLY Game/Discord without background music.';
  }
  if (!aud.desktop_enabled && isolated) {
    return 'Isolated app audio active — capturing only your selected channels while excluding background music & browsers.';
  }
  if (!aud.desktop_enabled && !aud.mic_enabled) {
    return 'All audio channels are currently off — saved clips will have no audio track.';
  }
  return 'Desktop Audio captures all system output. Uncheck Desktop and enable Game + Discord + Mic to exclude background music.';
}

// The options of a target select and the value it shows: the fixed first entry and the listed
// items; a stored choice that is no longer listed is kept, as one more entry with the missing
// text, and stays selected.
export function selectChoices(first, items, stored, fallback, missingText) {
  const options = [first, ...items];
  const value = typeof stored === 'string' ? stored : '';
  if (value && value !== fallback && !options.some((o) => o.value === value)) {
    options.push({ value, text: missingText(value) });
    return { options, selected: value };
  }
  return { options, selected: options.some((o) => o.value === value) ? value : fallback };
}

const deviceItems = (list) => (Array.isArray(list) ? list : []).map((d) => ({
  value: String(d.id ?? ''), text: `${d.name ?? ''}${d.is_default ? ' [Default]' : ''}`,
}));

export function programItems(choices) {
  return choices.map((c) => ({
    value: String(c.process_name ?? ''),
    text: `${String(c.process_name ?? '').toLowerCase()}${c.activeAudio ? ' • Playing' : ''}`,
  }));
}

export function volumePct(volume) {
  const v = Number(volume);
  return Math.round((volume == null || !Number.isFinite(v) ? 1 : v) * 100);
}

// The four target selects: id, audio field, fixed first entry, fallback, missing text, items.
function targetSelects() {
  const programs = programItems(getAllAudioProgramChoices());
  const notRunning = (v) => `${v.toLowerCase()} (Not Running)`;
  return [
    ['aud-dev-desktop', 'desktop_device_id', { value: 'default', text: 'Default Speakers / Headphones' }, 'default',
      () => 'Saved Output Device (Disconnected)', deviceItems(state.audioSources?.outputs)],
    ['aud-dev-mic', 'mic_device_id', { value: 'default', text: 'Default Microphone' }, 'default',
      () => 'Saved Microphone (Disconnected)', deviceItems(state.audioSources?.inputs)],
    ['aud-proc-discord', 'discord_process', { value: 'auto', text: 'Auto-detect Discord (Stable / PTB / Canary)' }, 'auto',
      notRunning, programs],
    ['aud-proc-game', 'game_process', { value: 'auto', text: 'Auto-detect Active Game' }, 'auto', notRunning, programs],
  ];
}

// ---- Drawing ---------------------------------------------------------------------------------

function fillSelect(sel, { options, selected }) {
  sel.replaceChildren(...options.map(({ value, text }) => {
    const option = document.createElement('option');
    option.value = value;
    option.textContent = text;
    return option;
  }));
  sel.value = selected;
}

const setText = (id, text) => {
  const el = $(id);
  if (el) el.textContent = text;
};

function shownAudio() {
  const prof = getActiveQualityProfile();
  if (!prof.audio) prof.audio = defaultAudioConfig();
  return prof.audio;
}

export function syncAudioSettingsUI() {
  const aud = shownAudio();
  const kbps = aud.bitrate_kbps || 192;
  const verbose = summarizeAudioChannels(aud, true);
  setText('set-qual-audio-summary', `${verbose} • ${kbps} kbps AAC`);

  const recording = state.qualityMode === 'recording';
  const mode = $('set-audio-mode');
  if (mode) mode.value = state.qualityMode;
  setText('set-audio-profile-desc', recording
    ? 'Applies to manual Start Recording & ALT + F9 recordings'
    : 'Applies to rolling Replay Buffer & instant clip hotkeys');
  setText('qp-aud-clips-val', summarizeAudioChannels(state.clipProfile.audio));
  setText('qp-aud-rec-val', summarizeAudioChannels(state.recordProfile.audio));
  for (const pill of document.querySelectorAll('#set-audio-profile-overview .qp-pill')) {
    pill.classList.toggle('active', pill.dataset.mode === state.qualityMode);
  }
  setText('set-audio-channels-label', verbose);

  for (const ch of AUDIO_CHANNELS) {
    const on = Boolean(aud[`${ch}_enabled`]);
    for (const id of [`aud-chk-${ch}`, `aud-sw-${ch}`]) {
      const box = $(id);
      if (box) box.checked = on;
    }
    $(`aud-card-${ch}`)?.classList.toggle('ch-disabled', !on);
  }
  setText('set-audio-routing-note', audioRoutingNote(aud));

  for (const [id, field, first, fallback, missing, items] of targetSelects()) {
    const sel = $(id);
    if (sel) fillSelect(sel, selectChoices(first, items, aud[field], fallback, missing));
  }

  for (const ch of AUDIO_CHANNELS) {
    const pct = volumePct(aud[`${ch}_volume`]);
    const slider = $(`aud-vol-${ch}`);
    if (slider) slider.value = String(pct);
    setText(`aud-vol-${ch}-val`, `${pct}%`);
  }

  const filter = state.audioChannelFilter || 'all';
  const filterSel = $('set-audio-channel-filter');
  if (filterSel) filterSel.value = filter;
  for (const card of document.querySelectorAll('#audio-channels-stack .audio-ch-card')) {
    card.hidden = !(filter === 'all' || filter === card.dataset.ch);
  }
  for (const button of document.querySelectorAll('#set-audio-bitrate-seg [data-val]')) {
    button.classList.toggle('active', Number(button.dataset.val) === kbps);
  }
}

// ---- Pushing ---------------------------------------------------------------------------------

export function pushAudioProfilesNow() {
  savePrefs();
  if (!hasBridge()) return;
  try {
    Promise.resolve(invoke('update_profile_configs', { clipConfig: buildClipConfig(), recordConfig: buildRecordConfig() }))
      .catch(() => {});
  } catch {
    // the back end keeps the profiles it had
  }
}

async function applyAudioSettings() {
  savePrefs();
  syncSettingsUI();
  if (!hasBridge()) return;
  try {
    await invoke('update_profile_configs', { clipConfig: buildClipConfig(), recordConfig: buildRecordConfig() });
  } catch {
    // failures of this push are not shown
  }
  showToast(state.qualityMode === 'recording' ? 'Recording audio settings applied' : 'Clip audio settings applied');
}

function setQualityMode(value) {
  state.qualityMode = value === 'recording' ? 'recording' : 'clips';
  syncSettingsUI();
}

function applyGameDiscordPreset() {
  Object.assign(shownAudio(), { desktop_enabled: false, mic_enabled: true, discord_enabled: true, game_enabled: true });
  syncSettingsUI();
  applyQualitySettings();
  showToast('Set audio to Game + Discord + Mic (Desktop excluded)');
}

function setChannelMenuOpen(open) {
  const menu = $('set-audio-channels-menu');
  if (menu) menu.hidden = !open;
  $('set-audio-channels-btn')?.setAttribute('aria-expanded', open ? 'true' : 'false');
}

export function wireAudioSettings() {
  $('set-audio-mode')?.addEventListener('change', (e) => setQualityMode(e.target.value));
  for (const pill of document.querySelectorAll('#set-audio-profile-overview .qp-pill')) {
    pill.addEventListener('click', () => setQualityMode(pill.dataset.mode));
  }

  $('set-audio-channels-btn')?.addEventListener('click', (e) => {
    e.stopPropagation();
    setChannelMenuOpen($('set-audio-channels-menu')?.hidden ?? false);
  });
  document.addEventListener('mousedown', (e) => {
    const menu = $('set-audio-channels-menu');
    if (!menu || menu.hidden) return;
    if ($('set-audio-channels-wrap')?.contains(e.target)) return;
    setChannelMenuOpen(false);
  });

  for (const ch of AUDIO_CHANNELS) {
    for (const id of [`aud-chk-${ch}`, `aud-sw-${ch}`]) {
      $(id)?.addEventListener('change', (e) => {
        shownAudio()[`${ch}_enabled`] = e.target.checked;
        syncSettingsUI();
        pushAudioProfilesNow();
      });
    }
    const slider = $(`aud-vol-${ch}`);
    slider?.addEventListener('input', () => {
      shownAudio()[`${ch}_volume`] = Number(slider.value) / 100;
      setText(`aud-vol-${ch}-val`, `${slider.value}%`);
    });
    slider?.addEventListener('change', pushAudioProfilesNow);
  }

  for (const [id, field, fallback] of [
    ['aud-dev-desktop', 'desktop_device_id', 'default'], ['aud-dev-mic', 'mic_device_id', 'default'],
    ['aud-proc-discord', 'discord_process', 'auto'], ['aud-proc-game', 'game_process', 'auto'],
  ]) {
    $(id)?.addEventListener('change', (e) => {
      shownAudio()[field] = e.target.value || fallback;
      pushAudioProfilesNow();
    });
  }

  for (const button of document.querySelectorAll('#set-audio-bitrate-seg [data-val]')) {
    button.addEventListener('click', () => {
      const kbps = Number(button.dataset.val);
      shownAudio().bitrate_kbps = Number.isFinite(kbps) ? kbps : 192;
      syncSettingsUI();
      pushAudioProfilesNow();
    });
  }

  $('set-audio-channel-filter')?.addEventListener('change', (e) => {
    state.audioChannelFilter = e.target.value || 'all';
    syncAudioSettingsUI();
  });
  $('btn-audio-refresh-devs')?.addEventListener('click', () => {
    loadCaptureSources();
    loadAudioSources(true);
  });
  $('btn-audio-preset-game-discord')?.addEventListener('click', applyGameDiscordPreset);
  $('set-apply-audio-btn')?.addEventListener('click', applyAudioSettings);
}
