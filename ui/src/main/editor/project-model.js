// The editor's project record: creation, the name a clip gives, normalising a stored record, the
// undo stack and the save debounce. No DOM and no bridge here; clocks and timers come in as arguments.

export const EDITOR_UNDO_DEPTH = 35;
export const EDITOR_SAVE_DELAY_MS = 450;

const NESTED_DEFAULTS = {
  transform: { scale: 100, x: 0, y: 0, rotate: 0, flipH: false, flipV: false, opacity: 100, blend: 'normal' },
  audio: { volume: 100, fadeIn: 0, fadeOut: 0, muted: false },
  speed: { rate: 1, preservePitch: true },
  animation: { inType: 'none', outType: 'none', comboType: 'none', duration: 0.6 },
  transition: { inType: 'none', outType: 'none', duration: 0.6 },
  effect: { type: 'none', intensity: 60 },
  filter: { type: 'none', strength: 80 },
  adjust: { temp: 0, tint: 0, sat: 0, bright: 0, contrast: 0, highlights: 0, shadows: 0, vignette: 0, blur: 0 },
};

const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);

// "{prefix}_{ms}_{r}": r is four base-36 characters, so the id is safe as a file name.
export function makeEditorId(prefix, ms = Date.now(), random = Math.random) {
  const r = Math.floor(random() * 36 ** 4).toString(36).padStart(4, '0').slice(-4);
  return `${prefix}_${ms}_${r}`;
}

// A clip's file name without its .mp4/.webm extension and without a leading "Edited_".
export function projectNameFromFileName(fileName) {
  return String(fileName ?? '').replace(/\.(mp4|webm)$/i, '').replace(/^Edited_/, '');
}

export function defaultProjectName(ms = Date.now()) {
  return `Project ${new Date(ms).toLocaleDateString(undefined, { month: 'short', day: 'numeric' })}`;
}

export function createBlankEditorProject(clip = null, now = Date.now()) {
  const c = isObject(clip) ? clip : null;
  const project = {
    id: makeEditorId('proj', now),
    name: c ? projectNameFromFileName(c.file_name) : defaultProjectName(now),
    createdAt: now,
    updatedAt: now,
    exportedPath: null,
    sourcePath: c?.file_path ?? null,
    sourceUrl: c?.objectUrl ?? null,
    sourceFileName: c?.file_name ?? '',
    sourceWidth: c?.width ?? 1920,
    sourceHeight: c?.height ?? 1080,
    sourceFps: c?.fps ?? 60,
    duration: c?.duration_secs ?? 0,
    aspect: '16:9',
    trimIn: 0,
    trimOut: c?.duration_secs ?? 0,
    cuts: [],
    deletedRanges: [],
    cutTransitions: {},
  };
  for (const [key, defaults] of Object.entries(NESTED_DEFAULTS)) project[key] = { ...defaults };
  project.textLayers = [];
  return project;
}

// Any parsed JSON value to a complete project. Stored fields win, unknown fields are kept,
// containers of the wrong kind are emptied, nested groups are filled field by field.
export function normalizeEditorProject(raw, now = Date.now()) {
  const blank = createBlankEditorProject(null, now);
  if (!isObject(raw)) return blank;
  const p = { ...blank, ...raw };
  for (const key of ['cuts', 'deletedRanges', 'textLayers']) if (!Array.isArray(p[key])) p[key] = [];
  if (!isObject(p.cutTransitions)) p.cutTransitions = {};
  for (const [key, defaults] of Object.entries(NESTED_DEFAULTS)) {
    p[key] = { ...defaults, ...(isObject(raw[key]) ? raw[key] : {}) };
  }
  return p;
}

// The JSON text a save writes: the in-memory source URL never leaves the page.
export function serializeEditorProject(project) {
  return JSON.stringify({ ...project, sourceUrl: null });
}

// What a stored text holds: {project}, or {reason} when it holds none.
function readProjectText(text, now) {
  if (typeof text !== 'string' || text.trim() === '') return { reason: 'File is empty' };
  let raw;
  try {
    raw = JSON.parse(text);
  } catch {
    return { reason: 'File is not valid JSON (cut short or damaged)' };
  }
  return isObject(raw) ? { project: normalizeEditorProject(raw, now) } : { reason: 'File holds no project' };
}

// The store's entries ({file, text} or {file, error}) as projects, newest `updatedAt` first, and
// the files that hold none as {file, reason}.
export function readStoredProjects(entries, now = Date.now()) {
  const projects = [];
  const unreadable = [];
  for (const entry of Array.isArray(entries) ? entries : []) {
    const file = String(entry?.file ?? '');
    const read = typeof entry?.error === 'string' ? { reason: entry.error } : readProjectText(entry?.text, now);
    if (read.project) projects.push(read.project);
    else unreadable.push({ file, reason: read.reason });
  }
  projects.sort((a, b) => (Number(b.updatedAt) || 0) - (Number(a.updatedAt) || 0));
  return { projects, unreadable };
}

// Whole-project JSON snapshots, newest last, at most `depth` of them.
export function createUndoStack(depth = EDITOR_UNDO_DEPTH) {
  const records = [];
  return {
    push(project) {
      records.push(JSON.stringify(project));
      if (records.length > depth) records.shift();
    },
    pop() {
      const text = records.pop();
      return text === undefined ? null : normalizeEditorProject(JSON.parse(text));
    },
    clear() {
      records.length = 0;
    },
    get size() {
      return records.length;
    },
  };
}

// Runs `fn` once, `delayMs` after the last `schedule()`; `flush(...args)` runs it now, with them.
// The timer functions are injected so the page passes its own and tests pass a fake clock.
export function createDebouncer(fn, { delayMs = EDITOR_SAVE_DELAY_MS, setTimer = setTimeout, clearTimer = clearTimeout } = {}) {
  let handle = null;
  const cancel = () => {
    if (handle !== null) clearTimer(handle);
    handle = null;
  };
  return {
    schedule() {
      cancel();
      handle = setTimer(() => {
        handle = null;
        fn();
      }, delayMs);
    },
    flush(...args) {
      cancel();
      return fn(...args);
    },
    cancel,
    get pending() {
      return handle !== null;
    },
  };
}

// Replaces the entry with the same id, or puts the project first (the list is not re-sorted).
export function upsertProject(list, project) {
  const i = list.findIndex((p) => p.id === project.id);
  if (i >= 0) list[i] = project;
  else list.unshift(project);
  return list;
}
