// The workspace's right side: the tool rail, the drawer's switching, the media bin with local
// imports, and the tile grids (text presets, transitions, effects, looks, motion) with their
// sliders. File names and preset texts go in as plain text.
import { convertFileSrc } from '../bridge.js';
import { $, fmtShortDur, hexToRgba, showToast } from '../helpers.js';
import { state } from '../prefs.js';
import { getAvailableTextFontOptions } from '../text-fonts.js';
import { loadClips } from '../neighbours/library.js';
import { clipPoster, holdPosterLoads, releasePosters } from '../widgets/clip-poster.js';
import {
  ED_EFFECTS, ED_FILTERS, ED_STUDIO_TOOL_META, ED_TEXT_PRESETS, ED_TRANSITIONS, animationsOf, studioToolTitles, transitionName,
} from './catalogues.js';
import { newTextLayerSpan, num } from './edit-rules.js';
import { loadClipIntoEditor } from './hub.js';
import { syncEditorTextInspector } from './inspector.js';
import { makeEditorId } from './project-model.js';
import { pushEditorUndo, scheduleSaveEditorProject } from './project.js';
import { editorPlayheadTime, renderEditorFrameAt } from './stage.js';
import { renderEditorTimeline } from './timeline.js';


function el(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

// ---- rail and drawer

export function switchEditorStudioTool(toolId) {
  state.edActiveAssetTab = toolId;
  for (const b of document.querySelectorAll('#ed-tool-rail .ed-rail-tool')) b.classList.toggle('active', b.dataset.tool === toolId);
  for (const panel of document.querySelectorAll('#ed-drawer-panels .ed-studio-panel')) panel.hidden = panel.dataset.tool !== toolId;
  const { title, subtitle } = studioToolTitles(toolId);
  $('ed-drawer-title').textContent = title;
  $('ed-drawer-sub').textContent = subtitle;
  if (toolId === 'text_layer') syncEditorTextInspector();
  if (toolId === 'media') renderEditorBin();
}

export const switchEditorAssetTab = (tabId) => switchEditorStudioTool(tabId);
export const switchEditorInspectorTab = (tabId) => switchEditorStudioTool(tabId === 'text' ? 'text_layer' : tabId);

function buildToolRail() {
  const rail = $('ed-tool-rail');
  const items = [];
  let group = null;
  for (const tool of ED_STUDIO_TOOL_META) {
    if (tool.group !== group) {
      group = tool.group;
      items.push(el('div', 'ed-rail-group', group));
    }
    const button = el('button', 'ed-rail-tool', tool.label);
    button.dataset.tool = tool.id;
    button.setAttribute('title', tool.tooltip);
    button.addEventListener('click', () => switchEditorStudioTool(tool.id));
    items.push(button);
  }
  rail.replaceChildren(...items);
}

// ---- media bin
// The bin shows the first tiles that match the search and more as the drawer scrolls to its end.
// A tile is made when it is first shown and kept across listings (by path, size and time), so a
// reload keeps the posters already drawn; a search only hides and shows tiles; nothing is built
// while the bin is out of sight, and it is brought up to date when it shows.

const BIN_STEP = 60;
const clipUrl = (clip) => clip.objectUrl || convertFileSrc(clip.file_path);
const binPosterAt = (duration) => (duration > 0.2 ? Math.min(0.25, duration / 5) : null);
const binKey = (clip) => clip.objectUrl || `${clip.file_path}|${clip.size_bytes}|${clip.modified_unix_ms}`;

let binEntries = [];        // { key, clip, name, index } in the bin's order
let binTiles = new Map();   // key -> tile, for the entries shown so far
let binBuiltFrom = null;    // { clips, localCount } the entries were made from
let binQuery = null;
let binLimit = BIN_STEP;    // matches shown for the current search
let binEmpty = null;
let binMore = null;         // at the end of the shown tiles while more match
let binMoreObserver = null;

const binShowing = () => state.activeTab === 'editor' && state.editorView === 'workspace' && state.edActiveAssetTab === 'media';

// One tile's markup, cloned per clip (our own markup only; the file name is set on the clone).
let tileTemplate = null;
function tileSkeleton() {
  if (!tileTemplate) {
    tileTemplate = document.createElement('template');
    tileTemplate.innerHTML = '<button class="ed-bin-item"><div class="ed-bin-thumb"><canvas class="thumb-poster" width="160" height="90">' +
      '</canvas><span class="ed-bin-dur"></span></div><span class="ed-bin-name"></span></button>';
  }
  return tileTemplate.content.firstElementChild.cloneNode(true);
}

function binTile(entry) {
  const tile = tileSkeleton();
  const thumb = tile.firstElementChild;
  const [canvas, dur] = thumb.children;
  dur.textContent = fmtShortDur(entry.clip.duration_secs || 0);
  tile.lastElementChild.textContent = entry.clip.file_name;
  tile.entry = entry;
  tile.poster = clipPoster(thumb, canvas, {
    url: clipUrl(entry.clip),
    posterAt: binPosterAt,
    knownDuration: () => Number(tile.entry.clip.duration_secs) || 0,
    onDuration: (own) => {
      const { clip } = tile.entry;
      if (clip.duration_secs > 0) return;
      clip.duration_secs = own;
      dur.textContent = fmtShortDur(own);
    },
  });
  markBinTile(tile, state.edClip?.file_path);
  return tile;
}

function onBinClick(event) {
  const tile = event.target.closest?.('.ed-bin-item');
  if (tile?.entry) loadClipIntoEditor(tile.entry.clip);
}

// The entries of the current lists; tiles of clips still listed stay (with the newest record,
// so that a pick opens what the listing says now), the others leave with their posters.
function buildBinEntries(grid) {
  const seen = new Set();
  binEntries = [];
  for (const clip of [...state.edLocalMedia, ...state.clips]) {
    const key = binKey(clip);
    if (seen.has(key)) continue;
    seen.add(key);
    binEntries.push({ key, clip, name: String(clip.file_name ?? '').toLowerCase(), index: binEntries.length });
  }
  const kept = new Map();
  for (const entry of binEntries) {
    const tile = binTiles.get(entry.key);
    if (!tile) continue;
    tile.entry = entry;
    kept.set(entry.key, tile);
  }
  const gone = [...binTiles].filter(([key]) => !kept.has(key)).map(([, tile]) => tile.poster);
  if (gone.length) releasePosters(gone);
  binTiles = kept;
  if (!binMore) {
    binEmpty = el('div', 'ed-bin-empty', 'No clips found. Click ＋ Import or record a clip.');
    binMore = el('div', 'ed-bin-more');
    binMoreObserver = typeof IntersectionObserver === 'function'
      ? new IntersectionObserver(showMoreOfBin, { root: $('ed-drawer-panels'), rootMargin: '300px' })
      : null;
  }
  grid.replaceChildren(...kept.values(), binMore, binEmpty);
  binBuiltFrom = { clips: state.clips, localCount: state.edLocalMedia.length };
}

function showMoreOfBin(entries) {
  if (!entries.some((e) => e.isIntersecting) || binMore.hidden) return;
  binLimit += BIN_STEP;
  filterEditorBin();
}

// The tile of an entry about to show, made and put in its place when it has none.
function shownTile(entry) {
  let tile = binTiles.get(entry.key);
  if (tile) return tile;
  tile = binTile(entry);
  binTiles.set(entry.key, tile);
  let before = binMore;
  for (let i = entry.index + 1; i < binEntries.length; i += 1) {
    const next = binTiles.get(binEntries[i].key);
    if (next) {
      before = next;
      break;
    }
  }
  before.before(tile);
  return tile;
}

// Shows the first tiles whose file name holds the search text, and the note when none does.
function filterEditorBin() {
  const query = ($('ed-media-search')?.value ?? '').trim().toLowerCase();
  if (query !== binQuery) {
    binQuery = query;
    binLimit = BIN_STEP;
  }
  const shown = new Set();
  let more = false;
  for (const entry of binEntries) {
    if (!entry.name.includes(query)) continue;
    if (shown.size === binLimit) {
      more = true;
      break;
    }
    shown.add(shownTile(entry));
  }
  for (const tile of binTiles.values()) {
    const hide = !shown.has(tile);
    if (tile.hidden !== hide) tile.hidden = hide;
  }
  binEmpty.hidden = shown.size > 0;
  binMore.hidden = !more;
  // a fresh look at the end of the tiles: it may still be in sight after they grew
  if (binMoreObserver) {
    binMoreObserver.unobserve(binMore);
    if (more) binMoreObserver.observe(binMore);
  }
}

function markBinTile(tile, path) {
  const active = Boolean(path) && tile.entry.clip.file_path === path;
  if (tile.classList.contains('active') !== active) tile.classList.toggle('active', active);
}

// Marks the tile of the clip on the stage.
export function markEditorBinActive() {
  const path = state.edClip?.file_path;
  for (const tile of binTiles.values()) markBinTile(tile, path);
}

export function renderEditorBin() {
  const grid = $('ed-media-grid');
  if (!grid || !binShowing()) return;
  const built = binBuiltFrom;
  if (!built || built.clips !== state.clips || built.localCount !== state.edLocalMedia.length) buildBinEntries(grid);
  filterEditorBin();
}

function importLocalFile(file) {
  const clip = {
    file_name: file.name, file_path: `local://${file.name}`, objectUrl: URL.createObjectURL(file), size_bytes: file.size,
    duration_secs: 0, width: 1920, height: 1080, fps: 60,
  };
  state.edLocalMedia.unshift(clip);
  loadClipIntoEditor(clip);
  showToast(`Imported ${file.name}`);
}

// ---- tiles

function tile(name, active, preview, onClick) {
  const button = el('button', 'ed-preset-tile');
  button.classList.toggle('active', active);
  const area = el('div', 'ed-tile-preview');
  if (preview) area.append(preview);
  button.append(area, el('span', 'ed-tile-name', name));
  button.addEventListener('click', onClick);
  return button;
}

function iconPreview(icon, size) {
  const span = el('span', 'ed-tile-icon', icon);
  span.style.fontSize = `${size}px`;
  return span;
}

function textPresetPreview(preset) {
  const span = el('span', 'ed-tile-text', Array.from(preset.text).slice(0, 12).join(''));
  span.style.fontWeight = preset.bold === false ? '400' : '700';
  span.style.color = preset.color;
  if (preset.bgOpacity > 0) {
    span.style.background = hexToRgba(preset.bgColor, preset.bgOpacity);
    span.style.padding = '2px 6px';
    span.style.borderRadius = `${Math.min(preset.bgRadius, 10)}px`;
  }
  return span;
}

function lookPreview(look) {
  const span = el('span', 'ed-tile-look', 'Aa');
  span.style.filter = look.filter || 'none';
  return span;
}

// Edits a tile makes: undo record first, then redraw and save.
function tileEdit(change) {
  const proj = state.edProject;
  if (!proj) return;
  pushEditorUndo();
  change(proj);
  renderEditorAssetGrids();
  renderEditorTimeline();
  renderEditorFrameAt(editorPlayheadTime());
  scheduleSaveEditorProject();
}

function currentTransition(proj) {
  if (state.edSelectedCutTime !== null) return proj?.cutTransitions?.[String(state.edSelectedCutTime)]?.type ?? 'none';
  const tr = proj?.transition ?? {};
  return (state.edActiveTransSlot === 'out' ? tr.outType : tr.inType) ?? 'none';
}

function applyTransition(id) {
  const duration = Number.parseFloat($('ed-trans-dur').value) || 0.6;
  tileEdit((proj) => {
    if (state.edSelectedCutTime !== null) {
      const key = String(state.edSelectedCutTime);
      if (id === 'none') delete proj.cutTransitions[key];
      else proj.cutTransitions[key] = { type: id, duration };
    } else {
      if (state.edActiveTransSlot === 'out') proj.transition.outType = id;
      else proj.transition.inType = id;
      proj.transition.duration = duration;
    }
  });
  showToast(`Applied transition: ${transitionName(id)}`);
}

const ANIM_FIELD = { in: 'inType', out: 'outType', combo: 'comboType' };

export function renderEditorAnimationGrid() {
  const grid = $('ed-anim-grid');
  if (!grid) return;
  const cat = state.edActiveAnimCat;
  const current = state.edProject?.animation?.[ANIM_FIELD[cat]] ?? 'none';
  grid.replaceChildren(...animationsOf(cat).map((a) => {
    const preview = iconPreview(a.icon, 16);
    return tile(a.name, a.id === current, preview, () => {
      if (!state.edProject) return;
      pushEditorUndo();
      state.edProject.animation[ANIM_FIELD[cat]] = a.id;
      renderEditorAnimationGrid();
      renderEditorTimeline();
      renderEditorFrameAt(editorPlayheadTime());
      scheduleSaveEditorProject();
    });
  }));
}

export function renderEditorAssetGrids() {
  const proj = state.edProject;
  if (!$('ed-text-presets-grid')) return;
  $('ed-text-presets-grid').replaceChildren(...ED_TEXT_PRESETS.map((p) => tile(p.name, false, textPresetPreview(p), () => addEditorTextLayer(p))));
  const trans = currentTransition(proj);
  $('ed-transitions-grid').replaceChildren(...ED_TRANSITIONS.map((t) => tile(t.name, t.id === trans, iconPreview(t.icon, 18), () => applyTransition(t.id))));
  const effect = proj?.effect?.type ?? 'none';
  $('ed-effects-grid').replaceChildren(...ED_EFFECTS.map((e) => tile(e.name, e.id === effect, iconPreview(e.icon, 18),
    () => tileEdit((p) => { p.effect.type = e.id; }))));
  const look = proj?.filter?.type ?? 'none';
  $('ed-filters-grid').replaceChildren(...ED_FILTERS.map((f) => tile(f.name, f.id === look, lookPreview(f),
    () => tileEdit((p) => { p.filter.type = f.id; }))));
  renderEditorAnimationGrid();
}

export function addEditorTextLayer(preset = ED_TEXT_PRESETS[0]) {
  const proj = state.edProject;
  if (!proj) return;
  const p = preset ?? ED_TEXT_PRESETS[0];
  pushEditorUndo();
  const { start, end } = newTextLayerSpan(proj.trimIn, editorPlayheadTime(), state.edDuration);
  const layer = {
    id: makeEditorId('txt'), text: p.text || 'New Text', start, end, x: 50, y: num(p.y, 50),
    fontFamily: getAvailableTextFontOptions()[0].value, fontSize: num(p.fontSize, 28), color: p.color || '#ffffff',
    bold: p.bold !== false, italic: false, uppercase: Boolean(p.uppercase), shadow: true, bgColor: p.bgColor || '#09090b',
    bgOpacity: num(p.bgOpacity, 0), bgRadius: num(p.bgRadius, 6), anim: p.anim || 'fade',
  };
  proj.textLayers.push(layer);
  state.edSelectedTextId = layer.id;
  switchEditorInspectorTab('text');
  renderEditorTimeline();
  renderEditorFrameAt(editorPlayheadTime());
  scheduleSaveEditorProject();
}

// A slider that sets a project value on every movement and labels itself.
function projectSlider(id, labelId, format, apply) {
  $(id).addEventListener('input', (event) => {
    const value = Number(event.target.value);
    $(labelId).textContent = format(value);
    if (!state.edProject) return;
    apply(state.edProject, value);
    renderEditorFrameAt(editorPlayheadTime());
    scheduleSaveEditorProject();
  });
}

function segmentSwitch(id, attr, onPick) {
  const buttons = [...$(id).querySelectorAll('.ed-seg-btn')];
  for (const b of buttons) {
    b.addEventListener('click', () => {
      for (const o of buttons) o.classList.toggle('active', o === b);
      onPick(b.dataset[attr]);
    });
  }
}

export function wireEditorStudio() {
  buildToolRail();
  switchEditorStudioTool(state.edActiveAssetTab || 'media');
  $('ed-import-media-btn').addEventListener('click', () => $('ed-import-file').click());
  $('ed-import-file').addEventListener('change', (event) => {
    const file = event.target.files?.[0];
    event.target.value = '';
    if (file) importLocalFile(file);
  });
  $('ed-media-search').addEventListener('input', () => {
    holdPosterLoads();
    renderEditorBin();
  });
  $('ed-media-grid').addEventListener('click', onBinClick);
  $('ed-refresh-media').addEventListener('click', () => loadClips());
  segmentSwitch('ed-trans-slot-seg', 'slot', (slot) => {
    state.edSelectedCutTime = null;
    state.edActiveTransSlot = slot;
    renderEditorAssetGrids();
  });
  segmentSwitch('ed-anim-cat-seg', 'cat', (cat) => {
    state.edActiveAnimCat = cat;
    renderEditorAnimationGrid();
  });
  projectSlider('ed-trans-dur', 'ed-trans-dur-val', (v) => `${v.toFixed(1)}s`, (proj, v) => {
    const cut = state.edSelectedCutTime !== null ? proj.cutTransitions[String(state.edSelectedCutTime)] : null;
    if (cut?.type) cut.duration = v;
    else proj.transition.duration = v;
  });
  projectSlider('ed-fx-intensity', 'ed-fx-int-val', (v) => `${v}%`, (proj, v) => { proj.effect.intensity = v; });
  projectSlider('ed-filter-strength', 'ed-filter-str-val', (v) => `${v}%`, (proj, v) => { proj.filter.strength = v; });
  projectSlider('ed-anim-dur', 'ed-anim-dur-val', (v) => `${v.toFixed(1)}s`, (proj, v) => { proj.animation.duration = v; });
}
