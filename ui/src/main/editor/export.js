// The export dialog: a lossless trim by the back end, or a rendered export that plays the project
// onto a canvas, records it with the sound of the audio graph and hands the bytes to the back end.
// A rendered export never waits without end: a video that stops advancing ends it after 10 s, a
// media error of the stage video (a lost sound output) at once, and Cancel at any step, leaving
// no file; its file is saved only when it lasts as long as the edit.
import { hasBridge, invoke } from '../bridge.js';
import { $, showToast } from '../helpers.js';
import { state } from '../prefs.js';
import { loadClips } from '../neighbours/library.js';
import { computeEditorFilterString, computeFrameCompositorState, computeTextLayerAnimation, effectStrength, vignetteAmount } from './frame-compositor.js';
import { frameFilterText, keptSegments, num, outputDuration } from './edit-rules.js';
import { compileCanvasFilter, drawFilteredImage } from './canvas-filter.js';
import {
  EXPORT_SOUND_LOST_TEXT, EXPORT_STALL_LIMIT_MS, EXPORT_STALL_TEXT, canTrimLosslessly, chooseRecorderFormat, createStallWatchdog,
  exportFontPx, exportFrameSize, exportLengthFault, exportProgress, exportScale, exportSpan, mediaErrorText, projectHasCompositedEdits,
} from './export-rules.js';
import { serializeEditorProject } from './project-model.js';
import { loadEditorProjects } from './project.js';
import { editorAudioGraph, ensureEditorAudioGraph, stopEditorPreview } from './stage.js';
import { checkEditorSoundLost, restartIfEditorSoundLost } from './sound-recovery.js';
import { createRun, createShownFrameClock, createStartNudge, nextEvent, startVideoAt } from './video-start.js';
import { releaseVideoSource } from '../widgets/clip-poster.js';

export { projectHasCompositedEdits };

const CANCELLED = Symbol('export cancelled');
const MEDIA_FAILED = Symbol('stage video failed');
const EXPORT_FPS = 30;
const EXPORT_VIDEO_BPS = 10000000;
const RECORDER_SLICE_MS = 200;
// A playing video whose time has not moved for this long is treated as stopped.
const FROZEN_MS = 250;
const EXPORT_EMPTY_TEXT = 'Export failed: the recorder delivered no video data';
const EXPORT_UNFINISHED_TEXT = 'Export failed: the recording did not finish';
const EXPORT_UNREADABLE_TEXT = 'Export failed: the recording could not be read';
const FRAME_WAIT_MS = 100;
// A kept part shorter than this is not played (a frame or two of the clip).
const MIN_PART_S = 0.05;
const STOP_LIMIT_MS = 30000;
const PROBE_LIMIT_MS = 10000;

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
  stopEditorPreview();
  $('ed-exp-name').value = proj.name || 'Highlight Edit';
  $('ed-exp-mode').value = projectHasCompositedEdits(proj) || !canTrimLosslessly(state.edClip) ? 'render' : 'lossless';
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

// The next animation frame; in a window that shows none (hidden or minimised) a short wait instead.
const nextFrame = () => new Promise((resolve) => {
  const timer = setTimeout(resolve, FRAME_WAIT_MS);
  requestAnimationFrame(() => {
    clearTimeout(timer);
    resolve();
  });
});

// The length of a recorded file, read by a video element of its own.
async function recordedSeconds(run, blob) {
  const probe = document.createElement('video');
  probe.muted = true;
  probe.preload = 'metadata';
  const url = URL.createObjectURL(blob);
  try {
    const loaded = nextEvent(probe, 'loadedmetadata');
    const failed = nextEvent(probe, 'error').then(() => Promise.reject(EXPORT_UNREADABLE_TEXT));
    probe.src = url;
    await run.wait(Promise.race([loaded, failed]), PROBE_LIMIT_MS, EXPORT_UNREADABLE_TEXT);
    if (probe.duration === Infinity) {
      // a file that does not say its length at its start (a streamed WebM): found at its end
      const found = nextEvent(probe, 'durationchange');
      probe.currentTime = 1e9;
      await run.wait(found, PROBE_LIMIT_MS, EXPORT_UNREADABLE_TEXT);
    }
    return Number.isFinite(probe.duration) ? probe.duration : NaN;
  } finally {
    releaseVideoSource(probe);
    URL.revokeObjectURL(url);
  }
}

// The text for an export that a media error or a video that stopped ended. With no sound output
// left (the sound server gone) that is the sound's doing; otherwise the clip's.
async function stageFailureText(reason, vid) {
  if (await checkEditorSoundLost()) return EXPORT_SOUND_LOST_TEXT;
  if (reason === MEDIA_FAILED) return mediaErrorText(vid?.error?.message);
  return reason;
}

export async function renderFullCompositedExport(proj, exportName) {
  const { width: cw, height: ch } = exportFrameSize(proj.aspect);
  // The grade and look go into the file or the export does not run.
  try {
    compileCanvasFilter(frameFilterText(computeEditorFilterString(proj), 0));
  } catch {
    throw 'Export stopped: this view cannot apply the colour grade and look to the export';
  }
  const run = createRun();
  // Cancel ends the export whatever it is doing, also while it words a failure.
  let cancelled;
  const cancelledSignal = new Promise((resolve) => { cancelled = resolve; });
  rendering = {
    cancel() {
      cancelled(CANCELLED);
      run.end(CANCELLED);
    },
  };
  // Without a sound output the web view plays on in silence: the file would have none.
  if (await checkEditorSoundLost()) {
    rendering = null;
    throw EXPORT_SOUND_LOST_TEXT;
  }
  const vid = video();
  let failed = vid;   // the video whose media error ended the export
  const onMediaError = (event) => {
    failed = event?.target ?? vid;
    run.end(MEDIA_FAILED);
  };
  vid.addEventListener('error', onMediaError);
  let recorder = null;
  try {
    if (vid.readyState < 1) await run.wait(nextEvent(vid, 'loadedmetadata'), EXPORT_STALL_LIMIT_MS);
    const canvas = document.createElement('canvas');
    canvas.width = cw;
    canvas.height = ch;
    const ctx = canvas.getContext('2d');
    ensureEditorAudioGraph();
    const graph = editorAudioGraph();
    const stream = canvas.captureStream(EXPORT_FPS);
    if (graph) for (const track of graph.dest.stream.getAudioTracks()) stream.addTrack(track);
    const format = chooseRecorderFormat((type) => MediaRecorder.isTypeSupported(type));
    recorder = format.mimeType
      ? new MediaRecorder(stream, { mimeType: format.mimeType, videoBitsPerSecond: EXPORT_VIDEO_BPS })
      : new MediaRecorder(stream);
    const chunks = [];
    recorder.addEventListener('dataavailable', (e) => {
      if (e.data && e.data.size > 0) chunks.push(e.data);
    });
    const stopped = nextEvent(recorder, 'stop');

    const { tIn, span } = exportSpan(proj, state.edDuration);
    const parts = keptSegments(proj, state.edDuration).filter((part) => part.end - part.start >= MIN_PART_S);
    if (!parts.length) throw EXPORT_EMPTY_TEXT;
    vid.pause();
    const draw = { recorder, graph, ctx, cw, ch, proj, tIn, span, rate: num(proj.speed?.rate, 1) };
    await recordParts(run, parts, { ...draw, url: vid.currentSrc || vid.getAttribute('src'), onMediaError });
    await run.wait(stopped, STOP_LIMIT_MS, EXPORT_UNFINISHED_TEXT);
    $('ed-exp-status').textContent = 'Saving file...';
    setProgress(100);
    const blob = new Blob(chunks, { type: format.mimeType || 'video/webm' });
    // An empty recording is a failed export, never a saved file.
    if (blob.size === 0) throw EXPORT_EMPTY_TEXT;
    // So is one whose length is not the edit's.
    const lengthFault = exportLengthFault(await recordedSeconds(run, blob), outputDuration(proj, state.edDuration));
    if (lengthFault) throw lengthFault;
    // Raw bytes: the bridge carries them beside the call's text, never as a list of numbers.
    const bytes = new Uint8Array(await blob.arrayBuffer());
    const saving = Promise.resolve(invoke('save_rendered_edit', {
      bytes, projectName: exportName, extension: format.extension, outputDirectory: String(state.outputDir ?? '').trim() || null,
    }));
    try {
      return await run.wait(saving);
    } catch (err) {
      // cancelled while the file was being written: it goes once it is there
      if (err === CANCELLED) saving.then((path) => invoke('delete_saved_clip', { path })).catch(() => {});
      throw err;
    }
  } catch (err) {
    if (err === MEDIA_FAILED || err === EXPORT_STALL_TEXT) throw await Promise.race([stageFailureText(err, failed), cancelledSignal]);
    throw err;
  } finally {
    vid.removeEventListener('error', onMediaError);
    vid.pause();
    // A recorder still running is stopped; its file is not wanted.
    if (recorder && recorder.state !== 'inactive') recorder.stop();
    rendering = null;
  }
}

// The recording of one kept part: it runs while the part plays (run), holds while its video
// stands (hold), and a timer ends it once it has recorded `lengthMs`. So the file's length
// depends neither on when the part's first moving frame was seen nor on how late the frame after
// its end comes.
function partRecording(recorder, lengthMs) {
  let recordedMs = 0;
  let since = null;   // when the recording last ran on, while it runs
  let timer = null;
  let full = false;
  let filled;
  const whenFull = new Promise((resolve) => { filled = resolve; });
  // The recorder counts from the return of start() or resume() to the call of pause().
  const hold = () => {
    if (since === null) return;
    clearTimeout(timer);
    recordedMs += performance.now() - since;
    since = null;
    if (recorder.state === 'recording') recorder.pause();
  };
  return {
    whenFull,
    isFull: () => full,
    recordedMs: () => recordedMs,
    run() {
      if (since !== null || full) return;
      if (recorder.state === 'inactive') recorder.start(RECORDER_SLICE_MS);
      else recorder.resume();
      since = performance.now();
      timer = setTimeout(() => {
        hold();
        full = true;
        filled();
      }, Math.max(0, lengthMs - recordedMs));
    },
    hold,
  };
}

// Plays the kept parts onto the canvas, one after the other, while the recorder records. Each part
// plays in a video of its own (startVideoAt), made when the part is due, so a jump over a deleted
// range is a switch from one video to the next. A part's recording runs while its video moves: it
// starts with the first frame that plays and holds while the video waits for data or stands still;
// once the part's frames are drawn, its last frame stays on the canvas, in silence, until the
// recording is as long as the edit up to the part's end. A part recorded longer or shorter (a timer
// that fired late on a busy machine) is made up by the next, so the differences do not add up, and
// the file is as long as the edit whatever the start-up, the switches and this machine's hiccups took.
// Each switch, from the end of one part to the first frame of the next, is kept as a
// "pelko:export-skip" measure.
async function recordParts(run, parts, { url, onMediaError, recorder, graph, ctx, cw, ch, proj, tIn, span, rate }) {
  const preservePitch = proj.speed?.preservePitch !== false;
  let current = null;
  let recording = null;
  let editMs = 0;   // the edit's length up to the end of the part being played
  let recordedMs = 0;   // the recording's length before that part
  try {
    let switchedAt = null;
    for (const { start, end } of parts) {
      current = await startVideoAt(run, { url, start, rate, preservePitch, graph, onMediaError });
      const vid = current.video;
      editMs += ((end - start) / rate) * 1000;
      recording = partRecording(recorder, editMs - recordedMs);
      vid.addEventListener('waiting', recording.hold);
      const clock = createShownFrameClock(vid, start, rate);
      const nudge = createStartNudge(vid, start, rate);
      const dog = createStallWatchdog(() => performance.now());
      let shown = vid.currentTime;   // the reported video time at the last frame drawn
      let movedAt = performance.now();
      let drawn = false;
      let played = false;
      for (;;) {
        await run.wait(Promise.race([nextFrame(), recording.whenFull]));
        if (recording.isFull()) break;
        const reported = vid.currentTime || start;
        // at its end the video may stand a frame short of its duration without `ended`
        const atEnd = vid.ended || reported >= (vid.duration || Infinity) - 0.1;
        const t = clock.at();
        // Once the part's frames are drawn (at least its first, also in a part too short to show
        // its video moving), what plays on belongs to a deleted range or lies past the clip's end.
        if (!played && drawn && (t >= end || (atEnd && clock.caughtUp()))) {
          played = true;
          vid.removeEventListener('waiting', recording.hold);
          if (graph) graph.gain.gain.value = 0;
        }
        if (played) {
          recording.run();
          continue;
        }
        if (dog.stalled(vid.currentTime)) throw EXPORT_STALL_TEXT;
        const c = computeFrameCompositorState(proj, t);
        if (graph) graph.gain.gain.value = c.audioGain;
        drawEditorFrameToCanvas(ctx, cw, ch, vid, proj, Math.min(t, end));
        drawn = true;
        setProgress(exportProgress(t, tIn, span));
        const at = performance.now();
        // The video moves while its reported time does, and at the end while the frames behind
        // that time still come.
        const moving = atEnd ? !clock.caughtUp() : reported !== shown && !vid.seeking;
        if (moving) {
          // the frame on the canvas is a new one: record from here
          movedAt = at;
          recording.run();
          if (switchedAt !== null) {
            performance.measure('pelko:export-skip', { start: switchedAt, end: at });
            switchedAt = null;
          }
        } else {
          // a video that stands still without saying so is not recorded either
          if (at - movedAt > FROZEN_MS) recording.hold();
          nudge(at);
        }
        shown = reported;
      }
      if (graph) graph.gain.gain.value = 0;
      vid.removeEventListener('waiting', recording.hold);
      recordedMs += recording.recordedMs();
      current.release();
      current = null;
      switchedAt = performance.now();
    }
  } finally {
    // an export that ends within a part leaves no timer behind
    recording?.hold();
    current?.release();
  }
  recorder.stop();
}

export async function runEditorExport() {
  const proj = state.edProject;
  if (!hasBridge() || !proj || !hasClip() || busy) return;
  const exportName = $('ed-exp-name').value.trim() || proj.name || 'Edit';
  proj.name = exportName;
  $('ed-project-name').value = exportName;
  // only an MP4 clip of the library can be trimmed losslessly; anything else is rendered
  const lossless = $('ed-exp-mode').value === 'lossless' && canTrimLosslessly(state.edClip);
  busy = true;
  const start = $('ed-exp-start');
  start.disabled = true;
  start.textContent = 'Exporting...';
  $('ed-exp-progress-wrap').hidden = false;
  $('ed-exp-status').textContent = lossless ? 'Trimming MP4...' : 'Rendering edit layers...';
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
      // after a lost sound output the page starts over first (sound-recovery.js)
      if (await restartIfEditorSoundLost({ exporting: true })) return;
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
      console.warn(`export failed: ${errorText(err)}`);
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
