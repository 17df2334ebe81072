// Stage compositor: draws the scene's visible sources as stage layers, and the text style rules
// shared with the properties dialog.
import { convertFileSrc } from '../bridge.js';
import { hexToRgba } from '../helpers.js';
import { state } from '../prefs.js';
import { TEXT_FONT_OPTIONS } from '../text-fonts.js';
import { onStageCanvasMouseDown, openSourceContextMenu } from './stage-edit.js';
import {
  CAPTURE_SOURCE_TYPES, VISUAL_SOURCE_TYPES, applyStageTransforms, autoFitBrowserSourceHeight,
  captureTargetFromSceneSource, ensureSourceTransform,
} from './layout.js';
import { ensureWebcamStreamForVideo, releaseWebcamStreamIfUnused, targetBlobCache } from './preview.js';

export const DEFAULT_TEXT_FALLBACK = 'REC • 60 FPS';

const nonEmpty = (v) => v !== undefined && v !== null && v !== '';
const clamp = (v, lo, hi) => Math.min(hi, Math.max(lo, v));
// Only a stored number counts; a number written as text reads as missing.
const storedNumber = (v, fallback, lo, hi) => clamp(typeof v === 'number' && !Number.isNaN(v) ? v : fallback, lo, hi);

export function normalizeTextConfig(cfg = {}, fallbackText = DEFAULT_TEXT_FALLBACK) {
  const c = cfg ?? {};
  const size = Number(c.fontSize);
  return {
    text: typeof c.text === 'string' && c.text !== '' ? c.text : fallbackText,
    fontFamily: nonEmpty(c.fontFamily) ? c.fontFamily : TEXT_FONT_OPTIONS[0].value,
    fontSize: clamp(size && !Number.isNaN(size) ? size : 18, 10, 96),
    color: nonEmpty(c.color) ? c.color : '#f4f4f5',
    bold: c.bold !== false,
    italic: Boolean(c.italic),
    uppercase: Boolean(c.uppercase),
    shadow: c.shadow !== false,
    align: ['left', 'center', 'right'].includes(c.align) ? c.align : 'center',
    bgColor: nonEmpty(c.bgColor) ? c.bgColor : '#09090b',
    bgOpacity: storedNumber(c.bgOpacity, 72, 0, 100),
    bgRadius: storedNumber(c.bgRadius, 6, 0, 28),
    bgPadding: storedNumber(c.bgPadding, 8, 0, 32),
    position: nonEmpty(c.position) ? c.position : 'bottom-left',
  };
}

// The inline style of a text layer for a normalised style record (without its text).
export function textOverlayStyle(t) {
  const transparent = t.bgOpacity <= 0;
  const blur = transparent || t.bgOpacity >= 98 ? 'none' : 'blur(10px)';
  return {
    fontFamily: t.fontFamily,
    fontSize: `${t.fontSize}px`,
    color: t.color,
    fontWeight: t.bold ? '700' : '400',
    fontStyle: t.italic ? 'italic' : 'normal',
    textTransform: t.uppercase ? 'uppercase' : 'none',
    textShadow: t.shadow ? '0 2px 6px rgba(0, 0, 0, 0.85)' : 'none',
    textAlign: t.align,
    justifyContent: t.align === 'left' ? 'flex-start' : t.align === 'right' ? 'flex-end' : 'center',
    // Scaled by whole tenths so that exact halves (5 × 0.7) round up instead of down.
    padding: `${Math.round((t.bgPadding * 7) / 10)}px ${Math.round((t.bgPadding * 14) / 10)}px`,
    borderRadius: `${t.bgRadius}px`,
    background: transparent ? 'transparent' : hexToRgba(t.bgColor, t.bgOpacity),
    border: !transparent && t.bgOpacity >= 20 ? '1px solid rgba(255, 255, 255, 0.14)' : 'none',
    backdropFilter: blur,
    webkitBackdropFilter: blur,
  };
}

export function applyTextOverlayStyles(el, rawCfg = {}, fallbackText = DEFAULT_TEXT_FALLBACK) {
  const t = normalizeTextConfig(rawCfg, fallbackText);
  el.textContent = t.text;
  Object.assign(el.style, textOverlayStyle(t));
}


function newLayer(container, src) {
  const el = document.createElement('div');
  el.className = 'stage-overlay-item';
  el.dataset.sourceId = src.id;
  el.dataset.sourceType = src.type;
  el.addEventListener('mousedown', (e) => onStageCanvasMouseDown(e, src.id));
  el.addEventListener('contextmenu', (e) => {
    e.preventDefault();
    e.stopPropagation();
    openSourceContextMenu(e.clientX, e.clientY, src.id);
  });
  container.append(el);
  return el;
}

// The layer's content element of the given tag and class, created (emptying the layer) when missing.
function content(layer, tag, cls) {
  let el = layer.querySelector(`:scope > ${tag}.${cls}`);
  if (!el) {
    el = document.createElement(tag);
    el.className = cls;
    layer.replaceChildren(el);
  }
  return el;
}

function placeholder(layer, ...lines) {
  const el = content(layer, 'div', 'stage-layer-placeholder');
  el.replaceChildren(...lines.flatMap((line, i) => (i ? [document.createElement('br'), line] : [line])));
}

function fillCamera(layer, src) {
  if (layer.querySelector('video.stage-layer-webcam-vid, .stage-layer-placeholder')) return;
  const video = document.createElement('video');
  video.className = 'stage-layer-webcam-vid';
  video.autoplay = true;
  video.muted = true;
  video.playsInline = true;
  layer.replaceChildren(video);
  ensureWebcamStreamForVideo(video).then((ok) => {
    if (!ok && layer.isConnected) placeholder(layer, src.name, '(Camera Standby)');
  });
}

function fillBrowser(layer, src, url) {
  let wrap = layer.querySelector(':scope > div.stage-browser-wrap');
  let iframe = wrap?.querySelector('iframe.stage-browser-iframe');
  if (!wrap || !iframe) {
    wrap = document.createElement('div');
    wrap.className = 'stage-browser-wrap';
    iframe = document.createElement('iframe');
    iframe.className = 'stage-browser-iframe';
    iframe.setAttribute('allow', 'autoplay; encrypted-media; clipboard-write; fullscreen');
    iframe.setAttribute('allowtransparency', 'true');
    iframe.setAttribute('referrerpolicy', 'no-referrer-when-downgrade');
    iframe.addEventListener('load', () => {
      const current = state.sceneSources.find((s) => s.id === src.id);
      if (current) autoFitBrowserSourceHeight(current, iframe);
    });
    wrap.append(iframe);
    layer.replaceChildren(wrap);
  }
  if (iframe.dataset.loadedUrl !== url) {
    iframe.dataset.loadedUrl = url;
    iframe.src = url;
  }
}

function fillImage(layer, path) {
  const img = content(layer, 'img', 'stage-overlay-img');
  img.draggable = false;
  if (img.dataset.rawPath === path) return;
  img.dataset.rawPath = path;
  img.src = path.startsWith('http') || path.startsWith('data:') ? path : convertFileSrc(path);
}

function fillLayer(layer, src) {
  const cfg = src.config ?? {};
  if (CAPTURE_SOURCE_TYPES.includes(src.type)) {
    const img = content(layer, 'img', 'stage-layer-video-img');
    img.draggable = false;
    const cached = targetBlobCache.get(JSON.stringify(captureTargetFromSceneSource(src)));
    if (cached && img.getAttribute('src') !== cached) img.src = cached;
  } else if (src.type === 'video_device') {
    fillCamera(layer, src);
  } else if (src.type === 'browser_source') {
    const url = String(cfg.url ?? '').trim();
    layer.classList.toggle('interactive-browser', Boolean(src.interactive));
    if (url) fillBrowser(layer, src, url);
    else placeholder(layer, src.name, '(Set Overlay URL in Properties)');
  } else if (src.type === 'text_gdi') {
    applyTextOverlayStyles(content(layer, 'div', 'stage-overlay-text'), cfg, src.name);
  } else if (src.type === 'image_overlay') {
    if (cfg.imagePath) fillImage(layer, String(cfg.imagePath));
    else placeholder(layer, src.name);
  }
}

export function renderStageOverlays() {
  const container = document.getElementById('recorder-stage-overlays');
  if (!container) return;
  const valid = new Set();
  state.sceneSources.forEach((src, index) => {
    if (!VISUAL_SOURCE_TYPES.includes(src.type)) return;
    valid.add(src.id);
    const t = ensureSourceTransform(src);
    let layer = [...container.children].find((el) => el.dataset.sourceId === src.id);
    if (!layer || layer.dataset.sourceType !== src.type) {
      layer?.remove();
      layer = newLayer(container, src);
    }
    layer.style.zIndex = String(index + 1);
    layer.style.display = src.visible ? '' : 'none';
    Object.assign(layer.style, { left: `${t.x}%`, top: `${t.y}%`, width: `${t.w}%`, height: `${t.h}%` });
    fillLayer(layer, src);
  });
  for (const el of [...container.children]) if (!valid.has(el.dataset.sourceId)) el.remove();
  releaseWebcamStreamIfUnused(container.querySelectorAll('video.stage-layer-webcam-vid').length);
  applyStageTransforms();
}
