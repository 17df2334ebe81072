// The social tab's shell: view pills, search, game channels, the refresh button, the creators
// directory and the activity list.
import { $, showToast } from '../helpers.js';
import { escHtml, providerLabel, relTime, socialState } from './client.js';
import {
  avatarHtml, myFollowSet, refreshPelkoSocial, renderSocialFeed, signedInProfile,
} from './feed.js';
import { syncAccountUI } from './gate.js';
import {
  getActiveStatusInfo, normalizePresence, renderDesktopConnChipsHtml, statusLineText,
} from './presence.js';

export const SOCIAL_VIEWS = ['feed', 'following', 'creators', 'activity', 'account'];
const PANES = { feed: 'soc-pane-feed', following: 'soc-pane-feed', creators: 'soc-pane-creators',
  activity: 'soc-pane-activity', account: 'soc-pane-account' };
export const ACTIVITY_LIMIT = 30;

export function switchSocialSubView(view) {
  socialState.subView = view;
  if (view !== 'account') socialState.viewedProfileId = null;
  for (const pill of document.querySelectorAll('[data-soc-view]')) {
    pill.classList.toggle('active', pill.dataset.socView === view);
  }
  for (const id of new Set(Object.values(PANES))) {
    const pane = $(id);
    if (pane) pane.hidden = PANES[view] !== id;
  }
  renderSocialFeed();
  renderSocialCreators();
  renderSocialActivity();
  syncAccountUI();
}

export function selectSocialGameChannel(game) {
  socialState.gameFilter = game || 'all';
  for (const button of document.querySelectorAll('[data-soc-channel]')) {
    button.classList.toggle('active', (button.dataset.socChannel || 'all') === socialState.gameFilter);
  }
  if (socialState.subView !== 'feed' && socialState.subView !== 'following') switchSocialSubView('feed');
  else renderSocialFeed();
}

// Creators matching the search text (display name, handle or favorite game).
export function filterCreators(creators, search) {
  const q = String(search ?? '').trim().toLowerCase();
  if (!q) return creators;
  return creators.filter((c) => [c.display_name, c.username, c.favorite_game]
    .some((v) => String(v ?? '').toLowerCase().includes(q)));
}

export function renderSocialCreators() {
  const grid = $('soc-creators-grid');
  if (!grid) return;
  const myUid = signedInProfile()?.id ?? null;
  const followSet = myFollowSet(socialState.follows, myUid);
  const count = (rows, key) => rows.reduce((m, r) => m.set(r[key], (m.get(r[key]) || 0) + 1), new Map());
  const clipCounts = count(socialState.posts, 'author_id');
  const followerCounts = count(socialState.follows, 'following_id');
  grid.innerHTML = filterCreators(socialState.creators, socialState.searchQuery).map((c) => {
    const info = getActiveStatusInfo(c);
    const line = info.active ? statusLineText(info) : (String(c.bio ?? '').trim() || 'Clipping on Pelko Studio.');
    const chips = renderDesktopConnChipsHtml(c.connections, 4);
    const clips = clipCounts.get(c.id) || 0;
    const followers = followerCounts.get(c.id) || 0;
    const following = followSet.has(c.id);
    const action = c.id === myUid
      ? `<button type="button" class="soc-btn" data-soc-open-profile="${escHtml(c.id)}">Your Profile</button>`
      : `<button type="button" class="soc-btn ${following ? 'solid' : ''}" data-soc-follow="${escHtml(c.id)}">${following ? 'Following ✓' : '+ Follow'}</button>`;
    const color = /^#[0-9a-f]{6}$/i.test(String(c.banner_color ?? '')) ? c.banner_color : '#8b5cf6';
    return `<div class="soc-creator-card">
  <div class="soc-creator-bar" style="background: linear-gradient(90deg, ${color}, #38bdf8)"></div>
  <div class="soc-creator-head">
    <button type="button" class="soc-creator-id" data-soc-open-profile="${escHtml(c.id)}">
      <span class="soc-av">${avatarHtml(c)}<span class="soc-pres-dot ${normalizePresence(c.presence_state)}"></span></span>
      <span class="soc-author-text"><span class="soc-author-line"><b>${escHtml(c.display_name || c.username || 'Player')}</b>
        <span class="soc-provider-chip ${escHtml(c.auth_provider || '')}">${escHtml(providerLabel(c.auth_provider))}</span></span>
        <span class="soc-author-sub">@${escHtml(c.username || 'player')} • ${escHtml(c.favorite_game || 'VALORANT')}</span></span>
    </button>${action}
  </div>
  <div class="soc-creator-line">${escHtml(line)}</div>
  ${chips ? `<div class="soc-conn-row">${chips}</div>` : ''}
  <div class="soc-creator-stats"><span>${clips} Clips</span><span>${followers} Followers</span></div>
</div>`;
  }).join('');
}

// The activity events of the signed-in user, newest first: follows, likes and comments by others.
export function collectActivityEvents(myUid, { posts, creators, follows }, now = Date.now()) {
  const byId = new Map(creators.map((c) => [c.id, c]));
  const actor = (profile, id) => ({
    id, name: profile?.display_name || profile?.username || 'A player', handle: profile?.username || 'player',
  });
  const events = [];
  for (const f of follows) {
    if (f.following_id !== myUid || f.follower_id === myUid) continue;
    events.push({ kind: 'follow', icon: '👤', text: 'started following you', at: f.created_at || new Date(now).toISOString(),
      actor: actor(byId.get(f.follower_id), f.follower_id) });
  }
  for (const post of posts) {
    if (post.author_id !== myUid) continue;
    for (const like of post.post_likes || []) {
      if (like.user_id === myUid) continue;
      events.push({ kind: 'like', icon: '♥', text: `liked your clip "${post.title}"`, at: like.created_at || post.created_at,
        actor: actor(byId.get(like.user_id), like.user_id) });
    }
    for (const c of post.post_comments || []) {
      if (c.author_id === myUid) continue;
      events.push({ kind: 'comment', icon: '💬', text: `commented on "${post.title}": "${c.body}"`,
        at: c.created_at || post.created_at, actor: actor(c.author, c.author_id) });
    }
  }
  const time = (e) => new Date(e.at).getTime() || 0;
  return events.sort((a, b) => time(b) - time(a));
}

export function renderSocialActivity() {
  const list = $('soc-activity-list');
  const count = $('soc-cnt-activity');
  if (!list) return;
  const me = signedInProfile();
  if (!me) {
    if (count) count.textContent = '0';
    list.innerHTML = '<div class="soc-empty-card"><b>Sign in to view your Activity</b>'
      + '<span>Likes, comments, and new followers on your clips show up here in real time.</span></div>';
    return;
  }
  const events = collectActivityEvents(me.id, socialState);
  if (count) count.textContent = String(events.length);
  if (!events.length) {
    list.innerHTML = '<div class="soc-empty-card"><b>All caught up!</b>'
      + '<span>Post a clip or follow other creators to start seeing activity here.</span></div>';
    return;
  }
  list.innerHTML = events.slice(0, ACTIVITY_LIMIT).map((e) => `<div class="soc-activity-row">
  <span class="soc-activity-icon ${e.kind}">${e.icon}</span>
  <span class="soc-activity-text"><b class="soc-activity-actor" data-soc-open-profile="${escHtml(e.actor.id ?? '')}">${escHtml(e.actor.name)}</b>
    @${escHtml(e.actor.handle)} ${escHtml(e.text)}</span>
  <span class="soc-activity-age">${escHtml(relTime(e.at))}</span>
</div>`).join('');
}

export function wireSocialTab() {
  for (const pill of document.querySelectorAll('[data-soc-view]')) {
    pill.addEventListener('click', () => {
      if (pill.dataset.socView === 'account') {
        socialState.viewedProfileId = signedInProfile()?.id ?? null;
        socialState.profileTab = 'clips';
      }
      switchSocialSubView(pill.dataset.socView);
    });
  }
  $('soc-search').addEventListener('input', (event) => {
    socialState.searchQuery = event.target.value;
    renderSocialFeed();
    renderSocialCreators();
  });
  for (const button of document.querySelectorAll('[data-soc-channel]')) {
    button.addEventListener('click', () => selectSocialGameChannel(button.dataset.socChannel || 'all'));
  }
  $('btn-soc-refresh').addEventListener('click', () => {
    refreshPelkoSocial();
    showToast('Refreshed Pelko Social feed');
  });
}
