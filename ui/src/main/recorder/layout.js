// Recorder studio layout and scene source model: the source types, default placements, the
// placement pass over the stage layers (with web-layer scaling and automatic heights), capture
// targets of scene sources and their labels.
import { savePrefs, state } from '../prefs.js';
import { CAPTURE_SOURCE_TYPES, VISUAL_SOURCE_TYPES } from '../source-types.js';

// The type table lives in a leaf module that the stored-preference rules import too.
export { AUDIO_SOURCE_TYPES, CAPTURE_SOURCE_TYPES, SOURCE_TYPES, VISUAL_SOURCE_TYPES } from '../source-types.js';

// The frame size used whenever the stage frame is missing or has no size (the tab is hidden).
export const FALLBACK_FRAME_W = 854;
export const FALLBACK_FRAME_H = 480;

const TEXT_CORNERS = { 'top-left': [3, 4], 'top-right': [71, 4], 'bottom-right': [71, 80], 'bottom-left': [3, 80] };
const IMAGE_CORNERS = { 'top-left': [3, 4], 'bottom-left': [3, 74], 'bottom-right': [77, 74], 'top-right': [77, 4] };

// Own keys only, so that a position such as "toString" falls back like any other unknown text.
const corner = (table, position, fallback) => table[Object.hasOwn(table, position) ? position : fallback];

export function defaultTransformForSource(type, cfg = {}) {
  const position = cfg?.position;
  if (type === 'text_gdi') {
    const [x, y] = corner(TEXT_CORNERS, position, 'bottom-left');
    return { x, y, w: 26, h: 9 };
  }
  if (type === 'image_overlay') {
    const [x, y] = corner(IMAGE_CORNERS, position, 'top-right');
    return { x, y, w: 20, h: 18 };
  }
  if (type === 'video_device') return { x: 71, y: 66, w: 26, h: 28 };
  if (type === 'browser_source') return { x: 3, y: 5, w: 42, h: 48 };
  return { x: 0, y: 0, w: 100, h: 100 };
}

export function ensureSourceTransform(src) {
  const t = src.transform;
  const valid = t && typeof t === 'object' && ['x', 'y', 'w', 'h'].every((k) => typeof t[k] === 'number');
  if (!valid) src.transform = defaultTransformForSource(src.type, src.config);
  return src.transform;
}

export function getActiveTransformTargetSource(sources = state.sceneSources, selectedId = state.selectedSourceId) {
  const framed = (s) => s && s.visible && VISUAL_SOURCE_TYPES.includes(s.type);
  const selected = sources.find((s) => s.id === selectedId);
  if (framed(selected)) return selected;
  for (let i = sources.length - 1; i >= 0; i -= 1) if (framed(sources[i])) return sources[i];
  return null;
}

export function currentFrameSize() {
  const frame = typeof document === 'undefined' ? null : document.getElementById('recorder-viewport-frame');
  if (!frame) return { frameW: FALLBACK_FRAME_W, frameH: FALLBACK_FRAME_H };
  const box = frame.getBoundingClientRect();
  return { frameW: box.width || FALLBACK_FRAME_W, frameH: box.height || FALLBACK_FRAME_H };
}

// Layout width, height and scale of a web layer's page: the page is laid out `vw` CSS px wide and
// scaled so that it fills the layer's width and at least its height.
export function browserLayerGeometry(src, frameW, frameH) {
  const t = ensureSourceTransform(src);
  const vw = Math.max(240, Number(src.config?.width) || 600);
  const boxW = Math.max(16, (t.w / 100) * frameW);
  const boxH = Math.max(16, (t.h / 100) * frameH);
  const scale = boxW / vw;
  return { vw, height: Math.max(60, Math.round(boxH / Math.max(0.05, scale))), scale };
}

export function browserLayerOpacity(src) {
  return Math.min(1, Math.max(0.1, (Number(src.config?.opacity) || 100) / 100));
}

const clampHeight = (h) => Math.min(96, Math.max(8, h));

// Layer height in percent for a page of contentH × contentW CSS px shown at the layer's width.
export function fittedBrowserHeight(src, contentH, contentW, frameW, frameH) {
  const boxW = (ensureSourceTransform(src).w / 100) * frameW;
  return clampHeight(((contentH * boxW) / contentW / frameH) * 100);
}

const firstNonZero = (...values) => values.find((v) => v !== undefined && v !== null && Number(v) !== 0);

// The size a framed page reports by message, or null when it reports no height over 30.
export function reportedPageSize(data) {
  if (!data || typeof data !== 'object') return null;
  const height = Number(firstNonZero(data.height, data.frameHeight, data.clientHeight));
  if (!(height > 30)) return null;
  const width = Number(firstNonZero(data.width, data.frameWidth, data.clientWidth));
  return { height, width: Number.isFinite(width) && width !== 0 ? width : 600 };
}

export function updateBrowserIframeScale(wrapEl, src, frameW, frameH) {
  const iframe = wrapEl?.querySelector('iframe.stage-browser-iframe');
  if (!iframe) return;
  const { vw, height, scale } = browserLayerGeometry(src, frameW, frameH);
  iframe.style.width = `${vw}px`;
  iframe.style.height = `${height}px`;
  iframe.style.transform = `scale(${scale.toFixed(4)})`;
  wrapEl.style.opacity = String(browserLayerOpacity(src));
}

export function applyStageTransforms() {
  // Only web layers need the frame's size; measuring it forces a layout (at load: the page's
  // first style pass, inside the start-up script).
  let frame = null;
  const container = document.getElementById('recorder-stage-overlays');
  const sources = state.sceneSources;
  for (const el of container ? [...container.children] : []) {
    const index = sources.findIndex((s) => s.id === el.dataset.sourceId);
    if (index < 0) continue;
    const src = sources[index];
    const t = ensureSourceTransform(src);
    el.style.zIndex = String(index + 1);
    el.style.display = src.visible ? '' : 'none';
    Object.assign(el.style, { left: `${t.x}%`, top: `${t.y}%`, width: `${t.w}%`, height: `${t.h}%` });
    if (src.type === 'browser_source') {
      frame ??= currentFrameSize();
      updateBrowserIframeScale(el, src, frame.frameW, frame.frameH);
    }
  }
  const box = document.getElementById('recorder-transform-box');
  if (!box) return;
  const target = getActiveTransformTargetSource();
  if (!target) {
    box.style.display = 'none';
    return;
  }
  const t = ensureSourceTransform(target);
  Object.assign(box.style, { display: '', left: `${t.x}%`, top: `${t.y}%`, width: `${t.w}%`, height: `${t.h}%` });
  box.classList.toggle('locked', Boolean(target.locked));
  // An interactive web layer takes the pointer itself: the box must not cover it.
  box.classList.toggle('interactive', target.type === 'browser_source' && Boolean(target.interactive));
}

// Whether a frame showing `url` holds a page of this page's origin, whose document may be read.
// WebKit logs an error for every look into a frame of another origin, so none is taken.
export function framedPageIsOurs(url, pageHref = location.href) {
  try {
    const page = new URL(pageHref);
    const framed = new URL(url, page);
    return framed.protocol === page.protocol && framed.host === page.host;
  } catch {
    return false;
  }
}

export function autoFitBrowserSourceHeight(src, iframe) {
  if (!framedPageIsOurs(iframe.src)) return; // its page reports its size by message instead
  let doc;
  try {
    doc = iframe.contentDocument;
  } catch {
    return;
  }
  if (!doc?.body) return; // a page of another origin cannot be read
  const body = doc.body;
  const root = doc.documentElement;
  const contentH = Number(firstNonZero(body.scrollHeight, root?.scrollHeight, body.offsetHeight)) || 0;
  const contentW = Number(firstNonZero(body.scrollWidth, root?.scrollWidth, Number(src.config?.width))) || 600;
  if (!(contentH > 30 && contentW > 60)) return;
  const { frameW, frameH } = currentFrameSize();
  src.transform.h = Math.round(fittedBrowserHeight(src, contentH, contentW, frameW, frameH) * 100) / 100;
  savePrefs();
  applyStageTransforms();
}

// Fits a browser layer's height to the size its page reports. Only the sender's window identity
// counts: a message from any window that is not a layer's frame changes nothing.
export function onBrowserSourceMessage(event) {
  const size = reportedPageSize(event.data);
  if (!size || !event.source) return;
  let changed = false;
  for (const src of state.sceneSources) {
    if (src.type !== 'browser_source') continue;
    const iframe = document.querySelector(
      `.stage-overlay-item[data-source-id="${CSS.escape(src.id)}"] iframe.stage-browser-iframe`);
    if (!iframe || iframe.contentWindow !== event.source) continue;
    const { frameW, frameH } = currentFrameSize();
    src.transform.h = fittedBrowserHeight(src, size.height, size.width, frameW, frameH);
    changed = true;
  }
  if (!changed) return;
  savePrefs();
  applyStageTransforms();
}

export function wireBrowserSourceMessages() {
  window.addEventListener('message', onBrowserSourceMessage);
}

export function captureTargetFromSceneSource(src) {
  const cfg = src.config ?? {};
  switch (src.type) {
    case 'display_capture':
      return typeof cfg.monitorIndex === 'number'
        ? { type: 'MonitorByIndex', value: cfg.monitorIndex } : { type: 'PrimaryMonitor' };
    case 'game_capture':
      return cfg.gameTitle ? { type: 'WindowByTitle', value: cfg.gameTitle } : { type: 'ActiveGame' };
    case 'window_capture': {
      if (cfg.windowTitle) return { type: 'WindowByTitle', value: cfg.windowTitle };
      const first = state.sources?.windows?.[0];
      return first ? { type: 'WindowByTitle', value: first.title } : { type: 'PrimaryMonitor' };
    }
    default:
      return state.target;
  }
}

export function formatWindowProcessOptions(windows) {
  const seen = new Map();
  return (windows ?? []).map((w) => {
    const title = w.title ?? '';
    const base = String(w.process_name ?? '').trim().toLowerCase() || (title ? title.slice(0, 28) : 'window');
    const count = (seen.get(base) ?? 0) + 1;
    seen.set(base, count);
    return { title, processName: base, label: count === 1 ? base : `${base} (${count})` };
  });
}

export function describeSourceTarget(src) {
  const cfg = src.config ?? {};
  const name = src.name;
  switch (src.type) {
    case 'display_capture': {
      const i = typeof cfg.monitorIndex === 'number' ? cfg.monitorIndex : 0;
      const m = state.sources?.monitors?.[i];
      return m ? `${name} (Display ${i + 1}: ${m.name})` : `${name} (Display ${i + 1})`;
    }
    case 'game_capture': {
      const label = cfg.gameLabel || cfg.gameTitle;
      return label ? `${name} (${label})` : `${name} (Auto Game)`;
    }
    case 'window_capture': {
      const label = cfg.windowLabel || cfg.windowTitle;
      return label ? `${name} (${label})` : name;
    }
    default:
      return name;
  }
}
