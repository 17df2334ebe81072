// Source properties dialog: the form of each source type, OK that adds or rewrites a source, the
// page's loader of capture targets, and the Sources dock's remove and properties buttons.
// Every label, option and name goes into the page as text.
import { hasBridge, invoke } from '../bridge.js';
import { $, showToast } from '../helpers.js';
import { savePrefs, state } from '../prefs.js';
import { getAvailableTextFontOptions } from '../text-fonts.js';
import { syncAudioSettingsUI, syncCaptureTargetUI } from '../neighbours/settings.js';
import { closeGlassColorPicker, openGlassColorPicker } from '../widgets/colorpicker.js';
import { DEFAULT_TEXT_FALLBACK, applyTextOverlayStyles, normalizeTextConfig } from './compositor.js';
import { AUDIO_SOURCE_TYPES, SOURCE_TYPES, defaultTransformForSource, formatWindowProcessOptions } from './layout.js';
import { getAllAudioProgramChoices } from './mixer.js';
import { renderSceneSources, updateLiveCaptureFromSources } from './source-list.js';
import { buildSourceConfig, proposedSourceName } from './source-config.js';
import { pushSceneUndo, requestDeleteSource } from './stage-edit.js';
import { newSourceId } from './stage-rules.js';

export let _propsEditId = null;
export let _propsInitialVisible = true;

// Types whose form lists capture targets (the program list also takes window owners).
const CAPTURE_LIST_TYPES = ['display_capture', 'game_capture', 'window_capture', 'app_audio'];
const GAME_MIN_W = 300;
const GAME_MIN_H = 200;
const TEXT_PREVIEW_MAX_PX = 42;
const BG_OPACITY_ON_PICK = 72;
const TEXT_COLOR_SWATCHES = ['#f4f4f5', '#ffffff', '#a1a1aa', '#09090b', '#ef4444', '#f59e0b', '#10b981', '#38bdf8'];
const BG_COLOR_SWATCHES = ['#09090b', '#18181b', '#27272a', '#ffffff', '#7f1d1d', '#1e3a8a', '#064e3b'];
const CORNERS = { 'top-right': 'Top Right', 'top-left': 'Top Left', 'bottom-right': 'Bottom Right', 'bottom-left': 'Bottom Left' };
const TEXT_CORNER_ORDER = ['bottom-left', 'top-left', 'top-right', 'bottom-right'];
const IMAGE_CORNER_ORDER = ['top-right', 'top-left', 'bottom-right', 'bottom-left'];

const findSource = (id) => state.sceneSources.find((s) => s.id === id);
const isRecord = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);

function el(tag, cls, textContent) {
  const node = document.createElement(tag);
  if (cls) node.className = cls;
  if (textContent !== undefined) node.textContent = textContent;
  return node;
}

function withId(node, id) {
  node.id = id;
  return node;
}

const label = (text) => el('div', 'props-label', text);
const desc = (text) => el('div', 'props-desc', text);

function field(...children) {
  const node = el('div', 'props-field');
  node.append(...children);
  return node;
}

// A props select; `options` are { value, text, data }. A value that is not offered leaves the
// select with no choice.
function select(id, options, value) {
  const node = withId(el('select', 'props-select'), id);
  for (const o of options) {
    const opt = el('option', null, o.text);
    opt.value = o.value;
    for (const [k, v] of Object.entries(o.data ?? {})) opt.dataset[k] = v;
    node.append(opt);
  }
  const index = options.findIndex((o) => o.value === value);
  node.selectedIndex = index;
  return node;
}

function input(id, type, cls, attrs = {}) {
  const node = withId(el(type === 'textarea' ? 'textarea' : 'input', cls), id);
  if (type !== 'textarea') node.type = type;
  for (const [k, v] of Object.entries(attrs)) node.setAttribute(k, v);
  return node;
}

const listed = (key) => (Array.isArray(state.sources?.[key]) ? state.sources[key] : []);
const audioListed = (key) => (Array.isArray(state.audioSources?.[key]) ? state.audioSources[key] : []);

// ---- forms

function monitorOptions() {
  const monitors = listed('monitors');
  if (!monitors.length) return [{ value: '0', text: 'Display 1: Primary Monitor' }];
  return monitors.map((m, i) => ({
    value: String(i),
    text: `Display ${i + 1}: ${m.name} (${m.width}×${m.height} @ ${m.refresh_hz}Hz)${m.is_primary ? ' [Primary]' : ''}`,
  }));
}

const windowOptions = (windows) => formatWindowProcessOptions(windows)
  .map((w) => ({ value: w.title, text: w.label, data: { proc: w.label } }));

function displayForm(cfg) {
  const index = typeof cfg.monitorIndex === 'number' ? cfg.monitorIndex : 0;
  return [label('Target Display'), select('props-monitor', monitorOptions(), String(index)),
    desc('Captures the full output of the selected monitor.')];
}

function gameForm(cfg) {
  const windows = listed('windows').filter((w) => w.width > GAME_MIN_W && w.height > GAME_MIN_H);
  const options = [{ value: '', text: 'Auto-detect foreground game', data: { proc: '' } }, ...windowOptions(windows)];
  return [label('Target Game Window'), select('props-game-win', options, cfg.gameTitle || ''),
    desc('When set to Auto, the foreground 3D game window is targeted automatically.')];
}

function windowForm(cfg) {
  const options = windowOptions(listed('windows'));
  if (!options.length) options.push({ value: '', text: 'No external windows detected' });
  return [label('Target Window'), select('props-window', options, cfg.windowTitle || options[0].value),
    desc('Captures a specific application window.')];
}

function browserForm(cfg) {
  const url = input('props-browser-url', 'url', 'props-input',
    { autocomplete: 'off', placeholder: 'https://streamlabs.com/alert-box/v3/…' });
  url.value = cfg.url ?? '';
  const opacity = input('props-browser-opacity', 'number', 'props-input', { min: '10', max: '100', step: '5' });
  opacity.value = String(cfg.opacity || 100);
  return [label('Overlay URL'), url, field(label('Opacity (%)'), opacity),
    desc('Embeds any live web overlay, stream widget, or stats URL. Height automatically adapts to the browser overlay.')];
}

function imageForm(cfg) {
  const path = input('props-img-path', 'text', 'props-input', { autocomplete: 'off', placeholder: 'C:\\path\\to\\logo.png' });
  path.value = cfg.imagePath ?? '';
  const corner = select('props-overlay-pos', IMAGE_CORNER_ORDER.map((v) => ({ value: v, text: CORNERS[v] })),
    cfg.position || IMAGE_CORNER_ORDER[0]);
  return [label('Image Path or URL'), path, field(label('Screen Corner'), corner),
    desc('PNG, SVG, or JPG graphic overlaid on the live preview stage.')];
}

function deviceForm(title, id, defaultText, devices, cfg, description) {
  const options = [{ value: 'default', text: defaultText },
    ...devices.map((d) => ({ value: String(d.id), text: `${d.name}${d.is_default ? ' [Default]' : ''}` }))];
  const value = devices.some((d) => String(d.id) === cfg.deviceId) ? cfg.deviceId : 'default';
  return [label(title), select(id, options, value), desc(description)];
}

function appAudioForm(cfg) {
  const choices = getAllAudioProgramChoices();
  const options = choices.length
    ? choices.map((c) => ({ value: String(c.process_name), data: { display: String(c.display_name ?? '') },
      text: `${String(c.process_name).toLowerCase()}${c.activeAudio ? ' • Playing' : ''}` }))
    : [{ value: '', text: 'No active audio programs detected' }];
  const wanted = String(cfg.appProcess ?? '').toLowerCase();
  const match = options.find((o) => o.value.toLowerCase() === wanted && wanted !== '');
  return [label('Target Program'), select('props-audio-app', options, (match ?? options[0]).value),
    desc('Isolates audio metering and mixing for a specific program (e.g. Spotify, Discord, Chrome, Game).')];
}

function sliderField(title, id, valueId, min, max, step, value) {
  const head = el('div', 'props-slider-head');
  head.append(label(title), withId(el('span', 'props-slider-val'), valueId));
  const range = input(id, 'range', 'props-range', { min: String(min), max: String(max), step: String(step) });
  range.value = String(value);
  return field(head, range);
}

function pill(id, content, title, active) {
  const b = withId(el('button', 'props-toggle-pill'), id);
  b.type = 'button';
  b.title = title;
  b.append(content);
  b.classList.toggle('active', active);
  return b;
}

function colorRow(title, key, hiddenId, btnId, dotId, hexId, swatchesId, swatches, value) {
  const hidden = input(hiddenId, 'hidden', null);
  hidden.value = value;
  const trigger = withId(el('button', 'glass-color-trigger'), btnId);
  trigger.type = 'button';
  trigger.append(withId(el('span', 'glass-color-trigger-dot'), dotId), withId(el('span', null), hexId));
  trigger.dataset.colorRow = key;
  const row = el('div', 'props-color-row');
  const list = withId(el('div', 'props-swatches'), swatchesId);
  for (const color of swatches) {
    const s = el('button', 'props-swatch');
    s.type = 'button';
    s.dataset.color = color;
    s.title = color;
    s.style.background = color;
    list.append(s);
  }
  list.dataset.colorRow = key;
  row.append(hidden, trigger, list);
  return field(label(title), row);
}

function textForm(cfg) {
  const t = normalizeTextConfig(cfg, DEFAULT_TEXT_FALLBACK);
  const previewBox = el('div', 'props-text-preview-box');
  previewBox.append(withId(el('div', 'props-text-preview-sample'), 'props-text-preview-el'));

  const content = input('props-text-content', 'textarea', 'props-textarea', { rows: '2', placeholder: 'LIVE • 60 FPS' });
  content.value = t.text;

  const fonts = getAvailableTextFontOptions().map((o) => ({ value: o.value, text: o.label }));
  const fontValue = fonts.some((o) => o.value === t.fontFamily) ? t.fontFamily : fonts[0]?.value;
  const fontRow = el('div', 'props-grid-2');
  fontRow.append(field(label('Font'), select('props-text-font', fonts, fontValue)),
    sliderField('Text Size', 'props-text-size', 'props-text-size-val', 10, 96, 1, t.fontSize));

  const styleRow = el('div', 'props-style-row');
  styleRow.append(
    pill('props-text-bold', el('b', null, 'B'), 'Bold', t.bold),
    pill('props-text-italic', el('i', null, 'I'), 'Italic', t.italic),
    pill('props-text-upper', 'AA', 'Uppercase', t.uppercase),
    pill('props-text-shadow', 'Shadow', 'Drop Shadow', t.shadow),
    el('div', 'sub-spacer'),
  );
  for (const [align, text] of [['left', 'Left'], ['center', 'Center'], ['right', 'Right']]) {
    const b = el('button', 'props-toggle-pill props-align-btn', text);
    b.type = 'button';
    b.dataset.align = align;
    b.classList.toggle('active', t.align === align);
    styleRow.append(b);
  }

  const bgRow = el('div', 'props-grid-2');
  bgRow.append(sliderField('Corner Radius', 'props-text-radius', 'props-text-radius-val', 0, 28, 1, t.bgRadius),
    sliderField('Background Padding', 'props-text-padding', 'props-text-pad-val', 0, 32, 1, t.bgPadding));

  const corner = select('props-overlay-pos', TEXT_CORNER_ORDER.map((v) => ({ value: v, text: CORNERS[v] })), t.position);

  const form = el('div', 'props-field props-text-form');
  form.append(
    previewBox,
    field(label('Text Content'), content),
    fontRow,
    field(label('Style & Alignment'), styleRow),
    colorRow('Text Color', 'text', 'props-text-color', 'props-text-color-btn', 'props-text-color-dot',
      'props-text-color-hex', 'props-text-color-swatches', TEXT_COLOR_SWATCHES, t.color),
    el('div', 'props-section-sep'),
    colorRow('Background Color', 'bg', 'props-text-bg-color', 'props-text-bg-btn', 'props-text-bg-dot',
      'props-text-bg-hex', 'props-text-bg-swatches', BG_COLOR_SWATCHES, t.bgColor),
    sliderField('Background Opacity', 'props-text-bg-opacity', 'props-text-bg-op-val', 0, 100, 2, t.bgOpacity),
    bgRow,
    field(label('Screen Corner Preset'), corner),
  );
  wireTextForm(form);
  return form;
}

// ---- the text form's live preview

const activeIn = (id) => Boolean($(id)?.classList.contains('active'));

// The text form's values as the controls hold them.
function readTextFields() {
  const align = document.querySelector('#source-props-modal .props-align-btn.active');
  return {
    text: $('props-text-content')?.value ?? '',
    fontFamily: $('props-text-font')?.value ?? '',
    fontSize: $('props-text-size')?.value,
    color: $('props-text-color')?.value ?? '',
    bgColor: $('props-text-bg-color')?.value ?? '',
    bold: activeIn('props-text-bold'),
    italic: activeIn('props-text-italic'),
    uppercase: activeIn('props-text-upper'),
    shadow: activeIn('props-text-shadow'),
    align: align?.dataset.align ?? '',
    bgOpacity: $('props-text-bg-opacity')?.value,
    bgRadius: $('props-text-radius')?.value,
    bgPadding: $('props-text-padding')?.value,
    position: $('props-overlay-pos')?.value ?? '',
  };
}

export function syncTextPreview() {
  const f = readTextFields();
  const size = Number(f.fontSize) || 18;
  const opacity = Number(f.bgOpacity) || 0;
  const color = f.color || '#f4f4f5';
  const bgColor = f.bgColor || '#09090b';
  $('props-text-size-val').textContent = `${size} px`;
  $('props-text-bg-op-val').textContent = opacity === 0 ? 'Transparent (0%)' : `${opacity}%`;
  $('props-text-radius-val').textContent = `${Number(f.bgRadius) || 0} px`;
  $('props-text-pad-val').textContent = `${Number(f.bgPadding) || 0} px`;
  $('props-text-color-dot').style.background = color;
  $('props-text-color-hex').textContent = color.toUpperCase();
  $('props-text-bg-dot').style.background = bgColor;
  $('props-text-bg-hex').textContent = bgColor.toUpperCase();
  const preview = $('props-text-preview-el');
  if (!preview) return;
  applyTextOverlayStyles(preview, {
    text: f.text, fontFamily: f.fontFamily, fontSize: Math.min(TEXT_PREVIEW_MAX_PX, size), color, bgColor,
    bold: f.bold, italic: f.italic, uppercase: f.uppercase, shadow: f.shadow, align: f.align || 'center',
    bgOpacity: opacity, bgRadius: Number(f.bgRadius) || 0, bgPadding: Number(f.bgPadding) || 0,
  }, DEFAULT_TEXT_FALLBACK);
}

// Writes a chosen colour into its row; a background chosen while fully transparent becomes 72 %
// opaque so that it shows.
function setRowColor(row, hex) {
  if (row === 'bg') {
    const opacity = $('props-text-bg-opacity');
    if (opacity && Number(opacity.value) === 0) opacity.value = String(BG_OPACITY_ON_PICK);
  }
  $(row === 'bg' ? 'props-text-bg-color' : 'props-text-color').value = hex;
  syncTextPreview();
}

function wireTextForm(form) {
  const live = ['props-text-content', 'props-text-font', 'props-text-size', 'props-text-bg-opacity',
    'props-text-radius', 'props-text-padding'];
  for (const id of live) {
    const control = form.querySelector(`#${id}`);
    control.addEventListener('input', syncTextPreview);
    control.addEventListener('change', syncTextPreview);
  }
  for (const id of ['props-text-bold', 'props-text-italic', 'props-text-upper', 'props-text-shadow']) {
    const toggle = form.querySelector(`#${id}`);
    toggle.addEventListener('click', () => {
      toggle.classList.toggle('active');
      syncTextPreview();
    });
  }
  const aligns = [...form.querySelectorAll('.props-align-btn')];
  for (const b of aligns) {
    b.addEventListener('click', () => {
      for (const other of aligns) other.classList.toggle('active', other === b);
      syncTextPreview();
    });
  }
  for (const list of form.querySelectorAll('.props-swatches')) {
    list.addEventListener('click', (e) => {
      const swatch = e.target instanceof Element ? e.target.closest('.props-swatch') : null;
      if (swatch) setRowColor(list.dataset.colorRow, swatch.dataset.color);
    });
  }
  for (const trigger of form.querySelectorAll('.glass-color-trigger')) {
    trigger.addEventListener('click', (e) => {
      e.stopPropagation();
      const row = trigger.dataset.colorRow;
      const current = $(row === 'bg' ? 'props-text-bg-color' : 'props-text-color').value;
      openGlassColorPicker(trigger, current, (hex) => setRowColor(row, hex));
    });
  }
}

// ---- opening, OK, closing

// The type's form: one props-field; null for an unknown type.
function formFor(type, cfg) {
  const controls = formControls(type, cfg);
  return Array.isArray(controls) ? field(...controls) : controls;
}

function formControls(type, cfg) {
  switch (type) {
    case 'display_capture': return displayForm(cfg);
    case 'game_capture': return gameForm(cfg);
    case 'window_capture': return windowForm(cfg);
    case 'browser_source': return browserForm(cfg);
    case 'image_overlay': return imageForm(cfg);
    case 'text_gdi': return textForm(cfg);
    case 'audio_input':
      return deviceForm('Microphone / Input Device', 'props-audio-in', 'Default Microphone', audioListed('inputs'), cfg,
        'Captures live audio from the selected microphone or line-in device.');
    case 'desktop_audio':
      return deviceForm('Output Device', 'props-audio-out', 'Default Speakers / Headphones', audioListed('outputs'), cfg,
        'Captures system audio output (games, Discord, music) from the selected device.');
    case 'app_audio': return appAudioForm(cfg);
    case 'video_device':
      return [label('Device'), select('props-video-dev', [{ value: 'default', text: 'Default Camera / Webcam' }], 'default'),
        desc('DirectShow / Media Foundation video capture device.')];
    default: return null;
  }
}

// A new Program Audio source is named after the chosen program until the name is typed in.
function followProgramName() {
  const name = $('props-src-name');
  const option = $('props-audio-app')?.selectedOptions[0];
  if (!name || name.dataset.userEdited === '1' || !option?.dataset.display) return;
  name.value = `${option.dataset.display} Audio`;
}

async function refreshListsFor(type) {
  if (!hasBridge()) return;
  if (!listed('monitors').length && CAPTURE_LIST_TYPES.includes(type)) {
    try {
      const list = await invoke('list_capture_sources');
      if (isRecord(list)) state.sources = list;
    } catch {
      // the form offers what the page already holds
    }
  }
  if (AUDIO_SOURCE_TYPES.includes(type)) {
    try {
      const list = await invoke('list_audio_sources');
      if (isRecord(list)) state.audioSources = list;
    } catch {
      // as above
    }
  }
}

export async function openSourcePropsModal(type, id = null, visible = true) {
  await refreshListsFor(type);
  _propsEditId = id ?? null;
  _propsInitialVisible = visible;
  const typeName = SOURCE_TYPES[type]?.name ?? String(type);
  const src = _propsEditId === null ? null : findSource(_propsEditId) ?? null;
  $('src-props-title').textContent = _propsEditId === null ? `Configure ${typeName}` : `${typeName} — Properties`;

  const nameRow = el('div', 'props-name-row');
  const name = input('props-src-name', 'text', 'props-input', { autocomplete: 'off', placeholder: typeName });
  name.value = src ? src.name : proposedSourceName(type, state.sceneSources);
  nameRow.append(label('Source Name'), name);
  const body = $('src-props-body');
  body.replaceChildren(nameRow);
  const form = formFor(type, isRecord(src?.config) ? src.config : {});
  if (form) body.append(form);
  if (type === 'text_gdi') syncTextPreview();
  if (type === 'app_audio' && !src) {
    followProgramName();
    $('props-audio-app').addEventListener('change', followProgramName);
    name.addEventListener('input', () => {
      name.dataset.userEdited = '1';
    }, { once: true });
  }
  $('src-props-ok').dataset.sourceType = type;
  $('source-props-modal').hidden = false;
}

export function closeSourcePropsModal() {
  closeGlassColorPicker();
  $('source-props-modal').hidden = true;
  _propsEditId = null;
}

const selectedData = (id, key) => $(id)?.selectedOptions[0]?.dataset[key] ?? '';

// The values of the shown form, as buildSourceConfig takes them.
function readPropsFields(type) {
  switch (type) {
    case 'display_capture': return { monitor: $('props-monitor')?.value };
    case 'game_capture': return { title: $('props-game-win')?.value, label: selectedData('props-game-win', 'proc') };
    case 'window_capture': return { title: $('props-window')?.value, label: selectedData('props-window', 'proc') };
    case 'browser_source': return { url: $('props-browser-url')?.value, opacity: $('props-browser-opacity')?.value };
    case 'image_overlay': return { imagePath: $('props-img-path')?.value, position: $('props-overlay-pos')?.value };
    case 'text_gdi': return readTextFields();
    case 'audio_input': return { deviceId: $('props-audio-in')?.value };
    case 'desktop_audio': return { deviceId: $('props-audio-out')?.value };
    case 'app_audio':
      return { appProcess: $('props-audio-app')?.value, appDisplay: selectedData('props-audio-app', 'display') };
    default: return {};
  }
}

const CORNER_TYPES = ['text_gdi', 'image_overlay'];

export function applySourceProps() {
  const type = $('src-props-ok').dataset.sourceType;
  if (!type) return;
  const name = $('props-src-name')?.value.trim() || SOURCE_TYPES[type]?.name || type;
  const editing = _propsEditId !== null;
  const existing = editing ? findSource(_propsEditId) : null;
  const config = buildSourceConfig(type, readPropsFields(type),
    { audioSources: state.audioSources, previous: existing?.config ?? null });
  if (existing) {
    pushSceneUndo(`Edit ${existing.name}`);
    const oldPosition = existing.config?.position;
    existing.name = name;
    existing.config = config;
    if (CORNER_TYPES.includes(type) && config.position !== oldPosition) {
      existing.transform = defaultTransformForSource(type, config);
    }
  } else if (!editing) {
    pushSceneUndo(`Add ${name}`);
    const src = { id: newSourceId(), type, name, visible: _propsInitialVisible, locked: false, config,
      transform: defaultTransformForSource(type, config) };
    state.sceneSources.push(src);
    state.selectedSourceId = src.id;
    showToast(`Added ${name}`);
  }
  savePrefs();
  renderSceneSources();
  updateLiveCaptureFromSources();
  closeSourcePropsModal();
}

export async function loadCaptureSources() {
  if (!hasBridge()) return;
  try {
    const list = await invoke('list_capture_sources');
    if (!isRecord(list)) return;
    state.sources = list;
    renderSceneSources();
    await updateLiveCaptureFromSources();
    syncCaptureTargetUI();
    syncAudioSettingsUI();
  } catch {
    // a background load: the lists stay as they were
  }
}

export function wireSourceProps() {
  $('src-props-ok')?.addEventListener('click', applySourceProps);
  $('src-props-close')?.addEventListener('click', closeSourcePropsModal);
  $('src-props-cancel')?.addEventListener('click', closeSourcePropsModal);
  $('source-props-modal')?.addEventListener('click', (e) => {
    if (e.target === e.currentTarget) closeSourcePropsModal();
  });
  $('recorder-remove-source-btn')?.addEventListener('click', () => {
    if (state.selectedSourceId) requestDeleteSource(state.selectedSourceId);
  });
  $('recorder-props-source-btn')?.addEventListener('click', () => {
    const src = findSource(state.selectedSourceId);
    if (src) openSourcePropsModal(src.type, src.id);
  });
}
