// The editor after its sound output was lost (the sound server went away). In this web view a
// sound output lost under a running audio context is lost for the page's whole process: such a
// context can be neither closed nor suspended (the call never returns), and while it lives no new
// sound output of the process opens. So once the back end lists a sound output again, the next
// play or rendered export saves the project and starts the page over in a new process (the
// shell's restartPage), which reopens that project and, when an export was asked for, goes on
// with it.
import { appWindow, hasBridge, invoke } from '../bridge.js';
import { $ } from '../helpers.js';
import { state } from '../prefs.js';
import { EXPORT_SOUND_LOST_TEXT } from './export-rules.js';
import { openExportModal, runEditorExport } from './export.js';
import { openSavedProjectInWorkspace } from './hub.js';
import { scheduleSaveEditorProject } from './project.js';
import { editorAudioGraph } from './stage.js';

const RESUME_KEY = 'pelko_editor_resume_v1';
const RESTART_UNSAVED_TEXT = 'The editor must start over to get its sound back, but the project could not be saved: '
  + 'its edits are kept in this window until a save works';
const PROBE_LIMIT_MS = 3000;
const GRAPH_CHECK_MS = 150;

let lost = false;

export const isEditorSoundLost = () => lost;

// How many sound outputs the back end lists; null when it cannot tell in time.
export async function soundOutputCount() {
  if (!hasBridge()) return null;
  try {
    const sources = await Promise.race([invoke('list_audio_sources'),
      new Promise((resolve) => setTimeout(resolve, PROBE_LIMIT_MS, null))]);
    return Array.isArray(sources?.outputs) ? sources.outputs.length : null;
  } catch {
    return null;
  }
}

// Whether the editor's audio graph stopped: a context that runs moves its clock every few ms,
// one whose output died stands still for good.
async function editorGraphStopped() {
  const graph = editorAudioGraph();
  if (!graph || graph.ctx.state !== 'running') return false;
  const before = graph.ctx.currentTime;
  await new Promise((resolve) => setTimeout(resolve, GRAPH_CHECK_MS));
  return graph.ctx.currentTime === before;
}

// After a media error: with no sound output left, or the audio graph stopped, the sound is what
// was lost. Resolves with whether it was.
export async function checkEditorSoundLost() {
  if (!lost && ((await soundOutputCount()) === 0 || (await editorGraphStopped()))) lost = true;
  return lost;
}

let resumeChecked = false;
let restarting = false;   // this page wrote a record for the page that takes over

const pageWasReloaded = () => globalThis.performance?.getEntriesByType?.('navigation')?.[0]?.type === 'reload';

function storage() {
  try {
    return globalThis.localStorage ?? null;
  } catch {
    return null;
  }
}

// Before a play or a rendered export: false when the sound was never lost. Otherwise throws the
// sound's text while no output is back, and else saves the project, asks the shell to start the
// page over and resolves with true (the caller stops there).
export async function restartIfEditorSoundLost({ exporting }) {
  // before an export the graph is looked at too: a loss seen by nothing else stopped it
  if (!lost && exporting && (await editorGraphStopped())) lost = true;
  if (!lost) return false;
  if ((await soundOutputCount()) === 0 || !appWindow) throw EXPORT_SOUND_LOST_TEXT;
  // Written before the save, whose round trip to the back end gives the web view time to pass
  // the record on to its storage before this process ends.
  restarting = true;
  const record = JSON.stringify({ projectId: state.edProject?.id ?? null, exporting: Boolean(exporting) });
  storage()?.setItem(RESUME_KEY, record);
  if ((await scheduleSaveEditorProject(true)) === false) {
    // Starting over now would take the unsaved edits with it: they stay here until a save works.
    restarting = false;
    storage()?.removeItem(RESUME_KEY);
    throw RESTART_UNSAVED_TEXT;
  }
  console.info(`the editor starts over to get its sound back: ${record}`);
  await appWindow.restartPage();
  return true;
}

// Once the projects are listed after such a start-over: the project that was open opens again,
// and the export asked for runs.
export function resumeEditorAfterRestart() {
  if (restarting) return;
  const store = storage();
  const text = store?.getItem(RESUME_KEY);
  const first = !resumeChecked;
  resumeChecked = true;
  if (!text) {
    if (first && pageWasReloaded()) console.warn('the editor page loaded again without a record of what to resume');
    return;
  }
  store.removeItem(RESUME_KEY);
  let record = null;
  try {
    record = JSON.parse(text);
  } catch {
    return;
  }
  const proj = state.editorProjects.find((p) => p.id === record?.projectId);
  // said on the console, so that a resume that does nothing can be told from one never tried
  console.info(`the editor resumes after starting over: ${text}${proj ? '' : ' (no such project)'}`);
  if (!proj) return;
  openSavedProjectInWorkspace(proj, null);
  if (!record.exporting) return;
  openExportModal();
  $('ed-video')?.addEventListener('loadedmetadata', () => runEditorExport(), { once: true });
}
