// The timeline under the stage: ruler, text lane, effects lane, the video track with trim,
// splits and deleted ranges, the audio lane, one playhead; scrubbing, trim handles, text pill
// drags, split, Delete and the toolbar. Layer texts and names go in as plain text.
import { convertFileSrc } from '../bridge.js';
import { $, fmtPrecise, fmtShortDur, showToast } from '../helpers.js';
import { state } from '../prefs.js';
import { effectName, filterName, transitionName } from './catalogues.js';
import {
  AUDIO_BAR_BASES, audioBarScale, clampTrimIn, clampTrimOut, dragTextSpan, num, segmentDeletion, splitAt,
  outputDuration, timelineSpan, trimBounds, visibleCuts,
} from './edit-rules.js';
import { syncEditorTextInspector } from './inspector.js';
import { pushEditorUndo, scheduleSaveEditorProject } from './project.js';
import {
  editorPlayheadTime, endStageTextDrag, moveStageTextDrag, renderEditorFrameAt, standEditorStageAt, stopEditorPreview,
} from './stage.js';
import { addEditorTextLayer, renderEditorAssetGrids, switchEditorInspectorTab, switchEditorStudioTool } from './studio.js';

let mainDrag = null;   // 'scrub' | 'in' | 'out'
let pillDrag = null;   // { id, mode, x, start, end, width, undoTaken }

const video = () => $('ed-video');
const hasClip = () => Boolean(state.edClip) && Boolean(video()?.getAttribute('src'));
const span = () => timelineSpan(state.edProject, state.edDuration);
const pct = (t) => (t / span()) * 100;
const isSet = (v) => typeof v === 'string' && v !== '' && v !== 'none';

function el(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

export function updateEditorPlayheadUI(t) {
  const head = $('ed-playhead');
  if (head) head.style.left = `${Math.min(100, Math.max(0, pct(t)))}%`;
  const code = $('ed-timecode');
  if (code) code.textContent = `${fmtPrecise(t)} / ${fmtPrecise(span())}`;
}

function drawTextLane(proj) {
  const lane = $('ed-lane-text');
  const D = span();
  lane.replaceChildren(...proj.textLayers.map((layer) => {
    const left = Math.max(0, (num(layer.start, 0) / D) * 100);
    const width = Math.min(Math.max(2, ((num(layer.end, 0) - num(layer.start, 0)) / D) * 100), 100 - left);
    const pill = el('div', 'ed-text-pill');
    pill.dataset.textId = String(layer.id);
    pill.classList.toggle('selected', layer.id === state.edSelectedTextId);
    pill.style.left = `${left}%`;
    pill.style.width = `${width}%`;
    pill.append(el('span', 'ed-pill-handle left'), el('span', 'ed-pill-label', layer.text || 'Text'), el('span', 'ed-pill-handle right'));
    return pill;
  }));
}

function drawFxLane(proj, i, o) {
  const labels = [];
  if (isSet(proj.filter?.type)) labels.push(`Filter: ${filterName(proj.filter.type)}`);
  if (isSet(proj.effect?.type)) labels.push(`FX: ${effectName(proj.effect.type)}`);
  if (isSet(proj.transition?.inType)) labels.push(`In: ${transitionName(proj.transition.inType)}`);
  if (isSet(proj.transition?.outType)) labels.push(`Out: ${transitionName(proj.transition.outType)}`);
  const an = proj.animation ?? {};
  if (isSet(an.inType) || isSet(an.outType) || isSet(an.comboType)) labels.push('Animated');
  const lane = $('ed-lane-fx');
  if (!labels.length) {
    lane.replaceChildren();
    return;
  }
  const pill = el('div', 'ed-fx-pill', labels.join('  •  '));
  pill.style.left = `${i}%`;
  pill.style.width = `${Math.max(8, o - i)}%`;
  lane.replaceChildren(pill);
}

function drawSegments(proj) {
  const items = [];
  for (const r of proj.deletedRanges ?? []) {
    const block = el('div', 'ed-deleted-range');
    block.style.left = `${pct(r.start)}%`;
    block.style.width = `${Math.max(0, pct(r.end) - pct(r.start))}%`;
    items.push(block);
  }
  for (const cut of visibleCuts(proj, state.edDuration)) {
    const divider = el('div', 'ed-cut');
    divider.style.left = `${pct(cut)}%`;
    const type = proj.cutTransitions?.[String(cut)]?.type;
    const diamond = el('button', 'ed-cut-diamond');
    diamond.dataset.cut = String(cut);
    diamond.classList.toggle('filled', Boolean(type));
    diamond.classList.toggle('selected', state.edSelectedCutTime === cut);
    diamond.setAttribute('title', type ? `Cut Transition: ${type} (Click to change)` : 'Click to add transition at this split');
    divider.append(diamond);
    items.push(divider);
  }
  $('ed-segments-layer').replaceChildren(...items);
}

function drawAudioLane(proj, i, o) {
  const bars = $('ed-audio-bars');
  if (bars.children.length !== AUDIO_BAR_BASES.length) {
    bars.replaceChildren(...AUDIO_BAR_BASES.map(() => el('i', 'ed-audio-bar')));
  }
  const scale = audioBarScale(proj);
  AUDIO_BAR_BASES.forEach((base, k) => {
    bars.children[k].style.height = `${Math.min(100, Math.max(6, base * scale))}%`;
  });
  const D = span();
  const fadeIn = $('ed-audio-fade-in');
  fadeIn.style.left = `${i}%`;
  fadeIn.style.width = `${Math.min(45, (num(proj.audio?.fadeIn, 0) / D) * 100)}%`;
  const fadeOut = $('ed-audio-fade-out');
  fadeOut.style.right = `${Math.max(0, 100 - o)}%`;
  fadeOut.style.width = `${Math.min(45, (num(proj.audio?.fadeOut, 0) / D) * 100)}%`;
}

export function renderEditorTimeline() {
  const proj = state.edProject;
  if (!proj || !$('ed-tl-inner')) return;
  const D = span();
  const tIn = num(proj.trimIn, 0);
  const tOut = num(proj.trimOut, 0) || D;
  const i = (tIn / D) * 100;
  const o = (tOut / D) * 100;
  $('ed-shade-left').style.width = `${i}%`;
  $('ed-shade-right').style.width = `${Math.max(0, 100 - o)}%`;
  const box = $('ed-trim-box');
  box.style.left = `${i}%`;
  box.style.width = `${Math.max(1, o - i)}%`;
  const L = outputDuration(proj, D);
  $('ed-trim-summary').textContent = `${fmtPrecise(tIn)} → ${fmtPrecise(tOut)} (${L.toFixed(1)}s)`;
  $('ed-speed-dur-val').textContent = `${L.toFixed(1)}s`;
  updateEditorPlayheadUI(editorPlayheadTime());
  drawTextLane(proj);
  drawFxLane(proj, i, o);
  drawSegments(proj);
  drawAudioLane(proj, i, o);
}

// Ruler labels and ten filmstrip thumbnails for the clip on the stage, from a hidden probe video.
export async function buildRulerAndFilmstrip(url, duration) {
  const clip = state.edClip;
  const src = url ?? (clip ? clip.objectUrl || convertFileSrc(clip.file_path) : null);
  const d = duration ?? state.edDuration;
  const ruler = $('ed-ruler');
  const strip = $('ed-filmstrip');
  if (!ruler || !strip) return;
  ruler.replaceChildren(...Array.from({ length: 9 }, (_, k) => {
    const label = el('span', 'ed-ruler-label', fmtShortDur((d * k) / 8));
    label.style.left = `${(k / 8) * 100}%`;
    return label;
  }));
  const canvases = Array.from({ length: 10 }, () => {
    const c = el('canvas');
    c.width = 128;
    c.height = 72;
    return c;
  });
  strip.replaceChildren(...canvases);
  if (!src || !(d > 0)) return;
  const probe = document.createElement('video');
  probe.muted = true;
  probe.preload = 'auto';
  probe.crossOrigin = 'anonymous';
  const stillCurrent = () => {
    const now = state.edClip;
    return now && (now.objectUrl || convertFileSrc(now.file_path)) === src;
  };
  const once = (event, ms) => new Promise((resolve) => {
    const timer = setTimeout(resolve, ms);
    probe.addEventListener(event, () => {
      clearTimeout(timer);
      resolve();
    }, { once: true });
  });
  const loaded = once('loadeddata', 5000);
  probe.src = src;
  await loaded;
  for (let k = 0; k < 10; k++) {
    if (!stillCurrent()) break;
    const seeked = once('seeked', 250);
    probe.currentTime = Math.max(0, Math.min(d - 0.05, (d * (k + 0.3)) / 10));
    await seeked;
    try {
      canvases[k].getContext('2d').drawImage(probe, 0, 0, 128, 72);
    } catch {
      // a frame that cannot be drawn leaves its thumbnail black
    }
  }
  probe.removeAttribute('src');
  probe.load();
}

export function edPosToTime(x) {
  const ref = $('ed-track') ?? $('ed-ruler');
  const rect = ref.getBoundingClientRect();
  const ratio = Math.min(1, Math.max(0, (x - rect.left) / Math.max(1, rect.width)));
  return ratio * span();
}

function seekAndShow(t) {
  standEditorStageAt(t);
  renderEditorFrameAt(t);
  updateEditorPlayheadUI(t);
}

export function splitEditorAtPlayhead() {
  const proj = state.edProject;
  if (!proj || !hasClip()) return;
  const result = splitAt(proj, editorPlayheadTime(), state.edDuration);
  if (!result.ok) {
    showToast(result.reason);
    return;
  }
  pushEditorUndo();
  proj.cuts = [...proj.cuts, result.t].sort((a, b) => a - b);
  state.edSelectedCutTime = result.t;
  renderEditorTimeline();
  scheduleSaveEditorProject();
  showToast(`Split at ${fmtPrecise(result.t)} — click the diamond to add a transition`);
}

export function deleteSelectedEditorItem() {
  const proj = state.edProject;
  if (!proj) return;
  if (state.edSelectedTextId !== null && proj.textLayers.some((l) => l.id === state.edSelectedTextId)) {
    pushEditorUndo();
    proj.textLayers = proj.textLayers.filter((l) => l.id !== state.edSelectedTextId);
    state.edSelectedTextId = null;
    syncEditorTextInspector();
    renderEditorTimeline();
    renderEditorFrameAt(editorPlayheadTime());
    scheduleSaveEditorProject();
    showToast('Deleted text layer');
    return;
  }
  const outcome = proj.cuts.length && hasClip() ? segmentDeletion(proj, editorPlayheadTime(), state.edDuration) : null;
  if (!outcome) {
    showToast('Select a text layer or split segment to delete');
    return;
  }
  pushEditorUndo();
  Object.assign(proj, outcome.changes);
  renderEditorTimeline();
  scheduleSaveEditorProject();
  showToast('Removed split segment');
}

// ---- toolbar

function withClipAndProject(fn) {
  return () => {
    if (state.edProject && hasClip()) fn(state.edProject);
  };
}

const setIn = withClipAndProject((proj) => {
  pushEditorUndo();
  const { tOut } = trimBounds(proj, state.edDuration);
  proj.trimIn = Math.min(editorPlayheadTime(), tOut - 0.2);
  renderEditorTimeline();
  scheduleSaveEditorProject();
});

const setOut = withClipAndProject((proj) => {
  pushEditorUndo();
  proj.trimOut = Math.max(editorPlayheadTime(), num(proj.trimIn, 0) + 0.2);
  renderEditorTimeline();
  scheduleSaveEditorProject();
});

const resetTrim = withClipAndProject((proj) => {
  pushEditorUndo();
  Object.assign(proj, { trimIn: 0, trimOut: state.edDuration, cuts: [], deletedRanges: [], cutTransitions: {} });
  renderEditorTimeline();
  scheduleSaveEditorProject();
  showToast('Reset trim bounds & cuts');
});

// ---- mouse

// A drag on the track or the ruler seeks the stage video at each move, and a playing video is
// never seeked (stage.js): the preview stops first.
function beginMainDrag(kind) {
  stopEditorPreview();
  mainDrag = kind;
}

function onTrackDown(event) {
  if (!state.edProject || !hasClip() || event.button !== 0) return;
  if (event.target.id === 'trim-handle-in') {
    pushEditorUndo();
    beginMainDrag('in');
  } else if (event.target.id === 'trim-handle-out') {
    pushEditorUndo();
    beginMainDrag('out');
  } else {
    beginMainDrag('scrub');
    seekAndShow(edPosToTime(event.clientX));
  }
  event.preventDefault();
}

function onDiamondDown(event) {
  const diamond = event.target.closest('.ed-cut-diamond');
  if (!diamond) return false;
  event.preventDefault();
  event.stopPropagation();
  state.edSelectedCutTime = Number(diamond.dataset.cut);
  switchEditorStudioTool('transitions');
  renderEditorAssetGrids();
  renderEditorTimeline();
  showToast(`Select a transition for cut at ${fmtPrecise(state.edSelectedCutTime)}`);
  return true;
}

function onPillDown(event) {
  const pill = event.target.closest('.ed-text-pill');
  if (!pill || event.button !== 0) return;
  event.preventDefault();
  event.stopPropagation();
  const layer = state.edProject?.textLayers.find((l) => String(l.id) === pill.dataset.textId);
  if (!layer) return;
  state.edSelectedTextId = layer.id;
  switchEditorInspectorTab('text');
  renderEditorTimeline();
  const handle = event.target.closest('.ed-pill-handle');
  const mode = handle ? (handle.classList.contains('left') ? 'left' : 'right') : 'move';
  pillDrag = {
    id: layer.id, mode, x: event.clientX, start: num(layer.start, 0), end: num(layer.end, 0),
    width: $('ed-lane-text').getBoundingClientRect().width, undoTaken: false,
  };
}

function onMove(event) {
  if (moveStageTextDrag(event)) return;
  const proj = state.edProject;
  if (pillDrag) {
    const layer = proj?.textLayers.find((l) => l.id === pillDrag.id);
    if (!layer) return;
    if (!pillDrag.undoTaken) {
      pushEditorUndo();
      pillDrag.undoTaken = true;
    }
    const D = Math.max(0.5, state.edDuration || 10);
    const dt = ((event.clientX - pillDrag.x) / Math.max(1, pillDrag.width)) * D;
    Object.assign(layer, dragTextSpan(pillDrag.mode, pillDrag.start, pillDrag.end, dt, state.edDuration));
    renderEditorTimeline();
    syncEditorTextInspector();
    renderEditorFrameAt(editorPlayheadTime());
    return;
  }
  if (!mainDrag || !proj || !hasClip()) return;
  const t = edPosToTime(event.clientX);
  if (mainDrag === 'scrub') {
    seekAndShow(t);
    return;
  }
  if (mainDrag === 'in') proj.trimIn = clampTrimIn(t, trimBounds(proj, state.edDuration).tOut);
  else proj.trimOut = clampTrimOut(t, num(proj.trimIn, 0), state.edDuration);
  const bound = mainDrag === 'in' ? proj.trimIn : proj.trimOut;
  standEditorStageAt(bound);
  renderEditorTimeline();
  renderEditorFrameAt(bound);
}

function onUp() {
  const stage = endStageTextDrag();
  const saves = stage || pillDrag !== null || mainDrag === 'in' || mainDrag === 'out';
  pillDrag = null;
  mainDrag = null;
  if (saves) scheduleSaveEditorProject();
}

export function wireEditorTimeline() {
  $('ed-split-btn').addEventListener('click', splitEditorAtPlayhead);
  $('ed-delete-btn').addEventListener('click', deleteSelectedEditorItem);
  $('ed-add-text-btn').addEventListener('click', () => addEditorTextLayer());
  $('ed-set-in-btn').addEventListener('click', setIn);
  $('ed-set-out-btn').addEventListener('click', setOut);
  $('ed-reset-trim-btn').addEventListener('click', resetTrim);
  $('tl-zoom').addEventListener('input', (event) => {
    state.edZoom = Number(event.target.value) || 1;
    $('ed-tl-inner').style.width = `${state.edZoom * 100}%`;
  });
  $('ed-segments-layer').addEventListener('mousedown', onDiamondDown);
  $('ed-track').addEventListener('mousedown', (event) => {
    if (!event.defaultPrevented) onTrackDown(event);
  });
  $('ed-ruler').addEventListener('mousedown', (event) => {
    if (!hasClip() || event.button !== 0) return;
    beginMainDrag('scrub');
    seekAndShow(edPosToTime(event.clientX));
  });
  $('ed-lane-text').addEventListener('mousedown', onPillDown);
  window.addEventListener('mousemove', onMove);
  window.addEventListener('mouseup', onUp);
}

