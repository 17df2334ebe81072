// The workspace's stage: the open project drawn live over the clip's video, playback between the
// trim bounds (skipping deleted ranges) at the project's speed, the audio graph the export records
// from, the transport, stage text drags and the editor's keys. Text goes into the boxes as plain
// text.
import { $, hexToRgba, showToast } from '../helpers.js';
import { state } from '../prefs.js';
import { TEXT_FONT_OPTIONS } from '../text-fonts.js';
import { releaseVideoSource } from '../widgets/clip-poster.js';
import { computeEditorFilterString, computeFrameCompositorState, computeTextLayerAnimation } from './frame-compositor.js';
import {
  dragTextPoint, frameFilterText, num, projectRate, skipDeletedRange, stageEffectLayers, stageVideoStyle, trimBounds,
} from './edit-rules.js';
import { isEditorExportDialogOpen, isEditorExportRendering } from './export.js';
import { pushEditorUndo } from './project.js';
import { checkEditorSoundLost, isEditorSoundLost, restartIfEditorSoundLost } from './sound-recovery.js';
import { switchEditorInspectorTab } from './studio.js';
import { syncEditorTextInspector } from './inspector.js';
import { renderEditorTimeline, updateEditorPlayheadUI } from './timeline.js';
import { createRun, createShownFrameClock, createStartNudge, startVideoAt, statedFrameRate } from './video-start.js';

const PREVIEW_STOPPED = Symbol('preview stopped');
const PREVIEW_FAILED = Symbol('preview video failed');

let audioGraph = null;
let stageSource = null;   // the graph's source of the stage video of the page's markup
let stagePart = null;   // the stage video once a Play made it: { video, release }
let preview = null;   // from Play to Pause: { run, from, rate, preservePitch, part, clock, nudge, placed }
let still = null;   // the stage's picture held over the stage video while that settles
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
    const gain = ctx.createGain();
    const dest = ctx.createMediaStreamDestination();
    gain.connect(ctx.destination);
    gain.connect(dest);
    // a stage video a Play made already has its source (startVideoAt)
    if (!stagePart) {
      stageSource = ctx.createMediaElementSource(v);
      stageSource.connect(gain);
    }
    audioGraph = { ctx, gain, dest };
    return true;
  } catch {
    return false;
  }
}

export const editorAudioGraph = () => audioGraph;

// ---- playback
// Each Play plays a video of its own, started where the preview starts by startVideoAt (as the
// export's parts are). Once told to play it goes under the stage video, which stands at that
// start and hides it, and it takes the stage video's place when its picture moves; a Pause before
// then leaves the stage as it stands, and the new video goes unseen (a video in the middle of its
// start may still take a seek of its own). So no video ever plays twice, takes its speed while it
// plays, or is seeked while it plays: a jump (a deleted range, ±1 s) or a new speed or pitch while
// playing is a new start, and Pause pauses the video and puts it where its picture stands. Where
// the preview stands is the frame shown (editorPlayheadTime): the playhead, the time code, Pause,
// a new speed and every edit at the playhead take it from there.

const workspaceShowing = () => state.activeTab === 'editor' && state.editorView === 'workspace';

function showPlayButton() {
  const v = video();
  $('ed-play-btn').textContent = preview || (v && !v.paused) ? '❚❚' : '▶';
}

// The time of the frame the stage shows (at `now`, a page frame's time for the frame drawn): from
// Play on, the start until the new video's picture moves, then the frame it shows
// (createShownFrameClock); else the stage video's time.
export function editorPlayheadTime(now = performance.now()) {
  const v = video();
  if (!v) return 0;
  if (!preview) return v.currentTime;
  return preview.clock ? preview.clock.at(now) : preview.from;
}

// The new video, told to play, goes under the stage video with its look and mute.
function putUnderStage(part) {
  const stage = video();
  part.video.muted = stage.muted;
  part.video.style.cssText = stage.style.cssText;
  stage.before(part.video);
}

// A video paused as it played hands the page a frame or more still on their way: so the stage
// holds its picture as a still over it until it stands where it was sent, or until a new video
// takes the stage.
function holdStageStill(v) {
  dropStageStill();
  if (!v.videoWidth) return;
  // no larger than the stage shows it
  const scale = Math.min(1, (v.clientWidth * devicePixelRatio) / v.videoWidth, (v.clientHeight * devicePixelRatio) / v.videoHeight);
  const canvas = document.createElement('canvas');
  canvas.width = Math.max(1, Math.round(v.videoWidth * scale));
  canvas.height = Math.max(1, Math.round(v.videoHeight * scale));
  try {
    canvas.getContext('2d').drawImage(v, 0, 0, canvas.width, canvas.height);
  } catch {
    return;
  }
  canvas.className = 'ed-stage-still';
  canvas.style.cssText = v.style.cssText;
  Object.assign(canvas.style, {
    position: 'absolute', inset: '0', width: '100%', height: '100%', objectFit: 'contain', transformOrigin: '50% 50%',
    pointerEvents: 'none',
  });
  v.after(canvas);
  still = canvas;
}

function dropStageStill() {
  still?.remove();
  still = null;
}

// The new video takes the stage video's place, look and mute, and its events.
function placeOnStage(playing) {
  const { part } = playing;
  playing.placed = true;
  const old = video();
  const v = part.video;
  v.id = old.id;
  v.muted = old.muted;
  v.style.cssText = old.style.cssText;
  old.remove();
  dropStageStill();
  if (stagePart) {
    stagePart.release();
  } else {
    stageSource?.disconnect();
    stageSource = null;
    releaseVideoSource(old);
  }
  stagePart = part;
  wireStageVideo(v);
}

// How far before its end the paused stage video stands when sent to its end: in this web view a
// paused video at its very end takes no further seek (the seek never ends), while a hair before it
// shows the same last frame.
const END_GAP_S = 0.002;

// The paused stage video goes to t, or as near its end as a paused video may stand. A video that
// played may show another frame than its time says: `played` sends it there in any case (a seek to
// the time a video reports never reaches its player, one a hair after it does).
export function standEditorStageAt(t, played = false) {
  const v = video();
  if (!v) return;
  const to = Math.min(t, (v.duration || Infinity) - END_GAP_S);
  if (Math.abs(v.currentTime - to) > 0.001) v.currentTime = to;
  else if (played) v.currentTime += 0.001;
}

// The clip's frame rate: as the stage video states it, else as the library lists it (an imported
// file's is not known).
const clipFrameRate = (v) => statedFrameRate(v) || (state.edClip?.objectUrl ? 0 : Number(state.edClip?.fps) || 0);

function playEditorPreviewFrom(t) {
  const proj = state.edProject;
  const v = video();
  // the stage stands at the start while the new video gets ready
  standEditorStageAt(t);
  showAt(t);
  const run = createRun();
  const rate = projectRate(proj);
  const preservePitch = proj.speed?.preservePitch !== false;
  const playing = { run, from: t, rate, preservePitch, part: null, clock: null, nudge: null, placed: false };
  preview = playing;
  showPlayButton();
  const url = v.currentSrc || v.getAttribute('src');
  const fps = clipFrameRate(v);
  startVideoAt(run, { url, start: t, rate, preservePitch, graph: audioGraph, onMediaError: () => run.end(PREVIEW_FAILED) })
    .then((part) => {
      if (preview !== playing) {
        part.release();
        return;
      }
      playing.part = part;
      putUnderStage(part);
      playing.clock = createShownFrameClock(part.video, t, rate, fps);
      playing.nudge = createStartNudge(part.video, t, rate);
      startEditorRafLoop();
    }, (why) => {
      if (preview === playing) {
        preview = null;
        showPlayButton();
      }
      // a media error may be the sound output gone: the next play then starts the page over
      if (why !== PREVIEW_STOPPED) checkEditorSoundLost();
    });
}

// Pause: the video stops where its picture stands, or at `at`.
export function stopEditorPreview(at = null) {
  const v = video();
  const t = at ?? editorPlayheadTime();
  const playing = preview;
  preview = null;
  playing?.run.end(PREVIEW_STOPPED);
  // a new video whose picture has not moved goes unseen: the stage stands at its start
  if (playing?.part && !playing.placed) {
    playing.part.release();
    playing.part.video.remove();
  }
  if (v) {
    if (playing?.placed) holdStageStill(v);
    v.pause();
    // a paused video's seek waits until the video stands: no frame is then on its way
    standEditorStageAt(t, Boolean(playing?.placed));
    if (!v.seeking) dropStageStill();
  }
  showPlayButton();
}

// Plays from t when the preview plays; else the paused video goes there.
function seekEditorPreview(t) {
  if (!preview) {
    standEditorStageAt(t);
    return;
  }
  stopEditorPreview(t);
  playEditorPreviewFrom(t);
}

// A new speed or pitch: taken by the next Play, at once by a preview that plays (a new start
// where its picture stands: a video playing here must not be given a speed, which it would take
// with a seek of its own to where it reports to be, a second ahead of its picture).
export function setEditorPreviewSpeed(rate, preservePitch) {
  if (preview && (preview.rate !== rate || preview.preservePitch !== preservePitch)) seekEditorPreview(editorPlayheadTime());
}

export function toggleEditorPlayback() {
  const proj = state.edProject;
  const v = video();
  if (!proj || !v || !hasClip()) return;
  if (isEditorSoundLost()) {
    restartIfEditorSoundLost({ exporting: false }).catch((text) => showToast(String(text), true));
    return;
  }
  ensureEditorAudioGraph();
  if (preview || !v.paused) {
    stopEditorPreview();
    return;
  }
  // a clip still loading plays once it is fitted to the project (hub.js)
  if (v.readyState < 1) return;
  const { tIn, tOut } = trimBounds(proj, state.edDuration);
  const t = v.currentTime;
  playEditorPreviewFrom(t < tIn || t >= tOut - 0.06 ? tIn : t);
}

export function startEditorRafLoop() {
  if (rafRunning) return;
  rafRunning = true;
  const frame = (now) => {
    const v = video();
    if (!v || (!preview && v.paused) || !workspaceShowing()) {
      rafRunning = false;
      return;
    }
    const proj = state.edProject;
    if (proj) {
      preview?.nudge?.();
      let t = editorPlayheadTime(now);
      if (preview?.clock?.moved() && !preview.placed) placeOnStage(preview);
      const { tIn, tOut } = trimBounds(proj, state.edDuration);
      const skipped = skipDeletedRange(proj, t, tOut);
      // a rendered export makes its own jumps, in step with its recording
      if (skipped !== t && !isEditorExportRendering()) {
        seekEditorPreview(skipped);
        t = skipped;
      }
      if ((t >= tOut - 0.03 || preview?.part?.video.ended) && !isEditorExportRendering()) {
        stopEditorPreview(tIn);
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
  const from = editorPlayheadTime();
  const t = delta < 0 ? Math.max(tIn, from + delta) : Math.min(tOut, from + delta);
  seekEditorPreview(t);
  showAt(t);
}

function toggleMute() {
  const v = video();
  if (!v) return;
  v.muted = !v.muted;
  const button = $('ed-mute-btn');
  button.classList.toggle('active', v.muted);
  button.textContent = v.muted ? 'Muted' : 'Mute';
  renderEditorFrameAt(editorPlayheadTime());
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
    renderEditorFrameAt(editorPlayheadTime());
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
    showPlayButton();
    startEditorRafLoop();
  });
  v.addEventListener('pause', showPlayButton);
  // a still stays while a new video is on its way to the stage, and goes with the stage's clip
  v.addEventListener('seeked', () => {
    if (!preview && !v.seeking) dropStageStill();
  });
  v.addEventListener('emptied', dropStageStill);
  v.addEventListener('timeupdate', () => {
    if (!preview && v.paused) showAt(v.currentTime);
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
