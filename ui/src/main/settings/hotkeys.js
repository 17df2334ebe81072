// Settings: the clip slots (chord and length each), the recording and overlay chords, the clip
// chime, and the window's key handler: it records a chord after a bind button was clicked, and
// otherwise lets Escape close the dialog on top.
import { hasBridge, invoke, invokeQuietly } from '../bridge.js';
import { $, chordParts, fmtDurTag, showToast } from '../helpers.js';
import { savePrefs, state } from '../prefs.js';
import { buildClipConfig, buildRecordConfig } from '../profiles.js';
import { closeDeleteConfirm, closeModal } from '../neighbours/library.js';
import { closeAddSourceModal, closeSourcePropsModal } from '../neighbours/recorder.js';
import { syncSettingsUI } from './capture.js';

export const CLIP_DURATION_OPTIONS = [
  { secs: 15, label: '15 seconds' },
  { secs: 30, label: '30 seconds' },
  { secs: 60, label: '60 seconds' },
  { secs: 90, label: '90 seconds' },
  { secs: 120, label: '2 minutes' },
  { secs: 180, label: '3 minutes' },
];

export const MAX_CLIP_SLOTS = 3;

// Presets for an added slot, tried in order.
export const CLIP_SLOT_PRESETS = [
  { chord: { alt: true, ctrl: false, shift: false, code: 'F10' }, duration_secs: 30 },
  { chord: { alt: false, ctrl: false, shift: true, code: 'KeyM' }, duration_secs: 120 },
  { chord: { alt: true, ctrl: false, shift: false, code: 'F8' }, duration_secs: 180 },
];

// The first preset no slot uses (same key, Alt and Shift; Ctrl is not compared), as a copy.
export function nextClipSlotPreset(slots) {
  const used = (preset) => slots.some(({ chord: c }) => c?.code === preset.chord.code
    && Boolean(c?.alt) === preset.chord.alt && Boolean(c?.shift) === preset.chord.shift);
  const free = CLIP_SLOT_PRESETS.find((preset) => !used(preset));
  return free ? JSON.parse(JSON.stringify(free)) : null;
}

const MODIFIER_CODES = new Set([
  'ControlLeft', 'ControlRight', 'ShiftLeft', 'ShiftRight', 'AltLeft', 'AltRight', 'MetaLeft', 'MetaRight',
]);

// The chord being recorded: {kind: "clip", index}, {kind: "toggle_recording"},
// {kind: "toggle_overlay"}, or null.
export let activeHotkeyBindTarget = null;

// Whether a chord is being recorded: the page's other keys wait meanwhile.
export function isBindingHotkey() {
  return activeHotkeyBindTarget !== null;
}

const chordText = (chord) => chordParts(chord).join(' + ');

// Sends the whole hotkey set; false when the back end refused it (the caller stops there).
async function pushHotkeys() {
  if (!hasBridge()) return true;
  try {
    await invoke('update_hotkey_settings', { settings: state.hotkeys });
    return true;
  } catch {
    return false;
  }
}

// A slot's length may have raised the buffer: both profiles go out, and a running buffer without
// a recording takes the clip profile live. Failures leave the back end as it was.
async function pushProfilesAfterLength() {
  if (!hasBridge()) return;
  try {
    await invoke('update_profile_configs', { clipConfig: buildClipConfig(), recordConfig: buildRecordConfig() });
  } catch {
    // ignored
  }
  if (state.running && !state.recordingActive) {
    try {
      await invoke('update_replay_config', { config: buildClipConfig() });
    } catch {
      // ignored
    }
  }
}

function raiseBufferTo(secs) {
  if (secs > state.clipProfile.bufferSecs) state.clipProfile.bufferSecs = secs;
}

async function chooseSlotLength(index, secs) {
  const slot = state.hotkeys.clip_bindings[index];
  if (!slot) return;
  slot.duration_secs = secs;
  raiseBufferTo(secs);
  savePrefs();
  syncSettingsUI();
  if (!(await pushHotkeys())) return;
  await pushProfilesAfterLength();
  showToast(`Clip ${index + 1} duration set to ${fmtDurTag(secs)}`);
}

async function removeSlot(index) {
  state.hotkeys.clip_bindings.splice(index, 1);
  savePrefs();
  syncSettingsUI();
  if (!(await pushHotkeys())) return;
  showToast('Removed clip hotkey');
}

async function addSlot() {
  const slots = state.hotkeys.clip_bindings;
  if (slots.length >= MAX_CLIP_SLOTS) {
    showToast('Maximum of 3 clip keybinds reached', true);
    return;
  }
  const preset = nextClipSlotPreset(slots);
  slots.push(preset);
  raiseBufferTo(preset.duration_secs);
  savePrefs();
  syncSettingsUI();
  if (!(await pushHotkeys())) return;
  await pushProfilesAfterLength();
  showToast('Added clip hotkey slot');
}

function durationSelect(index, secs) {
  const select = document.createElement('select');
  select.className = 'glass-select';
  const choices = CLIP_DURATION_OPTIONS.map((o) => [o.secs, o.label]);
  if (!choices.some(([s]) => s === secs)) choices.push([secs, `${secs} seconds`]);
  for (const [value, label] of choices) {
    const option = document.createElement('option');
    option.value = String(value);
    option.textContent = label;
    option.selected = value === secs;
    select.append(option);
  }
  select.addEventListener('change', () => chooseSlotLength(index, Number(select.value)));
  return select;
}

function slotRow(slot, index, count) {
  const row = document.createElement('div');
  row.className = 'hotkey-row';
  const copy = document.createElement('div');
  copy.className = 'hk-copy';
  const title = document.createElement('strong');
  title.textContent = count === 1 ? 'Save Instant Clip' : `Clip Keybind ${index + 1}`;
  const sub = document.createElement('span');
  sub.textContent = `Save the previous ${fmtDurTag(slot.duration_secs)} of gameplay`;
  copy.append(title, sub);

  const controls = document.createElement('div');
  controls.className = 'hk-controls';
  const bind = document.createElement('button');
  bind.className = 'hk-bind-btn';
  bind.textContent = chordText(slot.chord);
  bind.addEventListener('click', () => startHotkeyBind({ kind: 'clip', index }, bind));
  controls.append(bind, durationSelect(index, slot.duration_secs));
  if (count > 1) {
    const remove = document.createElement('button');
    remove.className = 'btn-glass compact';
    remove.title = 'Remove hotkey slot';
    remove.textContent = '✕';
    remove.addEventListener('click', () => removeSlot(index));
    controls.append(remove);
  }
  row.append(copy, controls);
  return row;
}

export function renderClipHotkeysSettings() {
  const list = $('clip-hk-list');
  if (!list) return;
  const slots = state.hotkeys.clip_bindings.slice(0, MAX_CLIP_SLOTS);
  list.replaceChildren(...slots.map((slot, index) => slotRow(slot, index, slots.length)));
}

export function clearHotkeyListeningButtons() {
  for (const button of document.querySelectorAll('.hk-bind-btn')) button.classList.remove('listening');
}

export function startHotkeyBind(target, btnEl) {
  clearHotkeyListeningButtons();
  activeHotkeyBindTarget = target;
  btnEl.classList.add('listening');
  btnEl.textContent = 'Press keys...';
}

// The chord of a key press: the Windows (Meta) key is not part of it.
export function chordOfKeyEvent(event) {
  return { alt: event.altKey, ctrl: event.ctrlKey, shift: event.shiftKey, code: event.code };
}

async function recordChord(target, chord) {
  if (target.kind === 'clip') {
    const slot = state.hotkeys.clip_bindings[target.index];
    if (slot) slot.chord = chord;
  } else {
    state.hotkeys[target.kind] = chord;
  }
  activeHotkeyBindTarget = null;
  clearHotkeyListeningButtons();
  savePrefs();
  syncSettingsUI();
  if (!(await pushHotkeys())) return;
  showToast('Updated global hotkey');
}

// Escape's dialogs, topmost first; it closes the first open one only.
const ESCAPE_DIALOGS = [
  ['source-props-modal', () => closeSourcePropsModal()],
  ['add-source-modal', () => closeAddSourceModal()],
  ['confirm-delete-modal', () => closeDeleteConfirm()],
  ['player-modal', () => closeModal()],
];

function isOpen(el) {
  return Boolean(el) && !el.hidden && getComputedStyle(el).display !== 'none';
}

function onWindowKeyDown(event) {
  const target = activeHotkeyBindTarget;
  if (target) {
    event.preventDefault();
    event.stopPropagation();
    if (MODIFIER_CODES.has(event.code)) return;
    if (event.code === 'Escape') {
      activeHotkeyBindTarget = null;
      clearHotkeyListeningButtons();
      syncSettingsUI();
      return;
    }
    recordChord(target, chordOfKeyEvent(event));
    return;
  }
  if (event.key !== 'Escape') return;
  const open = ESCAPE_DIALOGS.find(([id]) => isOpen($(id)));
  if (open) open[1]();
}

async function onSoundSwitch(event) {
  state.soundEnabled = event.target.checked;
  savePrefs();
  if (hasBridge()) {
    try {
      await invoke('set_clip_sound_enabled', { enabled: state.soundEnabled });
    } catch {
      return;
    }
  }
  showToast(state.soundEnabled ? 'Clip sound enabled' : 'Clip sound muted');
}

export function wireHotkeySettings() {
  $('btn-add-clip-hk').addEventListener('click', () => addSlot());
  $('bind-toggle-rec').addEventListener('click', (event) => startHotkeyBind({ kind: 'toggle_recording' }, event.currentTarget));
  $('bind-toggle-overlay').addEventListener('click', (event) => startHotkeyBind({ kind: 'toggle_overlay' }, event.currentTarget));
  $('hk-sound-chk').addEventListener('change', onSoundSwitch);
  $('btn-test-sound').addEventListener('click', () => invokeQuietly('test_clip_sound'));
  window.addEventListener('keydown', onWindowKeyDown);
}
