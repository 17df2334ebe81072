// The library tab's page code, as the rest of the page calls it. loadClips is the real loader;
// the tab's views and dialogs arrive with the library's own page work.
import { hasBridge, invoke } from '../bridge.js';
import { $ } from '../helpers.js';
import { state } from '../prefs.js';
import { standIn } from '../stand-in.js';
import { refreshEditorMediaBin, renderEditorHub } from './editor.js';

export const wireLibrary = standIn('wireLibrary');
export const wirePlayerAndDeleteDialogs = standIn('wirePlayerAndDeleteDialogs');
export const renderLibrary = standIn('renderLibrary');

let clipsLoad = null;

// Lists the clips folder into `state`. One load at a time: a call while one runs gets that
// load's promise. Never rejects; a failure keeps the clips the page had.
export function loadClips() {
  if (!hasBridge()) return Promise.resolve();
  clipsLoad ??= listClips().finally(() => {
    clipsLoad = null;
  });
  return clipsLoad;
}

async function listClips() {
  try {
    const directory = String(state.outputDir ?? '').trim() || null;
    const listing = await invoke('list_saved_clips', { directory });
    state.clips = Array.isArray(listing?.clips) ? listing.clips : [];
    state.folderPath = typeof listing?.folder_path === 'string' ? listing.folder_path : '';
    state.totalDiskBytes = Number(listing?.total_bytes) || 0;
    const resolved = $('set-resolved-dir');
    if (resolved) resolved.textContent = state.folderPath;
    renderLibrary();
    if (state.activeTab === 'editor') {
      refreshEditorMediaBin();
      if (state.editorView === 'hub') renderEditorHub();
    }
  } catch {
    // a background load: the page keeps what it had
  }
}
