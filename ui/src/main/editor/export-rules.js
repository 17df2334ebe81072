// The export's rules, free of the DOM: whether a project needs rendering, which clips can be
// trimmed losslessly, the recorder format, the output frame, the span that plays, the progress
// figure, the stall watchdog and the texts of a failed render.
import { num } from './edit-rules.js';

const isSet = (v) => typeof v === 'string' && v !== '' && v !== 'none';

export function projectHasCompositedEdits(proj) {
  if (!proj) return false;
  if ((proj.textLayers ?? []).length || (proj.deletedRanges ?? []).length) return true;
  if (Object.keys(proj.cutTransitions ?? {}).length) return true;
  if (isSet(proj.transition?.inType) || isSet(proj.transition?.outType)) return true;
  const an = proj.animation ?? {};
  if (isSet(an.inType) || isSet(an.outType) || isSet(an.comboType)) return true;
  if (isSet(proj.effect?.type) || isSet(proj.filter?.type)) return true;
  // a few hundredths of slack, so 1.02 and volume 101 stay lossless whatever the float rounding
  if (Math.abs(num(proj.speed?.rate, 1) - 1) > 0.02 + 1e-9) return true;
  const au = proj.audio ?? {};
  if (au.muted || Math.abs(num(au.volume, 100) - 100) > 1 + 1e-9) return true;
  if (num(au.fadeIn, 0) > 0 || num(au.fadeOut, 0) > 0) return true;
  const tr = proj.transform ?? {};
  if (num(tr.scale, 100) !== 100 || num(tr.x, 0) !== 0 || num(tr.y, 0) !== 0 || num(tr.rotate, 0) !== 0) return true;
  if (tr.flipH || tr.flipV || num(tr.opacity, 100) !== 100) return true;
  if (Object.values(proj.adjust ?? {}).some((v) => num(v, 0) !== 0)) return true;
  return (proj.aspect || '16:9') !== '16:9';
}

// A lossless trim copies the samples of an MP4 file of the library; a local import or any other
// container is rendered.
export function canTrimLosslessly(clip) {
  return Boolean(clip) && !clip.objectUrl && /\.mp4$/i.test(String(clip.file_path ?? ''));
}

export const RECORDER_FORMATS = [
  { mimeType: 'video/mp4;codecs=avc1.42E01E,mp4a.40.2', extension: 'mp4' },
  { mimeType: 'video/mp4', extension: 'mp4' },
  { mimeType: 'video/webm;codecs=vp9,opus', extension: 'webm' },
  { mimeType: 'video/webm;codecs=vp8,opus', extension: 'webm' },
  { mimeType: 'video/webm', extension: 'webm' },
];

// The first format the recorder supports; { mimeType: null, extension: 'webm' } when none is.
export function chooseRecorderFormat(isTypeSupported) {
  for (const f of RECORDER_FORMATS) {
    try {
      if (isTypeSupported(f.mimeType)) return { ...f };
    } catch {
      // a recorder that throws on a type does not support it
    }
  }
  return { mimeType: null, extension: 'webm' };
}

export function exportFrameSize(aspect) {
  if (aspect === '9:16') return { width: 720, height: 1280 };
  if (aspect === '1:1') return { width: 1080, height: 1080 };
  return { width: 1280, height: 720 };
}

// A project's pixel value (text size, padding) on a frame cw pixels wide.
export const exportScale = (cw) => cw / 640;
export const exportFontPx = (fontSize, cw) => Math.round(num(fontSize, 28) * exportScale(cw));

// The source span a rendered export plays.
export function exportSpan(proj, edDuration) {
  const tIn = num(proj?.trimIn, 0);
  const tOut = Math.max(tIn + 0.2, num(proj?.trimOut, 0) || edDuration || 0);
  return { tIn, tOut, span: Math.max(0.2, tOut - tIn) };
}

// Percent shown while rendering: never 100 before the file is saved.
export function exportProgress(t, tIn, span) {
  return Math.min(99, Math.max(0, Math.round(((t - tIn) / span) * 100)));
}

export const EXPORT_STALL_LIMIT_MS = 10000;
export const EXPORT_STALL_TEXT = 'Export stopped: the video stopped playing';

// Ends a rendered export whose video time stands still: feed it the video time at every
// frame; it answers true once the time has not moved for `limitMs` of the given clock.
export function createStallWatchdog(now, limitMs = EXPORT_STALL_LIMIT_MS) {
  let lastTime = null;
  let since = now();
  return {
    stalled(videoTime) {
      const at = now();
      if (videoTime !== lastTime) {
        lastTime = videoTime;
        since = at;
        return false;
      }
      return at - since >= limitMs;
    },
  };
}

export const EXPORT_SOUND_LOST_TEXT = 'Export stopped: the sound output was lost (no sound device is available)';

// The text for a media error of the stage video that is not the sound's.
export function mediaErrorText(message) {
  const cause = String(message ?? '').trim();
  return cause ? `Export stopped: the clip could not be played: ${cause}` : 'Export stopped: the clip could not be played';
}

// A recording whose length is not the edit's (within half a second) is a failed export; the
// text that says so, or null.
export function exportLengthFault(seconds, expected) {
  if (Number.isFinite(seconds) && Math.abs(seconds - expected) <= 0.5) return null;
  const got = Number.isFinite(seconds) ? `${seconds.toFixed(1)} s` : 'an unknown length';
  return `Export failed: the recording lasts ${got} where the edit lasts ${expected.toFixed(1)} s`;
}
