// Settings: PC Storage, the clips folder. The back end settles what the user types into one
// absolute folder ("~" is the home folder; another relative folder is refused) and proves it can be
// written before it is saved, so the engine, the Library and the editor all use that folder, and a
// folder that cannot take clips is said when it is saved, not at the next clip.
import { hasBridge, invoke, invokeQuietly } from '../bridge.js';
import { $, errorText, showToast } from '../helpers.js';
import { savePrefs, state } from '../prefs.js';
import { buildClipConfig, buildRecordConfig } from '../profiles.js';
import { applyQualitySettings } from '../neighbours/engine.js';
import { loadClips } from '../neighbours/library.js';
import { showStartNotice } from '../widgets/start-notice.js';

// "Save Folder Path": a refused folder leaves the folder in force as it was.
async function saveFolderPath() {
  const typed = $('set-output-dir').value.trim();
  let folder = typed;
  if (hasBridge()) {
    try {
      const prepared = String(await invoke('prepare_clips_folder', { path: typed || null }));
      folder = typed ? prepared : '';
    } catch (err) {
      showToast(errorText(err), true);
      return;
    }
  }
  state.outputDir = folder;
  $('set-output-dir').value = folder;
  savePrefs();
  await applyQualitySettings();
  await loadClips();
}

export function wireStorage() {
  $('set-open-dir').addEventListener('click', () => {
    invokeQuietly('reveal_in_explorer', { path: $('set-output-dir').value.trim() || null });
  });
  $('set-save-storage').addEventListener('click', () => saveFolderPath());
}

// A folder stored by an earlier version may be relative ("~/Clips" was once taken literally): the
// back end names the absolute folder it means, which is stored and pushed in its place; a relative
// folder it refuses gives way to the default folder, and the start-up notice says so.
export async function checkStoredClipsFolder() {
  const stored = String(state.outputDir ?? '').trim();
  if (!stored || !hasBridge()) return;
  let folder = '';
  try {
    folder = String(await invoke('resolve_clips_folder', { path: stored }));
  } catch {
    showStartNotice([`Your clips folder "${stored}" is not a full folder path, so new clips go to the default `
      + 'folder until you choose one in Settings, PC Storage.']);
  }
  if (folder === stored) return;
  state.outputDir = folder;
  const field = $('set-output-dir');
  if (field) field.value = folder;
  savePrefs();
  invokeQuietly('update_profile_configs', { clipConfig: buildClipConfig(), recordConfig: buildRecordConfig() });
}
