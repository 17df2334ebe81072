// The Library tab: card grid, filters, posters and hover preview, share links, the player dialog,
// the delete dialog (shared with the recorder's scene sources) and the test clip.
// Every text from the listing goes in with textContent/setAttribute.
import { convertFileSrc, hasBridge, invoke } from '../bridge.js';
import { $, fmtBytes, fmtRelDate, fmtShortDur, showToast } from '../helpers.js';
import { saveFavs, savePrefs, saveSharedLinks, state } from '../prefs.js';
import { buildConfig } from '../profiles.js';
import { executeDeleteEditorProject, openClipInEditorWorkspace } from '../neighbours/editor.js';
import { pollStatus } from '../neighbours/engine.js';
import { executeDeleteSource } from '../neighbours/recorder.js';
import { switchTab } from '../neighbours/shell.js';
import { openSocialComposer } from '../neighbours/social.js';
import { clipPoster, holdPosterLoads, releasePosters, releaseVideoSource } from '../widgets/clip-poster.js';
import { loadClips } from './clips.js';
import { clipPassesFilters, clipTitle, libraryCounts, shareButtonState } from './library-rules.js';

const TEST_CLIP_WAIT_MS = 3000;

const errorText = (err) => String(err?.message ?? err);
const reveal = (path) => {
  if (hasBridge()) Promise.resolve(invoke('reveal_in_explorer', { path })).catch(() => {});
};
const outputDirOrNull = () => String(state.outputDir ?? '').trim() || null;

function el(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

// Posters come near the screen, a few at a time, released once drawn (widgets/clip-poster.js).
const posterFrameAt = (duration) => (duration > 0.15 ? Math.min(0.25, duration / 5) : null);

// ---- grid

// One card's markup, cloned per clip (our own markup only; the clip's texts are set on the clone).
let cardTemplate = null;
function cardSkeleton() {
  if (!cardTemplate) {
    cardTemplate = document.createElement('template');
    cardTemplate.innerHTML =
      '<article class="clip-card"><div class="clip-thumb"><canvas class="thumb-poster" width="320" height="180"></canvas>' +
      '<span class="clip-tag"></span><button class="clip-star" title="Favorite">★</button><span class="clip-dur"></span></div>' +
      '<div class="clip-info"><div class="clip-title"></div><div class="clip-meta"></div><div class="clip-actions">' +
      '<button class="btn-glass compact clip-share" title="Upload &amp; copy shareable MP4 link"></button>' +
      '<button class="btn-glass compact clip-edit">Edit</button><button class="btn-glass compact clip-folder">Folder</button>' +
      '<button class="btn-glass compact danger clip-delete">Delete</button></div></div></article>';
  }
  return cardTemplate.content.firstElementChild.cloneNode(true);
}

function buildCard(clip) {
  const card = cardSkeleton();
  card.clip = clip;
  card.dataset.path = clip.file_path;
  const thumb = card.querySelector('.clip-thumb');
  const [canvas, tag, star, dur] = thumb.children;
  tag.textContent = `${clip.height}p${clip.fps}`;
  if (state.favorites.has(clip.file_path)) star.classList.add('active');
  dur.textContent = fmtShortDur(clip.duration_secs);
  const [title, meta, actions] = card.querySelector('.clip-info').children;
  title.textContent = clipTitle(clip.file_name);
  title.setAttribute('title', String(clip.file_name ?? ''));
  meta.textContent = `${fmtBytes(clip.size_bytes)} • ${fmtRelDate(clip.modified_unix_ms)}`;
  const share = shareButtonState(clip.file_path, state.uploadingPaths, state.sharedLinks);
  const shareBtn = actions.firstElementChild;
  shareBtn.textContent = share.label;
  if (share.shared) shareBtn.classList.add('shared');
  card.poster = clipPoster(thumb, canvas, {
    url: convertFileSrc(clip.file_path),
    posterAt: posterFrameAt,
    knownDuration: () => Number(clip.duration_secs) || 0,
    onDuration: (own) => {
      if (Number(clip.duration_secs) > 0) return;
      clip.duration_secs = own;
      dur.textContent = fmtShortDur(own);
    },
    hoverPreview: true,
  });
  return card;
}

// The grid's clicks, one listener for every card.
function onGridClick(event) {
  const target = event.target;
  const card = target.closest?.('article.clip-card');
  if (!card) return;
  const clip = card.clip;
  if (target.closest('.clip-star')) {
    if (state.favorites.has(clip.file_path)) state.favorites.delete(clip.file_path);
    else state.favorites.add(clip.file_path);
    saveFavs();
    renderLibrary();
  } else if (target.closest('.clip-thumb')) {
    openModal(clip);
  } else if (target.closest('.clip-share')) {
    uploadOrCopyShareLink(clip, target.closest('.clip-share'));
  } else if (target.closest('.clip-edit')) {
    openClipInEditorWorkspace(clip);
  } else if (target.closest('.clip-folder')) {
    reveal(clip.file_path);
  } else if (target.closest('.clip-delete')) {
    requestDeleteClip(clip);
  }
}

export function renderLibrary() {
  const counts = libraryCounts(state.clips, state.favorites);
  for (const [key, n] of Object.entries(counts)) {
    const node = $(`lib-count-${key}`);
    if (node) node.textContent = String(n);
  }
  const caption = $('lib-storage-meta');
  if (caption) caption.textContent = `${state.clips.length} clips • ${fmtBytes(state.totalDiskBytes)}`;

  const grid = $('clip-grid');
  if (!grid) return;
  gridGeneration += 1;
  releasePosters(grid);
  grid.replaceChildren();
  const filters = { category: state.libCategory, resFilter: state.libResFilter, search: state.libSearch, favorites: state.favorites };
  const shown = state.clips.filter((clip) => clipPassesFilters(clip, filters));
  $('lib-empty').hidden = shown.length > 0;
  if (shown.length) appendCards(grid, shown, 0, gridGeneration);
}

// A long list is built in steps: the first screen's worth at once, the rest after each paint,
// so the first cards show without waiting for a thousand more. A newer redraw stops the steps.
const CARDS_PER_STEP = 200;
const CARDS_WHEN_HIDDEN = 24;  // the grid is not on screen: nothing to show at once
let gridGeneration = 0;

// As many cards as can show in the grid's part of the window, plus a row; the sizes follow
// .clip-grid and .clip-card (columns of at least 240 px, 14 px gaps, 16:9 thumbnails above the
// card's text, which is at least 80 px tall).
function firstScreenCards(grid) {
  const box = grid.getBoundingClientRect();
  const height = window.innerHeight - box.top;
  if (!box.width || height <= 0) return CARDS_WHEN_HIDDEN;
  const gap = 14;
  const columns = Math.max(1, Math.floor((box.width + gap) / (240 + gap)));
  const cardWidth = (box.width - (columns - 1) * gap) / columns;
  const rows = Math.ceil(height / (cardWidth * 9 / 16 + 80 + gap)) + 1;
  return columns * rows;
}

function appendCards(grid, clips, from, generation) {
  if (generation !== gridGeneration) return;
  const cards = clips.slice(from, from + (from ? CARDS_PER_STEP : firstScreenCards(grid))).map(buildCard);
  grid.append(...cards);
  const next = from + cards.length;
  if (next < clips.length) requestAnimationFrame(() => setTimeout(() => appendCards(grid, clips, next, generation), 0));
}

// ---- share links

async function copyText(text) {
  await navigator.clipboard.writeText(text);
}

export async function uploadOrCopyShareLink(clip, button = null) {
  if (!hasBridge() || !clip) return;
  const path = clip.file_path;
  const cached = state.sharedLinks[path];
  if (typeof cached === 'string') {
    try {
      await copyText(cached);
      showToast('Share link copied to clipboard');
    } catch {
      // no clipboard: nothing to say
    }
    return;
  }
  if (state.uploadingPaths.has(path)) return;
  state.uploadingPaths.add(path);
  const previousLabel = button?.textContent ?? '';
  if (button) {
    button.disabled = true;
    button.textContent = 'Uploading...';
  }
  try {
    const link = await invoke('upload_clip_for_sharing', { path });
    state.sharedLinks[path] = String(link);
    saveSharedLinks();
    try {
      await copyText(String(link));
    } catch {
      // the link is cached; the next click copies it
    }
    showToast('Link created & copied! Paste to send to friends');
    // out of the uploading set before the redraw, so the new card shows the cached link
    state.uploadingPaths.delete(path);
    renderLibrary();
    if (state.modalClip?.file_path === path) $('modal-upload-btn').textContent = 'Copy Link ✓';
  } catch (err) {
    if (button) button.textContent = previousLabel || 'Upload';
    showToast(errorText(err), true);
  } finally {
    state.uploadingPaths.delete(path);
    if (button) button.disabled = false;
  }
}

// ---- deletion

export function requestDeleteClip(clip) {
  if (!clip) return;
  if (state.skipDeleteClipConfirm) {
    executeDeleteClip(clip);
    return;
  }
  showDeleteConfirm({ clip }, {
    title: 'Delete clip?',
    description: `Are you sure you want to permanently delete "${clip.file_name}" (${fmtBytes(clip.size_bytes)})? This cannot be undone.`,
    confirmLabel: 'Delete Permanently',
  });
}

// The delete dialog for one pending deletion: a clip, a scene source (`sourceId`) or an editor
// project (`project`, with its exported clip when it goes too). The texts name what goes.
export function showDeleteConfirm({ clip = null, sourceId = null, project = null }, { title, description, confirmLabel }) {
  state.pendingDeleteClip = clip;
  state.pendingDeleteSourceId = sourceId;
  state.pendingDeleteProject = project;
  $('del-modal-title').textContent = title;
  $('del-modal-desc').textContent = description;
  $('del-confirm-btn').textContent = confirmLabel;
  $('del-dont-show-chk').checked = false;
  $('confirm-delete-modal').hidden = false;
}

export function closeDeleteConfirm() {
  $('confirm-delete-modal').hidden = true;
  state.pendingDeleteClip = null;
  state.pendingDeleteSourceId = null;
  state.pendingDeleteProject = null;
}

export function confirmDeleteClip() {
  const dontAsk = $('del-dont-show-chk').checked;
  const clip = state.pendingDeleteClip;
  const sourceId = state.pendingDeleteSourceId;
  const project = state.pendingDeleteProject;
  closeDeleteConfirm();
  if (sourceId) {
    if (dontAsk) {
      state.skipDeleteSourceConfirm = true;
      savePrefs();
    }
    executeDeleteSource(sourceId);
  } else if (project) {
    if (dontAsk) {
      state.skipDeleteProjectConfirm = true;
      savePrefs();
    }
    executeDeleteEditorProject(project);
  } else if (clip) {
    if (dontAsk) {
      state.skipDeleteClipConfirm = true;
      savePrefs();
    }
    executeDeleteClip(clip);
  }
}

// True once the clip is deleted; a failure is shown and changes nothing.
export async function executeDeleteClip(clip) {
  if (!clip || !hasBridge()) return false;
  const path = clip.file_path;
  // the player's video must let go of the file first
  if (state.modalClip?.file_path === path) closeModal();
  try {
    await invoke('delete_saved_clip', { path });
  } catch (err) {
    showToast(errorText(err), true);
    return false;
  }
  state.favorites.delete(path);
  saveFavs();
  if (path in state.sharedLinks) {
    delete state.sharedLinks[path];
    saveSharedLinks();
  }
  showToast('Clip deleted');
  await loadClips({ afterChange: true });
  return true;
}

// ---- player

export function openModal(clip) {
  if (!clip) return;
  state.modalClip = clip;
  $('modal-title').textContent = String(clip.file_name ?? '');
  $('modal-meta').textContent = `${clip.width} × ${clip.height} • ${clip.fps} FPS • ${fmtBytes(clip.size_bytes)}`;
  $('modal-upload-btn').textContent = typeof state.sharedLinks[clip.file_path] === 'string' ? 'Copy Link ✓' : 'Upload & Copy Link';
  const video = $('modal-video');
  // The browser's own controls come with the first opening: made at load, they held the page's
  // start for a style pass of its own before the script could run.
  video.controls = true;
  video.setAttribute('src', convertFileSrc(clip.file_path));
  $('player-modal').hidden = false;
  Promise.resolve(video.play()).catch(() => {});
}

export function closeModal() {
  const video = $('modal-video');
  if (video) releaseVideoSource(video);
  $('player-modal').hidden = true;
  state.modalClip = null;
}

function withModalClip(fn) {
  return () => {
    const clip = state.modalClip;
    if (clip) fn(clip);
  };
}

export function wirePlayerAndDeleteDialogs() {
  $('modal-close').addEventListener('click', closeModal);
  $('player-modal').addEventListener('click', (event) => {
    if (event.target === event.currentTarget) closeModal();
  });
  $('modal-post-social-btn').addEventListener('click', withModalClip((clip) => {
    closeModal();
    switchTab('social');
    openSocialComposer(clip);
  }));
  $('modal-upload-btn').addEventListener('click', withModalClip((clip) => uploadOrCopyShareLink(clip, $('modal-upload-btn'))));
  $('modal-edit-btn').addEventListener('click', withModalClip((clip) => {
    closeModal();
    openClipInEditorWorkspace(clip);
  }));
  $('modal-folder-btn').addEventListener('click', withModalClip((clip) => reveal(clip.file_path)));
  $('modal-copy-btn').addEventListener('click', withModalClip(async (clip) => {
    try {
      await copyText(clip.file_path);
      showToast('Copied file path');
    } catch {
      // nothing was copied, so nothing is said
    }
  }));
  $('modal-del-btn').addEventListener('click', withModalClip((clip) => requestDeleteClip(clip)));

  $('del-cancel-btn').addEventListener('click', closeDeleteConfirm);
  $('del-confirm-btn').addEventListener('click', confirmDeleteClip);
  $('confirm-delete-modal').addEventListener('click', (event) => {
    if (event.target === event.currentTarget) closeDeleteConfirm();
  });
}

// ---- header, left column, empty state

function activate(buttons, active) {
  for (const b of buttons) b.classList.toggle('active', b === active);
}

export async function captureTestClip() {
  if (!hasBridge()) return;
  const button = $('lib-test-clip-btn');
  button.disabled = true;
  button.textContent = 'Capturing 3s...';
  try {
    if (!state.running) await invoke('start_replay_buffer', { config: buildConfig() });
    await new Promise((resolve) => setTimeout(resolve, TEST_CLIP_WAIT_MS));
    await invoke('save_instant_replay');
    showToast('Test clip saved');
    await loadClips();
    await pollStatus();
  } catch (err) {
    showToast(errorText(err), true);
  } finally {
    button.disabled = false;
    button.textContent = 'Capture 3s Test Clip';
  }
}

export function wireLibrary() {
  const cats = [...document.querySelectorAll('#lib-cats .lib-cat')];
  for (const b of cats) {
    b.addEventListener('click', () => {
      activate(cats, b);
      state.libCategory = b.dataset.cat;
      renderLibrary();
    });
  }
  const pills = [...document.querySelectorAll('#lib-pills .lib-pill')];
  for (const b of pills) {
    b.addEventListener('click', () => {
      activate(pills, b);
      state.libResFilter = b.dataset.res;
      renderLibrary();
    });
  }
  $('lib-search').addEventListener('input', (event) => {
    holdPosterLoads();
    state.libSearch = event.target.value.trim();
    renderLibrary();
  });
  $('clip-grid').addEventListener('click', onGridClick);
  $('lib-refresh-btn').addEventListener('click', () => loadClips());
  $('lib-folder-btn').addEventListener('click', () => reveal(outputDirOrNull()));
  $('lib-open-recorder-btn').addEventListener('click', () => switchTab('recorder'));
  $('lib-test-clip-btn').addEventListener('click', captureTestClip);
}
