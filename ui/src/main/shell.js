// The main window's frame: window buttons (also the gate's), the rail and switchTab, which
// shows one tab screen and starts what that tab needs.
import { appWindow, invokeQuietly } from './bridge.js';
import { $ } from './helpers.js';
import { state } from './prefs.js';
import { flushSetupCopy } from './setup-copy.js';
import { pauseEditorPreview, showEditorHub, showEditorWorkspace } from './neighbours/editor.js';
import { loadClips } from './neighbours/library.js';
import {
  loadAudioSources, loadCaptureSources, renderSceneSources, startAudioMeterLoop, startRecorderPreviewLoop,
} from './neighbours/recorder.js';
import { refreshDiscordStatus, renderConnectionsUI } from './neighbours/settings.js';
import { refreshPelkoSocial } from './neighbours/social.js';

export const TABS = ['social', 'library', 'recorder', 'editor', 'connections', 'settings'];

function setActivityContext(mode, editorProject) {
  invokeQuietly('set_discord_activity_context', { mode, editorProject });
}

export function switchTab(tabId, opts = {}) {
  // the editor's preview does not play on behind another tab
  if (state.activeTab === 'editor' && tabId !== 'editor') pauseEditorPreview();
  state.activeTab = tabId;
  for (const button of document.querySelectorAll('.rail-btn[data-tab]')) {
    button.classList.toggle('active', button.dataset.tab === tabId);
  }
  for (const screen of document.querySelectorAll('.tab-screen')) {
    screen.classList.toggle('active', screen.id === `tab-${tabId}`);
  }
  switch (tabId) {
    case 'library':
      loadClips();
      setActivityContext('idle', null);
      break;
    case 'recorder':
      loadCaptureSources();
      loadAudioSources();
      renderSceneSources();
      startRecorderPreviewLoop();
      startAudioMeterLoop();
      break;
    case 'editor':
      if (opts.openWorkspace) {
        showEditorWorkspace();
        setActivityContext('editing', state.edProject?.name ?? null);
      } else {
        showEditorHub();
        setActivityContext('idle', null);
      }
      break;
    case 'social':
      refreshPelkoSocial();
      break;
    case 'connections':
      refreshDiscordStatus();
      renderConnectionsUI(state.discordStatus);
      break;
    case 'settings':
      loadCaptureSources();
      loadAudioSources();
      break;
    default:
      break;
  }
}

// A window operation of the shell; refused or failing ones are ignored, and without the
// bridge the buttons do nothing.
function windowOperation(name) {
  if (!appWindow) return;
  try {
    Promise.resolve(appWindow[name]()).catch(() => {});
  } catch {
    // ignored as a rejection would be
  }
}

// How long a close waits for Pelko's copy of the setup to take the last change.
export const CLOSE_COPY_WAIT_MS = 2000;

// The last change reaches Pelko's copy of the setup before the window goes, unless the back end
// takes too long to answer.
async function closeWindow() {
  let waited;
  const limit = new Promise((resolve) => {
    waited = setTimeout(resolve, CLOSE_COPY_WAIT_MS);
  });
  await Promise.race([flushSetupCopy(), limit]);
  clearTimeout(waited);
  windowOperation('close');
}

const WINDOW_BUTTONS = { min: () => windowOperation('minimize'), max: () => windowOperation('toggleMaximize'), close: closeWindow };

export function wireShell() {
  for (const [suffix, action] of Object.entries(WINDOW_BUTTONS)) {
    $(`win-${suffix}`).addEventListener('click', () => action());
    $(`gate-win-${suffix}`)?.addEventListener('click', () => action());
  }
  for (const button of document.querySelectorAll('.rail-btn[data-tab]')) {
    button.addEventListener('click', () => switchTab(button.dataset.tab));
  }
}
