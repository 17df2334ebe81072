// The Editor tab's two views and every way into the workspace: the projects hub, opening a saved
// project, opening a clip, a new empty project, and putting a clip on the stage.
// Names, paths and tags from projects go in with textContent/setAttribute.
import { convertFileSrc, hasBridge, invoke } from '../bridge.js';
import { $, fmtBytes, fmtRelDate, fmtShortDur, showToast } from '../helpers.js';
import { state } from '../prefs.js';
import { executeDeleteClip, loadClips, requestDeleteClip, showDeleteConfirm } from '../neighbours/library.js';
import { switchTab } from '../neighbours/shell.js';
import {
  clearEditorUndo, loadEditorProjects, pushEditorUndo, renderEditorFrameAt, renderEditorTimeline, scheduleSaveEditorProject,
  syncEditorInspectorFromProject, editorProjectNotices, forgetUnsavedEditorProject,
} from './project.js';
import { createBlankEditorProject, normalizeEditorProject } from './project-model.js';
import {
  buildFinishedEntries, countLabel, draftProjects, projectDeleteQuestion, projectExportingPath, summarizeProjectTags,
} from './hub-model.js';
import { markEditorBinActive, renderEditorAssetGrids, switchEditorStudioTool } from './studio.js';
import { editorPlayheadTime, setEditorPreviewSpeed, stopEditorPreview } from './stage.js';
import { buildRulerAndFilmstrip } from './timeline.js';
import { clipPoster, releasePosters, releaseVideoSource } from '../widgets/clip-poster.js';

const stripExt = (name) => String(name ?? '').replace(/\.(mp4|webm)$/i, '');
const hubPosterAt = (duration) => (duration > 0.2 ? Math.min(0.3, duration / 5) : null);
const num = (v, fallback) => (typeof v === 'number' && Number.isFinite(v) ? v : fallback);

function el(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

// ---- views

export function showEditorHub() {
  stopEditorPreview();
  state.editorView = 'hub';
  $('ed-projects-hub').hidden = false;
  $('ed-workspace').hidden = true;
  loadClips();
  loadEditorProjects();
  renderEditorProjectsHub();
}

export function showEditorWorkspace() {
  state.editorView = 'workspace';
  $('ed-projects-hub').hidden = true;
  $('ed-workspace').hidden = false;
  // the tool switch draws the media bin when it is the tool shown
  switchEditorStudioTool(state.edActiveAssetTab || 'media');
  renderEditorAssetGrids();
  syncEditorInspectorFromProject();
  renderEditorTimeline();
  renderEditorFrameAt(editorPlayheadTime());
}

// ---- hub

function buildHubProjectCard({ title, videoPath, duration, badge, meta, tags, onOpen, folderPath, onDelete }) {
  const card = el('article', 'ed-hub-card');
  const thumb = el('div', 'ed-hub-thumb');
  const dur = el('span', 'ed-hub-dur', fmtShortDur(duration));
  if (videoPath) {
    const canvas = el('canvas', 'thumb-poster');
    canvas.width = 320;
    canvas.height = 180;
    thumb.append(canvas);
    clipPoster(thumb, canvas, {
      url: convertFileSrc(videoPath),
      posterAt: hubPosterAt,
      knownDuration: () => duration || 0,
      onDuration: (own) => {
        if (!(duration > 0)) dur.textContent = fmtShortDur(own);
      },
    });
  }
  thumb.append(el('span', 'ed-hub-badge', badge), dur);
  const info = el('div', 'ed-hub-info');
  const actions = el('div', 'ed-hub-actions');
  const open = el('button', 'btn-glass compact', 'Open in Editor');
  open.addEventListener('click', onOpen);
  actions.append(open);
  if (folderPath) {
    const folder = el('button', 'btn-glass compact', 'Folder');
    folder.addEventListener('click', () => {
      if (hasBridge()) Promise.resolve(invoke('reveal_in_explorer', { path: folderPath })).catch(() => {});
    });
    actions.append(folder);
  }
  const del = el('button', 'btn-glass compact danger', 'Delete');
  del.addEventListener('click', onDelete);
  actions.append(del);
  info.append(el('div', 'ed-hub-title-line', title), el('div', 'ed-hub-meta', meta), el('div', 'ed-hub-tags', tags), actions);
  card.append(thumb, info);
  card.addEventListener('click', (event) => {
    if (!event.target.closest('button')) onOpen();
  });
  return card;
}

// Asks before a card's project goes (with its exported clip on a finished card), naming what
// goes; nothing is deleted before the answer.
function requestDeleteEditorProject(pending) {
  if (state.skipDeleteProjectConfirm) {
    executeDeleteEditorProject(pending);
    return;
  }
  const { proj, clip, title } = pending;
  showDeleteConfirm({ project: pending }, projectDeleteQuestion(title, proj, clip, clip ? fmtBytes(clip.size_bytes) : ''));
}

// The confirmed deletion. The clip goes first: when it cannot, its project stays with it.
export async function executeDeleteEditorProject({ proj, clip, title }) {
  if (clip && !(await executeDeleteClip(clip))) return;
  try {
    await invoke('delete_editor_project', { projectId: proj.id });
    forgetUnsavedEditorProject(proj.id);
    showToast(proj.exportedPath ? `Deleted project "${title}"` : `Deleted draft "${title}"`);
  } catch (err) {
    showToast(`Project "${title}" could not be deleted: ${String(err?.message ?? err)}`, true);
  }
  loadEditorProjects();
}

function finishedCard({ clip, proj, sortTime }) {
  const videoPath = clip?.file_path || proj?.exportedPath || proj?.sourcePath || '';
  const projDuration = proj ? Math.max(0, (num(proj.trimOut, 0) || num(proj.duration, 0)) - num(proj.trimIn, 0)) : 0;
  const title = proj?.name || stripExt(clip?.file_name);
  return buildHubProjectCard({
    title,
    videoPath,
    duration: clip ? clip.duration_secs : projDuration,
    badge: proj ? 'Editable Project' : 'Exported Edit',
    meta: [clip ? fmtBytes(clip.size_bytes) : null, fmtRelDate(sortTime)].filter(Boolean).join(' • '),
    tags: summarizeProjectTags(proj),
    onOpen: () => (proj ? openSavedProjectInWorkspace(proj, clip) : openClipInEditorWorkspace(clip)),
    folderPath: videoPath,
    onDelete: () => {
      if (proj) {
        requestDeleteEditorProject({ proj, clip, title });
      } else {
        requestDeleteClip(clip);
        loadEditorProjects();
      }
    },
  });
}

function draftCard(proj) {
  const title = proj.name || 'Untitled Draft';
  return buildHubProjectCard({
    title,
    videoPath: proj.sourcePath,
    duration: proj.duration,
    badge: 'Draft',
    meta: `Edited ${fmtRelDate(proj.updatedAt)}`,
    tags: summarizeProjectTags(proj),
    onOpen: () => openSavedProjectInWorkspace(proj, null),
    folderPath: '',
    onDelete: () => requestDeleteEditorProject({ proj, clip: null, title }),
  });
}

export function renderEditorProjectsHub() {
  const grid = $('ed-exports-grid');
  if (!grid) return;
  releasePosters(grid);
  releasePosters($('ed-drafts-grid'));
  const finished = buildFinishedEntries(state.clips, state.editorProjects);
  $('ed-exports-count').textContent = countLabel(finished.length, 'export');
  if (!finished.length) {
    const empty = el('div', 'ed-hub-empty');
    const line = el('p');
    line.append('Click ', el('b', null, '＋ New Project'),
      ' to start editing a clip with text, transitions, effects, and color grading. Exported edits will appear here so you can reopen them anytime.');
    empty.append(el('h4', null, 'No finished edits yet'), line);
    grid.replaceChildren(empty);
  } else {
    grid.replaceChildren(...finished.map(finishedCard));
  }
  const drafts = draftProjects(state.editorProjects);
  $('ed-drafts-section').hidden = drafts.length === 0;
  $('ed-drafts-count').textContent = countLabel(drafts.length, 'draft');
  $('ed-drafts-grid').replaceChildren(...drafts.map(draftCard));
  renderHubNotices();
}

// Project files that could not be read (with where they are) and projects not saved.
function renderHubNotices() {
  const box = $('ed-hub-notices');
  const notices = editorProjectNotices();
  box.hidden = notices.length === 0;
  box.replaceChildren(...notices.map(({ text, file }) => {
    const notice = el('div', 'ed-hub-notice', text);
    if (file) {
      const show = el('button', 'btn-glass compact', 'Show File');
      show.addEventListener('click', () => Promise.resolve(invoke('reveal_in_explorer', { path: file })).catch(() => {}));
      notice.append(el('code', 'ed-hub-notice-file', file), show);
    }
    return notice;
  }));
}

// ---- opening

function resetSelections() {
  clearEditorUndo();
  state.edSelectedTextId = null;
  state.edSelectedCutTime = null;
}

export function openSavedProjectInWorkspace(proj, fallbackClip = null) {
  const source = state.clips.find((c) => c.file_path === proj.sourcePath) ?? null;
  if (!source && fallbackClip) {
    // The project's times and cuts belong to its source; on the exported clip they would cut
    // another part. The export opens whole as a project of its own; the stored one stays as it is.
    openClipAsNewProject(fallbackClip);
    showToast(`The source clip "${proj.sourceFileName || 'Clip.mp4'}" of "${proj.name}" is missing: ` +
      `"${fallbackClip.file_name}" opens whole as a new project, and "${proj.name}" stays as it was`);
    return;
  }
  resetSelections();
  state.edProject = normalizeEditorProject(JSON.parse(JSON.stringify(proj)));
  const p = state.edProject;
  let clip = source;
  if (!clip && p.sourcePath) {
    clip = {
      file_path: p.sourcePath, file_name: p.sourceFileName || 'Clip.mp4', width: p.sourceWidth || 1920,
      height: p.sourceHeight || 1080, fps: p.sourceFps || 60, duration_secs: p.duration,
    };
  }
  state.edClip = clip;
  switchTab('editor', { openWorkspace: true });
  if (clip) attachClipToEditorVideo(clip, true);
  else clearEditorVideoStage();
  showToast(`Loaded "${p.name}"`);
}

export function openClipInEditorWorkspace(clip) {
  if (!clip) return;
  const exporter = projectExportingPath(state.editorProjects, clip.file_path);
  if (exporter) openSavedProjectInWorkspace(exporter, clip);
  else openClipAsNewProject(clip);
}

// Opening a clip that no project exports makes a draft of it.
function openClipAsNewProject(clip) {
  resetSelections();
  state.edProject = createBlankEditorProject(clip);
  state.edClip = clip;
  switchTab('editor', { openWorkspace: true });
  attachClipToEditorVideo(clip, false);
  scheduleSaveEditorProject();
}

export function startNewEditorProject() {
  resetSelections();
  state.edProject = createBlankEditorProject();
  state.edClip = null;
  switchTab('editor', { openWorkspace: true });
  clearEditorVideoStage();
  switchEditorStudioTool('media');
  showToast('New project created — select a clip from Media');
}

export function attachClipToEditorVideo(clip, preserveProjectBounds = false) {
  if (!clip) return;
  state.edClip = clip;
  state.edProject ??= createBlankEditorProject(clip);
  const p = state.edProject;
  if (!preserveProjectBounds) {
    p.sourcePath = clip.file_path ?? null;
    p.sourceUrl = clip.objectUrl ?? null;
    p.sourceFileName = clip.file_name || 'Clip.mp4';
    p.sourceWidth = clip.width || 1920;
    p.sourceHeight = clip.height || 1080;
    p.sourceFps = clip.fps || 60;
    if (!p.name || p.name.startsWith('Project ')) p.name = stripExt(clip.file_name || 'Edit');
  }
  $('ed-stage-empty').hidden = true;
  $('ed-clip-name').textContent = clip.file_name || 'Imported Clip';
  $('ed-player-meta').textContent = `${clip.width || 1920}×${clip.height || 1080} • ${clip.fps || 60} FPS`;
  stopEditorPreview();
  const video = $('ed-video');
  video.onloadedmetadata = () => {
    const own = Number.isFinite(video.duration) && video.duration > 0 ? video.duration : 0;
    const d = own || Number(clip.duration_secs) || 1;
    state.edDuration = d;
    p.duration = d;
    const trimOut = num(p.trimOut, 0);
    if (!preserveProjectBounds || trimOut <= 0 || trimOut > d + 0.1) {
      p.trimIn = preserveProjectBounds ? Math.max(0, Math.min(num(p.trimIn, 0), d - 0.1)) : 0;
      p.trimOut = preserveProjectBounds && trimOut > 0 ? Math.min(trimOut, d) : d;
    }
    video.currentTime = p.trimIn;
    syncEditorInspectorFromProject();
    buildRulerAndFilmstrip();
    renderEditorTimeline();
    renderEditorFrameAt(p.trimIn);
    scheduleSaveEditorProject();
  };
  video.setAttribute('src', clip.objectUrl || convertFileSrc(clip.file_path));
  setEditorPreviewSpeed(num(p.speed?.rate, 1), p.speed?.preservePitch !== false);
  markEditorBinActive();
}

export function clearEditorVideoStage() {
  stopEditorPreview();
  const video = $('ed-video');
  if (video) releaseVideoSource(video);
  state.edDuration = 0;
  $('ed-stage-empty').hidden = false;
  $('ed-clip-name').textContent = 'No clip on timeline';
  $('ed-player-meta').textContent = 'Select media to start';
  renderEditorTimeline();
  renderEditorFrameAt(0);
}

export function loadClipIntoEditor(clip) {
  if (!state.edProject || state.editorView !== 'workspace') {
    openClipInEditorWorkspace(clip);
    return;
  }
  pushEditorUndo();
  Object.assign(state.edProject, { cuts: [], deletedRanges: [], cutTransitions: {} });
  attachClipToEditorVideo(clip, false);
}

export function wireEditorHub() {
  $('ed-hub-refresh-btn').addEventListener('click', () => {
    loadClips();
    loadEditorProjects();
  });
  $('ed-new-project-btn').addEventListener('click', startNewEditorProject);
  $('ed-back-projects').addEventListener('click', () => {
    scheduleSaveEditorProject(true);
    switchTab('editor');
  });
}
