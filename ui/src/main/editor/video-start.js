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

// The source time of the frame a video started at tIn shows. This web view's video, with its
// sound going through Web Audio, reports a time about a second of playing ahead of the frame it
// shows (and draws) as it starts to play. The frames cannot run ahead of the time played since the
// reported time first moved, so whatever the reported time is ahead of that is the lead, taken
// off; once the reported time has reached the end, the shown frame goes on at the play rate.
export function createShownFrameClock(tIn, rate, startReported) {
  let lead = 0;
  let origin = null;   // when the reported time first moved
  let last = null;   // { reported, shown, at } at the last advance
  return {
    at(reported, now, ended) {
      if (origin === null && reported !== startReported) origin = now;
      const ahead = origin === null ? 0 : reported - tIn - ((now - origin) / 1000) * rate;
      if (ahead > 0.1 && ahead > lead) lead = ahead;
      if (last && ended && lead > 0) {
        // the reported time stands at the end; the frames still come
        return Math.min(last.reported, last.shown + ((now - last.at) / 1000) * rate);
      }
      const shown = Math.max(tIn, reported - lead);
      if (!last || reported !== last.reported) last = { reported, shown, at: now };
      return shown;
    },
    caughtUp() {
      return !last || lead === 0 || last.shown + ((performance.now() - last.at) / 1000) * rate >= last.reported;
    },
  };
}
