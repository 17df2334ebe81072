// Starting a video in this web view, for the stage's preview and the rendered export alike: a
// video of its own for each start, put at its start before it first plays, at any speed, asked
// again while its player missed the Play, and the time of the frame it shows.
import { releaseVideoSource } from '../widgets/clip-poster.js';
import { EXPORT_STALL_LIMIT_MS, EXPORT_STALL_TEXT } from './export-rules.js';

// How far the seek that starts a video at a slow or fast speed goes past its start when the video
// already stands there: a seek to where a video stands never reaches its player.
const START_STEP_S = 0.001;
// How long such a video may stand after Play before it is asked to play again.
const START_WAIT_MS = 50;
// How far past its start a video's time must go to count as moving (a seek's target and where
// the player stands may differ by less).
const MOVED_S = 0.005;

export const nextEvent = (target, event) => new Promise((resolve) => target.addEventListener(event, resolve, { once: true }));

const seekTo = (video, t) => {
  const seeked = nextEvent(video, 'seeked');
  video.currentTime = t;
  return seeked;
};

// A run of waits. Each races the run's end, which the owner gives (a Cancel, a Pause, a failure);
// most also have a limit of their own.
export function createRun() {
  let reject;
  let ended = false;
  const over = new Promise((_, no) => { reject = no; });
  over.catch(() => {});
  return {
    // the first end given stands
    end(why) {
      if (ended) return;
      ended = true;
      reject(why);
    },
    async wait(promise, limitMs = 0, limitText = EXPORT_STALL_TEXT) {
      let timer = null;
      const limit = limitMs > 0 ? new Promise((_, no) => { timer = setTimeout(() => no(limitText), limitMs); }) : null;
      try {
        return await Promise.race(limit ? [promise, over, limit] : [promise, over]);
      } finally {
        clearTimeout(timer);
      }
    },
  };
}

// In this web view a video whose sound goes through Web Audio often stands still for good when it
// plays on after a seek or after it sat paused, while a new one, put at its start before it first
// plays, starts every time: so a video is played from one start only, and playing from elsewhere
// is a new video.
// At a speed other than 1, a video takes its speed with a seek of its own the moment it first
// plays. A seek made as a video starts to play can hang the page for good (the web view's picture
// thread waits for the page's thread, which waits in the seek for the picture thread). Asked to
// play and paused again while our seek to the start is under way, the video keeps its speed and
// takes it once that seek is done, while it stands paused; it then plays with no seek after. Its
// player may miss that Play while the speed's seek is still under way: createStartNudge asks again.
// Resolves with { video, release } once the video was told to play.
export async function startVideoAt(run, { url, start, rate, preservePitch, graph, onMediaError }) {
  const video = document.createElement('video');
  video.crossOrigin = 'anonymous';
  video.playsInline = true;
  video.preload = 'auto';
  video.playbackRate = rate;
  video.defaultPlaybackRate = rate;
  if ('preservesPitch' in video) video.preservesPitch = preservePitch;
  video.addEventListener('error', onMediaError);
  const source = graph ? graph.ctx.createMediaElementSource(video) : null;
  source?.connect(graph.gain);
  const part = {
    video,
    release() {
      video.removeEventListener('error', onMediaError);
      source?.disconnect();
      releaseVideoSource(video);
    },
  };
  try {
    video.setAttribute('src', url);
    await run.wait(nextEvent(video, 'loadedmetadata'), EXPORT_STALL_LIMIT_MS);
    if (rate === 1) {
      await run.wait(seekTo(video, start), EXPORT_STALL_LIMIT_MS);
      while (video.readyState < 2) await run.wait(new Promise((resolve) => setTimeout(resolve, 20)), EXPORT_STALL_LIMIT_MS);
    } else {
      const asked = nextEvent(video, 'seeking').then(() => {
        // the pause ends this play's promise
        Promise.resolve(video.play()).catch(() => {});
        video.pause();
      });
      const first = Math.abs(video.currentTime - start) < START_STEP_S ? start + START_STEP_S : start;
      await run.wait(Promise.all([seekTo(video, first), asked]), EXPORT_STALL_LIMIT_MS);
    }
    await run.wait(Promise.resolve(video.play()), EXPORT_STALL_LIMIT_MS);
    return part;
  } catch (err) {
    part.release();
    throw err;
  }
}

// For a video startVideoAt started at another speed than 1: called on each frame until the
// video's time first moves past its start, it asks the video to play again whenever it has stood
// START_WAIT_MS since it was last asked.
export function createStartNudge(video, start, rate) {
  let askedAt = performance.now();
  let moved = rate === 1;
  return (now = performance.now()) => {
    if (moved || (moved = video.currentTime > start + MOVED_S)) return;
    if (now - askedAt < START_WAIT_MS) return;
    video.pause();
    Promise.resolve(video.play()).catch(() => {});
    askedAt = now;
  };
}

// The frames a video has presented since it last started to play (a seek starts the count
// again); undefined where the view does not count.
const presentedFrames = (video) => video.getVideoPlaybackQuality?.().totalVideoFrames;

// The frame rate a video states for its picture, 0 while it states none (a video started at
// another speed than 1 may never state it).
export const statedFrameRate = (video) => video.videoTracks?.[0]?.configuration?.framerate || 0;

// A 16×9 copy of the picture a video shows, to tell when it changes; null while it shows none.
function pictureSample(video, pen) {
  try {
    pen.clearRect(0, 0, 16, 9);
    pen.drawImage(video, 0, 0, 16, 9);
    const pixels = pen.getImageData(0, 0, 16, 9).data;
    return pixels[3] === 0 ? null : pixels;
  } catch {
    // a picture that cannot be read leaves the count of frames to tell
    return null;
  }
}

// Whether a video's picture has changed since the last call: null while it shows none or cannot
// be read.
function pictureChanges(video) {
  const canvas = document.createElement('canvas');
  canvas.width = 16;
  canvas.height = 9;
  const pen = canvas.getContext('2d', { willReadFrequently: true });
  let last = pictureSample(video, pen);
  return () => {
    const seen = pictureSample(video, pen);
    if (!seen) return null;
    const changed = last !== null && seen.some((value, k) => value !== last[k]);
    last = seen;
    return changed;
  };
}

// A picture that stood this long (or two and a half of its frames, if longer) and came back this
// many frames, or frames' worth of play, behind the player's clock may show a frame the player
// held back rather than the clock's: its next change says which.
const STOOD_MS = 200;
const BEHIND_FRAMES = 6;
// A picture that stood this many of its frames' time at the play rate is late with the next.
const OVERDUE_FRAMES = 2;

// The source time of the frame a video started at `start` (at `rate`, with `frameRate` frames a
// second when known) shows, asked at page-frame times from when it was told to play. This web
// view's video, with its sound going through Web Audio, reports a time about a second of playing
// ahead of its picture, and jumps there as it starts, before its picture moves: that time less the
// jump is the player's clock for its picture, which the picture follows unless it stalls.
// - The picture stands at the start until it changes while the video plays, or until the video
//   has presented a frame after the start's (it counts a frame or so late).
// - It then left the start's frame since the last look that saw it stand: the player's clock,
//   which paces the frames, stands between the next frame and that plus the time played since
//   that look, and is taken three quarters of the way on, as the picture painted after this look
//   runs on meanwhile. From there it runs at the play rate while the video plays, never behind
//   the frames the video counts, and never past the player's clock until the video's end.
// - The time returned follows that clock while the picture moves, gaining on it at most a frame's
//   worth of play in a look so that it moves on smoothly. While the picture stands (a player that
//   stalls, or that the page keeps waiting) it goes no further than a frame past where it was when
//   the picture last changed, and no further at all once that next frame is overdue.
// - A change of the picture the video's count does not confirm is a frame it presented before the
//   last look, seen late (as the player stalls, or as its count lags in steady play): the picture
//   stands no further than a frame's worth of play past the last confirmed change, not at the clock.
// - After a long stand the player may first show a frame or two it held back before it jumps to
//   its clock: so a change that ends a stand the clock ran far from moves the time by a frame's
//   worth only, and the next change lets it catch up.
// The picture is told to change by its pixels, or, where it cannot be read, by the frames the
// video counts.
export function createShownFrameClock(video, start, rate, frameRate = 0) {
  let fps = frameRate;
  // the time of the frame `frames` after the start's; the start while the frame rate is unknown
  const frameTime = (frames) => {
    fps ||= statedFrameRate(video);
    return fps > 0 ? (Math.floor(start * fps + 1e-6) + frames) / fps : start;
  };
  // how far a frame's play moves the time
  const frameWorth = () => (fps > 0 ? rate / fps : 0);
  const reportedAtStart = video.currentTime;
  const changes = pictureChanges(video);
  let standing = performance.now();   // when the picture was last seen at the start
  let lead = 0;   // how far the reported time ran ahead of the picture while it stood at the start
  // once the picture moved: the clock and the time returned at `at`, the frames counted, and the
  // time returned and the look's time when the picture last changed
  let shown = null;
  const at = (now) => {
    const count = presentedFrames(video);
    const seen = changes();
    if (!shown) {
      // a picture that changes before the video presented a frame in play shows where a seek of
      // its start landed
      const moved = seen && count !== 0;
      if (!moved && !(count === undefined ? video.currentTime !== reportedAtStart : count > 1)) {
        standing = now;
        lead = Math.max(0, video.currentTime - start);
        return start;
      }
      // as it stood at that look; the time returned moves on from the start there, at this
      // look's change
      shown = { clock: frameTime(1) - ((now - standing) / 4000) * rate, t: start, at: standing, count: null, held: start, changedAt: now };
    }
    // with neither the picture nor a count to tell, the clock is all there is; a picture that
    // changed while the count stood shows a frame presented before the last look, seen late
    const changed = (seen ?? true) && (count === undefined || count !== shown.count);
    const seenLate = seen === true && !changed;
    shown.count = count;
    if (now > shown.at && !video.paused) {
      const played = ((now - shown.at) / 1000) * rate;
      shown.clock = Math.max(shown.clock + played, frameTime((count ?? 0) - 1));
      // the player's own clock for its picture, less the lead, where that time still runs
      const reported = video.currentTime;
      const reportedRuns = !video.ended && reported < (video.duration || Infinity) - 0.1;
      if (reportedRuns) shown.clock = Math.min(shown.clock, reported - lead);
      const worth = frameWorth() || played;
      const frame = fps > 0 ? 1 / fps : worth;
      const frameMs = (1000 * frame) / rate;   // how long a frame shows at the play rate
      const standingMs = now - shown.changedAt;
      // a frame on from the last change is where the next is due, until it is overdue; an ended
      // video shows its last frame for good
      const due = shown.held + (standingMs <= OVERDUE_FRAMES * frameMs ? frame : 0);
      let to = video.ended ? shown.clock : Math.min(shown.clock, due);
      // as far as a picture back from a stand, or a change the count has yet to confirm, lets the
      // playhead go: a frame's play past the last confirmed change
      const frameOnFromHeld = Math.min(shown.clock, shown.held + worth);
      if (changed) {
        const stood = standingMs > Math.max(STOOD_MS, 2.5 * frameMs);
        const backFromStand = stood && shown.clock - shown.held > BEHIND_FRAMES * Math.max(worth, frame);
        to = backFromStand ? frameOnFromHeld : shown.clock;
      } else if (seenLate) {
        to = frameOnFromHeld;
      }
      shown.t = Math.max(shown.t, Math.min(to, shown.t + played + worth));
      shown.at = now;
    }
    if (changed) {
      shown.held = shown.t;
      shown.changedAt = now;
    }
    return shown.t;
  };
  return {
    at: (now = performance.now()) => at(now),
    // whether the picture has left the start (as last asked)
    moved: () => shown !== null,
    // whether the picture has caught up with the reported time (at the clip's end, where that
    // time stands), as last asked: asking again would look at the picture twice in a frame
    caughtUp: () => (shown ? shown.t : start) >= video.currentTime,
  };
}
