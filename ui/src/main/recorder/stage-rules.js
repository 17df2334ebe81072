// Pure rules of stage editing: moving and resizing a layer's transform (in percent of the frame)
// with the light snap to the frame's edges, the bounded undo history, hit testing and where the
// context menu goes.

export const SNAP_DISTANCE = 1.5;
export const MIN_LAYER_SIZE = 8;
export const MAX_HANDLE_SIZE = 200;
export const MOVE_MIN = -80;
export const MOVE_MAX = 95;
// A drag that changed no value by more than this records no undo step.
export const DRAG_EPSILON = 0.05;
export const MAX_UNDO_HISTORY = 40;
export const MENU_MARGIN = 8;
export const MENU_FALLBACK_W = 184;
export const MENU_FALLBACK_H = 270;

const clamp = (v, lo, hi) => Math.min(hi, Math.max(lo, v));
const nearFrameEdge = (v) => Math.abs(v) < SNAP_DISTANCE;

// One axis of a move: the near edge snaps to 0 first, else the far edge to 100.
function movedAxis(origin, size, delta) {
  let v = origin + delta;
  if (nearFrameEdge(v)) v = 0;
  else if (nearFrameEdge(v + size - 100)) v = 100 - size;
  return clamp(v, MOVE_MIN, MOVE_MAX);
}

export function movedTransform(orig, dx, dy) {
  return { x: movedAxis(orig.x, orig.w, dx), y: movedAxis(orig.y, orig.h, dy), w: orig.w, h: orig.h };
}

// The far edge (right or bottom): the size follows the pointer within 8..200, then snaps to the
// frame's far edge (which may leave it just under 8).
function farEdge(origin, size, delta) {
  let s = clamp(size + delta, MIN_LAYER_SIZE, MAX_HANDLE_SIZE);
  if (nearFrameEdge(origin + s - 100)) s = 100 - origin;
  return [origin, s];
}

// The near edge (left or top): the opposite edge stays put; the size may grow without limit.
function nearEdge(origin, size, delta) {
  const moved = Math.min(delta, size - MIN_LAYER_SIZE);
  let v = origin + moved;
  let s = size - moved;
  if (nearFrameEdge(v)) {
    s += v;
    v = 0;
  }
  return [v, s];
}

// `dir` is a handle code: t/b/m for the row (top, bottom, middle), l/r/c for the column.
export function resizedTransform(orig, dir, dx, dy) {
  let { x, y, w, h } = orig;
  const [row, col] = [dir[0], dir[1]];
  if (col === 'l') [x, w] = nearEdge(orig.x, orig.w, dx);
  else if (col === 'r') [x, w] = farEdge(orig.x, orig.w, dx);
  if (row === 't') [y, h] = nearEdge(orig.y, orig.h, dy);
  else if (row === 'b') [y, h] = farEdge(orig.y, orig.h, dy);
  return { x, y, w, h };
}

export function transformChanged(a, b) {
  return ['x', 'y', 'w', 'h'].some((k) => Math.abs(a[k] - b[k]) > DRAG_EPSILON);
}

// The top-most visible source of `visualTypes` whose transform contains the point (percent,
// edges included), or null.
export function hitTestTransforms(sources, visualTypes, px, py) {
  for (let i = sources.length - 1; i >= 0; i -= 1) {
    const s = sources[i];
    if (!s.visible || !visualTypes.includes(s.type) || !s.transform) continue;
    const { x, y, w, h } = s.transform;
    if (px >= x && px <= x + w && py >= y && py <= y + h) return s;
  }
  return null;
}

// Top-left corner of the context menu at the pointer, kept 8 px inside the window; an unmeasured
// menu counts as 184 × 270.
export function contextMenuPlacement(x, y, menuW, menuH, winW, winH) {
  const w = menuW || MENU_FALLBACK_W;
  const h = menuH || MENU_FALLBACK_H;
  return {
    left: Math.max(MENU_MARGIN, Math.min(x, winW - w - MENU_MARGIN)),
    top: Math.max(MENU_MARGIN, Math.min(y, winH - h - MENU_MARGIN)),
  };
}

// Pushes onto a history stack, dropping the oldest entries beyond the limit.
export function pushBounded(stack, entry, limit = MAX_UNDO_HISTORY) {
  stack.push(entry);
  if (stack.length > limit) stack.splice(0, stack.length - limit);
}

// A new source id: "src_", the time in ms, "_" and five base-36 characters.
export function newSourceId(now = Date.now(), random = Math.random) {
  let tail = '';
  while (tail.length < 5) tail += Math.floor(random() * 36).toString(36);
  return `src_${now}_${tail}`;
}
