// The workspace's stage: the open project drawn live over the clip's video, playback between the
// trim bounds (skipping deleted ranges), the audio graph the export records from, the transport,
// stage text drags and the editor's keys. Text goes into the boxes as plain text.
import { $, hexToRgba, showToast } from '../helpers.js';
import { state } from '../prefs.js';
import { TEXT_FONT_OPTIONS } from '../text-fonts.js';
import { computeEditorFilterString, computeFrameCompositorState, computeTextLayerAnimation } from './frame-compositor.js';
import { dragTextPoint, frameFilterText, num, skipDeletedRange, stageEffectLayers, stageVideoStyle, trimBounds } from './edit-rules.js';
import { isEditorExportDialogOpen, isEditorExportRendering } from './export.js';
import { pushEditorUndo } from './project.js';
import { checkEditorSoundLost, isEditorSoundLost, restartIfEditorSoundLost } from './sound-recovery.js';
import { switchEditorInspectorTab } from './studio.js';
import { syncEditorTextInspector } from './inspector.js';
import { renderEditorTimeline, updateEditorPlayheadUI } from './timeline.js';

let audioGraph = null;
let rafRunning = false;
let textDrag = null;

const video = () => $('ed-video');
const hasClip = () => Boolean(state.edClip) && Boolean(video()?.getAttribute('src'));

export function renderEditorFrameAt(t) {
  const proj = state.edProject;
  if (!proj) return;
  const v = video();
  const c = computeFrameCompositorState(proj, t);
  if (v) {
    Object.assign(v.style, stageVideoStyle(proj, c));
    v.style.filter = frameFilterText(computeEditorFilterString(proj), c.extraBlur);
  }
  const fx = $('ed-fx-overlay');
  if (fx) {
    const layers = stageEffectLayers(proj);
    fx.style.background = layers.background;
    fx.style.boxShadow = layers.boxShadow;
  }
  const trans = $('ed-trans-overlay');
  if (trans) {
    if (c.overlay && c.overlay.alpha > 0.01) {
      trans.style.background = c.overlay.color;
      trans.style.opacity = String(Math.min(1, Math.max(0, c.overlay.alpha)));
    } else {
      trans.style.opacity = '0';
    }
  }
  setEditorGain(c.audioGain);
  renderEditorStageTextLayers(proj, t);
}

// The sound at the project's gain: through the graph when it exists (boosts above 100 percent
// work there), else the video's own volume, which stops at 1.
export function setEditorGain(gain) {
  const v = video();
  if (!v) return;
  if (audioGraph) audioGraph.gain.gain.value = v.muted ? 0 : gain;
  else v.volume = Math.min(1, Math.max(0, gain));
}

function styleTextBox(box, layer, anim) {
  const s = box.style;
  s.left = `${num(layer.x, 50)}%`;
  s.top = `${num(layer.y, 50)}%`;
  s.fontFamily = layer.fontFamily || TEXT_FONT_OPTIONS[0].value;
  s.fontSize = `${num(layer.fontSize, 28)}px`;
  s.color = layer.color || '#ffffff';
  s.fontWeight = layer.bold === false ? '400' : '700';
  s.fontStyle = layer.italic ? 'italic' : 'normal';
  s.textTransform = layer.uppercase ? 'uppercase' : 'none';
  s.textShadow = layer.shadow === false ? 'none' : '0 2px 8px rgba(0,0,0,0.85)';
  s.borderRadius = `${num(layer.bgRadius, 6)}px`;
  if (num(layer.bgOpacity, 0) > 0) {
    s.background = hexToRgba(layer.bgColor || '#09090b', layer.bgOpacity);
    s.padding = '5px 12px';
    s.backdropFilter = 'blur(8px)';
  } else {
    s.background = 'transparent';
    s.padding = '2px 4px';
    s.backdropFilter = 'none';
  }
  s.opacity = String(anim.opacity);
  let transform = 'translate(-50%, -50%)';
  if (layer.anim === 'pop') transform += ` scale(${anim.scale.toFixed(3)})`;
  else if (layer.anim === 'slideUp') transform = `translate(-50%, calc(-50% + ${anim.dyPx.toFixed(1)}px))`;
  s.transform = transform;
  box.classList.toggle('selected', layer.id === state.edSelectedTextId);
  if (box.textContent !== anim.text) box.textContent = anim.text;
}

export function renderEditorStageTextLayers(proj, t) {
  const stage = $('ed-text-stage');
  if (!stage) return;
  const layers = (proj?.textLayers ?? []).filter((l) => num(l.start, 0) <= t && t <= num(l.end, 0));
  const visible = new Set(layers.map((l) => String(l.id)));
  const boxes = new Map();
  for (const box of [...stage.children]) {
    if (!visible.has(box.dataset.textId)) box.remove();
    else boxes.set(box.dataset.textId, box);
  }
  for (const layer of layers) {
    let box = boxes.get(String(layer.id));
    if (!box) {
      box = document.createElement('div');
      box.className = 'ed-stage-text-item';
      box.dataset.textId = String(layer.id);
      stage.append(box);
    }
    styleTextBox(box, layer, computeTextLayerAnimation(layer, t));
  }
}

// ---- audio graph

export function ensureEditorAudioGraph() {
  if (audioGraph) {
    if (audioGraph.ctx.state === 'suspended') audioGraph.ctx.resume().catch(() => {});
    return true;
  }
  const Ctx = globalThis.AudioContext || globalThis.webkitAudioContext;
  const v = video();
  if (!Ctx || !v) return false;
  try {
    const ctx = new Ctx();
    const source = ctx.createMediaElementSource(v);
    const gain = ctx.createGain();
    const dest = ctx.createMediaStreamDestination();
    source.connect(gain);
    gain.connect(ctx.destination);
    gain.connect(dest);
    audioGraph = { ctx, gain, dest };
    return true;
  } catch {
    return false;
  }
}

export const editorAudioGraph = () => audioGraph;

// ---- playback

export function toggleEditorPlayback() {
  const proj = state.edProject;
  const v = video();
  if (!proj || !v || !hasClip()) return;
  if (isEditorSoundLost()) {
    restartIfEditorSoundLost({ exporting: false }).catch((text) => showToast(String(text), true));
    return;
  }
  ensureEditorAudioGraph();
  if (v.paused) {
    const { tIn, tOut } = trimBounds(proj, state.edDuration);
    if (v.currentTime < tIn || v.currentTime >= tOut - 0.06) v.currentTime = tIn;
    Promise.resolve(v.play()).catch(() => {});
  } else {
    v.pause();
  }
}

const workspaceShowing = () => state.activeTab === 'editor' && state.editorView === 'workspace';

export function startEditorRafLoop() {
  if (rafRunning) return;
  rafRunning = true;
  const frame = () => {
    const v = video();
    if (!v || v.paused || !workspaceShowing()) {
      rafRunning = false;
      return;
    }
    const proj = state.edProject;
    if (proj) {
      let t = v.currentTime;
      const { tIn, tOut } = trimBounds(proj, state.edDuration);
      const skipped = skipDeletedRange(proj, t, tOut);
      // a rendered export makes its own jumps, in step with its recording
      if (skipped !== t && !isEditorExportRendering()) {
        v.currentTime = skipped;
        t = skipped;
      }
      if (t >= tOut - 0.03 && !isEditorExportRendering()) {
        v.pause();
        v.currentTime = tIn;
        $('ed-play-btn').textContent = '▶';
        t = tIn;
      }
      renderEditorFrameAt(t);
      updateEditorPlayheadUI(t);
    }
    requestAnimationFrame(frame);
  };
  requestAnimationFrame(frame);
}

function showAt(t) {
  renderEditorFrameAt(t);
  updateEditorPlayheadUI(t);
}

function step(delta) {
  const proj = state.edProject;
  const v = video();
  if (!proj || !v || !hasClip()) return;
  const { tIn, tOut } = trimBounds(proj, state.edDuration);
  v.currentTime = delta < 0 ? Math.max(tIn, v.currentTime + delta) : Math.min(tOut, v.currentTime + delta);
  showAt(v.currentTime);
}

function toggleMute() {
  const v = video();
  if (!v) return;
  v.muted = !v.muted;
  const button = $('ed-mute-btn');
  button.classList.toggle('active', v.muted);
  button.textContent = v.muted ? 'Muted' : 'Mute';
  renderEditorFrameAt(v.currentTime);
}

// ---- stage text drag (the timeline's window handlers ask these first)

function startStageTextDrag(event, box) {
  const proj = state.edProject;
  const layer = proj?.textLayers.find((l) => String(l.id) === box.dataset.textId);
  if (!layer || event.button !== 0) return;
  event.preventDefault();
  event.stopPropagation();
  state.edSelectedTextId = layer.id;
  switchEditorInspectorTab('text');
  renderEditorTimeline();
  const rect = $('ed-canvas').getBoundingClientRect();
  textDrag = {
    id: layer.id, mouseX: event.clientX, mouseY: event.clientY, x: num(layer.x, 50), y: num(layer.y, 50),
    width: rect.width, height: rect.height, undoTaken: false,
  };
}

export function moveStageTextDrag(event) {
  if (!textDrag) return false;
  const layer = state.edProject?.textLayers.find((l) => l.id === textDrag.id);
  if (layer) {
    if (!textDrag.undoTaken) {
      pushEditorUndo();
      textDrag.undoTaken = true;
    }
    Object.assign(layer, dragTextPoint(textDrag.x, textDrag.y, event.clientX - textDrag.mouseX, event.clientY - textDrag.mouseY,
      textDrag.width, textDrag.height));
    renderEditorFrameAt(video()?.currentTime ?? 0);
  }
  return true;
}

export function endStageTextDrag() {
  if (!textDrag) return false;
  textDrag = null;
  syncEditorTextInspector();
  return true;
}

// ---- keys

const FOCUS_TAGS = new Set(['INPUT', 'TEXTAREA', 'SELECT']);
const OTHER_DIALOGS = ['add-source-modal', 'source-props-modal', 'confirm-delete-modal'];

// Whether the page gives the editor its keys now.
export function editorKeysActive() {
  if (!workspaceShowing() || state.capturingHotkey) return false;
  const focused = document.activeElement;
  if (focused && (FOCUS_TAGS.has(focused.tagName) || focused.isContentEditable)) return false;
  if ($('glass-dropdown-menu') && !$('glass-dropdown-menu').hidden) return false;
  if (OTHER_DIALOGS.some((id) => $(id) && !$(id).hidden)) return false;
  return !isEditorExportDialogOpen();
}

function wireStageVideo(v) {
  v.addEventListener('play', () => {
    $('ed-play-btn').textContent = '❚❚';
    startEditorRafLoop();
  });
  v.addEventListener('pause', () => {
    $('ed-play-btn').textContent = '▶';
  });
  v.addEventListener('timeupdate', () => {
    if (v.paused) showAt(v.currentTime);
  });
  // a media error may be the sound output gone: the next play then starts the page over
  v.addEventListener('error', () => {
    checkEditorSoundLost();
  });
}

export function wireEditorStage() {
  wireStageVideo(video());
  $('ed-play-btn').addEventListener('click', toggleEditorPlayback);
  $('ed-step-back').addEventListener('click', () => step(-1));
  $('ed-step-fwd').addEventListener('click', () => step(1));
  $('ed-mute-btn').addEventListener('click', toggleMute);
  $('ed-text-stage').addEventListener('mousedown', (event) => {
    const box = event.target.closest('.ed-stage-text-item');
    if (box) startStageTextDrag(event, box);
  });
}
