// The main page's side of the replay engine: the status poll that mirrors the engine into
// `state` and the body classes, on a one-shot timer that runs only while the window is
// visible, focused and past the sign-in gate. The user actions arrive with the engine controls.
import { hasBridge, invoke } from './bridge.js';
import { state } from './prefs.js';
import { isAuthLocked } from './neighbours/social.js';
import { standIn } from './stand-in.js';

export const wireEngine = standIn('wireEngine');
export const toggleReplayBuffer = standIn('toggleReplayBuffer');
export const saveInstantClip = standIn('saveInstantClip');
export const toggleDirectRecording = standIn('toggleDirectRecording');
export const applyQualitySettings = standIn('applyQualitySettings');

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
  document.body.classList.toggle('buffer-on', state.running && !state.recordingActive);
  document.body.classList.toggle('rec-on', state.recordingActive);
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
