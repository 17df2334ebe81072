// The social feed: loading the shared social data, the post cards, the feed filter and the
// actions on posts and creators (one delegated click handler and one Enter handler on the
// social tab). Nothing is optimistic: each action waits for its request, then reloads.
import { hasBridge, invoke } from '../bridge.js';
import { $, showToast } from '../helpers.js';
import { escHtml, relTime, safeNetworkUrl, sbFetch, sessionState, socialState } from './client.js';
import { populateComposerClipsDropdown } from './composer.js';
import { requireSocialAuth, syncAccountUI } from './gate.js';
import { getActiveStatusInfo, normalizePresence, statusLineText } from './presence.js';
import { openFullPageProfile, renderViewedProfileLists } from './profile.js';
import { renderSocialActivity, renderSocialCreators } from './tab.js';

// Where share links of posts without a video point.
export const PELKO_SITE_URL = 'https://pelko.gg';

export const POSTS_QUERY = '/rest/v1/social_posts?select=*,author:profiles!social_posts_author_id_fkey(*),'
  + 'post_likes(user_id,created_at),post_comments(id,body,created_at,author_id,'
  + 'author:profiles!post_comments_author_id_fkey(id,username,display_name,avatar_url))'
  + '&order=created_at.desc&limit=50';
export const CREATORS_QUERY = '/rest/v1/profiles?select=*&order=created_at.asc&limit=60';
export const FOLLOWS_QUERY = '/rest/v1/user_follows?select=follower_id,following_id,created_at';

// The signed-in user's own profile row: a session with a user id and a loaded row; else null.
export function signedInProfile() {
  return sessionState.session?.user?.id && socialState.profile ? socialState.profile : null;
}

export function myFollowSet(follows, myUid) {
  const set = new Set();
  if (!myUid) return set;
  for (const row of follows || []) if (row.follower_id === myUid) set.add(row.following_id);
  return set;
}

// The upper-cased first letter of display name, else handle, else "P".
export function avatarLetter(profile) {
  const name = String(profile?.display_name || profile?.username || 'P');
  return [...name][0].toUpperCase();
}

// An avatar's inner markup: the picture when its URL is safe, else the letter.
export function avatarHtml(profile) {
  const url = safeNetworkUrl(profile?.avatar_url);
  return url ? `<img src="${escHtml(url)}" alt="">` : escHtml(avatarLetter(profile));
}

export function gameStageClass(tag) {
  const t = String(tag ?? '').toLowerCase();
  if (t.includes('valorant')) return 'game-val';
  if (t.includes('roblox')) return 'game-rbx';
  if (t.includes('counter-strike') || t === 'cs2') return 'game-cs2';
  if (t.includes('apex')) return 'game-apex';
  if (t.includes('minecraft')) return 'game-mc';
  if (t.includes('fortnite')) return 'game-fn';
  return '';
}

const PROVIDER_CHIPS = { discord: ['discord', 'Discord'], google: ['google', 'Google'] };

export function commentCountText(n) {
  return n === 1 ? '1 Comment' : `${n} Comments`;
}

export function renderPostCardHtml(post, myUid, followSet = new Set()) {
  const author = post.author || null;
  const authorId = author?.id ?? post.author_id ?? '';
  const [chipClass, chipText] = PROVIDER_CHIPS[author?.auth_provider] || ['pelko', 'Pelko'];
  const info = getActiveStatusInfo(author);
  const subline = info.active ? statusLineText(info) : `${author?.favorite_game || 'Gaming'} on Pelko`;
  const mine = Boolean(myUid) && post.author_id === myUid;
  const following = followSet.has(post.author_id);
  const action = mine
    ? `<button type="button" class="soc-btn danger" data-soc-del-post="${escHtml(post.id)}">Delete</button>`
    : `<button type="button" class="soc-btn ${following ? 'solid' : ''}" data-soc-follow="${escHtml(post.author_id)}">${following ? 'Following ✓' : '+ Follow'}</button>`;
  const likes = Array.isArray(post.post_likes) ? post.post_likes : [];
  const comments = Array.isArray(post.post_comments) ? post.post_comments : [];
  const liked = Boolean(myUid) && likes.some((l) => l.user_id === myUid);
  const saved = socialState.bookmarks.has(post.id);
  const video = safeNetworkUrl(post.video_url);
  const media = video
    ? `<video class="soc-video" src="${escHtml(video)}" controls playsinline preload="metadata"></video>`
    : `<div class="soc-highlight"><span class="soc-play">▶</span>`
      + `<span class="soc-badge">● ${escHtml(post.game_tag || 'Pelko')} • ${escHtml(post.duration_secs || 30)}s CLIP</span>`
      + `<span class="soc-hl-title">${escHtml(post.title)}</span>`
      + `<span class="soc-hl-meta">${post.resolution_label ? `${escHtml(post.resolution_label)} • ` : ''}${escHtml(post.views_count || 0)} views</span></div>`;
  const open = socialState.openCommentPosts.has(post.id);
  const shown = open ? comments : comments.slice(-2);
  const commentList = shown.length
    ? `<div class="soc-comments">${shown.map((c) => `<div class="soc-comment">`
      + `<button type="button" class="soc-comment-author" data-soc-open-profile="${escHtml(c.author?.id ?? c.author_id ?? '')}">@${escHtml(c.author?.username || 'player')}</button>`
      + `<span class="soc-comment-body">${escHtml(c.body)}</span><span class="soc-comment-age">${escHtml(relTime(c.created_at))}</span></div>`).join('')}</div>`
    : '';
  return `<article class="soc-post" data-post-id="${escHtml(post.id)}">
  <div class="soc-post-head">
    <button type="button" class="soc-post-author" data-soc-open-profile="${escHtml(authorId)}">
      <span class="soc-av">${avatarHtml(author)}<span class="soc-pres-dot ${normalizePresence(author?.presence_state)}"></span></span>
      <span class="soc-author-text">
        <span class="soc-author-line"><b class="soc-author-name">${escHtml(author?.display_name || author?.username || 'Player')}</b>
          <span class="soc-author-handle">@${escHtml(author?.username || 'player')}</span>
          <span class="soc-provider-chip ${chipClass}">${chipText}</span>
          <span class="soc-post-age">• ${escHtml(relTime(post.created_at))}</span></span>
        <span class="soc-author-sub">${escHtml(subline)}</span>
      </span>
    </button>
    <div class="soc-post-head-right"><span class="soc-game-pill">${escHtml(post.game_tag || 'Gaming')}</span>${action}</div>
  </div>
  <div class="soc-post-title">${escHtml(post.title)}</div>
  ${post.caption ? `<div class="soc-post-caption">${escHtml(post.caption)}</div>` : ''}
  <div class="soc-stage ${gameStageClass(post.game_tag)}">${media}</div>
  <div class="soc-post-foot">
    <button type="button" class="soc-act ${liked ? 'liked' : ''}" data-soc-like="${escHtml(post.id)}">${liked ? '♥' : '♡'} <span>${likes.length}</span></button>
    <button type="button" class="soc-act" data-soc-toggle-comments="${escHtml(post.id)}">💬 <span>${commentCountText(comments.length)}</span></button>
    <button type="button" class="soc-act ${saved ? 'saved' : ''}" data-soc-bookmark="${escHtml(post.id)}">${saved ? '★ <span>Saved</span>' : '☆ <span>Save</span>'}</button>
    <span class="soc-foot-gap"></span>
    <button type="button" class="soc-act" data-soc-share="${escHtml(post.id)}">Copy Link ↗</button>
  </div>
  ${commentList}
  <div class="soc-comment-row">
    <input type="text" class="soc-comment-input" maxlength="320" placeholder="Add a comment…" data-soc-comment-input="${escHtml(post.id)}">
    <button type="button" class="soc-btn" data-soc-comment-send="${escHtml(post.id)}">Post</button>
  </div>
</article>`;
}

// The feed's posts for a view, channel and search text (see renderSocialFeed).
export function filterFeedPosts(posts, { view, gameFilter, search, myUid, followSet }) {
  let out = posts;
  if (view === 'following') out = out.filter((p) => followSet.has(p.author_id) || (myUid && p.author_id === myUid));
  if (gameFilter && gameFilter !== 'all') {
    const channel = gameFilter.toLowerCase();
    out = out.filter((p) => String(p.game_tag ?? '').toLowerCase() === channel);
  }
  const q = String(search ?? '').trim().toLowerCase();
  if (q) {
    out = out.filter((p) => [p.title, p.caption, p.game_tag, p.author?.username, p.author?.display_name]
      .some((v) => String(v ?? '').toLowerCase().includes(q)));
  }
  return out;
}

// The bold line and hint of an empty feed.
export function emptyFeedTexts(view, search) {
  const q = String(search ?? '').trim().toLowerCase();
  const hint = view === 'following'
    ? 'Follow creators in the Friends rail or Creators tab!'
    : 'Click + Post Clip above to share the first highlight here.';
  if (q) return [`No clips matching "${q}"`, hint];
  if (view === 'following') return ['No posts from followed creators yet', hint];
  return ['No clips in this game channel yet', hint];
}

export function renderSocialFeed() {
  const list = $('soc-feed-list');
  if (!list) return;
  const myUid = signedInProfile()?.id ?? null;
  const followSet = myFollowSet(socialState.follows, myUid);
  const posts = filterFeedPosts(socialState.posts, {
    view: socialState.subView, gameFilter: socialState.gameFilter, search: socialState.searchQuery, myUid, followSet,
  });
  if (!posts.length) {
    const [bold, hint] = emptyFeedTexts(socialState.subView, socialState.searchQuery);
    list.innerHTML = `<div class="soc-empty-card"><b>${escHtml(bold)}</b><span>${escHtml(hint)}</span></div>`;
    return;
  }
  list.innerHTML = posts.map((p) => renderPostCardHtml(p, myUid, followSet)).join('');
}

function setPillCount(id, value) {
  const el = $(id);
  if (el) el.textContent = String(value);
}

export async function refreshPelkoSocial() {
  populateComposerClipsDropdown();
  const uid = sessionState.session?.user?.id;
  let posts;
  let creators;
  let follows;
  let bookmarks;
  try {
    [posts, creators, follows, bookmarks] = await Promise.all([
      sbFetch(POSTS_QUERY),
      sbFetch(CREATORS_QUERY),
      sbFetch(FOLLOWS_QUERY),
      uid
        ? sbFetch(`/rest/v1/post_bookmarks?user_id=eq.${encodeURIComponent(uid)}&select=post_id`).catch(() => [])
        : Promise.resolve([]),
    ]);
  } catch (error) {
    console.warn('Social refresh warning:', error);
    return;
  }
  performance.mark('pelko:social-render-start');
  socialState.posts = Array.isArray(posts) ? posts : [];
  socialState.creators = Array.isArray(creators) ? creators : [];
  socialState.creatorsLoaded = true;
  socialState.follows = Array.isArray(follows) ? follows : [];
  socialState.bookmarks = new Set((Array.isArray(bookmarks) ? bookmarks : []).map((b) => b.post_id));
  const myUid = signedInProfile()?.id ?? null;
  setPillCount('soc-cnt-feed', socialState.posts.length);
  setPillCount('soc-cnt-creators', socialState.creators.length);
  setPillCount('soc-cnt-following', myFollowSet(socialState.follows, myUid).size);
  renderSocialFeed();
  renderSocialCreators();
  renderSocialActivity();
  syncAccountUI();
  // the bench reads how long drawing the loaded data took
  performance.measure('pelko:social-render', 'pelko:social-render-start');
}

function errorText(error) {
  return error?.message ?? String(error);
}

// Runs an action's request; a failure shows its text and skips the reload.
async function act(request, after) {
  try {
    await request();
  } catch (error) {
    showToast(errorText(error), true);
    return;
  }
  await after();
}

// Sends the comment typed under a post; `field` is that card's comment field (the same post may
// show in the feed and in a profile grid at once).
export async function submitInlineComment(postId, field = document.querySelector(`[data-soc-comment-input="${CSS.escape(postId)}"]`)) {
  if (!requireSocialAuth()) return;
  const body = String(field?.value ?? '').trim();
  if (!body) return;
  const me = signedInProfile();
  await act(() => sbFetch('/rest/v1/post_comments', { method: 'POST', body: { post_id: postId, author_id: me.id, body } }),
    async () => {
      field.value = '';
      socialState.openCommentPosts.add(postId);
      await refreshPelkoSocial();
    });
}

// Opens a link of a chip: through the shell (its refusal is shown and nothing opens), or in a new
// browsing context when the page runs without the shell.
export async function openExternalUrl(url) {
  const safe = safeNetworkUrl(url);
  if (!safe) return;
  if (!hasBridge()) {
    window.open(safe, '_blank', 'noopener');
    return;
  }
  try {
    await invoke('open_external_url', { url: safe });
  } catch (error) {
    showToast(errorText(error), true);
  }
}

async function copyShareLink(postId) {
  const post = socialState.posts.find((p) => p.id === postId);
  const link = safeNetworkUrl(post?.video_url) || `${PELKO_SITE_URL}/#social-${postId}`;
  try {
    await navigator.clipboard.writeText(link);
  } catch {
    // the toast is shown either way
  }
  showToast('Copied Pelko Social share link to clipboard!');
}

const ACTIONS = [
  ['socOpenProfile', (id) => {
    if (id) openFullPageProfile(id, 'clips');
  }],
  ['socBookmark', (postId) => {
    if (!requireSocialAuth()) return;
    const me = signedInProfile();
    const saved = socialState.bookmarks.has(postId);
    act(() => (saved
      ? sbFetch(`/rest/v1/post_bookmarks?user_id=eq.${encodeURIComponent(me.id)}&post_id=eq.${encodeURIComponent(postId)}`, { method: 'DELETE' })
      : sbFetch('/rest/v1/post_bookmarks', { method: 'POST', body: { user_id: me.id, post_id: postId } })), () => {
      showToast(saved ? 'Removed from Saved clips' : 'Saved clip to your profile!');
      return refreshPelkoSocial();
    });
  }],
  ['socLike', (postId) => {
    if (!requireSocialAuth()) return;
    const me = signedInProfile();
    const post = socialState.posts.find((p) => p.id === postId);
    const liked = (post?.post_likes || []).some((l) => l.user_id === me.id);
    act(() => (liked
      ? sbFetch(`/rest/v1/post_likes?post_id=eq.${encodeURIComponent(postId)}&user_id=eq.${encodeURIComponent(me.id)}`, { method: 'DELETE' })
      : sbFetch('/rest/v1/post_likes', { method: 'POST', body: { post_id: postId, user_id: me.id } })), refreshPelkoSocial);
  }],
  ['socToggleComments', (postId) => {
    if (socialState.openCommentPosts.has(postId)) socialState.openCommentPosts.delete(postId);
    else socialState.openCommentPosts.add(postId);
    renderSocialFeed();
    if (socialState.subView === 'account') renderViewedProfileLists();
    document.querySelector(`#soc-feed-list [data-soc-comment-input="${CSS.escape(postId)}"]`)?.focus();
  }],
  ['socCommentSend', (postId, el) => submitInlineComment(postId, el.closest('.soc-comment-row')?.querySelector('input'))],
  ['socFollow', (userId) => {
    if (!requireSocialAuth()) return;
    const me = signedInProfile();
    if (!userId || userId === me.id) return;
    const following = myFollowSet(socialState.follows, me.id).has(userId);
    act(() => (following
      ? sbFetch(`/rest/v1/user_follows?follower_id=eq.${encodeURIComponent(me.id)}&following_id=eq.${encodeURIComponent(userId)}`, { method: 'DELETE' })
      : sbFetch('/rest/v1/user_follows', { method: 'POST', body: { follower_id: me.id, following_id: userId } })), refreshPelkoSocial);
  }],
  ['socDelPost', (postId) => {
    act(() => sbFetch(`/rest/v1/social_posts?id=eq.${encodeURIComponent(postId)}`, { method: 'DELETE' }), async () => {
      await refreshPelkoSocial();
      showToast('Deleted post from Pelko Social');
    });
  }],
  ['socExtUrl', (url) => openExternalUrl(url)],
  ['socShare', (postId) => copyShareLink(postId)],
];

// The first action attribute found on the clicked element or its ancestors, in table order.
function findAction(target, root) {
  for (let el = target; el && el !== root.parentElement; el = el.parentElement) {
    if (!el.dataset) continue;
    for (const [key, run] of ACTIONS) {
      if (el.dataset[key] !== undefined) return () => run(el.dataset[key], el);
    }
  }
  return null;
}

export function wireSocialActions(root = $('tab-social')) {
  if (!root) return;
  root.addEventListener('click', (event) => {
    const run = findAction(event.target, root);
    if (run) run();
  });
  root.addEventListener('keydown', (event) => {
    const postId = event.target?.dataset?.socCommentInput;
    if (event.key !== 'Enter' || postId === undefined) return;
    event.preventDefault();
    submitInlineComment(postId, event.target);
  });
}
