// The main page's side of the replay engine: the four user actions (buffer, clip, recording,
// quality) and the status poll that mirrors the engine into `state`, the body classes and every
// status display, on a one-shot timer that runs only while the window is visible, focused and
// past the sign-in gate. Actions decide on the last poll's state and have no in-flight guard.
import { hasBridge, invoke } from './bridge.js';
import { $, fmtClock, fmtDurTag, fmtShortDur, showToast } from './helpers.js';
import { FPS_META, RES_META, savePrefs, state } from './prefs.js';
import { buildClipConfig, buildConfig, buildRecordConfig, summarizeProfileCaptureTarget } from './profiles.js';
import { loadClips } from './neighbours/library.js';
import { renderCaptureLiveBadge, syncSettingsUI, updateRpcElapsedClock } from './neighbours/settings.js';
import { switchTab } from './neighbours/shell.js';
import { isAuthLocked } from './neighbours/social.js';

const errorText = (err) => (err instanceof Error ? err.message : String(err));

// Runs one engine command sequence; a rejection becomes an error toast with its text unchanged.
async function engineAction(steps) {
  if (!hasBridge()) return;
  try {
    await steps();
  } catch (err) {
    showToast(errorText(err), true);
  }
}

export function toggleReplayBuffer() {
  return engineAction(async () => {
    if (state.running && !state.recordingActive) {
      await invoke('stop_replay_buffer');
      showToast('Replay buffer stopped');
    } else if (!state.running) {
      await invoke('start_replay_buffer', { config: buildConfig() });
      showToast('Replay buffer started');
    }
    // while recording the buffer is never stopped: only the displays refresh
    await pollStatus();
  });
}

export function saveInstantClip(durationSecs = null) {
  return engineAction(async () => {
    const secs = typeof durationSecs === 'number' && Number.isFinite(durationSecs) ? durationSecs : null;
    await invoke('save_instant_replay', { durationSecs: secs });
    showToast(secs ? `Saved ${fmtDurTag(secs)} clip` : 'Saved instant replay');
    await loadClips();
  });
}

export function recordingStartedText(framerate) {
  return `Recording started (${(FPS_META[framerate] ?? FPS_META.Fps60).label})`;
}

export function toggleDirectRecording() {
  return engineAction(async () => {
    if (state.recordingActive) {
      await invoke('stop_direct_recording');
      showToast('Recording saved to Library');
      await loadClips();
    } else {
      await invoke('start_direct_recording', { config: buildRecordConfig() });
      showToast(recordingStartedText(state.recordProfile?.framerate));
    }
    await pollStatus();
  });
}

export const SETTINGS_AFTER_RECORDING_TEXT = 'Settings saved: they apply once the recording ends';

export async function applyQualitySettings() {
  savePrefs();
  syncSettingsUI();
  if (!hasBridge()) return;
  try {
    await invoke('update_profile_configs', { clipConfig: buildClipConfig(), recordConfig: buildRecordConfig() });
  } catch {
    // the back end keeps its previous profiles; the live push below still reports
  }
  if (!state.running) {
    showToast(state.qualityMode === 'recording' ? 'Recording quality profile saved' : 'Clips quality profile saved');
    return;
  }
  try {
    const recording = state.recordingActive;
    const config = recording ? buildRecordConfig() : buildClipConfig();
    await invoke('update_replay_config', { config });
    // a running recording keeps its picture to the end, so that one file holds all of it
    showToast(recording ? SETTINGS_AFTER_RECORDING_TEXT : 'Updated live GPU encoder settings');
    await pollStatus();
  } catch (err) {
    showToast(errorText(err), true);
  }
}

// The first clip slot's length, or null when there is none or it is 0.
function firstSlotSecs() {
  const secs = Number(state.hotkeys?.clip_bindings?.[0]?.duration_secs);
  return secs > 0 ? secs : null;
}

export function wireEngine() {
  $('top-buffer-toggle').addEventListener('click', () => toggleReplayBuffer());
  $('top-rec-toggle').addEventListener('click', () => toggleDirectRecording());
  $('top-preview-overlay').addEventListener('click', () => {
    if (hasBridge()) invoke('trigger_overlay_preview', { gameName: null }).catch(() => {});
  });
  $('recorder-btn-buffer').addEventListener('click', () => toggleReplayBuffer());
  $('recorder-btn-save').addEventListener('click', () => saveInstantClip(firstSlotSecs()));
  $('recorder-btn-record').addEventListener('click', () => toggleDirectRecording());
  $('recorder-btn-settings').addEventListener('click', () => switchTab('settings'));
}

// The texts of the required status displays for one status answer and the page state it wrote.
export function statusTexts(status, s = state) {
  const buffered = Number(status?.buffered_duration_secs) || 0;
  const elapsed = s.recordingElapsed;
  const encoded = Number(status?.encoded_frames) || 0;
  const dropped = Number(status?.dropped_frames) || 0;
  let topLabel = 'Idle';
  if (s.recordingActive) topLabel = `REC ${fmtShortDur(elapsed)}`;
  else if (s.running) topLabel = `Buffer • ${Math.round(buffered)}s`;
  const encoder = s.activeEncoder;
  return {
    topLabel,
    recLabel: s.recordingActive ? 'Stop' : 'Record',
    bufferBarPercent: Math.min(100, (buffered / Math.max(1, Number(s.clipProfile?.bufferSecs) || 0)) * 100),
    bufferButton: s.running ? 'Stop Replay Buffer' : 'Start Replay Buffer',
    recordButton: s.recordingActive ? 'Stop Recording' : 'Start Recording',
    statRec: `REC ${fmtClock(elapsed)}`,
    statBuf: `BUF ${buffered.toFixed(1)}s`,
    statFrames: `${encoded.toLocaleString()} frames (${dropped} dropped)`,
    statEnc: encoder ? (s.activeCaptureLabel ? `${encoder} • ${s.activeCaptureLabel}` : encoder) : 'Standby',
    // why the last recording stopped by itself, until another one starts
    recError: s.recordingActive ? '' : (s.recordingError ?? ''),
  };
}

// The recorder stage tag: what is captured, then the clip profile's output size.
export function stageTagText(s = state) {
  const what = s.activeCaptureLabel || summarizeProfileCaptureTarget(s.clipProfile);
  const dims = (RES_META[s.clipProfile?.resolution] ?? RES_META.Native).dims;
  return `${what} • ${dims}`;
}

function writeStatusDisplays(status) {
  const t = statusTexts(status);
  $('top-status-label').textContent = t.topLabel;
  $('top-rec-label').textContent = t.recLabel;
  $('lib-buffer-bar').style.width = `${t.bufferBarPercent}%`;
  $('recorder-btn-buffer').textContent = t.bufferButton;
  $('recorder-btn-record').textContent = t.recordButton;
  $('recorder-stat-rec').textContent = t.statRec;
  $('recorder-stat-buf').textContent = t.statBuf;
  $('recorder-stat-frames').textContent = t.statFrames;
  $('recorder-stat-enc').textContent = t.statEnc;
  const recError = $('recorder-stat-rec-error');
  recError.textContent = t.recError;
  recError.title = t.recError;
  recError.hidden = !t.recError;

  renderCaptureLiveBadge();
  const tag = $('recorder-stage-tag');
  if (tag) tag.textContent = stageTagText();
  const pill = $('conn-gpu-pill');
  if (pill) {
    pill.textContent = state.activeEncoder || 'Standby';
    pill.classList.toggle('connected', state.running && Boolean(state.activeEncoder));
  }
  if (state.activeTab === 'connections') updateRpcElapsedClock();
}

export const POLL_RECORDING_MS = 1000;
export const POLL_BUFFERING_MS = 1800;
export const POLL_IDLE_MS = 4000;

// The one pending status timer, or null.
export let pollStatusTimer = null;

// Visible, focused and unlocked, with a bridge to ask: the conditions of every status request.
function mayPoll() {
  return hasBridge() && !document.hidden && document.hasFocus() && !isAuthLocked();
}

export async function pollStatus() {
  if (!mayPoll()) return;
  let status;
  try {
    status = await invoke('get_replay_status');
  } catch {
    return;  // the displays keep their last values
  }
  const s = status ?? {};
  state.running = Boolean(s.running);
  state.recordingActive = Boolean(s.recording_active);
  state.recordingElapsed = Number(s.recording_elapsed_secs) || 0;
  state.activeEncoder = s.active_encoder ?? null;
  state.activeCaptureLabel = s.active_capture_label || null;
  state.recordingError = s.recording_error || null;
  document.body.classList.toggle('buffer-on', state.running && !state.recordingActive);
  document.body.classList.toggle('rec-on', state.recordingActive);
  writeStatusDisplays(s);
}

export function clearPollStatusTimer() {
  if (pollStatusTimer !== null) clearTimeout(pollStatusTimer);
  pollStatusTimer = null;
}

export function schedulePollStatus() {
  clearPollStatusTimer();
  if (!mayPoll()) return;
  const delay = state.recordingActive ? POLL_RECORDING_MS : state.running ? POLL_BUFFERING_MS : POLL_IDLE_MS;
  pollStatusTimer = setTimeout(async () => {
    pollStatusTimer = null;
    await pollStatus();
    schedulePollStatus();
  }, delay);
}
