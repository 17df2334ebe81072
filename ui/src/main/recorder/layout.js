// Recorder studio layout and scene source model: the source types, default placements, the
// placement pass over the stage layers (with web-layer scaling and automatic heights), capture
// targets of scene sources and their labels.
import { savePrefs, state } from '../prefs.js';

const icon = (paths) =>
  `<svg viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="1.6" stroke-linecap="round" ` +
  `stroke-linejoin="round" aria-hidden="true">${paths}</svg>`;

export const SOURCE_TYPES = {
  display_capture: { name: 'Display Capture', sub: 'Monitor output',
    icon: icon('<rect x="3" y="4" width="18" height="12" rx="1.5"/><path d="M12 16v4M8 20h8"/>') },
  game_capture: { name: 'Game Capture', sub: 'Auto-detect foreground game',
    icon: icon('<path d="M7 8h10a4 4 0 0 1 4 4v1a3 3 0 0 1-5.2 2L14 13h-4l-1.8 2A3 3 0 0 1 3 13v-1a4 4 0 0 1 4-4z"/>' +
      '<path d="M8 10.5v3M6.5 12h3"/><circle cx="16" cy="11.5" r=".6"/><circle cx="17.5" cy="13" r=".6"/>') },
  window_capture: { name: 'Window Capture', sub: 'Specific application window',
    icon: icon('<rect x="3" y="4" width="18" height="16" rx="1.5"/><path d="M3 8.5h18"/>') },
  video_device: { name: 'Video Capture Device', sub: 'Webcam or capture card',
    icon: icon('<rect x="3" y="7" width="12" height="10" rx="1.5"/><path d="M15 10.5l6-3.5v10l-6-3.5z"/>') },
  browser_source: { name: 'Browser Source', sub: 'Live web overlay, alerts, or stats URL',
    icon: icon('<circle cx="12" cy="12" r="9"/><path d="M3 12h18M12 3a14 14 0 0 1 0 18M12 3a14 14 0 0 0 0 18"/>') },
  image_overlay: { name: 'Image Overlay', sub: 'Logo or watermark',
    icon: icon('<rect x="3" y="4" width="18" height="16" rx="1.5"/><circle cx="16" cy="9" r="1.8"/>' +
      '<path d="M3 17l5-5 5 5 3-3 5 5"/>') },
  text_gdi: { name: 'Text', sub: 'Stream tag or label', icon: icon('<path d="M5 5h14M12 5v14M9 19h6"/>') },
  audio_input: { name: 'Audio Input (Mic)', sub: 'Microphone or line-in',
    icon: icon('<rect x="9" y="3" width="6" height="11" rx="3"/><path d="M5.5 11a6.5 6.5 0 0 0 13 0M12 17.5V21"/>') },
  desktop_audio: { name: 'Desktop Audio', sub: 'System audio output',
    icon: icon('<path d="M4 9.5h3.5L12 5.5v13l-4.5-4H4z"/><path d="M15.5 9a4 4 0 0 1 0 6M18 6.5a7.5 7.5 0 0 1 0 11"/>') },
  app_audio: { name: 'Program Audio', sub: 'Specific application audio',
    icon: icon('<rect x="3" y="4" width="18" height="16" rx="1.5"/><path d="M8 16v-4M12 16V9M16 16v-6"/>') },
};

export const VISUAL_SOURCE_TYPES = [
  'display_capture', 'game_capture', 'window_capture', 'video_device', 'browser_source', 'text_gdi', 'image_overlay',
];
export const CAPTURE_SOURCE_TYPES = ['display_capture', 'game_capture', 'window_capture'];
export const AUDIO_SOURCE_TYPES = ['desktop_audio', 'audio_input', 'app_audio'];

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
  const { frameW, frameH } = currentFrameSize();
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
    if (src.type === 'browser_source') updateBrowserIframeScale(el, src, frameW, frameH);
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

export function autoFitBrowserSourceHeight(src, iframe) {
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
