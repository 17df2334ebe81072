// The image cropper and the profile image uploads: a picture is cut to an avatar square or a
// banner strip on a canvas, encoded as WebP, stored in the backend's public bucket, and its
// address saved on the profile row (avatar and banner) or kept as the onboarding draft.
import { $, showToast } from '../helpers.js';
import { rawFetch, renderAvatarEl, sessionState, socialState } from './client.js';
import { MEDIA_BUCKET, publicObjectUrl } from './composer.js';
import { refreshPelkoSocial } from './feed.js';
import { patchOwnProfile } from './presence.js';
import { profileDrafts } from './profile.js';

export const CROP_KINDS = {
  avatar: { canvasW: 380, canvasH: 380, cropW: 280, cropH: 280, outW: 512, outH: 512, circle: true,
    title: 'Crop Profile Picture' },
  banner: { canvasW: 440, canvasH: 240, cropW: 400, cropH: 125, outW: 1280, outH: 400, circle: false,
    title: 'Crop Profile Banner' },
};
export const ZOOM_MIN = 1;
export const ZOOM_MAX = 3.5;
export const WHEEL_ZOOM_PER_UNIT = 0.0012;
export const MAX_UPLOAD_BYTES = 8 * 1024 * 1024;
export const IMAGE_TYPES = 'image/png,image/jpeg,image/webp,image/gif';

export function baseScaleOf(geo, imgW, imgH) {
  return Math.max(geo.cropW / imgW, geo.cropH / imgH);
}

export function clampZoom(zoom) {
  return Math.min(ZOOM_MAX, Math.max(ZOOM_MIN, zoom));
}

export function wheelZoom(zoom, deltaY) {
  return clampZoom(zoom - deltaY * WHEEL_ZOOM_PER_UNIT);
}

// How far the picture may move each way so the crop area stays on it.
export function offsetLimits(geo, imgW, imgH, baseScale, zoom) {
  const drawnW = imgW * baseScale * zoom;
  const drawnH = imgH * baseScale * zoom;
  return { drawnW, drawnH, maxX: Math.max(0, (drawnW - geo.cropW) / 2), maxY: Math.max(0, (drawnH - geo.cropH) / 2) };
}

export function clampOffsets(geo, imgW, imgH, baseScale, zoom, x, y) {
  const { maxX, maxY } = offsetLimits(geo, imgW, imgH, baseScale, zoom);
  return { x: Math.min(maxX, Math.max(-maxX, x)), y: Math.min(maxY, Math.max(-maxY, y)) };
}

// Where the picture lands on the output canvas: { x, y, w, h }.
export function outputRect(geo, drawnW, drawnH, offsetX, offsetY) {
  const cropLeft = (geo.canvasW - geo.cropW) / 2;
  const cropTop = (geo.canvasH - geo.cropH) / 2;
  const picLeft = geo.canvasW / 2 - drawnW / 2 + offsetX;
  const picTop = geo.canvasH / 2 - drawnH / 2 + offsetY;
  const rx = geo.outW / geo.cropW;
  const ry = geo.outH / geo.cropH;
  return { x: (picLeft - cropLeft) * rx, y: (picTop - cropTop) * ry, w: drawnW * rx, h: drawnH * ry };
}

export function uploadExtension(type) {
  const t = String(type || 'image/webp');
  if (t.includes('png')) return 'png';
  if (t.includes('jpeg')) return 'jpg';
  if (t.includes('gif')) return 'gif';
  return 'webp';
}

export function profileObjectPath(uid, kind, type, nowMs = Date.now()) {
  return `${uid}/${kind}_${nowMs}.${uploadExtension(type)}`;
}

// Refuses a picture above the limit (exactly the limit is accepted).
export function checkUploadSize(size) {
  if (size > MAX_UPLOAD_BYTES) throw new Error('Image must be under 8 MB.');
}

export async function uploadDesktopProfileBlob(picture, kind) {
  const token = sessionState.session?.access_token;
  const uid = socialState.profile?.id;
  if (!picture || !token || !uid) return null;
  checkUploadSize(picture.size);
  const type = picture.type || 'image/webp';
  const objectPath = profileObjectPath(uid, kind, type);
  const stored = await rawFetch(`/storage/v1/object/${MEDIA_BUCKET}/${objectPath}`, {
    method: 'POST', body: picture, headers: { 'Content-Type': type, 'x-upsert': 'true' },
  });
  if (!stored.ok) throw new Error(`Upload failed (${stored.status})`);
  return publicObjectUrl(objectPath);
}

// ---- The cropping dialog ----

export function openImageCropper(file, kind = 'avatar') {
  const modal = $('cropper-modal');
  const canvas = $('cropper-canvas');
  if (!modal || !canvas || !file) return Promise.resolve(null);
  const geo = CROP_KINDS[kind] || CROP_KINDS.avatar;
  const slider = $('cropper-zoom');
  const label = $('cropper-zoom-val');
  const ctx = canvas.getContext('2d');
  canvas.width = geo.canvasW;
  canvas.height = geo.canvasH;
  $('cropper-title').textContent = geo.title;
  $('cropper-sub').textContent = 'Drag to reposition • Scroll or slide to zoom';
  const objectUrl = URL.createObjectURL(file);
  const img = new Image();
  const s = { baseScale: 1, zoom: 1, x: 0, y: 0, drag: null };

  return new Promise((resolve) => {
    const removers = [];
    const on = (target, type, handler, opts) => {
      target.addEventListener(type, handler, opts);
      removers.push(() => target.removeEventListener(type, handler, opts));
    };
    const close = (result) => {
      URL.revokeObjectURL(objectUrl);
      modal.hidden = true;
      canvas.classList.remove('grabbing');
      for (const remove of removers.splice(0)) remove();
      resolve(result);
    };
    const showZoom = () => {
      slider.value = String(s.zoom);
      label.textContent = `${Math.round(s.zoom * 100)}%`;
    };
    const draw = () => {
      const w = img.naturalWidth;
      const h = img.naturalHeight;
      ({ x: s.x, y: s.y } = clampOffsets(geo, w, h, s.baseScale, s.zoom, s.x, s.y));
      const { drawnW, drawnH } = offsetLimits(geo, w, h, s.baseScale, s.zoom);
      ctx.fillStyle = '#06050d';
      ctx.fillRect(0, 0, geo.canvasW, geo.canvasH);
      ctx.drawImage(img, geo.canvasW / 2 - drawnW / 2 + s.x, geo.canvasH / 2 - drawnH / 2 + s.y, drawnW, drawnH);
      const left = (geo.canvasW - geo.cropW) / 2;
      const top = (geo.canvasH - geo.cropH) / 2;
      const area = new Path2D();
      if (geo.circle) area.arc(geo.canvasW / 2, geo.canvasH / 2, geo.cropW / 2, 0, Math.PI * 2);
      else area.rect(left, top, geo.cropW, geo.cropH);
      const veil = new Path2D();
      veil.rect(0, 0, geo.canvasW, geo.canvasH);
      veil.addPath(area);
      ctx.fillStyle = 'rgba(5, 4, 12, 0.7)';
      ctx.fill(veil, 'evenodd');
      ctx.strokeStyle = 'rgba(196, 181, 253, 0.92)';
      ctx.lineWidth = 2;
      ctx.stroke(area);
    };
    const apply = () => {
      const out = document.createElement('canvas');
      out.width = geo.outW;
      out.height = geo.outH;
      const { drawnW, drawnH } = offsetLimits(geo, img.naturalWidth, img.naturalHeight, s.baseScale, s.zoom);
      const r = outputRect(geo, drawnW, drawnH, s.x, s.y);
      out.getContext('2d').drawImage(img, r.x, r.y, r.w, r.h);
      out.toBlob((blob) => close(blob), 'image/webp', 0.92);
    };

    img.onload = () => {
      s.baseScale = baseScaleOf(geo, img.naturalWidth, img.naturalHeight);
      s.zoom = 1;
      s.x = 0;
      s.y = 0;
      showZoom();
      modal.hidden = false;
      draw();
    };
    img.onerror = () => close(null);

    on(canvas, 'pointerdown', (e) => {
      s.drag = { px: e.clientX, py: e.clientY, x: s.x, y: s.y };
      canvas.classList.add('grabbing');
    });
    on(window, 'pointermove', (e) => {
      if (!s.drag) return;
      const rect = canvas.getBoundingClientRect();
      const sx = geo.canvasW / Math.max(1, rect.width);
      const sy = geo.canvasH / Math.max(1, rect.height);
      s.x = s.drag.x + (e.clientX - s.drag.px) * sx;
      s.y = s.drag.y + (e.clientY - s.drag.py) * sy;
      draw();
    });
    on(window, 'pointerup', () => {
      s.drag = null;
      canvas.classList.remove('grabbing');
    });
    on(canvas, 'wheel', (e) => {
      e.preventDefault();
      s.zoom = wheelZoom(s.zoom, e.deltaY);
      showZoom();
      draw();
    }, { passive: false });
    on(slider, 'input', () => {
      s.zoom = clampZoom(Number(slider.value) || 1);
      label.textContent = `${Math.round(s.zoom * 100)}%`;
      draw();
    });
    on($('cropper-reset'), 'click', () => {
      s.zoom = 1;
      s.x = 0;
      s.y = 0;
      showZoom();
      draw();
    });
    on($('cropper-cancel'), 'click', () => close(null));
    on($('cropper-close'), 'click', () => close(null));
    on($('cropper-apply'), 'click', apply);
    img.src = objectUrl;
  });
}

// ---- Pickers ----

function takeFile(input) {
  const file = input.files?.[0] ?? null;
  input.value = '';
  return file;
}

const PICKERS = {
  avatar: { input: 'soc-pfp-file', busy: 'Uploading cropped profile picture…', done: 'Profile picture updated!',
    draft: 'avatarUrl', column: 'avatar_url' },
  banner: { input: 'soc-banner-file', busy: 'Uploading cropped profile banner…', done: 'Profile banner updated!',
    draft: 'bannerUrl', column: 'banner_url' },
};

async function pickProfileImage(kind) {
  const picker = PICKERS[kind];
  const file = takeFile($(picker.input));
  if (!file || !socialState.profile) return;
  const picture = await openImageCropper(file, kind);
  if (!picture) return;
  showToast(picker.busy);
  try {
    const url = await uploadDesktopProfileBlob(picture, kind);
    if (!url) return;
    profileDrafts[picker.draft] = url;
    await patchOwnProfile({ [picker.column]: url, updated_at: new Date().toISOString() });
    refreshPelkoSocial();
    showToast(picker.done);
  } catch (error) {
    showToast(error?.message ?? String(error), true);
  }
}

export async function handleOnboardingAvatarPick(prefix) {
  const file = takeFile($(`${prefix}-onb-av-file`));
  if (!file) return;
  const picture = await openImageCropper(file, 'avatar');
  if (!picture) return;
  const feedback = $(`${prefix}-onb-feedback`);
  const say = (text, ok) => {
    if (!feedback) return;
    feedback.textContent = text;
    feedback.classList.toggle('ok', ok);
    feedback.hidden = !text;
  };
  say('Uploading cropped photo…', true);
  try {
    const url = await uploadDesktopProfileBlob(picture, 'avatar');
    if (!url) return;
    profileDrafts.avatarUrl = url;
    const name = $(`${prefix}-onb-dname`)?.value.trim() || 'P';
    for (const id of ['soc-onb-av', 'gate-onb-av']) renderAvatarEl($(id), { avatar_url: url, display_name: name });
    say('', false);
    showToast('Cropped profile picture uploaded!');
  } catch (error) {
    say(error?.message ?? String(error), false);
  }
}

export function wireImagePickers() {
  $('soc-pfp-file')?.addEventListener('change', () => pickProfileImage('avatar'));
  $('soc-banner-file')?.addEventListener('change', () => pickProfileImage('banner'));
  for (const prefix of ['soc', 'gate']) {
    $(`${prefix}-onb-av-file`)?.addEventListener('change', () => handleOnboardingAvatarPick(prefix));
  }
}
