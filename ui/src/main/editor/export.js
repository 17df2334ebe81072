// The export dialog: a lossless trim by the back end, or a rendered export that plays the project
// onto a canvas, records it with the sound of the audio graph and hands the bytes to the back end.
// A rendered export whose video stops advancing ends after 10 s, and Cancel stops it.
import { hasBridge, invoke } from '../bridge.js';
import { $, showToast } from '../helpers.js';
import { state } from '../prefs.js';
import { loadClips } from '../neighbours/library.js';
import { computeEditorFilterString, computeFrameCompositorState, computeTextLayerAnimation, effectStrength, vignetteAmount } from './frame-compositor.js';
import { frameFilterText, num, skipDeletedRange } from './edit-rules.js';
import { compileCanvasFilter, drawFilteredImage } from './canvas-filter.js';
import {
  EXPORT_STALL_LIMIT_MS, EXPORT_STALL_TEXT, chooseRecorderFormat, createStallWatchdog, exportFontPx, exportFrameSize, exportProgress, exportScale,
  exportSpan, projectHasCompositedEdits,
} from './export-rules.js';
import { serializeEditorProject } from './project-model.js';
import { loadEditorProjects } from './project.js';
import { editorAudioGraph, ensureEditorAudioGraph } from './stage.js';

export { projectHasCompositedEdits };

const CANCELLED = Symbol('export cancelled');
const EXPORT_FPS = 30;
const EXPORT_VIDEO_BPS = 10000000;
const RECORDER_SLICE_MS = 200;
// A playing video whose time has not moved for this long is treated as stopped.
const FROZEN_MS = 250;
const EXPORT_EMPTY_TEXT = 'Export failed: the recorder delivered no video data';

let busy = false;
let rendering = null;   // the running render's { cancel } while a rendered export runs

export const isEditorExportBusy = () => busy;
export const isEditorExportRendering = () => rendering !== null;
export const isEditorExportDialogOpen = () => Boolean($('ed-export-modal')) && !$('ed-export-modal').hidden;

const errorText = (err) => (typeof err === 'string' ? err : err?.message ?? String(err));
const video = () => $('ed-video');
const hasClip = () => Boolean(state.edClip) && Boolean(video()?.getAttribute('src'));

function setProgress(p) {
  $('ed-exp-bar').style.width = `${p}%`;
  $('ed-exp-pct').textContent = `${p}%`;
}

export function openExportModal() {
  const proj = state.edProject;
  if (!proj || !hasClip()) {
    showToast('Add a clip to the timeline first', true);
    return;
  }
  video().pause();
  $('ed-exp-name').value = proj.name || 'Highlight Edit';
  $('ed-exp-mode').value = projectHasCompositedEdits(proj) || state.edClip.objectUrl ? 'render' : 'lossless';
  $('ed-exp-progress-wrap').hidden = true;
  setProgress(0);
  $('ed-export-modal').hidden = false;
}

export function closeExportModal() {
  if (busy) return;
  $('ed-export-modal').hidden = true;
}

// "✕" and "Cancel": close when idle; stop a rendered export (saving nothing); a lossless trim
// runs in the back end and cannot be stopped, so they stay inert then.
function cancelOrClose() {
  if (rendering) {
    rendering.cancel();
    return;
  }
  closeExportModal();
}

// ---- drawing one frame

function drawTextLayer(ctx, layer, t, cw, ch) {
  const anim = computeTextLayerAnimation(layer, t);
  if (!anim.visible) return;
  const f = exportScale(cw);
  let text = String(layer.text ?? '');
  if (layer.uppercase) text = text.toUpperCase();
  if (layer.anim === 'typewriter') text = Array.from(text).slice(0, Array.from(anim.text).length).join('');
  const px = exportFontPx(layer.fontSize, cw);
  const lines = text.split('\n');
  ctx.save();
  ctx.translate((num(layer.x, 50) / 100) * cw, (num(layer.y, 50) / 100) * ch + anim.dyPx * f);
  ctx.scale(anim.scale, anim.scale);
  ctx.globalAlpha = Math.min(1, Math.max(0, anim.opacity));
  ctx.font = `${layer.italic ? 'italic ' : ''}${layer.bold === false ? '400 ' : '700 '}${px}px ${layer.fontFamily || 'Segoe UI, sans-serif'}`;
  ctx.textAlign = 'center';
  ctx.textBaseline = 'middle';
  const lineHeight = 1.25 * px;
  const width = Math.max(20, ...lines.map((l) => ctx.measureText(l).width));
  const height = lineHeight * lines.length;
  if (num(layer.bgOpacity, 0) > 0) {
    const bw = width + 24 * f;
    const bh = height + 12 * f;
    const r = Math.min(num(layer.bgRadius, 6) * f, bh / 2);
    ctx.fillStyle = layer.bgColor || '#09090b';
    ctx.globalAlpha *= Math.min(1, num(layer.bgOpacity, 0) / 100);
    ctx.beginPath();
    if (typeof ctx.roundRect === 'function') ctx.roundRect(-bw / 2, -bh / 2, bw, bh, r);
    else ctx.rect(-bw / 2, -bh / 2, bw, bh);
    ctx.fill();
    ctx.globalAlpha = Math.min(1, Math.max(0, anim.opacity));
  }
  if (layer.shadow !== false) {
    ctx.shadowColor = 'rgba(0,0,0,0.85)';
    ctx.shadowBlur = 8 * f;
    ctx.shadowOffsetY = 2 * f;
  }
  ctx.fillStyle = layer.color || '#ffffff';
  lines.forEach((line, k) => ctx.fillText(line, 0, -height / 2 + lineHeight * (k + 0.5)));
  ctx.restore();
}

export function drawEditorFrameToCanvas(ctx, cw, ch, vid, proj, t) {
  const c = computeFrameCompositorState(proj, t);
  ctx.fillStyle = '#000';
  ctx.fillRect(0, 0, cw, ch);
  const vw = vid.videoWidth || 1920;
  const vh = vid.videoHeight || 1080;
  const fit = Math.min(cw / vw, ch / vh);
  const tr = proj.transform ?? {};
  const s = (num(tr.scale, 100) / 100) * c.scaleMul;
  const filter = frameFilterText(computeEditorFilterString(proj), c.extraBlur);
  ctx.save();
  ctx.globalAlpha = Math.min(1, Math.max(0, c.opacity));
  ctx.translate(cw / 2 + (num(tr.x, 0) * cw) / 640 + (c.txPct / 100) * cw, ch / 2 + (num(tr.y, 0) * ch) / 360 + (c.tyPct / 100) * ch);
  ctx.rotate(((num(tr.rotate, 0) + c.rotDelta) * Math.PI) / 180);
  ctx.scale(tr.flipH ? -s : s, tr.flipV ? -s : s);
  if (filter === 'none' || contextFiltersWork(ctx)) {
    ctx.filter = filter;
    ctx.drawImage(vid, (-vw * fit) / 2, (-vh * fit) / 2, vw * fit, vh * fit);
  } else {
    drawFilteredImage(ctx, vid, (-vw * fit) / 2, (-vh * fit) / 2, vw * fit, vh * fit, filterSteps(filter));
  }
  ctx.restore();

  const v = vignetteAmount(proj);
  if (v > 0.01) {
    const g = ctx.createRadialGradient(cw / 2, ch / 2, 0.25 * cw, cw / 2, ch / 2, 0.68 * cw);
    g.addColorStop(0, 'rgba(0,0,0,0)');
    g.addColorStop(1, `rgba(0,0,0,${(0.85 * v).toFixed(2)})`);
    ctx.fillStyle = g;
    ctx.fillRect(0, 0, cw, ch);
  }
  const strength = effectStrength(proj);
  if (proj.effect?.type === 'letterbox' && strength > 0) {
    const bar = Math.round(ch * (0.06 + 0.08 * strength));
    ctx.fillStyle = '#000';
    ctx.fillRect(0, 0, cw, bar);
    ctx.fillRect(0, ch - bar, cw, bar);
  }
  if (proj.effect?.type === 'scanlines' && strength > 0) {
    ctx.fillStyle = `rgba(0,0,0,${(0.32 * strength).toFixed(2)})`;
    for (let y = 0; y < ch; y += 4) ctx.fillRect(0, y, cw, 2);
  }
  if (c.overlay && c.overlay.alpha > 0.01) {
    ctx.save();
    ctx.globalAlpha = Math.min(1, Math.max(0, c.overlay.alpha));
    ctx.fillStyle = c.overlay.color;
    ctx.fillRect(0, 0, cw, ch);
    ctx.restore();
  }
  for (const layer of proj.textLayers ?? []) drawTextLayer(ctx, layer, t, cw, ch);
}

// Whether this view's 2D context applies CSS filters (WebKitGTK 2.50's does not); where it does
// not, the export filters the video's pixels itself.
const filterSupport = new WeakMap();
function contextFiltersWork(ctx) {
  if (!filterSupport.has(ctx)) {
    let works = false;
    if ('filter' in ctx) {
      const before = ctx.filter;
      ctx.filter = 'grayscale(1)';
      works = ctx.filter === 'grayscale(1)';
      ctx.filter = before;
    }
    filterSupport.set(ctx, works);
  }
  return filterSupport.get(ctx);
}

// The compiled filter of the last few frames: it only changes during a blur transition.
let lastFilter = { text: null, steps: null };
function filterSteps(text) {
  if (lastFilter.text !== text) lastFilter = { text, steps: compileCanvasFilter(text) };
  return lastFilter.steps;
}

// ---- the rendered export

// The source time of the frame the video shows. WebKitGTK's video, with its sound going
// through Web Audio, reports a time about a second ahead of the frame it shows (and draws)
// as it starts to play. The frames cannot run ahead of the time played since the reported
// time first moved, so whatever the reported time is ahead of that is the lead, taken off;
// once the reported time has reached the end, the shown frame goes on at the play rate.
function createShownFrameClock(tIn, rate, startReported) {
  let lead = 0;
  let origin = null;   // when the reported time first moved
  let last = null;   // { reported, shown, at } at the last advance
  return {
    at(reported, now, ended) {
      if (origin === null && reported !== startReported) origin = now;
      const ahead = origin === null ? 0 : reported - tIn - ((now - origin) / 1000) * rate;
      if (ahead > 0.1 && ahead > lead) lead = ahead;
      if (last && (ended || reported === last.reported) && lead > 0) {
        // the reported time stands at the end; the frames still come
        return Math.min(last.reported, last.shown + ((now - last.at) / 1000) * rate);
      }
      const shown = Math.max(tIn, reported - lead);
      if (!last || reported !== last.reported) last = { reported, shown, at: now };
      return shown;
    },
    caughtUp() {
      return !last || lead === 0 || last.shown + ((performance.now() - last.at) / 1000) * rate >= last.reported;
    },
  };
}

function waitFor(target, event, ms) {
  return new Promise((resolve) => {
    const timer = ms ? setTimeout(resolve, ms) : null;
    target.addEventListener(event, () => {
      if (timer) clearTimeout(timer);
      resolve();
    }, { once: true });
  });
}

export async function renderFullCompositedExport(proj, exportName) {
  const vid = video();
  const { width: cw, height: ch } = exportFrameSize(proj.aspect);
  const canvas = document.createElement('canvas');
  canvas.width = cw;
  canvas.height = ch;
  const ctx = canvas.getContext('2d');
  // The grade and look go into the file or the export does not run.
  try {
    compileCanvasFilter(frameFilterText(computeEditorFilterString(proj), 0));
  } catch {
    throw 'Export stopped: this view cannot apply the colour grade and look to the export';
  }
  ensureEditorAudioGraph();
  const stream = canvas.captureStream(EXPORT_FPS);
  const graph = editorAudioGraph();
  if (graph) for (const track of graph.dest.stream.getAudioTracks()) stream.addTrack(track);
  const format = chooseRecorderFormat((type) => MediaRecorder.isTypeSupported(type));
  const recorder = format.mimeType
    ? new MediaRecorder(stream, { mimeType: format.mimeType, videoBitsPerSecond: EXPORT_VIDEO_BPS })
    : new MediaRecorder(stream);
  const chunks = [];
  recorder.addEventListener('dataavailable', (e) => {
    if (e.data && e.data.size > 0) chunks.push(e.data);
  });
  const stopped = waitFor(recorder, 'stop');
  // The recording runs only while the video's time moves: it starts with the first frame that
  // plays and pauses while the video seeks or waits for data, so the file is as long as the
  // span played, whatever the start-up, the jumps and this machine's hiccups took.
  const holdRecording = () => {
    if (recorder.state === 'recording') recorder.pause();
  };
  const stopAll = () => {
    vid.removeEventListener('waiting', holdRecording);
    vid.removeEventListener('seeking', holdRecording);
    vid.pause();
    if (recorder.state !== 'inactive') recorder.stop();
  };

  const { tIn, tOut, span } = exportSpan(proj, state.edDuration);
  vid.pause();
  vid.playbackRate = num(proj.speed?.rate, 1);
  // Played only once the seek is done: a seek still under way when the video plays makes
  // this web view's video jump ahead. A seek that never ends is left to the stall watchdog.
  const seeked = waitFor(vid, 'seeked', EXPORT_STALL_LIMIT_MS);
  vid.currentTime = tIn;
  await seeked;

  let recordingStarted = false;
  const ended = new Promise((resolve, reject) => {
    const fail = (err) => {
      if (!rendering) return;
      stopAll();
      reject(err);
    };
    rendering = { cancel: () => fail(CANCELLED) };
    vid.addEventListener('waiting', holdRecording);
    vid.addEventListener('seeking', holdRecording);
    let shown = vid.currentTime;   // the reported video time at the last frame drawn
    const rate = num(proj.speed?.rate, 1);
    const clock = createShownFrameClock(tIn, rate, vid.currentTime);
    Promise.resolve(vid.play()).then(() => {
      const dog = createStallWatchdog(() => performance.now());
      let movedAt = performance.now();
      const frame = () => {
        if (!rendering) return;
        if (dog.stalled(vid.currentTime)) {
          fail(EXPORT_STALL_TEXT);
          return;
        }
        const reported = vid.currentTime || tIn;
        // at its end the video may stand a frame short of its duration without `ended`
        const atEnd = vid.ended || reported >= (vid.duration || Infinity) - 0.1;
        const t = clock.at(reported, performance.now(), atEnd);
        // A deleted range plays on with the recording paused: a seek while playing sometimes
        // leaves this web view's video stopped for good, or racing ahead of its clock.
        const deleted = skipDeletedRange(proj, t, tOut) !== t;
        if (t >= tOut - 0.05 || (atEnd && clock.caughtUp())) {
          stopAll();
          rendering = null;
          resolve();
          return;
        }
        if (deleted) {
          holdRecording();
          if (graph) graph.gain.gain.value = 0;
        } else {
          const c = computeFrameCompositorState(proj, t);
          if (graph) graph.gain.gain.value = c.audioGain;
          drawEditorFrameToCanvas(ctx, cw, ch, vid, proj, t);
          setProgress(exportProgress(t, tIn, span));
          const at = performance.now();
          // The video moves while its reported time does, and at the end while the frames
          // behind that time still come.
          const moving = atEnd ? !clock.caughtUp() : reported !== shown && !vid.seeking;
          if (moving) {
            // the frame on the canvas is a new one: record from here
            movedAt = at;
            if (recorder.state === 'inactive' && !recordingStarted) {
              recordingStarted = true;
              recorder.start(RECORDER_SLICE_MS);
            } else if (recorder.state === 'paused') {
              recorder.resume();
            }
          } else if (at - movedAt > FROZEN_MS) {
            // a video that stands still without saying so is not recorded either
            holdRecording();
          }
        }
        shown = reported;
        requestAnimationFrame(frame);
      };
      requestAnimationFrame(frame);
    }, fail);
  });
  try {
    await ended;
  } finally {
    rendering = null;
  }
  // A video that ended before it played a frame leaves nothing to save.
  if (!recordingStarted) throw EXPORT_EMPTY_TEXT;
  await stopped;
  $('ed-exp-status').textContent = 'Saving file...';
  setProgress(100);
  const blob = new Blob(chunks, { type: format.mimeType || 'video/webm' });
  // An empty recording is a failed export, never a saved file.
  if (blob.size === 0) throw EXPORT_EMPTY_TEXT;
  // Raw bytes: the bridge carries them beside the call's text, never as a list of numbers.
  const bytes = new Uint8Array(await blob.arrayBuffer());
  return invoke('save_rendered_edit', {
    bytes, projectName: exportName, extension: format.extension, outputDirectory: String(state.outputDir ?? '').trim() || null,
  });
}

async function runEditorExport() {
  const proj = state.edProject;
  if (!hasBridge() || !proj || !hasClip() || busy) return;
  const exportName = $('ed-exp-name').value.trim() || proj.name || 'Edit';
  proj.name = exportName;
  $('ed-project-name').value = exportName;
  const mode = $('ed-exp-mode').value;
  const lossless = mode === 'lossless' && !state.edClip.objectUrl;
  busy = true;
  const start = $('ed-exp-start');
  start.disabled = true;
  start.textContent = 'Exporting...';
  $('ed-exp-progress-wrap').hidden = false;
  $('ed-exp-status').textContent = mode === 'lossless' ? 'Trimming MP4...' : 'Rendering edit layers...';
  const outputDirectory = String(state.outputDir ?? '').trim() || null;
  try {
    let path;
    if (lossless) {
      setProgress(60);
      path = await invoke('export_trimmed_clip', {
        sourcePath: state.edClip.file_path, startSec: num(proj.trimIn, 0), endSec: num(proj.trimOut, 0) || state.edDuration,
        outputDirectory, projectName: exportName,
      });
      setProgress(100);
    } else {
      path = await renderFullCompositedExport(proj, exportName);
    }
    proj.exportedPath = path;
    proj.updatedAt = Date.now();
    await invoke('save_editor_project', { projectId: proj.id, jsonData: serializeEditorProject(proj) });
    await loadClips();
    await loadEditorProjects();
    showToast(`Exported "${exportName}" — available in Library & Editor Projects`);
    busy = false;
    closeExportModal();
  } catch (err) {
    if (err === CANCELLED) {
      busy = false;
      closeExportModal();
    } else {
      showToast(errorText(err), true);
    }
  } finally {
    busy = false;
    start.disabled = false;
    start.textContent = 'Export Now';
  }
}

export function wireEditorExport() {
  $('ed-export-btn').addEventListener('click', openExportModal);
  $('ed-exp-start').addEventListener('click', runEditorExport);
  $('ed-exp-cancel').addEventListener('click', cancelOrClose);
  $('ed-exp-close').addEventListener('click', cancelOrClose);
}
