// The social tab on the local social backend: a signed-in page (its session stored before load)
// whose backend requests go to a private local backend with seeded rows.
import assert from 'node:assert/strict';
import { after, afterEach, before, describe, test } from 'node:test';

import { CLOCK_START, launchBrowser, openPage } from '../support/harness.mjs';
import { SB_SESSION_STORAGE_KEY, startSocialBackend } from '../support/social-backend.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(() => browser?.close());
// Pages and backends of a test close after it, failed or not.
const cleanups = [];
afterEach(async () => {
  while (cleanups.length) await cleanups.pop()();
});

const at = (minutesAgo) => new Date(CLOCK_START.getTime() - minutesAgo * 60000).toISOString();
const OTHER = '00000000-0000-4000-8000-0000000000aa';
const EVIL = '00000000-0000-4000-8000-0000000000bb';
const GHOST = '00000000-0000-4000-8000-0000000000cc';
const profile = (id, username, extra = {}) => ({ id, username, display_name: username[0].toUpperCase() + username.slice(1), created_at: at(9000), ...extra });
const post = (id, authorId, title, extra = {}) => ({ id, author_id: authorId, title, game_tag: 'VALORANT', duration_secs: 30, created_at: at(10), ...extra });

// Opens the signed-in page on a backend seeded by seed(myId); waits for the first social load.
async function openSocial(seed = () => ({}), options = {}) {
  const sb = await startSocialBackend();
  const me = sb.session.user.id;
  sb.backend.seed(seed(me));
  const p = await openPage(browser, {
    ...options,
    storage: { [SB_SESSION_STORAGE_KEY]: JSON.stringify(sb.session), ...(options.storage || {}) },
    social: sb,
  });
  const requested = [];
  p.page.on('request', (r) => requested.push(r.url()));
  await p.boot();
  await p.until(() => document.getElementById('soc-cnt-creators').textContent !== '0');
  cleanups.push(() => sb.close(), () => p.close());
  const done = async () => {};
  return { sb, p, me, requested, done };
}

const reloads = (p) => p.socialRequests.filter((r) => r.method === 'GET' && r.path.startsWith('/rest/v1/social_posts?')).length;
const writes = (p) => p.socialRequests.filter((r) => r.method !== 'GET')
  .map((r) => [r.method, r.path, r.body && r.body.length ? JSON.parse(r.body.toString()) : null]);
const toasts = (p) => p.page.evaluate(() => [...document.querySelectorAll('#toast-area .toast')].map((t) => [t.textContent, t.classList.contains('err')]));
const card = (p, postId) => p.page.locator(`#soc-feed-list .soc-post[data-post-id="${postId}"]`);
async function afterReload(p, before) {
  const deadline = Date.now() + 5000;
  while (reloads(p) <= before && Date.now() < deadline) await new Promise((r) => setTimeout(r, 20));
  await p.settle();
  await new Promise((r) => setTimeout(r, 150));
}

const X = '<img src=x onerror="window.__pwned=1">';

describe('feed', () => {
  test('card fallbacks, collapsed comments, and every outside text and address as data', async () => {
    const { p, me, requested, done } = await openSocial((me) => ({
      profiles: [
        profile(EVIL, 'evil', {
          display_name: X, bio: X, status_text: X, favorite_game: X, avatar_url: 'javascript:alert(1)', banner_url: 'data:image/png;base64,AAAA',
          connections: { steam: 'javascript:alert(1)', twitch: X, riot: X, discord: X },
        }),
        profile(OTHER, 'other', { avatar_url: 'http://elsewhere.test/a.png', banner_url: 'http://elsewhere.test/b.png' }),
      ],
      social_posts: [
        post('p-ghost', GHOST, 'ghost post', { created_at: at(1) }),
        post('p-evil', EVIL, X, { caption: X, game_tag: X, video_url: 'http://elsewhere.test/v.mp4', resolution_label: X }),
        post('p-js', OTHER, 'js video', { video_url: 'javascript:alert(1)' }),
        post('p-data', OTHER, 'data video', { video_url: 'data:video/mp4;base64,AAAA' }),
        post('p-three', me, 'three comments', { created_at: at(20) }),
      ],
      post_comments: [
        { post_id: 'p-three', author_id: EVIL, body: X, created_at: at(9) },
        { post_id: 'p-three', author_id: OTHER, body: 'second', created_at: at(8) },
        { post_id: 'p-three', author_id: OTHER, body: 'third', created_at: at(7) },
      ],
    }));
    const ghost = card(p, 'p-ghost');
    assert.equal(await ghost.locator('.soc-author-name').textContent(), 'Player');
    assert.equal(await ghost.locator('.soc-author-handle').textContent(), '@player');
    assert.equal(await ghost.locator('.soc-provider-chip').textContent(), 'Pelko');
    assert.match(await ghost.locator('.soc-badge').textContent(), /● VALORANT • 30s CLIP/);
    const three = card(p, 'p-three');
    assert.deepEqual(await three.locator('.soc-comment-body').allTextContents(), ['second', 'third']);
    assert.equal(await three.locator('[data-soc-toggle-comments]').textContent(), '💬 3 Comments');
    await three.locator('[data-soc-toggle-comments]').click();
    assert.deepEqual(await card(p, 'p-three').locator('.soc-comment-body').allTextContents(), [X, 'second', 'third']);
    const evil = card(p, 'p-evil');
    assert.equal(await evil.locator('.soc-post-title').textContent(), X);
    assert.equal(await evil.locator('.soc-post-caption').textContent(), X);
    assert.equal(await evil.locator('.soc-author-name').textContent(), X);
    assert.equal(await evil.locator('video').count(), 0);  // the http video elsewhere counts as none
    for (const id of ['p-js', 'p-data']) assert.equal(await card(p, id).locator('video').count(), 0, id);
    // the evil creator's card, profile page and lists render the same texts
    await p.page.click('[data-soc-view="creators"]');
    await p.page.click(`#soc-creators-grid [data-soc-open-profile="${EVIL}"] .soc-author-sub`);
    await p.until(() => !document.getElementById('soc-auth-user-view').hidden);
    assert.equal(await p.page.locator('#soc-prof-bio-txt').textContent(), X);
    assert.equal(await p.page.locator('#soc-prof-display').textContent(), X);
    assert.match(await p.page.locator('#soc-prof-banner').evaluate((el) => el.style.backgroundImage), /^linear-gradient/);
    assert.equal(await p.page.locator('#soc-prof-avatar-box img').count(), 0);
    assert.deepEqual(await p.page.locator('#soc-prof-conns-preview .soc-conn-chip').evaluateAll((els) => els.map((e) => [e.className, e.dataset.socExtUrl ?? null])), [
      ['soc-conn-chip discord', null],
      // a Steam value that is no http address is a handle: it goes into the path, encoded
      ['soc-conn-chip clickable steam', 'https://steamcommunity.com/id/javascript%3Aalert(1)'],
      ['soc-conn-chip clickable twitch', 'https://www.twitch.tv/%3Cimg%20src%3Dx%20onerror%3D%22window.__pwned%3D1%22%3E'],
      ['soc-conn-chip riot', null],
    ]);
    await p.page.click('#btn-fp-back');
    await p.page.click(`[data-soc-open-profile="${OTHER}"] >> nth=0`);
    await p.until(() => !document.getElementById('soc-auth-user-view').hidden);
    assert.match(await p.page.locator('#soc-prof-banner').evaluate((el) => el.style.backgroundImage), /^linear-gradient/);
    await p.page.click('#btn-fp-back');
    assert.deepEqual(await p.page.evaluate(() => [document.querySelectorAll('img[src="x"]').length, window.__pwned ?? null]), [0, null]);
    assert.deepEqual(requested.filter((u) => /^(javascript|data):|elsewhere\.test/.test(u)), []);
    console.log(`screenshot: ${await p.screenshot('social-feed')}`);
    assert.deepEqual(p.errors, []);
    await done();
  });

  test('like, bookmark, follow and delete send their requests, then reload; a refused one shows its text', async () => {
    // Post ids are uuids, as the schema keeps them: the backend refuses a like of anything else.
    const [THEIRS, ALSO, MINE] = ['10000000-0000-4000-8000-0000000000a1', '10000000-0000-4000-8000-0000000000a2', '10000000-0000-4000-8000-0000000000a3'];
    const { p, me, sb, done } = await openSocial((me) => ({
      profiles: [profile(OTHER, 'other')],
      social_posts: [post(THEIRS, OTHER, 'theirs', { created_at: at(1) }), post(ALSO, OTHER, 'also theirs', { created_at: at(2) }),
        post(MINE, me, 'mine', { created_at: at(3) })],
    }));
    // the like waits for its request before anything changes
    let release;
    const held = new Promise((r) => { release = r; });
    await p.page.route('**/rest/v1/post_likes', async (route) => { await held; await route.fallback(); });
    const before = reloads(p);
    await card(p, THEIRS).locator('[data-soc-like]').click();
    await new Promise((r) => setTimeout(r, 200));
    assert.equal(await card(p, THEIRS).locator('[data-soc-like]').textContent(), '♡ 0');
    release();
    await afterReload(p, before);
    assert.equal(await card(p, THEIRS).locator('[data-soc-like]').textContent(), '♥ 1');
    await p.page.unroute('**/rest/v1/post_likes');
    let n = reloads(p);
    await card(p, THEIRS).locator('[data-soc-like]').click();
    await afterReload(p, n);
    n = reloads(p);
    await card(p, THEIRS).locator('[data-soc-bookmark]').click();
    await afterReload(p, n);
    assert.equal(await card(p, THEIRS).locator('[data-soc-bookmark]').textContent(), '★ Saved');
    n = reloads(p);
    await card(p, THEIRS).locator('[data-soc-bookmark]').click();
    await afterReload(p, n);
    n = reloads(p);
    await card(p, THEIRS).locator(`[data-soc-follow="${OTHER}"]`).click();
    await afterReload(p, n);
    assert.equal(await card(p, THEIRS).locator(`[data-soc-follow="${OTHER}"]`).textContent(), 'Following ✓');
    n = reloads(p);
    await card(p, MINE).locator('[data-soc-del-post]').click();
    await afterReload(p, n);
    assert.equal(await card(p, MINE).count(), 0);
    assert.deepEqual(writes(p), [
      ['POST', '/rest/v1/post_likes', { post_id: THEIRS, user_id: me }],
      ['DELETE', `/rest/v1/post_likes?post_id=eq.${THEIRS}&user_id=eq.${me}`, null],
      ['POST', '/rest/v1/post_bookmarks', { user_id: me, post_id: THEIRS }],
      ['DELETE', `/rest/v1/post_bookmarks?user_id=eq.${me}&post_id=eq.${THEIRS}`, null],
      ['POST', '/rest/v1/user_follows', { follower_id: me, following_id: OTHER }],
      ['DELETE', `/rest/v1/social_posts?id=eq.${MINE}`, null],
    ]);
    // a like the page does not know of yet: the backend refuses the second row
    sb.backend.seed({ post_likes: [{ post_id: ALSO, user_id: me }] });
    n = reloads(p);
    await card(p, ALSO).locator('[data-soc-like]').click();
    await p.until(() => [...document.querySelectorAll('.toast.err')].length > 0);
    await new Promise((r) => setTimeout(r, 200));
    assert.equal(reloads(p), n);
    assert.deepEqual((await toasts(p)).map(([t]) => t), [
      'Saved clip to your profile!', 'Removed from Saved clips', 'Deleted post from Pelko Social',
      'duplicate key value violates unique constraint "post_likes_pkey"',
    ]);
    assert.deepEqual(p.errors, ['console error: Failed to load resource: the server responded with a status of 409 (Conflict)']);
    await done();
  });
});

describe('status dialog', () => {
  test('an empty message stores no expiry and names the presence; a failure keeps the dialog open', async () => {
    const { p, me, done } = await openSocial();
    await p.page.click('#btn-rw-set-status');
    assert.equal(await p.page.locator('#status-modal').isVisible(), true);
    assert.deepEqual(await p.page.locator('#status-modal .active').evaluateAll((els) => els.map((e) => Object.values(e.dataset)[0])), ['online', '🎮', '4h']);
    await p.page.click('#status-modal [data-pres="dnd"]');
    await p.page.click('#status-modal [data-ttl="30m"]');
    await p.page.route('**/rest/v1/profiles?id=*', (route) => (route.request().method() === 'PATCH'
      ? route.fulfill({ status: 500, contentType: 'application/json', body: '{"message":"status store down"}' }) : route.fallback()));
    await p.page.click('#status-modal-save');
    await p.until(() => document.querySelector('.toast.err'));
    assert.equal(await p.page.locator('#status-modal').isVisible(), true);
    await p.page.unroute('**/rest/v1/profiles?id=*');
    await p.page.click('#status-modal-save');
    await p.until(() => document.getElementById('status-modal').hidden);
    const patch = writes(p).filter(([m]) => m === 'PATCH').at(-1);
    assert.equal(patch[1], `/rest/v1/profiles?id=eq.${me}`);
    assert.deepEqual({ ...patch[2], updated_at: null }, { presence_state: 'dnd', status_emoji: '🎮', status_text: '', status_expires_at: null, updated_at: null });
    assert.deepEqual((await toasts(p)).map(([t]) => t), ['status store down', 'Presence set to Do Not Disturb']);
    await p.until(() => document.getElementById('rw-my-status').textContent.startsWith('Do Not Disturb'));
    await done();
  });
});

// An object as the backend stored it, read as players read it.
async function storedBytes(sb, name) {
  return new Uint8Array(await (await fetch(`${sb.url}/storage/v1/object/public/pelko-media/${name}`)).arrayBuffer());
}

describe('composer', () => {
  const CLIP = { file_name: 'My_best_clip.mp4', file_path: '/clips/My_best_clip.mp4', size_bytes: 1048576, modified_unix_ms: 1, duration_secs: 30, width: 1920, height: 1080, fps: 60 };
  const clipReplies = { list_saved_clips: { result: { folder_path: '/clips', total_bytes: 1, clips: [CLIP] } } };
  const storage = { replay_prefs_v3: JSON.stringify({ clipProfile: { resolution: 'P1080', framerate: 'Fps60' } }) };

  test('a saved clip is stored byte-exact and posted; a highlight post reads and uploads nothing', async () => {
    const bytes = Array.from({ length: 4096 }, (_, i) => (i * 7) % 256);
    const { p, me, sb, done } = await openSocial(() => ({}), { storage, replies: { ...clipReplies, read_clip_file_bytes: { bytes } } });
    await p.page.click('#btn-soc-session');  // "Share Clip →" with the newest clip
    assert.equal(await p.page.inputValue('#soc-comp-title'), 'My best clip');
    assert.equal(await p.page.inputValue('#soc-comp-clip'), CLIP.file_path);
    const n = reloads(p);
    await p.page.click('#btn-soc-publish');
    await afterReload(p, n);
    const objects = sb.backend.db().objects;
    const key = `${me}/${CLOCK_START.getTime() + 60000}_clip.mp4`;
    assert.deepEqual(Object.keys(objects).filter((k) => k.endsWith('_clip.mp4')).map((k) => k.replace(/\/\d+_/, '/N_')), [`${me}/N_clip.mp4`]);
    const storedKey = Object.keys(objects)[0];
    assert.ok(Number(storedKey.split('/')[1].split('_')[0]) >= CLOCK_START.getTime(), key);
    assert.deepEqual([...await storedBytes(sb, storedKey)], bytes);
    assert.equal(objects[storedKey].type, 'video/mp4');
    const row = sb.backend.db().rows.social_posts[0];
    assert.deepEqual([row.title, row.duration_secs, row.resolution_label, row.game_tag], ['My best clip', 30, '1080p • 60 FPS', 'VALORANT']);
    assert.equal(row.video_url, `http://127.0.0.1:54321/storage/v1/object/public/pelko-media/${storedKey}`);
    assert.equal(await card(p, row.id).locator('video').count(), 1);
    assert.deepEqual((await p.calls()).filter((c) => c.name === 'read_clip_file_bytes').map((c) => c.args), [{ filePath: CLIP.file_path }]);
    // a highlight post
    await p.clearLogs();
    const uploads = p.socialRequests.filter((r) => r.method === 'POST' && r.path.startsWith('/storage/')).length;
    await p.page.click('#btn-soc-post-clip');
    await p.page.fill('#soc-comp-title', 'Just a highlight');
    await p.page.selectOption('#soc-comp-game', 'Roblox');
    const m = reloads(p);
    await p.page.click('#btn-soc-publish');
    await afterReload(p, m);
    assert.equal((await p.callNames()).includes('read_clip_file_bytes'), false);
    assert.equal(p.socialRequests.filter((r) => r.method === 'POST' && r.path.startsWith('/storage/')).length, uploads);
    const highlight = sb.backend.db().rows.social_posts.find((r) => r.title === 'Just a highlight');
    assert.equal(highlight.video_url, '');
    assert.match(await card(p, highlight.id).locator('.soc-badge').textContent(), /Roblox • 30s CLIP$/);
    assert.deepEqual((await toasts(p)).map(([t]) => t), ['Published clip to Pelko Social!', 'Published clip to Pelko Social!']);
    await done();
  });

  test('a clip over the limit: its text, nothing uploaded or posted; the player dialog opens the composer with its clip', async () => {
    const { p, sb, done } = await openSocial(() => ({}), { storage, replies: { ...clipReplies,
      read_clip_file_bytes: { error: 'Clip exceeds 50 MB social upload limit. Trim it first.' } } });
    await p.page.click('.rail-btn[data-tab="library"]');
    await p.page.click('.clip-card .clip-thumb');
    await p.until(() => !document.getElementById('player-modal').hidden);
    await p.page.click('#modal-post-social-btn');
    assert.deepEqual(await p.page.evaluate(() => [document.querySelector('.tab-screen.active').id,
      document.getElementById('player-modal').hidden, document.getElementById('soc-composer').hidden,
      document.getElementById('soc-comp-clip').value]), ['tab-social', true, false, CLIP.file_path]);
    await p.page.click('#btn-soc-publish');
    await p.until(() => document.querySelector('.toast.err'));
    assert.deepEqual(await toasts(p), [['Clip exceeds 50 MB social upload limit. Trim it first.', true]]);
    assert.equal(await p.page.locator('#soc-composer').isVisible(), true);
    assert.equal(await p.page.locator('#btn-soc-publish').isDisabled(), false);
    assert.equal(p.socialRequests.filter((r) => r.method !== 'GET').length, 0);
    assert.equal(sb.backend.db().rows.social_posts.length, 0);
    await done();
  });
});

describe('tab shell and rail', () => {
  test('channels, pills, refresh, and the rail from the loaded data', async () => {
    const ids = ['a', 'b', 'c', 'd', 'e', 'f'].map((x) => `00000000-0000-4000-8000-0000000000${x}${x}`);
    const { p, me, done } = await openSocial((me) => ({
      profiles: ids.map((id, i) => profile(id, `creator${i}`, { created_at: at(9000 - i) })),
      social_posts: [post('v1', ids[0], 'val one'), post('r1', ids[1], 'rbx one', { game_tag: 'Roblox' }),
        post('r2', ids[1], 'rbx two', { game_tag: 'roblox' })],
      user_follows: [{ follower_id: me, following_id: ids[4] }, { follower_id: me, following_id: ids[5] }],
    }), { replies: { get_replay_status: { result: { running: true, recording_active: false } } } });
    // followed creators first, then the others in loaded order
    assert.deepEqual(await p.page.locator('#rw-friends-list .rw-friend-text b').allTextContents(),
      ['Creator4', 'Creator5', 'Creator0', 'Creator1', 'Creator2']);
    assert.deepEqual(await p.page.locator('.rw-tile .rw-tile-count').allTextContents(), ['1 clip', '2 clips', 'Live feed', 'Live feed']);
    assert.equal(await p.page.textContent('#btn-rw-quest'), 'Post a Clip to Finish →');
    assert.equal(await p.page.textContent('#soc-session-title'), 'Replay Buffer Armed & Listening');
    // a channel chosen from the creators view switches to the feed; tile and bubble marked together
    await p.page.click('[data-soc-view="creators"]');
    await p.page.click('.rw-tile[data-soc-channel="Roblox"]');
    assert.deepEqual(await p.page.evaluate(() => ({
      feed: !document.getElementById('soc-pane-feed').hidden,
      marked: [...document.querySelectorAll('[data-soc-channel].active')].map((b) => b.className),
      cards: [...document.querySelectorAll('#soc-feed-list .soc-post')].map((c) => c.dataset.postId),
    })), { feed: true, marked: ['soc-channel active', 'rw-tile active'], cards: ['r1', 'r2'] });
    await p.page.click('[data-soc-channel="all"]');
    await p.page.fill('#soc-search', '  VAL ');
    assert.deepEqual(await p.page.locator('#soc-feed-list .soc-post').evaluateAll((els) => els.map((e) => e.dataset.postId)), ['v1']);
    await p.page.fill('#soc-search', 'zzz');
    assert.equal(await p.page.textContent('#soc-feed-list b'), 'No clips matching "zzz"');
    await p.page.fill('#soc-search', '');
    // refresh: the toast at once, whatever the outcome
    await p.page.route('**/rest/v1/social_posts?*', (route) => route.fulfill({ status: 500, body: '' }));
    await p.page.click('#btn-soc-refresh');
    assert.deepEqual(await toasts(p), [['Refreshed Pelko Social feed', false]]);
    await p.page.unroute('**/rest/v1/social_posts?*');
    // posting completes the quest
    await p.page.click('#btn-rw-quest');
    await p.page.fill('#soc-comp-title', 'quest post');
    const n = reloads(p);
    await p.page.click('#btn-soc-publish');
    await afterReload(p, n);
    assert.equal(await p.page.textContent('#btn-rw-quest'), '✓ Founder Badge Unlocked');
    assert.deepEqual(await p.page.locator('#rw-streak-days .s-day').evaluateAll((els) => els.map((e) => e.className)),
      ['s-day today done', 's-day', 's-day', 's-day', 's-day', 's-day', 's-day']);  // a Monday, the first day
    assert.equal(await p.page.textContent('#rw-streak-title'), '1 day streak');
    console.log(`screenshot: ${await p.screenshot('social-rail')}`);
    assert.deepEqual(p.errors.filter((e) => !e.includes('500')), []);
    await done();
  });

  test('saved clips head the session card; signed out, the quest asks for a sign-in', async () => {
    const clips = [1, 2].map((i) => ({ file_name: `c${i}.mp4`, file_path: `/clips/c${i}.mp4`, size_bytes: 1, modified_unix_ms: i, duration_secs: 30, width: 1920, height: 1080, fps: 60 }));
    const p = await openPage(browser, { replies: { list_saved_clips: { result: { folder_path: '/clips', total_bytes: 2, clips } },
      get_replay_status: { result: { running: true, recording_active: false } } } });
    cleanups.push(() => p.close());
    await p.boot();
    await p.page.click('#btn-soc-refresh');
    await p.until(() => document.getElementById('soc-session-title').textContent.startsWith('Latest'));
    assert.equal(await p.page.textContent('#soc-session-line'), '2 saved clips in your Library — share to Pelko Social in one click');
    // Signing out from the workspace locks it and the rail asks for a sign-in.
    await p.page.evaluate(() => document.getElementById('btn-soc-logout').click());
    await p.until(() => document.body.classList.contains('auth-locked'));
    await p.until(() => document.getElementById('btn-rw-quest').textContent === 'Sign In to Start Quest');
    assert.equal(await p.page.locator('#rw-status-card').isVisible(), false);
  });

  test('the friends list says it is loading only until the creators are loaded', async () => {
    const sb = await startSocialBackend();
    const p = await openPage(browser, { storage: { [SB_SESSION_STORAGE_KEY]: JSON.stringify(sb.session) }, social: sb });
    cleanups.push(() => sb.close(), () => p.close());
    // The creators' request waits until the test lets it through.
    let release;
    const held = new Promise((resolve) => { release = resolve; });
    await p.page.route('**/rest/v1/profiles?select=*&order=*', async (route) => {
      await held;
      await route.fallback();
    });
    // The gate opens and the rail is drawn before the social data has come.
    await p.until(() => !document.body.classList.contains('auth-locked'));
    const friends = () => p.page.textContent('#rw-friends-list');
    assert.equal(await friends(), 'Loading Pelko creators…');
    release();
    // Loaded, and the only creator is the user: nothing is loading any more.
    await p.until(() => document.getElementById('soc-cnt-creators').textContent === '1');
    assert.equal(await friends(), 'No other Pelko creators yet.');
    assert.deepEqual(p.errors, []);
  });

  test('a streak storage that refuses writes: the rail still draws, counting the days in memory', async () => {
    const { p, done } = await openSocial(() => ({ profiles: [profile(OTHER, 'other')] }),
      { storage: { pelko_streak_dates_v1: JSON.stringify(['2026-03-01']) } });
    const streak = () => p.page.evaluate(() => ({
      title: document.getElementById('rw-streak-title').textContent,
      marked: [...document.querySelectorAll('#rw-streak-days .s-day.done .s-day-name')].map((d) => d.textContent),
      stored: JSON.parse(localStorage.getItem('pelko_streak_dates_v1')),
    }));
    const redrawOn = async (iso) => {
      await p.page.clock.setSystemTime(new Date(iso));
      await p.page.click('[data-soc-view="feed"]');
    };
    assert.deepEqual(await streak(), { title: '2 day streak', marked: ['Mon'], stored: ['2026-03-01', '2026-03-02'] });
    // a full storage: the browser's own quota error for the streak key
    await p.page.evaluate(() => {
      const setItem = Storage.prototype.setItem;
      window.__restoreSetItem = () => { Storage.prototype.setItem = setItem; };
      Storage.prototype.setItem = function refuse(key, value) {
        if (key === 'pelko_streak_dates_v1') throw new DOMException('The quota has been exceeded.', 'QuotaExceededError');
        return setItem.call(this, key, value);
      };
    });
    await redrawOn('2026-03-03T10:00:00Z');
    assert.deepEqual(await streak(), { title: '3 day streak', marked: ['Mon', 'Tue'], stored: ['2026-03-01', '2026-03-02'] });
    await redrawOn('2026-03-04T10:00:00Z');
    assert.deepEqual(await streak(), { title: '4 day streak', marked: ['Mon', 'Tue', 'Wed'], stored: ['2026-03-01', '2026-03-02'] });
    assert.deepEqual(await p.page.locator('#rw-friends-list .rw-friend-text b').allTextContents(), ['Other']);
    // storage accepts again: the days kept in memory are stored
    await p.page.evaluate(() => window.__restoreSetItem());
    await redrawOn('2026-03-04T11:00:00Z');
    assert.deepEqual((await streak()).stored, ['2026-03-01', '2026-03-02', '2026-03-03', '2026-03-04']);
    assert.deepEqual(p.errors, []);
    await done();
  });
});

// Chooses a generated picture of width × height in the file input `input`, as a user would.
const pickPicture = (p, input, w, h) => p.page.evaluate(async ([id, width, height]) => {
  const c = document.createElement('canvas');
  c.width = width;
  c.height = height;
  const g = c.getContext('2d');
  g.fillStyle = '#3b82f6';
  g.fillRect(0, 0, width, height);
  const blob = await new Promise((r) => c.toBlob(r, 'image/png'));
  const dt = new DataTransfer();
  dt.items.add(new File([blob], 'pic.png', { type: 'image/png' }));
  const el = document.getElementById(id);
  el.files = dt.files;
  el.dispatchEvent(new Event('change'));
}, [input, w, h]);

describe('profile', () => {
  test('visitor tabs, the handle rules, and a live preview that sends nothing', async () => {
    const { p, me, done } = await openSocial(() => ({ profiles: [profile(OTHER, 'taken')] }));
    await p.page.click('[data-soc-view="account"]');
    await p.until(() => !document.getElementById('soc-auth-user-view').hidden);
    await p.page.click('[data-fptab="edit"]');
    const sent = p.socialRequests.length;
    await p.page.fill('#soc-edit-bio', 'typing a bio');
    await p.page.click('#soc-banner-swatches [data-color="#ff4655"]');
    assert.equal(await p.page.textContent('#soc-prof-bio-txt'), 'typing a bio');
    assert.match(await p.page.locator('#soc-prof-banner').evaluate((el) => el.style.backgroundImage), /rgb\(255, 70, 85\)/);
    assert.equal(p.socialRequests.length, sent);
    await p.page.fill('#soc-edit-uname', 'a-b');
    await p.page.click('#btn-soc-save-profile');
    await p.page.fill('#soc-edit-uname', 'taken');
    await p.page.click('#btn-soc-save-profile');
    await p.until(() => document.querySelectorAll('.toast.err').length === 2);
    assert.deepEqual(await toasts(p), [['Username must be at least 3 characters', true], ['The username @taken is already taken.', true]]);
    assert.deepEqual(writes(p).map(([m, path]) => [m, path]), [['PATCH', `/rest/v1/profiles?id=eq.${me}`]]);
    // another creator's profile while the edit tab was open
    await p.page.click('#btn-fp-back');
    await p.page.click('[data-soc-view="creators"]');
    await p.page.click(`#soc-creators-grid [data-soc-open-profile="${OTHER}"] b`);
    await p.until(() => document.getElementById('soc-prof-display').textContent === 'Taken');
    assert.deepEqual(await p.page.evaluate(() => ({
      tab: document.querySelector('[data-fptab].active').dataset.fptab,
      saved: document.getElementById('fp-tab-btn-saved').hidden, edit: document.getElementById('fp-tab-btn-edit').hidden,
      follow: document.getElementById('btn-fp-follow').textContent,
    })), { tab: 'clips', saved: true, edit: true, follow: '+ Follow' });
    console.log(`screenshot: ${await p.screenshot('social-profile')}`);
    await done();
  });

  test('the cropper gives a 512² avatar and a 1280×400 banner at their object paths', async () => {
    const { p, me, sb, done } = await openSocial();
    await p.page.click('[data-soc-view="account"]');
    await p.until(() => !document.getElementById('soc-auth-user-view').hidden);
    const size = (key) => p.page.evaluate(async (url) => {
      const bmp = await createImageBitmap(await (await fetch(url)).blob());
      return [bmp.width, bmp.height];
    }, `http://127.0.0.1:54321/storage/v1/object/public/pelko-media/${key}`);
    for (const [input, kind, w, h, out] of [['soc-pfp-file', 'avatar', 1000, 500, [512, 512]], ['soc-banner-file', 'banner', 900, 900, [1280, 400]]]) {
      await pickPicture(p, input, w, h);
      await p.until(() => !document.getElementById('cropper-modal').hidden);
      if (kind === 'avatar') {
        await p.page.locator('#cropper-canvas').hover();
        await p.page.mouse.wheel(0, -1000);
        assert.equal(await p.page.textContent('#cropper-zoom-val'), '220%');
      }
      await p.page.click('#cropper-apply');
      await p.until((k) => [...document.querySelectorAll('.toast')].some((t) => t.textContent === (k === 'avatar' ? 'Profile picture updated!' : 'Profile banner updated!')), kind);
      const key = Object.keys(sb.backend.db().objects).find((k) => k.startsWith(`${me}/${kind}_`));
      assert.match(key, new RegExp(`^${me}/${kind}_\\d+\\.webp$`));
      assert.equal(sb.backend.db().objects[key].type, 'image/webp');
      assert.deepEqual(await size(key), out, kind);
      const row = sb.backend.db().rows.profiles.find((r) => r.id === me);
      assert.equal(row[`${kind}_url`], `http://127.0.0.1:54321/storage/v1/object/public/pelko-media/${key}`);
    }
    assert.equal(await p.page.locator('#soc-prof-avatar-box img').count(), 1);
    assert.deepEqual(p.errors, []);
    await done();
  });

  test('unsaved edits outlive a new picture and a trip to another tab; untouched fields follow the saved row', async () => {
    const { p, me, sb, done } = await openSocial();
    const row = () => sb.backend.db().rows.profiles.find((r) => r.id === me);
    await p.page.click('[data-soc-view="account"]');
    await p.until(() => !document.getElementById('soc-auth-user-view').hidden);
    await p.page.click('[data-fptab="edit"]');
    const editor = () => p.page.evaluate(() => ({
      name: document.getElementById('soc-edit-dname').value,
      bio: document.getElementById('soc-edit-bio').value,
      game: document.getElementById('soc-edit-game').value,
      swatch: document.querySelector('#soc-banner-swatches .active')?.dataset.color,
      hero: document.getElementById('soc-prof-display').textContent,
    }));
    await p.page.fill('#soc-edit-dname', 'Typed Name');
    await p.page.fill('#soc-edit-bio', 'typed a moment ago');
    await p.page.click('#soc-banner-swatches [data-color="#ff4655"]');
    // Elsewhere (another device) the saved game changes; this editor never touched that field.
    row().favorite_game = 'Apex Legends';
    const typed = { name: 'Typed Name', bio: 'typed a moment ago', game: 'Apex Legends', swatch: '#ff4655', hero: 'Typed Name' };

    let n = reloads(p);
    await pickPicture(p, 'soc-pfp-file', 600, 600);
    await p.until(() => !document.getElementById('cropper-modal').hidden);
    await p.page.click('#cropper-apply');
    await p.until(() => [...document.querySelectorAll('.toast')].some((t) => t.textContent === 'Profile picture updated!'));
    await afterReload(p, n);
    assert.deepEqual(await editor(), typed);

    const backToSocial = async () => {
      const before = reloads(p);
      await p.page.click('.rail-btn[data-tab="library"]');
      await p.page.click('.rail-btn[data-tab="social"]');
      await afterReload(p, before);
    };
    await backToSocial();
    assert.deepEqual(await editor(), typed);

    // Saved, the edits are the row; a change made elsewhere then shows here with the next row the
    // page gets (the one a cleared status returns).
    n = reloads(p);
    await p.page.click('#btn-soc-save-profile');
    await afterReload(p, n);
    assert.deepEqual([row().display_name, row().bio, row().banner_color, row().favorite_game],
      ['Typed Name', 'typed a moment ago', '#ff4655', 'Apex Legends']);
    assert.match(row().avatar_url, /\/avatar_\d+\.webp$/);
    row().display_name = 'Renamed Elsewhere';
    n = reloads(p);
    await p.page.click('#btn-soc-clear-status');
    await afterReload(p, n);
    assert.equal((await editor()).name, 'Renamed Elsewhere');
    assert.deepEqual(p.errors, []);
    await done();
  });
});

describe('links and uploads', () => {
  test('a refused link shows its text and opens nothing; an upload refused with 401 refreshes the session once', async () => {
    const bytes = [1, 2, 3, 4];
    const clip = { file_name: 'c.mp4', file_path: '/clips/c.mp4', size_bytes: 4, modified_unix_ms: 1, duration_secs: 30, width: 1920, height: 1080, fps: 60 };
    const { p, me, sb } = await openSocial(() => ({ profiles: [profile(OTHER, 'linked', { connections: { twitch: 'linked tv' } })] }), {
      replies: { open_external_url: { error: 'Refused to open this address' }, read_clip_file_bytes: { bytes },
        list_saved_clips: { result: { folder_path: '/clips', total_bytes: 4, clips: [clip] } } },
    });
    await p.page.evaluate(() => { window.__opened = []; window.open = (...args) => { window.__opened.push(args); return null; }; });
    await p.page.click('[data-soc-view="creators"]');
    await p.page.click('#soc-creators-grid [data-soc-ext-url]');
    await p.until(() => document.querySelector('.toast.err'));
    assert.deepEqual((await p.calls()).filter((c) => c.name === 'open_external_url').map((c) => c.args), [{ url: 'https://www.twitch.tv/linked%20tv' }]);
    assert.deepEqual(await toasts(p), [['Refused to open this address', true]]);
    assert.deepEqual(await p.page.evaluate(() => window.__opened), []);
    // the storage refuses the first upload with 401: one refresh, then the same upload again
    let refused = 0;
    await p.page.route('**/storage/v1/object/pelko-media/**', (route) => {
      if (route.request().method() !== 'POST' || refused++) return route.fallback();
      return route.fulfill({ status: 401, contentType: 'application/json', body: '{"message":"jwt expired"}' });
    });
    await p.page.click('[data-soc-view="feed"]');
    await p.page.click('#btn-soc-session');
    const n = reloads(p);
    await p.page.click('#btn-soc-publish');
    await afterReload(p, n);
    const sent = p.socialRequests.filter((r) => r.method === 'POST' && !r.path.startsWith('/rest/')).map((r) => r.path.replace(/\d+_clip/, 'N_clip'));
    // the refused upload was answered here, so only its refresh and its second try reach the backend
    assert.equal(refused, 2);
    assert.deepEqual(sent, ['/auth/v1/token?grant_type=refresh_token', `/storage/v1/object/pelko-media/${me}/N_clip.mp4`]);
    const key = Object.keys(sb.backend.db().objects)[0];
    assert.deepEqual([...await storedBytes(sb, key)], bytes);
    assert.equal(sb.backend.db().rows.social_posts.length, 1);
  });
});
