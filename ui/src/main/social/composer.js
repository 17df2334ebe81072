// The composer: the "Publish Clip" card of the feed pane. A saved clip is read through the back
// end, uploaded to the backend's storage, and a post row pointing at its public address is
// inserted; without a clip the post is a highlight card.
import { hasBridge, invoke } from '../bridge.js';
import { $, showToast } from '../helpers.js';
import { FPS_META, RES_META, state } from '../prefs.js';
import { getActiveQualityProfile } from '../profiles.js';
import { rawFetch, sbFetch, socialBackend } from './client.js';
import { refreshPelkoSocial, signedInProfile } from './feed.js';
import { requireSocialAuth } from './gate.js';
import { switchSocialSubView } from './tab.js';

export const CLIP_POST_DURATION_SECS = 30;
export const COMPOSER_GAMES = ['VALORANT', 'Roblox', 'Counter-Strike 2', 'Apex Legends', 'Minecraft', 'Fortnite', 'Pelko Studio'];
export const MEDIA_BUCKET = 'pelko-media';

// "{file name} ({size} MB)" with the size in MiB to one decimal.
export function clipOptionLabel(clip) {
  return `${clip.file_name} (${((Number(clip.size_bytes) || 0) / 1048576).toFixed(1)} MB)`;
}

// A title from a clip's file name: no final ".mp4" (any case), "_" as blanks.
export function composerTitleFromFile(fileName) {
  return String(fileName ?? '').replace(/\.mp4$/i, '').replace(/_/g, ' ');
}

// The short name of the encoder that runs ("NVIDIA NVENC (H.264)" -> "NVENC"); none when none runs.
export function encoderLabelOf(activeEncoder) {
  const name = String(activeEncoder ?? '').trim();
  if (/NVENC/i.test(name)) return 'NVENC';
  if (/\bAMF\b/i.test(name)) return 'AMF';
  return name;
}

// The post's label: the edited capture profile's resolution and frame rate, and the encoder that
// runs when one does.
export function resolutionLabelOf(profile, activeEncoder = null) {
  const res = (RES_META[profile?.resolution] ?? RES_META.Native).label;
  const fps = (FPS_META[profile?.framerate] ?? FPS_META.Fps60).label;
  const encoder = encoderLabelOf(activeEncoder);
  return encoder ? `${res} • ${fps} • ${encoder}` : `${res} • ${fps}`;
}

export function publicObjectUrl(objectPath) {
  return `${socialBackend.url}/storage/v1/object/public/${MEDIA_BUCKET}/${objectPath}`;
}

export function clipObjectPath(uid, nowMs = Date.now()) {
  return `${uid}/${nowMs}_clip.mp4`;
}

export function populateComposerClipsDropdown() {
  const select = $('soc-comp-clip');
  if (!select) return;
  const chosen = select.value;
  select.textContent = '';
  const none = document.createElement('option');
  none.value = '';
  none.textContent = 'Highlight Post (No local video attached)';
  select.appendChild(none);
  for (const clip of Array.isArray(state.clips) ? state.clips : []) {
    const option = document.createElement('option');
    option.value = String(clip.file_path ?? '');
    option.textContent = clipOptionLabel(clip);
    select.appendChild(option);
  }
  select.value = [...select.options].some((o) => o.value === chosen) ? chosen : '';
}

export function isComposerOpen() {
  return !$('soc-composer').hidden;
}

export function closeSocialComposer() {
  $('soc-composer').hidden = true;
}

export function openSocialComposer(clip = null) {
  if (!requireSocialAuth()) return;
  switchSocialSubView('feed');
  populateComposerClipsDropdown();
  $('soc-composer').hidden = false;
  if (clip?.file_path) {
    const select = $('soc-comp-clip');
    select.value = [...select.options].some((o) => o.value === clip.file_path) ? clip.file_path : '';
    const title = $('soc-comp-title');
    if (!title.value) title.value = composerTitleFromFile(clip.file_name);
  }
  $('soc-comp-title').focus();
}

function setStatus(text) {
  $('soc-comp-status').textContent = text;
}

// Reads the clip through the back end and stores it; returns the public address.
async function uploadClip(clipPath, uid) {
  setStatus('Uploading MP4 to Supabase Storage…');
  const reply = await invoke('read_clip_file_bytes', { filePath: clipPath });
  const bytes = reply instanceof ArrayBuffer ? new Uint8Array(reply) : Uint8Array.from(reply ?? []);
  const objectPath = clipObjectPath(uid);
  const stored = await rawFetch(`/storage/v1/object/${MEDIA_BUCKET}/${objectPath}`, {
    method: 'POST', body: bytes, headers: { 'Content-Type': 'video/mp4', 'x-upsert': 'true' },
  });
  if (!stored.ok) throw new Error(`Clip upload failed: ${stored.text}`);
  return publicObjectUrl(objectPath);
}

export async function publishComposerPost() {
  if (!requireSocialAuth()) return;
  const titleField = $('soc-comp-title');
  const title = titleField.value.trim();
  const caption = $('soc-comp-caption').value.trim();
  const game = $('soc-comp-game').value || 'VALORANT';
  const clipPath = $('soc-comp-clip').value;
  if (!title) {
    showToast('Enter a title for your clip post', true);
    titleField.focus();
    return;
  }
  const button = $('btn-soc-publish');
  button.disabled = true;
  try {
    const me = signedInProfile();
    let videoUrl = '';
    if (clipPath && hasBridge()) videoUrl = await uploadClip(clipPath, me.id);
    setStatus('Publishing to Pelko Social feed…');
    await sbFetch('/rest/v1/social_posts', {
      method: 'POST',
      body: {
        author_id: me.id, title, caption, game_tag: game, video_url: videoUrl,
        duration_secs: CLIP_POST_DURATION_SECS, resolution_label: resolutionLabelOf(getActiveQualityProfile(), state.activeEncoder),
      },
    });
    titleField.value = '';
    $('soc-comp-caption').value = '';
    $('soc-comp-clip').value = '';
    closeSocialComposer();
    setStatus('');
    await refreshPelkoSocial();
    showToast('Published clip to Pelko Social!');
  } catch (error) {
    setStatus('');
    showToast(error?.message ?? String(error), true);
  } finally {
    button.disabled = false;
  }
}

export function wireComposer() {
  const games = $('soc-comp-game');
  for (const game of COMPOSER_GAMES) {
    const option = document.createElement('option');
    option.value = game;
    option.textContent = game;
    games.appendChild(option);
  }
  games.value = COMPOSER_GAMES[0];
  $('btn-soc-comp-cancel').addEventListener('click', closeSocialComposer);
  $('btn-soc-publish').addEventListener('click', publishComposerPost);
  $('btn-soc-post-clip').addEventListener('click', () => {
    if (isComposerOpen()) closeSocialComposer();
    else openSocialComposer();
  });
  $('soc-your-clip').addEventListener('click', () => openSocialComposer());
}
