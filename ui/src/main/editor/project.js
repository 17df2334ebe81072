// The open project's life on the page: loading the stored list, the debounced autosave and undo.
// The rules live in project-model.js; this module ties them to `state`, the bridge and the view.
import { hasBridge, invoke } from '../bridge.js';
import { $, errorText, showToast } from '../helpers.js';
import { state } from '../prefs.js';
import {
  EDITOR_SAVE_DELAY_MS, createDebouncer, createUndoStack, normalizeEditorProject, readStoredProjects,
  serializeEditorProject, upsertProject,
} from './project-model.js';

import { renderEditorProjectsHub } from './hub.js';
import { syncEditorInspectorFromProject } from './inspector.js';
import { resumeEditorAfterRestart } from './sound-recovery.js';
import { editorPlayheadTime, renderEditorFrameAt } from './stage.js';
import { renderEditorTimeline } from './timeline.js';

// The workspace operations every edit ends with, as the hub and the undo call them.
export { renderEditorFrameAt, renderEditorTimeline, syncEditorInspectorFromProject };

const undoStack = createUndoStack();
// The page's own timers (resolved at call time, so a test's fake clock drives them).
const autosave = createDebouncer((announceFailure = false) => saveOpenProject(announceFailure), {
  delayMs: EDITOR_SAVE_DELAY_MS,
  setTimer: (fn, ms) => setTimeout(fn, ms),
  clearTimer: (handle) => clearTimeout(handle),
});
// Projects whose last save failed, by id: {project, reason}. Their edits live only here, so the
// hub lists them from here until a save succeeds or the store holds a version as new.
const unsaved = new Map();
// The store's files that hold no project: {file, reason}.
let unreadableFiles = [];

const updatedAt = (project) => Number(project?.updatedAt) || 0;

function redrawHubIfShown() {
  if (state.activeTab === 'editor' && state.editorView === 'hub') renderEditorProjectsHub();
}

function keepUnsavedEdits(stored) {
  for (const [id, { project }] of unsaved) {
    const copy = stored.find((p) => p.id === id);
    if (copy && updatedAt(copy) >= updatedAt(project)) unsaved.delete(id);
    else upsertProject(stored, project);
  }
}

export async function loadEditorProjects() {
  if (!hasBridge()) return;
  try {
    const { projects, unreadable } = readStoredProjects(await invoke('list_editor_projects', { withFiles: true }));
    keepUnsavedEdits(projects);
    state.editorProjects = projects;
    unreadableFiles = unreadable;
    redrawHubIfShown();
    resumeEditorAfterRestart();
  } catch {
    // the hub keeps the list it had
  }
}

// What the hub says above its lists: {text, file} for each project file that could not be read
// and {text} for each project whose edits are not saved.
export function editorProjectNotices() {
  return [
    ...[...unsaved.values()].map(({ project, reason }) => ({
      text: `"${project.name}" is not saved: ${reason}. Its edits are kept in this window; open it and make a change to save it again.`,
    })),
    ...unreadableFiles.map(({ file, reason }) => ({ text: `A project could not be read: ${reason}.`, file })),
  ];
}

// A deleted project's unsaved edits go with it.
export function forgetUnsavedEditorProject(id) {
  unsaved.delete(id);
}

function setAutosaveStatus(text, failed = false) {
  const el = $('ed-autosave-status');
  if (!el) return;
  el.textContent = text;
  el.classList.toggle('failed', failed);
}

// Saves the open project; false when the store refused it. A failure is said in the status and,
// when it is new or `announceFailure` asks, in a toast; the edits stay listed from memory.
async function saveOpenProject(announceFailure) {
  const project = state.edProject;
  if (!project || !hasBridge()) return true;
  const jsonData = serializeEditorProject(project);
  let failure = null;
  try {
    await invoke('save_editor_project', { projectId: project.id, jsonData });
  } catch (err) {
    failure = errorText(err);
  }
  const copy = normalizeEditorProject(JSON.parse(jsonData));
  upsertProject(state.editorProjects, copy);
  if (failure === null) {
    unsaved.delete(project.id);
    const time = new Date().toLocaleTimeString(undefined, { hour: '2-digit', minute: '2-digit' });
    setAutosaveStatus(`Auto-saved ${time}`);
    return true;
  }
  const told = unsaved.get(project.id)?.reason === failure;
  unsaved.set(project.id, { project: copy, reason: failure });
  setAutosaveStatus(`Could not save: ${failure}`, true);
  redrawHubIfShown();
  if (!told || announceFailure) {
    showToast(`Could not save "${project.name}": ${failure}. The edits are kept in this window; the next change tries again.`, true);
  }
  return false;
}

// Saves after the debounce, or at once with `immediate` (then resolves with whether it saved).
export function scheduleSaveEditorProject(immediate = false) {
  if (!state.edProject || !hasBridge()) return;
  state.edProject.updatedAt = Date.now();
  setAutosaveStatus('Saving...');
  if (immediate) return autosave.flush(true);
  autosave.schedule();
  return undefined;
}

export function pushEditorUndo() {
  if (state.edProject) undoStack.push(state.edProject);
}

export function clearEditorUndo() {
  undoStack.clear();
}

export function undoEditorAction() {
  const previous = undoStack.pop();
  if (!previous) {
    showToast('Nothing to undo');
    return;
  }
  state.edProject = previous;
  syncEditorInspectorFromProject();
  renderEditorTimeline();
  renderEditorFrameAt(editorPlayheadTime());
  scheduleSaveEditorProject();
  showToast('Undid editor change');
}
