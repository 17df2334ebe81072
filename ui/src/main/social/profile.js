// Full-page profiles: which profile is shown, its hero with a live preview of unsaved edits, the
// tabs with clips, liked, saved and network lists, and the editor of the own profile row.
import { $, showToast } from '../helpers.js';
import { switchTab } from '../neighbours/shell.js';
import { cleanHandle, escHtml, providerLabel, renderAvatarEl, safeNetworkUrl, socialState } from './client.js';
import { avatarLetter, myFollowSet, refreshPelkoSocial, renderPostCardHtml, signedInProfile } from './feed.js';
import {
  DESKTOP_CONN_PLATFORMS, computeStatusExpiryIso, getActiveStatusInfo, normalizePresence, openStatusModal,
  patchOwnProfile, readDesktopConnInputs, renderDesktopConnChipsHtml,
} from './presence.js';
import { switchSocialSubView } from './tab.js';

export const DEFAULT_BANNER_COLOR = '#8b5cf6';
export const BANNER_SWATCHES = ['#8b5cf6', '#ff4655', '#38bdf8', '#22d3a0', '#f59e0b', '#ec4899'];
export const PROFILE_TABS = ['clips', 'liked', 'saved', 'network', 'edit'];
const OWN_ONLY_TABS = ['saved', 'edit'];

// The own profile's pending avatar, banner and banner colour (brought to the saved row at every
// account sync; the save writes them).
export const profileDrafts = { avatarUrl: '', bannerUrl: '', bannerColor: DEFAULT_BANNER_COLOR };

// What each editor field and draft was last given from the saved row, and whose row that was. A
// value that still holds it is untouched and follows the row at the next account sync (which comes
// after every load of the social data: a new picture, a tab switch, the refresh button); one that
// differs is an edit not yet saved, and stays.
const filledFromRow = { profileId: null, values: new Map() };

// Gives one value (a field: { get, set }) the saved one, unless it holds an unsaved edit or is
// being typed in.
function followSavedRow(key, saved, field, typing = false) {
  const current = field.get();
  const untouched = !filledFromRow.values.has(key) || current === filledFromRow.values.get(key);
  if (untouched && !typing) {
    field.set(saved);
    filledFromRow.values.set(key, field.get());
  } else if (current === saved) {
    filledFromRow.values.set(key, saved);  // the edit is what was saved
  }
}

// Another account's row: everything follows it.
function startFilling(profile) {
  if (filledFromRow.profileId === (profile?.id ?? null)) return;
  filledFromRow.profileId = profile?.id ?? null;
  filledFromRow.values.clear();
}

// A save just made: the edits are the row now, and everything follows it again.
function forgetUnsavedEdits() {
  filledFromRow.values.clear();
}

export function resetProfileDrafts(profile) {
  startFilling(profile);
  const draft = (key) => ({ get: () => profileDrafts[key], set: (value) => { profileDrafts[key] = value; } });
  followSavedRow('avatarUrl', profile?.avatar_url || '', draft('avatarUrl'));
  followSavedRow('bannerUrl', profile?.banner_url || '', draft('bannerUrl'));
  followSavedRow('bannerColor', profile?.banner_color || DEFAULT_BANNER_COLOR, draft('bannerColor'));
}

const isColor = (value) => /^#[0-9a-f]{6}$/i.test(String(value ?? ''));

export function getViewedProfile() {
  const own = socialState.profile;
  const id = socialState.viewedProfileId;
  if (id && id !== own?.id) return socialState.creators.find((c) => c.id === id) ?? null;
  return own ?? null;
}

export function openFullPageProfile(uid = null, tab = 'clips') {
  socialState.viewedProfileId = uid || socialState.profile?.id || null;
  socialState.profileTab = tab;
  switchTab('social');
  switchSocialSubView('account');
  switchFullProfileTab(tab);
  const scroller = $('social-center-scroll');
  if (scroller) scroller.scrollTo({ top: 0, behavior: 'instant' });
}

export function switchFullProfileTab(tab) {
  socialState.profileTab = PROFILE_TABS.includes(tab) ? tab : 'clips';
  for (const button of document.querySelectorAll('[data-fptab]')) {
    button.classList.toggle('active', button.dataset.fptab === socialState.profileTab);
  }
  for (const name of PROFILE_TABS) {
    const panel = $(`fp-panel-${name}`);
    if (panel) panel.hidden = name !== socialState.profileTab;
  }
}

// The banner: the picture (when its address is safe) over a dark ground, else the gradient.
export function applyDesktopBannerPreview(element, bannerUrl, color = DEFAULT_BANNER_COLOR) {
  if (!element) return;
  const url = safeNetworkUrl(String(bannerUrl ?? '').replace(/"/g, ''));
  const tint = isColor(color) ? color : DEFAULT_BANNER_COLOR;
  if (url) {
    element.style.backgroundImage = `url("${url.replace(/["\\\n]/g, '')}")`;
    element.style.backgroundColor = '#0b0818';
  } else {
    element.style.backgroundImage = `linear-gradient(135deg, ${tint} 0%, #312e81 58%, #0ea5e9 100%)`;
    element.style.backgroundColor = '';
  }
}

const fieldValue = (id) => String($(id)?.value ?? '');

function setText(id, text) {
  const el = $(id);
  if (el) el.textContent = text;
}

export function refreshDesktopProfileLivePreview() {
  const viewed = getViewedProfile();
  if (!viewed) return;
  const own = socialState.profile;
  const isMe = Boolean(own) && viewed.id === own.id;
  let v;
  if (isMe) {
    const saved = getActiveStatusInfo(own);
    v = {
      name: (fieldValue('soc-edit-dname') || own.display_name || 'Player').trim(),
      handle: (fieldValue('soc-edit-uname') || own.username || 'player').trim(),
      game: (fieldValue('soc-edit-game') || own.favorite_game || 'VALORANT').trim(),
      bio: fieldValue('soc-edit-bio').trim(),
      avatar: profileDrafts.avatarUrl,
      banner: profileDrafts.bannerUrl,
      color: profileDrafts.bannerColor,
      presence: normalizePresence(fieldValue('soc-edit-presence') || own.presence_state),
      emoji: fieldValue('soc-edit-status-emoji') || own.status_emoji || '🎮',
      statusText: fieldValue('soc-edit-status').trim(),
      remaining: saved.remaining,
      connections: readDesktopConnInputs(),
    };
    v.showStatus = Boolean(v.statusText);
  } else {
    const info = getActiveStatusInfo(viewed);
    v = {
      name: viewed.display_name || 'Player', handle: viewed.username || 'player', game: viewed.favorite_game || 'VALORANT',
      bio: String(viewed.bio ?? '').trim(), avatar: viewed.avatar_url, banner: viewed.banner_url,
      color: viewed.banner_color || DEFAULT_BANNER_COLOR, presence: info.presence, emoji: info.emoji,
      statusText: info.text, remaining: info.remaining, connections: viewed.connections, showStatus: info.active,
    };
  }
  renderAvatarEl($('soc-prof-avatar-box'), { avatar_url: v.avatar, display_name: v.name, username: v.handle });
  applyDesktopBannerPreview($('soc-prof-banner'), v.banner, v.color);
  const clear = $('btn-soc-banner-clear');
  if (clear) clear.hidden = !profileDrafts.bannerUrl;
  setText('soc-prof-display', v.name || 'Player');
  setText('soc-prof-handle-txt', `@${v.handle || 'player'}`);
  setText('fp-game-badge', v.game || 'Gaming');
  setText('soc-prof-bio-txt', v.bio
    || (isMe ? 'Click Edit Profile to add a bio and link your socials.' : 'Clipping on Pelko Studio.'));
  const dot = $('fp-presence-dot');
  if (dot) dot.className = `soc-pres-dot ${v.presence}`;
  const bubble = $('fp-status-bubble');
  if (bubble) bubble.hidden = !v.showStatus;
  setText('fp-status-emoji', v.emoji || '🎮');
  setText('fp-status-text', v.statusText);
  setText('fp-status-timer', v.remaining);
  const chips = $('soc-prof-conns-preview');
  if (chips) {
    chips.innerHTML = renderDesktopConnChipsHtml(v.connections, 7);
    chips.hidden = !chips.innerHTML;
  }
  for (const swatch of document.querySelectorAll('#soc-banner-swatches [data-color]')) {
    swatch.classList.toggle('active', swatch.dataset.color === profileDrafts.bannerColor);
  }
}

// The lists of a profile from the loaded data only, in loaded order.
export function profileLists(viewedId, { posts, follows, bookmarks }, isOwn) {
  return {
    clips: posts.filter((p) => p.author_id === viewedId),
    liked: posts.filter((p) => (p.post_likes || []).some((l) => l.user_id === viewedId)),
    saved: isOwn ? posts.filter((p) => bookmarks.has(p.id)) : [],
    followers: follows.filter((f) => f.following_id === viewedId).map((f) => f.follower_id),
    following: follows.filter((f) => f.follower_id === viewedId).map((f) => f.following_id),
  };
}

function emptyCard(bold, hint = '') {
  return `<div class="soc-empty-card"><b>${escHtml(bold)}</b>${hint ? `<span>${escHtml(hint)}</span>` : ''}</div>`;
}

function networkRowsHtml(ids, myUid, followSet, emptyText) {
  const rows = ids.map((id) => socialState.creators.find((c) => c.id === id)).filter(Boolean);
  if (!rows.length) return `<div class="fp-net-empty">${escHtml(emptyText)}</div>`;
  return rows.map((c) => {
    const info = getActiveStatusInfo(c);
    const tail = info.active ? `${info.emoji} ${info.text}` : (c.favorite_game || 'VALORANT');
    const url = safeNetworkUrl(c.avatar_url);
    const following = followSet.has(c.id);
    const action = c.id === myUid
      ? '<span class="fp-net-you">You</span>'
      : `<button type="button" class="soc-btn ${following ? 'following' : ''}" data-soc-follow="${escHtml(c.id)}">${following ? 'Following ✓' : '+ Follow'}</button>`;
    return `<div class="fp-net-row">
  <button type="button" class="fp-net-id" data-soc-open-profile="${escHtml(c.id)}">
    <span class="soc-av small">${url ? `<img src="${escHtml(url)}" alt="">` : escHtml(avatarLetter(c))}<span class="soc-pres-dot ${info.presence}"></span></span>
    <span class="fp-net-text"><b>${escHtml(c.display_name || c.username || 'Player')}</b><span>@${escHtml(c.username || '')} • ${escHtml(tail)}</span></span>
  </button>${action}
</div>`;
  }).join('');
}

// The chrome, counters, grids and lists of a shown profile.
function renderProfileContent(profile, isOwn) {
  for (const id of ['fp-owner-banner-actions', 'fp-tab-btn-saved', 'fp-tab-btn-edit']) {
    const el = $(id);
    if (el) el.hidden = !isOwn;
  }
  const visitor = $('fp-visitor-banner-actions');
  if (visitor) visitor.hidden = isOwn;
  $('btn-soc-upload-pfp')?.classList.toggle('readonly', !isOwn);
  if (!isOwn && OWN_ONLY_TABS.includes(socialState.profileTab)) socialState.profileTab = 'clips';
  const myUid = signedInProfile()?.id ?? null;
  const followSet = myFollowSet(socialState.follows, myUid);
  const follow = $('btn-fp-follow');
  if (follow && !isOwn) {
    const following = followSet.has(profile.id);
    follow.dataset.socFollow = profile.id;
    follow.textContent = following ? 'Following ✓' : '+ Follow';
    follow.classList.toggle('solid', !following);
  }
  const lists = profileLists(profile.id, socialState, isOwn);
  setText('soc-stat-posts', String(lists.clips.length));
  setText('soc-stat-followers', String(lists.followers.length));
  setText('soc-stat-following', String(lists.following.length));
  setText('fp-cnt-clips', String(lists.clips.length));
  setText('fp-cnt-liked', String(lists.liked.length));
  setText('fp-cnt-saved', String(lists.saved.length));
  setText('fp-net-flwrs-cnt', String(lists.followers.length));
  setText('fp-net-flwng-cnt', String(lists.following.length));
  const cards = (posts) => posts.map((p) => renderPostCardHtml(p, myUid, followSet)).join('');
  $('fp-clips-grid').innerHTML = lists.clips.length ? cards(lists.clips) : (isOwn
    ? emptyCard('No clips published yet', 'Hit + Post Clip on Home to share your first gameplay highlight.')
    : emptyCard('No clips published yet', "This player hasn't posted any clips yet."));
  $('fp-liked-grid').innerHTML = lists.liked.length ? cards(lists.liked) : emptyCard('No liked clips yet.');
  $('fp-saved-grid').innerHTML = lists.saved.length ? cards(lists.saved)
    : emptyCard('Click 🔖 Save on any clip in the feed to bookmark it here.');
  $('fp-net-followers').innerHTML = networkRowsHtml(lists.followers, myUid, followSet, 'No followers yet.');
  $('fp-net-following').innerHTML = networkRowsHtml(lists.following, myUid, followSet, 'Not following anyone yet.');
  switchFullProfileTab(socialState.profileTab);
}

export function renderViewedProfileLists() {
  const viewed = getViewedProfile();
  if (viewed) renderProfileContent(viewed, viewed.id === socialState.profile?.id);
}

function setField(id, value) {
  const el = $(id);
  if (!el) return;
  followSavedRow(id, value, { get: () => el.value, set: (v) => { el.value = v; } }, document.activeElement === el);
}

// The full-page step of an account sync: provider badge, the own editor and drafts from the saved
// row (edits not yet saved stay), the live preview, then the content.
export function renderFullPageProfileContent(viewed, isOwn) {
  if (!viewed) return;
  const own = socialState.profile;
  setText('soc-prof-provider-badge', providerLabel(viewed.auth_provider));
  if (isOwn) {
    resetProfileDrafts(own);
    const info = getActiveStatusInfo(own);
    setField('soc-edit-dname', own.display_name || '');
    setField('soc-edit-uname', own.username || '');
    setField('soc-edit-game', own.favorite_game || 'VALORANT');
    setField('soc-edit-status', info.active ? info.text : '');
    setField('soc-edit-status-emoji', own.status_emoji || '🎮');
    setField('soc-edit-presence', normalizePresence(own.presence_state));
    setField('soc-edit-bio', own.bio || '');
    const connections = own.connections && typeof own.connections === 'object' ? own.connections : {};
    for (const { key } of DESKTOP_CONN_PLATFORMS) {
      setField(`soc-conn-${key}`, connections[key] || (key === 'discord' ? own.discord_handle || '' : ''));
    }
  }
  refreshDesktopProfileLivePreview();
  renderProfileContent(viewed, isOwn);
}

// The row a save writes, or { error } for a handle that is too short.
export function buildProfilePatch(fields, profile, drafts, now = new Date()) {
  const username = cleanHandle(fields.username.trim(), Infinity) || profile.username || '';
  if (username.length < 3) return { error: 'Username must be at least 3 characters' };
  const statusText = fields.statusText.trim();
  const choice = fields.ttl || 'keep';
  let expiry = null;
  if (statusText) expiry = choice === 'keep' ? profile.status_expires_at ?? null : computeStatusExpiryIso(choice, now);
  return {
    row: {
      display_name: fields.displayName.trim() || profile.display_name,
      username,
      favorite_game: fields.game.trim() || 'VALORANT',
      status_text: statusText,
      status_emoji: fields.emoji || '🎮',
      status_expires_at: expiry,
      presence_state: fields.presence || 'online',
      bio: fields.bio.trim(),
      avatar_url: drafts.avatarUrl,
      banner_url: drafts.bannerUrl,
      banner_color: drafts.bannerColor,
      connections: fields.connections,
      discord_handle: fields.connections.discord || '',
      onboarding_completed: true,
      updated_at: now.toISOString(),
    },
  };
}

export function duplicateHandleText(error, username) {
  const text = error?.message ?? String(error);
  return /duplicate/i.test(text) || text.includes('23505') ? `The username @${username} is already taken.` : text;
}

async function saveProfile() {
  const profile = socialState.profile;
  if (!profile) return;
  const built = buildProfilePatch({
    displayName: fieldValue('soc-edit-dname'), username: fieldValue('soc-edit-uname'), game: fieldValue('soc-edit-game'),
    statusText: fieldValue('soc-edit-status'), emoji: fieldValue('soc-edit-status-emoji'),
    presence: fieldValue('soc-edit-presence'), ttl: fieldValue('soc-edit-status-ttl'), bio: fieldValue('soc-edit-bio'),
    connections: readDesktopConnInputs(),
  }, profile, profileDrafts);
  if (built.error) {
    showToast(built.error, true);
    return;
  }
  try {
    await patchOwnProfile(built.row);
  } catch (error) {
    showToast(duplicateHandleText(error, built.row.username), true);
    return;
  }
  forgetUnsavedEdits();  // saved: the fields now show the row as stored
  const ttl = $('soc-edit-status-ttl');
  if (ttl) ttl.value = 'keep';
  await refreshPelkoSocial();
  showToast('Saved Pelko profile, status & connections!');
}

async function clearOwnStatus() {
  if (!socialState.profile) return;
  $('soc-edit-status').value = '';
  try {
    await patchOwnProfile({ status_text: '', status_expires_at: null, updated_at: new Date().toISOString() });
  } catch (error) {
    showToast(error?.message ?? String(error), true);
    return;
  }
  refreshPelkoSocial();
  showToast('Cleared custom status');
}

export function wireFullPageProfile() {
  for (const button of document.querySelectorAll('[data-fptab]')) {
    button.addEventListener('click', () => switchFullProfileTab(button.dataset.fptab));
  }
  $('btn-fp-back').addEventListener('click', () => {
    socialState.viewedProfileId = null;
    switchSocialSubView('feed');
  });
  const swatches = $('soc-banner-swatches');
  swatches.replaceChildren(...BANNER_SWATCHES.map((color) => {
    const button = document.createElement('button');
    button.type = 'button';
    button.className = 'fp-swatch';
    button.dataset.color = color;
    button.style.background = color;
    return button;
  }));
  swatches.addEventListener('click', (event) => {
    const swatch = event.target.closest('[data-color]');
    if (!swatch) return;
    profileDrafts.bannerColor = swatch.dataset.color || DEFAULT_BANNER_COLOR;
    refreshDesktopProfileLivePreview();
  });
  $('btn-soc-banner-clear').addEventListener('click', () => {
    profileDrafts.bannerUrl = '';
    refreshDesktopProfileLivePreview();
  });
  const editor = $('fp-panel-edit');
  editor.addEventListener('input', refreshDesktopProfileLivePreview);
  editor.addEventListener('change', refreshDesktopProfileLivePreview);
  const ownOnly = (fn) => () => {
    const viewed = getViewedProfile();
    if (viewed && viewed.id === socialState.profile?.id) fn();
  };
  $('btn-soc-upload-pfp').addEventListener('click', ownOnly(() => $('soc-pfp-file').click()));
  $('btn-soc-pfp-pick').addEventListener('click', () => $('soc-pfp-file').click());
  $('btn-soc-upload-banner').addEventListener('click', () => $('soc-banner-file').click());
  $('btn-soc-banner-pick').addEventListener('click', () => $('soc-banner-file').click());
  $('btn-soc-save-profile').addEventListener('click', saveProfile);
  $('btn-soc-clear-status').addEventListener('click', clearOwnStatus);
  $('btn-fp-open-status').addEventListener('click', openStatusModal);
  $('fp-status-bubble').addEventListener('click', ownOnly(openStatusModal));
  $('btn-rw-open-my-profile')?.addEventListener('click', () => openFullPageProfile(null, 'clips'));
  $('btn-rw-set-status')?.addEventListener('click', openStatusModal);
}
