// The open project's life on the page: loading the stored list, the debounced autosave and undo.
// The rules live in project-model.js; this module ties them to `state`, the bridge and the view.
import { hasBridge, invoke } from '../bridge.js';
import { $, showToast } from '../helpers.js';
import { state } from '../prefs.js';
import {
  EDITOR_SAVE_DELAY_MS, createDebouncer, createUndoStack, normalizeEditorProject, parseStoredProjects,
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
const autosave = createDebouncer(() => saveOpenProject(), {
  delayMs: EDITOR_SAVE_DELAY_MS,
  setTimer: (fn, ms) => setTimeout(fn, ms),
  clearTimer: (handle) => clearTimeout(handle),
});

export async function loadEditorProjects() {
  if (!hasBridge()) return;
  try {
    const texts = await invoke('list_editor_projects');
    state.editorProjects = parseStoredProjects(texts);
    if (state.activeTab === 'editor' && state.editorView === 'hub') renderEditorProjectsHub();
    resumeEditorAfterRestart();
  } catch {
    // the hub keeps the list it had
  }
}

function setAutosaveStatus(text) {
  const el = $('ed-autosave-status');
  if (el) el.textContent = text;
}

async function saveOpenProject() {
  const project = state.edProject;
  if (!project || !hasBridge()) return;
  const jsonData = serializeEditorProject(project);
  try {
    await invoke('save_editor_project', { projectId: project.id, jsonData });
    upsertProject(state.editorProjects, normalizeEditorProject(JSON.parse(jsonData)));
    const time = new Date().toLocaleTimeString(undefined, { hour: '2-digit', minute: '2-digit' });
    setAutosaveStatus(`Auto-saved ${time}`);
  } catch {
    // the status stays "Saving..."; the next change tries again
  }
}

export function scheduleSaveEditorProject(immediate = false) {
  if (!state.edProject || !hasBridge()) return;
  state.edProject.updatedAt = Date.now();
  setAutosaveStatus('Saving...');
  if (immediate) return autosave.flush();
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
