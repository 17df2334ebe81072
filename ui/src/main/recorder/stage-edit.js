// Stage editing of the recorder scene: moving and resizing layers, the scene's undo history, the
// source context menu, rename in place, deletion through the shared delete dialog and the
// window's editing keys.
import { $, showToast } from '../helpers.js';
import { savePrefs, state } from '../prefs.js';
import {
  deleteSelectedEditorItem, editorKeysActive, splitEditorAtPlayhead, toggleEditorPlayback, undoEditorAction,
} from '../neighbours/editor.js';
import { showDeleteConfirm } from '../neighbours/library.js';
import { isBindingHotkey } from '../neighbours/settings.js';
import { renderStageOverlays } from './compositor.js';
import {
  VISUAL_SOURCE_TYPES, applyStageTransforms, defaultTransformForSource, ensureSourceTransform,
  getActiveTransformTargetSource,
} from './layout.js';
import { renderSceneSources, updateLiveCaptureFromSources } from './source-list.js';
import { openSourcePropsModal } from './source-props.js';
import {
  MAX_UNDO_HISTORY, contextMenuPlacement, hitTestTransforms, movedTransform, newSourceId, pushBounded,
  resizedTransform, transformChanged,
} from './stage-rules.js';

export { MAX_UNDO_HISTORY };

// Newest last; in memory only, empty after every load.
export const sceneUndoStack = [];
export const sceneRedoStack = [];

export let stageDragState = null;
let _ctxMenuSourceId = null;

const MIN_FRAME_PX = 10;
const LOCKED_MOVE_TEXT = 'Source is locked — unlock it in the Sources dock to move or resize';

const findSource = (id) => state.sceneSources.find((s) => s.id === id);

function commitSceneChange() {
  savePrefs();
  renderSceneSources();
  updateLiveCaptureFromSources();
}

// ---- undo history

export function cloneSceneSnapshot(label) {
  return {
    sceneSources: JSON.parse(JSON.stringify(state.sceneSources)),
    selectedSourceId: state.selectedSourceId,
    label: label || 'Action',
  };
}

// Records a snapshot taken earlier (a drag's press, the mixer's fader) as the newest undo step.
export function recordSceneSnapshot(snapshot) {
  pushBounded(sceneUndoStack, snapshot);
  sceneRedoStack.length = 0;
}

export function pushSceneUndo(label) {
  recordSceneSnapshot(cloneSceneSnapshot(label));
}

function restoreSnapshot(snapshot) {
  state.sceneSources = snapshot.sceneSources;
  state.selectedSourceId = snapshot.selectedSourceId;
  commitSceneChange();
}

export function undoSceneAction() {
  const entry = sceneUndoStack.pop();
  if (!entry) {
    showToast('Nothing to undo');
    return;
  }
  sceneRedoStack.push(cloneSceneSnapshot(entry.label));
  restoreSnapshot(entry);
  showToast(`Undid: ${entry.label}`);
}

export function redoSceneAction() {
  const entry = sceneRedoStack.pop();
  if (!entry) return;
  pushBounded(sceneUndoStack, cloneSceneSnapshot(entry.label));
  restoreSnapshot(entry);
  showToast(`Redid: ${entry.label}`);
}

// ---- stage drags

// The viewport frame's box, or null when it is missing or under 10 px either way.
function frameBox() {
  const box = $('recorder-viewport-frame')?.getBoundingClientRect();
  return box && box.width >= MIN_FRAME_PX && box.height >= MIN_FRAME_PX ? box : null;
}

export function hitTestStageSourceAt(clientX, clientY) {
  const box = frameBox();
  if (!box) return null;
  for (const s of state.sceneSources) if (VISUAL_SOURCE_TYPES.includes(s.type)) ensureSourceTransform(s);
  const px = ((clientX - box.left) / box.width) * 100;
  const py = ((clientY - box.top) / box.height) * 100;
  return hitTestTransforms(state.sceneSources, VISUAL_SOURCE_TYPES, px, py);
}

export function startStageTransformDrag(e, mode, dir) {
  if (e.button !== 0) return;
  const src = getActiveTransformTargetSource();
  // an interactive web layer's page has the pointer; its menu gives dragging back
  if (!src || (src.type === 'browser_source' && src.interactive)) return;
  if (src.locked) {
    showToast(LOCKED_MOVE_TEXT);
    return;
  }
  const box = frameBox();
  if (!box) return;
  e.preventDefault();
  e.stopPropagation();
  const resize = mode === 'resize';
  const preSnapshot = cloneSceneSnapshot(`${resize ? 'Resize' : 'Move'} ${src.name}`);
  const t = ensureSourceTransform(src);
  stageDragState = {
    mode: resize ? 'resize' : 'move', dir: resize ? dir : null, src, preSnapshot,
    startX: e.clientX, startY: e.clientY, frameW: box.width, frameH: box.height,
    origX: t.x, origY: t.y, origW: t.w, origH: t.h,
  };
}

export function onStageCanvasMouseDown(e) {
  if (e.button !== 0) return;
  const handle = e.target instanceof Element ? e.target.closest('.handle[data-dir]') : null;
  if (handle) {
    startStageTransformDrag(e, 'resize', handle.dataset.dir);
    return;
  }
  const hit = hitTestStageSourceAt(e.clientX, e.clientY);
  if (hit && hit.id !== state.selectedSourceId) {
    state.selectedSourceId = hit.id;
    savePrefs();
    renderSceneSources();
  }
  startStageTransformDrag(e, 'move', null);
}

const origOf = (d) => ({ x: d.origX, y: d.origY, w: d.origW, h: d.origH });

function onStageDragMove(e) {
  const d = stageDragState;
  if (!d) return;
  const dx = ((e.clientX - d.startX) / d.frameW) * 100;
  const dy = ((e.clientY - d.startY) / d.frameH) * 100;
  d.src.transform = d.mode === 'move' ? movedTransform(origOf(d), dx, dy) : resizedTransform(origOf(d), d.dir, dx, dy);
  applyStageTransforms();
}

function onStageDragEnd() {
  const d = stageDragState;
  if (!d) return;
  stageDragState = null;
  if (transformChanged(d.src.transform, origOf(d))) recordSceneSnapshot(d.preSnapshot);
  savePrefs();
}

export function resetSelectedSourceTransform() {
  const src = getActiveTransformTargetSource();
  if (!src) return;
  if (src.locked) {
    showToast('Unlock source to reset transform');
    return;
  }
  pushSceneUndo(`Fit ${src.name}`);
  src.transform = defaultTransformForSource(src.type, src.config);
  savePrefs();
  applyStageTransforms();
  showToast(`Reset ${src.name} fit to canvas`);
}

// ---- context menu

export function openSourceContextMenu(x, y, id) {
  const src = findSource(id);
  const menu = $('source-context-menu');
  if (!src || !menu) return;
  _ctxMenuSourceId = id;
  if (state.selectedSourceId !== id) {
    state.selectedSourceId = id;
    commitSceneChange();
  }
  $('ctx-vis-label').textContent = src.visible ? 'Hide' : 'Show';
  $('ctx-lock-label').textContent = src.locked ? 'Unlock' : 'Lock';
  const browser = src.type === 'browser_source';
  $('ctx-refresh-browser-btn').hidden = !browser;
  $('ctx-interact-browser-btn').hidden = !browser;
  if (browser) {
    $('ctx-interact-browser-label').textContent =
      src.interactive ? 'Exit Browser Interaction (Enable Drag)' : 'Interact with Browser Page';
  }
  menu.hidden = false;
  const box = menu.getBoundingClientRect();
  const { left, top } = contextMenuPlacement(x, y, box.width, box.height, window.innerWidth, window.innerHeight);
  menu.style.left = `${left}px`;
  menu.style.top = `${top}px`;
}

export function closeSourceContextMenu() {
  const menu = $('source-context-menu');
  if (menu) menu.hidden = true;
  _ctxMenuSourceId = null;
}

export function refreshBrowserSourceById(id) {
  const src = findSource(id);
  const url = String(src?.config?.url ?? '').trim();
  const iframe = src && document.querySelector(
    `.stage-overlay-item[data-source-id="${CSS.escape(id)}"] iframe.stage-browser-iframe`);
  if (!iframe || !url) return;
  iframe.dataset.loadedUrl = url;
  iframe.src = url;
  showToast(`Refreshed ${src.name}`);
}

function swapLayers(i, j, label) {
  pushSceneUndo(label);
  const list = state.sceneSources;
  [list[i], list[j]] = [list[j], list[i]];
  commitSceneChange();
}

function duplicateSource(src) {
  pushSceneUndo(`Duplicate ${src.name}`);
  const copy = JSON.parse(JSON.stringify(src));
  Object.assign(copy, { id: newSourceId(), name: `${src.name} (Copy)`, locked: false });
  state.sceneSources.push(copy);
  state.selectedSourceId = copy.id;
  commitSceneChange();
  showToast(`Duplicated ${src.name}`);
}

function runContextAction(act, id) {
  if (act === 'undo') {
    undoSceneAction();
    return;
  }
  const src = findSource(id);
  if (!src) return;
  const index = state.sceneSources.indexOf(src);
  switch (act) {
    case 'rename':
      startInlineRename(id);
      break;
    case 'props':
      if (src.locked) showToast('Unlock source to edit properties');
      else openSourcePropsModal(src.type, src.id);
      break;
    case 'refresh-browser':
      refreshBrowserSourceById(id);
      break;
    case 'interact-browser':
      src.interactive = !src.interactive;
      renderStageOverlays();
      showToast(src.interactive
        ? `Interactive mode ON for ${src.name} (Right-click to return to drag mode)`
        : `Drag & Resize mode restored for ${src.name}`);
      break;
    case 'reset-fit':
      state.selectedSourceId = id;
      resetSelectedSourceTransform();
      break;
    case 'move-up':
      if (index < state.sceneSources.length - 1) swapLayers(index, index + 1, `Move up ${src.name}`);
      break;
    case 'move-down':
      if (index > 0) swapLayers(index, index - 1, `Move down ${src.name}`);
      break;
    case 'toggle-vis':
      if (src.locked) {
        showToast('Unlock source to toggle visibility');
        break;
      }
      pushSceneUndo(`${src.visible ? 'Hide' : 'Show'} ${src.name}`);
      src.visible = !src.visible;
      commitSceneChange();
      break;
    case 'toggle-lock':
      pushSceneUndo(`${src.locked ? 'Unlock' : 'Lock'} ${src.name}`);
      src.locked = !src.locked;
      savePrefs();
      renderSceneSources();
      break;
    case 'duplicate':
      duplicateSource(src);
      break;
    case 'delete':
      requestDeleteSource(id);
      break;
    default:
      break;
  }
}

function onContextMenuClick(e) {
  const item = e.target instanceof Element ? e.target.closest('.src-ctx-item[data-act]') : null;
  if (!item) return;
  e.stopPropagation();
  const id = _ctxMenuSourceId ?? state.selectedSourceId;
  closeSourceContextMenu();
  runContextAction(item.dataset.act, id);
}

// ---- rename in place

export function startInlineRename(id) {
  const src = findSource(id);
  if (!src) return;
  if (src.locked) {
    showToast('Unlock source before renaming');
    return;
  }
  const row = [...document.querySelectorAll('#recorder-sources-list .scene-source-row')].find((r) => r.dataset.id === id);
  const nameEl = row?.querySelector('.src-row-name');
  if (!nameEl) {
    openSourcePropsModal(src.type, src.id);
    return;
  }
  const input = document.createElement('input');
  input.type = 'text';
  input.className = 'src-inline-rename';
  input.value = src.name;
  let settled = false;
  const finish = (commit) => {
    if (settled) return;
    settled = true;
    const current = findSource(id);
    const next = input.value.trim();
    if (commit && current && next && next !== current.name) {
      pushSceneUndo(`Rename ${current.name}`);
      current.name = next;
      savePrefs();
      showToast(`Renamed to ${next}`);
    }
    renderSceneSources();
    updateLiveCaptureFromSources();
  };
  input.addEventListener('keydown', (e) => {
    e.stopPropagation();
    if (e.key === 'Enter' || e.key === 'Escape') {
      e.preventDefault();
      finish(e.key === 'Enter');
    }
  });
  input.addEventListener('blur', () => finish(true));
  nameEl.replaceWith(input);
  input.focus();
  input.select();
}

// ---- deletion

export function requestDeleteSource(id) {
  const src = findSource(id);
  if (!src) return;
  if (src.locked) {
    showToast('Unlock source before deleting');
    return;
  }
  if (state.skipDeleteSourceConfirm) {
    executeDeleteSource(id);
    return;
  }
  showDeleteConfirm({ sourceId: id }, {
    title: 'Delete source?',
    description: `Are you sure you want to delete "${src.name}" from your scene? (You can press Ctrl+Z to undo.)`,
    confirmLabel: 'Delete Source',
  });
}

export function executeDeleteSource(id) {
  const src = findSource(id);
  if (!src) return;
  if (src.locked) {
    showToast('Unlock source before deleting');
    return;
  }
  pushSceneUndo(`Delete ${src.name}`);
  state.sceneSources = state.sceneSources.filter((s) => s !== src);
  if (state.selectedSourceId === id) state.selectedSourceId = state.sceneSources.at(-1)?.id ?? null;
  commitSceneChange();
  showToast(`Deleted ${src.name} (Ctrl+Z to undo)`);
}

// ---- keys

const TEXT_ENTRY_TAGS = ['INPUT', 'TEXTAREA', 'SELECT'];
const SHORTCUT_BLOCKING_DIALOGS = ['add-source-modal', 'source-props-modal', 'confirm-delete-modal'];

function shortcutsAllowed() {
  if (isBindingHotkey()) return false;
  if (TEXT_ENTRY_TAGS.includes(document.activeElement?.tagName)) return false;
  return SHORTCUT_BLOCKING_DIALOGS.every((dialogId) => $(dialogId)?.hidden !== false);
}

function onEditingKeyDown(e) {
  if (e.key === 'Escape' && $('source-context-menu')?.hidden === false) {
    closeSourceContextMenu();
    return;
  }
  if (!shortcutsAllowed()) return;
  const ctrl = e.ctrlKey || e.metaKey;
  const key = e.key.length === 1 ? e.key.toLowerCase() : e.key;
  const editorWorkspace = state.activeTab === 'editor' && state.editorView === 'workspace';
  // The workspace's own keys also wait for its conditions (no dialog, dropdown or export open).
  const inWorkspace = (fn) => (fn && editorKeysActive() ? fn : null);
  let action = null;
  if (ctrl && key === 'z' && !e.shiftKey) action = editorWorkspace ? inWorkspace(undoEditorAction) : undoSceneAction;
  else if (ctrl && (key === 'y' || key === 'z')) action = redoSceneAction;
  else if (ctrl || e.altKey) action = null;
  else if (state.activeTab === 'recorder' && state.selectedSourceId && (key === 'F2' || key === 'Delete')) {
    const id = state.selectedSourceId;
    action = key === 'F2' ? () => startInlineRename(id) : () => requestDeleteSource(id);
  } else if (editorWorkspace) {
    action = inWorkspace({ ' ': toggleEditorPlayback, b: splitEditorAtPlayhead, Delete: deleteSelectedEditorItem }[key]);
  }
  if (!action) return;
  e.preventDefault();
  action();
}

// ---- wiring

export function wireStageEditing() {
  const box = $('recorder-transform-box');
  box?.addEventListener('mousedown', onStageCanvasMouseDown);
  box?.addEventListener('dblclick', (e) => {
    e.preventDefault();
    resetSelectedSourceTransform();
  });
  box?.addEventListener('contextmenu', (e) => {
    e.preventDefault();
    e.stopPropagation();
    const target = getActiveTransformTargetSource();
    if (target) openSourceContextMenu(e.clientX, e.clientY, target.id);
  });
  const menu = $('source-context-menu');
  menu?.addEventListener('click', onContextMenuClick);
  menu?.addEventListener('contextmenu', (e) => e.preventDefault());
  window.addEventListener('mousedown', (e) => {
    if (menu && !menu.hidden && !menu.contains(e.target)) closeSourceContextMenu();
  });
  window.addEventListener('mousemove', onStageDragMove);
  window.addEventListener('mouseup', onStageDragEnd);
  window.addEventListener('keydown', onEditingKeyDown);
}
