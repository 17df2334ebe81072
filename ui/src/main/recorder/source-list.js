// Scene source list of the recorder studio, and the scene's derived display target.
import { showToast } from '../helpers.js';
import { savePrefs, state } from '../prefs.js';
import { syncSettingsUI } from '../neighbours/settings.js';
import { renderStageOverlays } from './compositor.js';
import {
  CAPTURE_SOURCE_TYPES, SOURCE_TYPES, VISUAL_SOURCE_TYPES, captureTargetFromSceneSource, describeSourceTarget,
} from './layout.js';
import { renderAudioMixer } from './mixer.js';
import { openSourcePropsModal } from './source-props.js';
import { openSourceContextMenu, pushSceneUndo } from './stage-edit.js';

// The target and label of the top-most visible capture source, with the count of the further
// visible layers; null when no capture source is visible.
export function sceneDisplayTarget(sources = state.sceneSources) {
  const primary = sources.findLast((s) => s.visible && CAPTURE_SOURCE_TYPES.includes(s.type));
  if (!primary) return null;
  const n = sources.filter((s) => s.visible && VISUAL_SOURCE_TYPES.includes(s.type)).length;
  const more = n - 1;
  const label = describeSourceTarget(primary) + (more >= 1 ? ` + ${more} Layer${more >= 2 ? 's' : ''}` : '');
  return { target: captureTargetFromSceneSource(primary), label };
}

export async function updateLiveCaptureFromSources() {
  const derived = sceneDisplayTarget();
  if (!derived) return;
  if (JSON.stringify(derived.target) === JSON.stringify(state.target) && derived.label === state.targetLabel) return;
  state.target = derived.target;
  state.targetLabel = derived.label;
  savePrefs();
  syncSettingsUI();
}

const DRAG_START_PX = 5;
const DROP_REACH_PX = 4;

const lineIcon = (paths) => `<svg viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="1.6" ` +
  `stroke-linecap="round" stroke-linejoin="round" aria-hidden="true">${paths}</svg>`;
const ICONS = {
  eye: lineIcon('<path d="M2 12s3.6-7 10-7 10 7 10 7-3.6 7-10 7S2 12 2 12z"/><circle cx="12" cy="12" r="3"/>'),
  eyeOff: lineIcon('<path d="M2 12s3.6-7 10-7 10 7 10 7-3.6 7-10 7S2 12 2 12z"/><path d="M3 3l18 18"/>'),
  locked: lineIcon('<rect x="5" y="11" width="14" height="10" rx="2"/><path d="M8 11V7a4 4 0 0 1 8 0v4"/>'),
  unlocked: lineIcon('<rect x="5" y="11" width="14" height="10" rx="2"/><path d="M8 11V7a4 4 0 0 1 7.7-1.5"/>'),
  grip: '<svg viewBox="0 0 11 15" aria-hidden="true" fill="currentColor"><circle cx="3" cy="3" r="1.2"/>' +
    '<circle cx="8" cy="3" r="1.2"/><circle cx="3" cy="7.5" r="1.2"/><circle cx="8" cy="7.5" r="1.2"/>' +
    '<circle cx="3" cy="12" r="1.2"/><circle cx="8" cy="12" r="1.2"/></svg>',
  empty: lineIcon('<rect x="3" y="3" width="18" height="18" rx="4"/><path d="M12 8v8M8 12h8"/>'),
};

let _srcListDrag = null;

const span = (cls, html) => {
  const el = document.createElement('span');
  el.className = cls;
  if (html) el.innerHTML = html;
  return el;
};
const onControl = (e) => e.target.closest('.src-row-btn, .src-inline-rename');

function commitSceneChange(label) {
  savePrefs();
  renderSceneSources();
  if (label) updateLiveCaptureFromSources();
}

function buildRow(src) {
  const row = document.createElement('div');
  row.className = 'scene-source-row';
  row.dataset.id = src.id;
  row.classList.toggle('selected', src.id === state.selectedSourceId);
  row.classList.toggle('disabled', !src.visible);
  const grip = span('src-drag-grip', ICONS.grip);
  grip.title = 'Drag to reorder layer';
  const name = span('src-row-name');
  name.textContent = src.name;
  const actions = document.createElement('div');
  actions.className = 'src-row-actions';
  const eye = document.createElement('button');
  eye.className = `src-row-btn src-eye-btn${src.visible ? '' : ' muted'}`;
  eye.title = 'Toggle Visibility';
  eye.innerHTML = src.visible ? ICONS.eye : ICONS.eyeOff;
  const lock = document.createElement('button');
  lock.className = `src-row-btn src-lock-btn${src.locked ? ' muted' : ''}`;
  lock.title = 'Toggle Lock';
  lock.innerHTML = src.locked ? ICONS.locked : ICONS.unlocked;
  actions.append(eye, lock);
  row.append(grip, span('src-row-icon', SOURCE_TYPES[src.type]?.icon ?? ''), name, actions);

  row.addEventListener('mousedown', (e) => {
    if (e.button !== 0 || onControl(e)) return;
    _srcListDrag = { id: src.id, startY: e.clientY, active: false, targetId: null, insertBefore: true };
  });
  row.addEventListener('click', (e) => {
    if (onControl(e)) return;
    state.selectedSourceId = src.id;
    commitSceneChange(true);
  });
  row.addEventListener('dblclick', (e) => {
    if (onControl(e) || src.locked) return;
    openSourcePropsModal(src.type, src.id);
  });
  row.addEventListener('contextmenu', (e) => {
    e.preventDefault();
    e.stopPropagation();
    openSourceContextMenu(e.clientX, e.clientY, src.id);
  });
  eye.addEventListener('click', (e) => {
    e.stopPropagation();
    if (src.locked) {
      showToast('Unlock source to toggle visibility');
      return;
    }
    pushSceneUndo(`${src.visible ? 'Hide' : 'Show'} ${src.name}`);
    src.visible = !src.visible;
    commitSceneChange(true);
  });
  lock.addEventListener('click', (e) => {
    e.stopPropagation();
    pushSceneUndo(`${src.locked ? 'Unlock' : 'Lock'} ${src.name}`);
    src.locked = !src.locked;
    commitSceneChange(false);
  });
  return row;
}

function emptyState() {
  const wrap = document.createElement('div');
  wrap.className = 'src-row-empty';
  wrap.innerHTML = ICONS.empty.replace('<svg ', '<svg class="src-row-empty-icon" ');
  const first = document.createElement('div');
  first.textContent = 'No sources in scene.';
  const second = document.createElement('div');
  const plus = document.createElement('b');
  plus.textContent = '＋';
  second.append('Click ', plus, ' to add Display Capture, Game Capture, Text, or Image.');
  wrap.append(first, second);
  return wrap;
}

export function renderSceneSources() {
  const list = document.getElementById('recorder-sources-list');
  if (!list) return;
  const sources = state.sceneSources;
  list.replaceChildren(...(sources.length ? [...sources].reverse().map(buildRow) : [emptyState()]));
  renderStageOverlays();
  renderAudioMixer();
}

export function clearSourceDropIndicators() {
  document.body.classList.remove('dragging-source-row');
  for (const row of document.querySelectorAll('.scene-source-row')) {
    row.classList.remove('dragging', 'drop-before', 'drop-after');
  }
}

function onDragMove(e) {
  const drag = _srcListDrag;
  if (!drag) return;
  const rows = [...document.querySelectorAll('#recorder-sources-list .scene-source-row')];
  if (!drag.active) {
    if (Math.abs(e.clientY - drag.startY) < DRAG_START_PX) return;
    drag.active = true;
    document.body.classList.add('dragging-source-row');
    rows.find((r) => r.dataset.id === drag.id)?.classList.add('dragging');
  }
  drag.targetId = null;
  for (const row of rows) row.classList.remove('drop-before', 'drop-after');
  for (const row of rows) {
    if (row.dataset.id === drag.id) continue;
    const box = row.getBoundingClientRect();
    if (e.clientY < box.top - DROP_REACH_PX || e.clientY > box.bottom + DROP_REACH_PX) continue;
    drag.targetId = row.dataset.id;
    drag.insertBefore = e.clientY < box.top + box.height / 2;
    row.classList.add(drag.insertBefore ? 'drop-before' : 'drop-after');
    break;
  }
}

// The scene in display order (top layer first) with `id` moved above or below `targetId`; null
// when either is missing.
export function reorderedDisplay(sources, id, targetId, insertBefore) {
  const display = [...sources].reverse();
  const from = display.findIndex((s) => s.id === id);
  if (from < 0) return null;
  const [moved] = display.splice(from, 1);
  const at = display.findIndex((s) => s.id === targetId);
  if (at < 0) return null;
  display.splice(at + (insertBefore ? 0 : 1), 0, moved);
  return display;
}

function onDragEnd() {
  const drag = _srcListDrag;
  if (!drag) return;
  _srcListDrag = null;
  clearSourceDropIndicators();
  if (!drag.active || !drag.targetId || drag.targetId === drag.id) return;
  const display = reorderedDisplay(state.sceneSources, drag.id, drag.targetId, drag.insertBefore);
  if (!display) return;
  const moved = state.sceneSources.find((s) => s.id === drag.id);
  pushSceneUndo(`Reorder ${moved.name}`);
  state.sceneSources = display.reverse();
  commitSceneChange(true);
}

export function wireSourceListDrag() {
  window.addEventListener('mousemove', onDragMove);
  window.addEventListener('mouseup', onDragEnd);
}
