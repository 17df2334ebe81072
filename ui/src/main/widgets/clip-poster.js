// Clip thumbnails whose picture is one frame of the clip drawn onto a canvas (the Library's cards,
// the editor's media bin and its hub). A thumbnail's video element is made when it first nears
// the screen (or the pointer enters it), gets its source only while it holds one of a few loading
// slots shared by every grid of the page, and lets go of the source, and so of its decoder, once
// the frame is drawn: a long grid never keeps one live video per clip. A thumbnail out of sight
// (a hidden tab or panel) loads nothing.

const MAX_POSTER_LOADS = 4;
// The release waits until the seek's callbacks are over: this web view must not lose the source
// inside them.
const POSTER_RELEASE_MS = 40;
const NEAR_SCREEN = '300px';

const waiting = new Set();   // observed, not yet near the screen
const queue = [];            // near the screen, waiting for a slot
const loading = new Set();   // holding a slot
const posterOf = new WeakMap();   // thumb element -> its poster
let observer = null;
let pumpScheduled = false;
let heldUntil = 0;

// Starts the loads the free slots allow, one a task. Giving a video its source sets up a media
// pipeline on the page's thread (tens of ms in this web view), so the first waits until the frame
// that showed the thumbnails is painted and each later one lets a frame go first.
function pump() {
  if (pumpScheduled) return;
  pumpScheduled = true;
  requestAnimationFrame(() => setTimeout(startNextLoad));
}

function startNextLoad() {
  const held = heldUntil - performance.now();
  if (held > 0) {
    setTimeout(startNextLoad, held);
    return;
  }
  pumpScheduled = false;
  while (loading.size < MAX_POSTER_LOADS && queue.length) {
    const poster = queue.shift();
    poster.queued = false;
    if (!poster.thumb.isConnected || poster.taken) continue;
    loading.add(poster);
    attachSource(poster);
    if (loading.size < MAX_POSTER_LOADS && queue.length) {
      pumpScheduled = true;
      setTimeout(startNextLoad);
    }
    return;
  }
}

function releaseSlot(poster) {
  if (!loading.delete(poster)) return;
  pump();
}

function enqueue(poster) {
  if (poster.queued || poster.taken) return;
  poster.queued = true;
  queue.push(poster);
  pump();
}

function observe(poster) {
  if (typeof IntersectionObserver !== 'function') {
    // the caller puts the thumbnail into the page in the same task
    queueMicrotask(() => enqueue(poster));
    return;
  }
  observer ??= new IntersectionObserver((entries) => {
    for (const entry of entries) {
      if (!entry.isIntersecting) continue;
      observer.unobserve(entry.target);
      const poster = posterOf.get(entry.target);
      if (!poster || !waiting.delete(poster)) continue;
      enqueue(poster);
    }
  }, { rootMargin: NEAR_SCREEN });
  waiting.add(poster);
  observer.observe(poster.thumb);
}

// Pauses a video and drops its source, which frees its decoder.
export function releaseVideoSource(video) {
  video.pause();
  video.removeAttribute('src');
  video.load();
}

function attachSource(poster) {
  const video = posterVideo(poster);
  if (!video.getAttribute('src')) video.setAttribute('src', poster.url);
}

function drawPoster(poster, video) {
  try {
    poster.canvas.getContext('2d').drawImage(video, 0, 0, poster.canvas.width, poster.canvas.height);
    poster.canvas.classList.add('poster-drawn');
  } catch {
    // a frame that cannot be drawn leaves the poster dark
  }
}

// The video element, made on first need: a media element is costly to create and lay out, and a
// long grid would pay for every thumbnail before its first screen shows.
function posterVideo(poster) {
  if (poster.video) return poster.video;
  const video = document.createElement('video');
  video.muted = true;
  video.loop = true;
  video.playsInline = true;
  video.preload = 'metadata';
  poster.video = video;
  poster.thumb.prepend(video);
  video.addEventListener('loadedmetadata', () => {
    const own = Number.isFinite(video.duration) && video.duration > 0 ? video.duration : 0;
    if (own > 0) poster.onDuration?.(own);
    const at = poster.taken ? null : poster.posterAt(own || poster.knownDuration());
    if (at !== null) video.currentTime = at;
    else if (!poster.taken) releaseSlot(poster);
  });
  video.addEventListener('seeked', () => {
    if (poster.taken) return;
    poster.taken = true;
    drawPoster(poster, video);
    setTimeout(() => {
      releaseSlot(poster);
      if (!poster.hovered) releaseVideoSource(video);
    }, POSTER_RELEASE_MS);
  });
  video.addEventListener('error', () => {
    if (!loading.has(poster)) return;
    releaseSlot(poster);
    releaseVideoSource(video);
  });
  return video;
}

function wireHoverPreview(poster) {
  const { thumb } = poster;
  thumb.addEventListener('pointerenter', () => {
    poster.hovered = true;
    thumb.classList.add('playing');
    attachSource(poster);
    Promise.resolve(poster.video.play()).catch(() => {});
  });
  thumb.addEventListener('pointerleave', () => {
    poster.hovered = false;
    thumb.classList.remove('playing');
    if (!poster.video) return;
    poster.video.pause();
    if (poster.taken) releaseVideoSource(poster.video);
  });
}

// Holds new loads back for a moment, as while the user types into a search: the start of a load
// would hold up the next keystroke's redraw.
export function holdPosterLoads(ms = 400) {
  heldUntil = Math.max(heldUntil, performance.now() + ms);
}

// Gives `thumb` a poster drawn onto `canvas` from the video at `url`.
//   posterAt(duration): the time of the poster frame, or null for none (the video then keeps
//     its source, so that it shows itself)
//   knownDuration(): the length to use when the video reports none
//   onDuration(duration): the video's own length, once known
//   hoverPreview: the video plays, muted and looped, while the pointer is over the thumbnail
export function clipPoster(thumb, canvas, { url, posterAt, knownDuration = () => 0, onDuration = null, hoverPreview = false }) {
  const poster = {
    thumb, canvas, url, posterAt, knownDuration, onDuration, video: null, taken: false, queued: false, hovered: false,
  };
  posterOf.set(thumb, poster);
  if (hoverPreview) wireHoverPreview(poster);
  observe(poster);
  return poster;
}

// Lets go of the posters of the thumbnails inside `root` (or of the given posters) before they
// leave the page: their sources, their slots and their places in the queue and the observer.
export function releasePosters(root) {
  const inside = Array.isArray(root) ? new Set(root) : null;
  const gone = (poster) => (inside ? inside.has(poster) : root.contains(poster.thumb));
  for (const poster of [...waiting]) {
    if (!gone(poster)) continue;
    waiting.delete(poster);
    observer?.unobserve(poster.thumb);
  }
  for (let i = queue.length - 1; i >= 0; i -= 1) {
    if (gone(queue[i])) queue.splice(i, 1)[0].queued = false;
  }
  for (const poster of [...loading]) {
    if (gone(poster)) loading.delete(poster);
  }
  const videos = inside ? [...inside].map((p) => p.video).filter(Boolean) : root.querySelectorAll('video');
  for (const video of videos) releaseVideoSource(video);
  pump();
}
