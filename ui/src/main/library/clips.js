// The clips folder's listing, loaded into `state` and shown by the Library and, while the editor
// tab is open, by its media bin and hub.
import { hasBridge, invoke } from '../bridge.js';
import { $ } from '../helpers.js';
import { state } from '../prefs.js';
import { refreshEditorMediaBin, renderEditorHub } from '../neighbours/editor.js';
import { renderLibrary } from './library-page.js';

let clipsLoad = null;
let clipsLoadBeganBeforeChange = false;
let nextClipsLoad = null;

// Lists the clips folder into `state`. One load at a time: a call while one runs gets that
// load's promise, unless the caller has just changed the folder (`afterChange`, a clip
// deleted): the running load may have read the folder before, so such a call gets a load that
// starts when that one ends, shared by the calls in the meantime. Never rejects; a failure
// keeps the clips the page had.
export function loadClips({ afterChange = false } = {}) {
  if (!hasBridge()) return Promise.resolve();
  if (!clipsLoad) {
    clipsLoadBeganBeforeChange = false;
    clipsLoad = listClips().finally(() => {
      clipsLoad = null;
    });
    return clipsLoad;
  }
  if (afterChange) clipsLoadBeganBeforeChange = true;
  if (!clipsLoadBeganBeforeChange) return clipsLoad;
  nextClipsLoad ??= clipsLoad.then(() => {
    nextClipsLoad = null;
    return loadClips();
  });
  return nextClipsLoad;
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
