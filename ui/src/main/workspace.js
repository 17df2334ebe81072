// What the main page does at load besides drawing itself: the settings it pushes to the back
// end, the engine events it shows, the focus and visibility rules of the status poll, and the
// hand-over from the sign-in gate to the workspace.
import { hasBridge, invokeQuietly, listen } from './bridge.js';
import { showToast } from './helpers.js';
import { state } from './prefs.js';
import { buildClipConfig, buildRecordConfig } from './profiles.js';
import { loadEditorProjects } from './neighbours/editor.js';
import { clearPollStatusTimer, pollStatus, schedulePollStatus } from './neighbours/engine.js';
import { loadClips } from './neighbours/library.js';
import { loadAudioSources, loadCaptureSources } from './neighbours/recorder.js';
import { loadCustomFonts, syncDiscordStatus } from './neighbours/settings.js';
import { isAuthLocked } from './neighbours/social.js';

// Set by the first unlock of this page's life; the once-per-load work runs then only.
export let _workspaceBootedOnce = false;

// The back end keeps no settings: every load sends the stored ones, before any sign-in, back to
// back and without waiting; failures leave the back end on what it held.
export function pushSettingsAtLoad() {
  invokeQuietly('update_hotkey_settings', { settings: state.hotkeys });
  invokeQuietly('update_overlay_config', { config: state.overlayCfg });
  invokeQuietly('set_clip_sound_enabled', { enabled: state.soundEnabled });
  invokeQuietly('update_profile_configs', { clipConfig: buildClipConfig(), recordConfig: buildRecordConfig() });
}

function subscribe(event, handler) {
  try {
    Promise.resolve(listen(event, handler)).catch(() => {});
  } catch {
    // a refused subscription leaves the page without that event
  }
}

export function subscribeEngineEvents() {
  if (typeof listen !== 'function') return;
  subscribe('replay-saved', async () => {
    showToast('Saved clip to Library');
    await loadClips();
    pollStatus();
  });
  subscribe('replay-error', ({ payload } = {}) => showToast(String(payload ?? ''), true));
  subscribe('recording-recovered', async ({ payload } = {}) => {
    showToast(recoveredRecordingText(payload));
    await loadClips();
  });
}

// The toast of a recording a crash left unfinished, finished at this start: it names the file.
export function recoveredRecordingText(path) {
  const name = String(path ?? '').split(/[\\/]/).pop();
  return `Recovered an unfinished recording: ${name}`;
}

// The timer is armed once the poll has answered, so that its delay follows the engine's state now
// (a hotkey or the overlay may have changed it while the window was away).
async function restartPolling() {
  await pollStatus();
  schedulePollStatus();
}

export function wireFocusRules() {
  window.addEventListener('focus', () => {
    if (!isAuthLocked()) restartPolling();
  });
  window.addEventListener('blur', clearPollStatusTimer);
  document.addEventListener('visibilitychange', () => {
    if (document.hidden) clearPollStatusTimer();
    else if (document.hasFocus() && !isAuthLocked()) restartPolling();
  });
}

export function bootUnlockedWorkspace() {
  if (_workspaceBootedOnce) {
    restartPolling();
    return;
  }
  _workspaceBootedOnce = true;
  if (hasBridge()) {
    syncDiscordStatus(true);
    loadCaptureSources();
    loadAudioSources();
    loadCustomFonts();
    loadEditorProjects();
  }
  loadClips();
  restartPolling();
}
