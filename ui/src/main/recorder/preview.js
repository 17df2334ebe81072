// Live preview of the capture targets on the recorder stage, and the page's one camera stream.
import { hasBridge, invoke } from '../bridge.js';
import { isAuthLocked } from '../neighbours/social.js';
import { state } from '../prefs.js';
import { CAPTURE_SOURCE_TYPES, captureTargetFromSceneSource } from './layout.js';

export const PREVIEW_PAUSE_MS = 280;
export const IDLE_STEP_MS = 600;
const BMP_HEADER_BYTES = 54;

// Newest snapshot address per capture target (the target's JSON text).
export const targetBlobCache = new Map();
let previewLoopActive = false;

const wait = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

export const pageIsIdle = () => document.hidden || !document.hasFocus() || isAuthLocked();

// Visible capture sources grouped by target, so that sources showing one target share a request.
export function previewGroups(sources) {
  const groups = new Map();
  for (const src of sources) {
    if (!src.visible || !CAPTURE_SOURCE_TYPES.includes(src.type)) continue;
    const target = captureTargetFromSceneSource(src);
    const key = JSON.stringify(target);
    if (!groups.has(key)) groups.set(key, { target, ids: [] });
    groups.get(key).ids.push(src.id);
  }
  return groups;
}

const layerImage = (id) => document.querySelector(
  `#recorder-stage-overlays .stage-overlay-item[data-source-id="${CSS.escape(id)}"] img.stage-layer-video-img`);

// The shell answers an ArrayBuffer; an array of byte values (another caller's form) is packed
// into bytes, since a Blob would take a plain array as text.
function snapshotBytes(reply) {
  if (reply instanceof ArrayBuffer) return new Uint8Array(reply);
  if (Array.isArray(reply)) return Uint8Array.from(reply);
  return ArrayBuffer.isView(reply) ? reply : null;
}

function showSnapshot(key, ids, reply) {
  const bytes = snapshotBytes(reply);
  if (!bytes || bytes.byteLength <= BMP_HEADER_BYTES) return;
  const url = URL.createObjectURL(new Blob([bytes], { type: 'image/bmp' }));
  const previous = targetBlobCache.get(key);
  targetBlobCache.set(key, url);
  for (const id of ids) {
    const img = layerImage(id);
    if (img) img.src = url;
  }
  if (previous) URL.revokeObjectURL(previous);
}

export async function startRecorderPreviewLoop() {
  if (previewLoopActive || !hasBridge()) return;
  previewLoopActive = true;
  try {
    while (state.activeTab === 'recorder') {
      if (pageIsIdle()) {
        await wait(IDLE_STEP_MS);
        continue;
      }
      const groups = previewGroups(state.sceneSources);
      await Promise.allSettled([...groups].map(async ([key, { target, ids }]) => {
        showSnapshot(key, ids, await invoke('get_preview_frame', { target }));
      }));
      await wait(PREVIEW_PAUSE_MS);
    }
  } finally {
    previewLoopActive = false;
  }
}

// The shared camera stream. Calls made while the request is under way share it; a failure leaves
// no stream, so the next camera layer asks again.
export let activeWebcamStream = null;
let webcamRequest = null;
// Set when the last camera layer goes while the request still waits for the user's answer: the
// stream it brings is then ended at once instead of kept.
let webcamUnwanted = false;

function endStream(stream) {
  for (const track of stream.getTracks()) track.stop();
}

function requestWebcamStream() {
  webcamRequest ??= navigator.mediaDevices.getUserMedia({ video: true, audio: false })
    .then((stream) => {
      if (webcamUnwanted) {
        endStream(stream);
        throw new Error('no camera layer is left');
      }
      activeWebcamStream = stream;
      return stream;
    })
    .finally(() => {
      webcamRequest = null;
      webcamUnwanted = false;
    });
  return webcamRequest;
}

export async function ensureWebcamStreamForVideo(video) {
  if (typeof navigator.mediaDevices?.getUserMedia !== 'function') return false;
  try {
    const stream = activeWebcamStream ?? await requestWebcamStream();
    if (video.srcObject !== stream) {
      video.srcObject = stream;
      Promise.resolve(video.play()).catch(() => {});
    }
    return true;
  } catch {
    return false;
  }
}

// Ends the camera once no camera layer is left, so that the device is not held open for nothing.
export function releaseWebcamStreamIfUnused(cameraLayerCount) {
  webcamUnwanted = cameraLayerCount === 0 && webcamRequest !== null;
  if (cameraLayerCount > 0 || !activeWebcamStream) return;
  endStream(activeWebcamStream);
  activeWebcamStream = null;
}
