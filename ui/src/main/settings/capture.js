// Settings: the tab's sub-navigation and search, Capture & Quality (PC Storage in storage.js) and
// the recorder's quick clip-target select; syncSettingsUI redraws every settings control, the top bar's clip
// chips and key caps and the recorder's stage tag from `state`.
import { hasBridge, invoke } from '../bridge.js';
import { $, chordParts, fmtDurTag, showToast } from '../helpers.js';
import { FPS_META, RES_META, savePrefs, state } from '../prefs.js';
import {
  buildClipConfig, buildRecordConfig, getActiveQualityProfile, summarizeProfileCaptureTarget,
} from '../profiles.js';
import { applyQualitySettings, pollStatus, saveInstantClip, stageTagText } from '../neighbours/engine.js';
import { formatWindowProcessOptions, loadAudioSources, loadCaptureSources } from '../neighbours/recorder.js';
import { switchTab } from '../neighbours/shell.js';
import { syncAudioSettingsUI } from './audio.js';
import { renderConnectionsUI } from './connections.js';
import { renderClipHotkeysSettings } from './hotkeys.js';
import { wireStorage } from './storage.js';

// ---- navigation and search

export const SETTINGS_SECTIONS = ['hotkeys', 'overlay', 'quality', 'audio', 'fonts', 'storage'];

// Tried in order; the first text holding the query as a plain substring names the section.
export const SETTINGS_SEARCH_KEYWORDS = [
  ['hotkeys shortcut keybind', 'hotkeys'],
  ['overlay discord friends invite squad', 'overlay'],
  ['quality encoder bitrate resolution fps nvenc amf capture clip target screen monitor window game', 'quality'],
  ['audio mic microphone desktop discord game sound volume aac', 'audio'],
  ['font fonts ttf otf woff custom text', 'fonts'],
  ['storage folder directory disk', 'storage'],
];

// The section a search text leads to, or null (empty query, no match).
export function settingsSectionForQuery(text) {
  const query = String(text ?? '').trim().toLowerCase();
  if (!query) return null;
  return SETTINGS_SEARCH_KEYWORDS.find(([keywords]) => keywords.includes(query))?.[1] ?? null;
}

export function switchSettingsSection(secId) {
  for (const button of document.querySelectorAll('#tab-settings .sub-nav-item')) {
    button.classList.toggle('active', button.dataset.sec === secId);
  }
  for (const section of document.querySelectorAll('.settings-section')) {
    section.classList.toggle('active', section.id === `sec-${secId}`);
  }
}

export function wireSettingsNav() {
  for (const button of document.querySelectorAll('#tab-settings .sub-nav-item')) {
    button.addEventListener('click', () => switchSettingsSection(button.dataset.sec));
  }
  $('settings-filter').addEventListener('input', (event) => {
    const section = settingsSectionForQuery(event.target.value);
    if (section) switchSettingsSection(section);
  });
}

// ---- texts and sizes drawn by the refresh

const resMeta = (resolution) => RES_META[resolution] ?? RES_META.P1080;
const fpsMeta = (framerate) => FPS_META[framerate] ?? FPS_META.Fps60;

export function profileSummaryText(prof) {
  return `${summarizeProfileCaptureTarget(prof)} • ${resMeta(prof.resolution).label} • ${fpsMeta(prof.framerate).label} • ${prof.bitrateMbps} Mbps`;
}

// Slider fills never drop below 6 % so the capsule always shows its start.
export const bitrateFillPercent = (mbps) => Math.max(6, ((mbps - 5) / 45) * 100);
export const bufferFillPercent = (secs) => Math.max(6, ((secs - 30) / 150) * 100);

export function bufferReadoutText(clipProfile) {
  const secs = clipProfile.bufferSecs;
  return `${secs}s (~${Math.round((clipProfile.bitrateMbps / 8) * secs)} MB)`;
}

const CAPTURE_MODE_TEXT = {
  active_game: 'Automatically captures the game window you\'re tabbed into',
  specific_window: 'Pins capture to a single specific application or game window',
  entire_screen: 'Captures your entire display including desktop, overlays, and all windows',
};

// ---- the refresh

function keycap(text) {
  const kbd = document.createElement('kbd');
  kbd.textContent = text;
  return kbd;
}

function fillKeycaps(el, chord) {
  if (el) el.replaceChildren(...chordParts(chord).map(keycap));
}

const chordText = (chord) => chordParts(chord).join(' + ');

function setActiveByData(container, key, value) {
  if (!container) return;
  for (const button of container.querySelectorAll(`[data-${key}]`)) {
    button.classList.toggle('active', button.dataset[key] === value);
  }
}

function setText(id, text) {
  const el = $(id);
  if (el) el.textContent = text;
}

function renderTopBarHotkeys() {
  const slots = $('top-clip-slots');
  if (slots) {
    slots.replaceChildren(...state.hotkeys.clip_bindings.slice(0, 3).map((slot) => {
      const secs = slot.duration_secs;
      const button = document.createElement('button');
      button.type = 'button';
      button.className = 'shortcut-bar';
      button.title = `Save last ${secs}s clip`;
      const caps = document.createElement('span');
      caps.className = 'keycaps';
      fillKeycaps(caps, slot.chord);
      const desc = document.createElement('span');
      desc.className = 'shortcut-desc';
      desc.textContent = `Clip ${fmtDurTag(secs)}`;
      button.append(caps, desc);
      button.addEventListener('click', () => saveInstantClip(secs));
      return button;
    }));
  }
  fillKeycaps($('top-rec-keys'), state.hotkeys.toggle_recording);
  fillKeycaps($('top-ov-keys'), state.hotkeys.toggle_overlay);
}

function renderHotkeySection() {
  renderClipHotkeysSettings();
  setText('bind-toggle-rec', chordText(state.hotkeys.toggle_recording));
  setText('bind-toggle-overlay', chordText(state.hotkeys.toggle_overlay));
  const add = $('btn-add-clip-hk');
  if (add) add.hidden = state.hotkeys.clip_bindings.length >= 3;
  const sound = $('hk-sound-chk');
  if (sound) sound.checked = Boolean(state.soundEnabled);
}

// The overlay switches and corner, where the overlay section is on the page.
function renderOverlayControls() {
  const cfg = state.overlayCfg ?? {};
  const enabled = $('ov-enabled-chk');
  if (enabled) enabled.checked = Boolean(cfg.enabled);
  const autoArm = $('ov-autoarm-chk');
  if (autoArm) autoArm.checked = Boolean(cfg.auto_arm_buffer);
  setActiveByData($('ov-corner-seg'), 'corner', cfg.corner);
  renderConnectionsUI(state.discordStatus);
}

function renderProfileOverview() {
  const mode = state.qualityMode;
  const select = $('set-quality-mode');
  if (select) select.value = mode;
  setText('set-profile-desc', mode === 'recording'
    ? 'Applies to manual Start Recording & ALT + F9 recordings'
    : 'Applies to rolling Replay Buffer & instant clip hotkeys');
  setText('qp-clips-val', profileSummaryText(state.clipProfile));
  setText('qp-rec-val', profileSummaryText(state.recordProfile));
  setActiveByData($('set-profile-overview'), 'mode', mode);
}

function renderQualityControls() {
  const prof = getActiveQualityProfile();
  setActiveByData($('set-encoder-seg'), 'val', prof.encoder);
  setActiveByData($('set-res-seg'), 'val', prof.resolution);
  setActiveByData($('set-fps-seg'), 'val', prof.framerate);
  setText('set-res-dims', resMeta(prof.resolution).dims);
  setText('set-fps-sub', `${fpsMeta(prof.framerate).label} target`);

  const bitrate = $('set-bitrate');
  if (bitrate) bitrate.value = String(prof.bitrateMbps);
  const bitrateFill = $('set-bitrate-fill');
  if (bitrateFill) bitrateFill.style.width = `${bitrateFillPercent(prof.bitrateMbps)}%`;
  setText('set-bitrate-val', `${prof.bitrateMbps} Mbps`);

  const clip = state.clipProfile;
  const block = $('set-buffer-block');
  if (block) block.hidden = state.qualityMode === 'recording';
  const buffer = $('set-buffer');
  if (buffer) buffer.value = String(clip.bufferSecs);
  const bufferFill = $('set-buffer-fill');
  if (bufferFill) bufferFill.style.width = `${bufferFillPercent(clip.bufferSecs)}%`;
  setText('set-buffer-val', bufferReadoutText(clip));
}

function renderStorage() {
  const field = $('set-output-dir');
  if (field) field.value = state.outputDir ?? '';
  if (state.folderPath) setText('set-resolved-dir', state.folderPath);
}

export function syncSettingsUI() {
  renderTopBarHotkeys();
  renderHotkeySection();
  renderOverlayControls();
  renderProfileOverview();
  syncCaptureTargetUI();
  renderQualityControls();
  renderStorage();
  setText('recorder-stage-tag', stageTagText());
  syncAudioSettingsUI();
}

// ---- capture target

function option(value, text) {
  const el = document.createElement('option');
  el.value = value;
  el.textContent = text;
  return el;
}

// The profile shown is the one in force: the recording profile while a recording runs.
function shownProfileIsLive() {
  return state.qualityMode === (state.recordingActive ? 'recording' : 'clips');
}

function renderMonitorSelect(prof) {
  const select = $('set-capture-monitor-sel');
  if (!select) return;
  const options = [option('primary', 'Primary Monitor (Entire Screen)')];
  for (const m of state.sources?.monitors ?? []) {
    const primary = m.is_primary ? ' (Primary)' : '';
    options.push(option(String(m.index), `Monitor ${m.index + 1}${primary} — ${m.width}×${m.height}`));
  }
  select.replaceChildren(...options);
  const wanted = typeof prof.monitorIndex === 'number' && prof.monitorIndex >= 0 ? String(prof.monitorIndex) : 'primary';
  select.value = options.some((o) => o.value === wanted) ? wanted : 'primary';
}

function renderWindowSelect(prof) {
  const select = $('set-capture-window-sel');
  if (!select) return;
  const windows = formatWindowProcessOptions(state.sources?.windows);
  const options = [option('', windows.length ? 'Select a running app…' : 'No capturable windows found')];
  for (const w of windows) {
    const el = option(w.title, w.label);
    el.dataset.label = w.label;
    options.push(el);
  }
  const title = prof.windowTitle ?? '';
  let selected = options.find((o) => title && o.value === title);
  if (title && !selected) {
    const label = prof.windowLabel || title;
    selected = option(title, `${label.toLowerCase()} (Not Running)`);
    selected.dataset.label = label;
    options.push(selected);
  }
  select.replaceChildren(...options);
  (selected ?? options[0]).selected = true;
}

// "Live: {label}" while the engine runs and the profile shown is the one in force; status polls
// redraw it too.
export function renderCaptureLiveBadge() {
  const badge = $('set-capture-live-badge');
  if (!badge) return;
  const live = state.running && Boolean(state.activeCaptureLabel) && shownProfileIsLive();
  badge.hidden = !live;
  if (live) {
    badge.textContent = `Live: ${state.activeCaptureLabel}`;
    badge.title = state.activeCaptureLabel;
  }
}

export function syncCaptureTargetUI() {
  const prof = getActiveQualityProfile();
  const mode = prof.captureMode || 'entire_screen';
  setText('set-capture-target-title', state.qualityMode === 'recording' ? 'What to Record' : 'What to Clip');
  setText('set-capture-target-desc', CAPTURE_MODE_TEXT[mode] ?? CAPTURE_MODE_TEXT.entire_screen);

  renderCaptureLiveBadge();

  setActiveByData($('set-capture-mode-seg'), 'val', mode);
  const rows = { 'set-capture-monitor-row': 'entire_screen', 'set-capture-window-row': 'specific_window', 'set-capture-game-hint': 'active_game' };
  for (const [id, shownFor] of Object.entries(rows)) {
    const row = $(id);
    if (row) row.hidden = mode !== shownFor;
  }
  renderMonitorSelect(prof);
  renderWindowSelect(prof);

  const quick = $('recorder-clip-target-quick');
  if (quick) quick.value = state.clipProfile.captureMode || 'entire_screen';
}

const errorText = (err) => (err instanceof Error ? err.message : String(err));

export async function applyCaptureTargetChange(profileKey, toastPrefix = null) {
  savePrefs();
  syncSettingsUI();
  if (!hasBridge()) return;
  try {
    await invoke('update_profile_configs', { clipConfig: buildClipConfig(), recordConfig: buildRecordConfig() });
  } catch {
    // the back end keeps the profiles it had
  }
  const prof = profileKey === 'recording' ? state.recordProfile : state.clipProfile;
  const label = summarizeProfileCaptureTarget(prof, true);
  if (state.running && !state.recordingActive && profileKey === 'clips') {
    try {
      await invoke('update_replay_config', { config: buildClipConfig() });
      showToast(`Now clipping: ${label}`);
      await pollStatus();
    } catch (err) {
      showToast(errorText(err), true);
    }
    return;
  }
  if (toastPrefix) showToast(`${toastPrefix}: ${label}`);
}

// A window pick for a profile set to Specific Window without one: the first listed window.
function pickFirstWindowIfNone(prof) {
  if (prof.windowTitle) return true;
  const first = formatWindowProcessOptions(state.sources?.windows)[0];
  if (!first) return false;
  prof.windowTitle = first.title;
  prof.windowLabel = first.label;
  return true;
}

const shownPrefix = (clips, recording) => (state.qualityMode === 'recording' ? recording : clips);

async function onQuickTargetChange(mode) {
  const prof = state.clipProfile;
  prof.captureMode = mode;
  if (mode === 'specific_window' && !pickFirstWindowIfNone(prof)) {
    await loadCaptureSources();
    state.qualityMode = 'clips';
    switchTab('settings');
    switchSettingsSection('quality');
    syncSettingsUI();
    showToast('Pick a target window in Capture & Quality');
    return;
  }
  await applyCaptureTargetChange('clips', 'Clip target');
}

function wireSegment(id, apply) {
  for (const button of $(id).querySelectorAll('[data-val]')) {
    button.addEventListener('click', () => apply(button.dataset.val));
  }
}

function setQualityMode(value) {
  state.qualityMode = value === 'recording' ? 'recording' : 'clips';
  syncSettingsUI();
}

function wireCaptureTarget() {
  wireSegment('set-capture-mode-seg', (mode) => {
    const prof = getActiveQualityProfile();
    prof.captureMode = mode;
    if (mode === 'specific_window') pickFirstWindowIfNone(prof);
    applyCaptureTargetChange(state.qualityMode, shownPrefix('Clip target', 'Recording target'));
  });
  $('set-capture-monitor-sel').addEventListener('change', (event) => {
    const value = event.target.value;
    getActiveQualityProfile().monitorIndex = value === 'primary' ? -1 : Number(value);
    applyCaptureTargetChange(state.qualityMode, shownPrefix('Clip display', 'Recording display'));
  });
  $('set-capture-window-sel').addEventListener('change', (event) => {
    const select = event.target;
    const prof = getActiveQualityProfile();
    prof.windowTitle = select.value;
    // The placeholder entry has no label: an empty one keeps its text out of summaries and toasts.
    prof.windowLabel = select.selectedOptions[0]?.dataset.label ?? '';
    applyCaptureTargetChange(state.qualityMode, shownPrefix('Clip window', 'Recording window'));
  });
  $('btn-capture-refresh-wins').addEventListener('click', async () => {
    await loadCaptureSources();
    showToast(`Refreshed windows (${state.sources?.windows?.length ?? 0} found)`);
  });
  $('recorder-clip-target-quick').addEventListener('change', (event) => onQuickTargetChange(event.target.value));
}

function wireQualityControls() {
  wireSegment('set-encoder-seg', (value) => {
    getActiveQualityProfile().encoder = value;
    syncSettingsUI();
  });
  wireSegment('set-res-seg', (value) => {
    getActiveQualityProfile().resolution = value;
    state.userChoseRes = true;
    syncSettingsUI();
  });
  wireSegment('set-fps-seg', (value) => {
    getActiveQualityProfile().framerate = value;
    syncSettingsUI();
  });
  $('set-bitrate').addEventListener('input', (event) => {
    getActiveQualityProfile().bitrateMbps = Number(event.target.value);
    syncSettingsUI();
  });
  $('set-buffer').addEventListener('input', (event) => {
    state.clipProfile.bufferSecs = Number(event.target.value);
    syncSettingsUI();
  });
  $('set-qual-goto-audio').addEventListener('click', () => {
    loadAudioSources();
    switchSettingsSection('audio');
    syncAudioSettingsUI();
  });
  $('set-quality-mode').addEventListener('change', (event) => setQualityMode(event.target.value));
  for (const pill of $('set-profile-overview').querySelectorAll('.qp-pill[data-mode]')) {
    pill.addEventListener('click', () => setQualityMode(pill.dataset.mode));
  }
  $('set-apply-btn').addEventListener('click', () => applyQualitySettings());
}

export function wireCaptureSettings() {
  wireCaptureTarget();
  wireQualityControls();
  wireStorage();
}
