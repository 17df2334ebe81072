// The social tab's rules without a page: status times, chips, feed filter, activity, streak,
// cropper geometry, upload naming and composer texts.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { safeNetworkUrl, socialBackend } from '../../src/main/social/client.js';
import { checkUploadSize, CROP_KINDS, baseScaleOf, clampOffsets, offsetLimits, outputRect, profileObjectPath, uploadExtension, wheelZoom } from '../../src/main/social/cropper.js';
import { clipObjectPath, clipOptionLabel, composerTitleFromFile, resolutionLabelOf } from '../../src/main/social/composer.js';
import { emptyFeedTexts, filterFeedPosts, gameStageClass, renderPostCardHtml } from '../../src/main/social/feed.js';
import { computeStatusExpiryIso, connChips, formatTimeLeft, getActiveStatusInfo, presenceLabel, renderDesktopConnChipsHtml } from '../../src/main/social/presence.js';
import { buildProfilePatch, duplicateHandleText, profileLists } from '../../src/main/social/profile.js';
import { questState, railFriends, recordStreakDay, sessionCardOf, STREAK_KEY, streakView, trendingCountText, updateStreakWidget } from '../../src/main/social/rail.js';
import { collectActivityEvents, filterCreators } from '../../src/main/social/tab.js';
import { installFakeDocument, MemoryStorage } from '../support/fake-dom.mjs';

const NOW = Date.parse('2026-03-02T10:00:00Z');
const ahead = (ms) => new Date(NOW + ms).toISOString();
const MIN = 60000;

describe('presence and status', () => {
  test('formatTimeLeft', () => {
    for (const [iso, text] of [
      [null, ''], [ahead(-1), ''], [ahead(0), ''], [ahead(30000), '1m left'], [ahead(59 * MIN), '59m left'],
      [ahead(60 * MIN), '1h left'], [ahead(61 * MIN), '1h 1m left'], [ahead(23 * 60 * MIN + 1), '23h 1m left'],
      [ahead(24 * 60 * MIN), '1d left'], [ahead(25 * 60 * MIN), '2d left'], ['not a time', ''],
    ]) assert.equal(formatTimeLeft(iso, NOW), text, String(iso));
  });

  test('computeStatusExpiryIso on a fixed clock and zone', () => {
    const saved = process.env.TZ;
    process.env.TZ = 'America/New_York';
    try {
      const now = new Date('2026-03-02T22:30:00Z');  // 17:30 local
      assert.equal(computeStatusExpiryIso('30m', now), '2026-03-02T23:00:00.000Z');
      assert.equal(computeStatusExpiryIso('1h', now), '2026-03-02T23:30:00.000Z');
      assert.equal(computeStatusExpiryIso('4h', now), '2026-03-03T02:30:00.000Z');
      assert.equal(computeStatusExpiryIso('24h', now), '2026-03-03T22:30:00.000Z');
      assert.equal(computeStatusExpiryIso('today', now), '2026-03-03T04:59:59.999Z');  // 23:59:59.999 local
      assert.equal(computeStatusExpiryIso('never', now), null);
      assert.equal(computeStatusExpiryIso('keep', now), null);
    } finally {
      process.env.TZ = saved ?? '';
      if (saved === undefined) delete process.env.TZ;
    }
  });

  test('getActiveStatusInfo', () => {
    const base = { presence_state: 'dnd', status_emoji: '🔥', status_text: 'ranked', status_expires_at: null };
    for (const [profile, expected] of [
      [null, { active: false, text: '', emoji: '🎮', remaining: '', presence: 'online' }],
      [{ ...base, status_text: '  ' }, { active: false, text: '', emoji: '🔥', remaining: '', presence: 'dnd' }],
      [base, { active: true, text: 'ranked', emoji: '🔥', remaining: '', presence: 'dnd' }],
      [{ ...base, status_expires_at: ahead(-MIN) }, { active: false, text: '', emoji: '🔥', remaining: '', presence: 'dnd' }],
      [{ ...base, status_expires_at: ahead(90 * MIN) }, { active: true, text: 'ranked', emoji: '🔥', remaining: '1h 30m left', presence: 'dnd' }],
      [{ presence_state: 'away', status_emoji: '', status_text: 'x' }, { active: true, text: 'x', emoji: '🎮', remaining: '', presence: 'online' }],
    ]) assert.deepEqual(getActiveStatusInfo(profile, NOW), expected, JSON.stringify(profile));
    assert.deepEqual(['online', 'idle', 'dnd', 'invisible', 'busy'].map(presenceLabel),
      ['Online', 'Idle', 'Do Not Disturb', 'Invisible', 'Online']);
  });

  test('connection chips: order, links and the limit', () => {
    const links = (c) => connChips(c).map((x) => x.link);
    assert.deepEqual(links({ steam: 'https://steamcommunity.com/profiles/765' }), ['https://steamcommunity.com/profiles/765']);
    assert.deepEqual(links({ steam: '@abc' }), ['https://steamcommunity.com/id/abc']);
    assert.deepEqual(links({ twitch: 'a b' }), ['https://www.twitch.tv/a%20b']);
    assert.deepEqual(links({ tiktok: '@@x' }), ['https://www.tiktok.com/@%40x']);
    // a Steam "link" that is not https is no link
    assert.deepEqual(links({ steam: 'http://evil.test/x' }), ['']);
    assert.deepEqual(links({ steam: 'httpjavascript:alert(1)' }), ['']);
    const all = { riot: 'r#1', x: 'x', twitch: 't', youtube: 'y', tiktok: 'k', steam: 's', discord: 'd' };
    assert.deepEqual(connChips(all, 4).map((c) => c.label), ['Discord', 'Steam', 'TikTok', 'YouTube']);
    assert.deepEqual(connChips(all).map((c) => c.key), ['discord', 'steam', 'tiktok', 'youtube', 'twitch', 'x', 'riot']);
    assert.deepEqual(connChips(null), []);
    assert.deepEqual(connChips({ discord: '   ' }), []);
    const html = renderDesktopConnChipsHtml({ discord: '<b>', steam: 'a"b' });
    assert.match(html, /<span class="soc-conn-chip discord">.*&lt;b&gt;/);
    assert.match(html, /data-soc-ext-url="https:\/\/steamcommunity.com\/id\/a%22b"/);
  });
});

describe('network addresses', () => {
  test('only https or the backend\'s own public storage', () => {
    const saved = socialBackend.url;
    socialBackend.url = 'http://127.0.0.1:54321';
    try {
      for (const [url, ok] of [
        ['https://cdn.test/a.png', true],
        ['http://127.0.0.1:54321/storage/v1/object/public/pelko-media/u/a.webp', true],
        ['http://127.0.0.1:54321/storage/v1/object/public/../../rest/v1/profiles', false],
        ['http://127.0.0.1:54321/rest/v1/profiles', false],
        ['http://127.0.0.1:54322/storage/v1/object/public/pelko-media/a', false],
        ['http://elsewhere.test/a.png', false],
        ['javascript:alert(1)', false],
        ['data:image/png;base64,AAAA', false],
        [' JAVASCRIPT:alert(1)', false],
        ['', false], [null, false], ['not a url', false],
      ]) assert.equal(Boolean(safeNetworkUrl(url)), ok, String(url));
    } finally {
      socialBackend.url = saved;
    }
  });
});

describe('feed', () => {
  test('gameStageClass', () => {
    for (const [tag, cls] of [
      ['VALORANT', 'game-val'], ['valorant ranked', 'game-val'], ['Roblox', 'game-rbx'], ['Counter-Strike 2', 'game-cs2'],
      ['CS2', 'game-cs2'], ['cs2 retake', ''], ['Apex Legends', 'game-apex'], ['Minecraft', 'game-mc'], ['Fortnite', 'game-fn'],
      ['Pelko Studio', ''], [null, ''],
    ]) assert.equal(gameStageClass(tag), cls, String(tag));
  });

  const posts = [
    { id: 'p1', author_id: 'me', title: 'My ACE', game_tag: 'VALORANT', author: { username: 'me' } },
    { id: 'p2', author_id: 'f', title: 'clutch', game_tag: 'counter-strike 2', author: { username: 'friend' } },
    { id: 'p3', author_id: 'o', title: 'round', game_tag: 'CS2', caption: 'an ace', author: { display_name: 'Other' } },
    { id: 'p4', author_id: 'o', title: 'build', game_tag: 'Minecraft', author: { username: 'acer' } },
  ];
  const ids = (opts) => filterFeedPosts(posts, { view: 'feed', gameFilter: 'all', search: '', myUid: 'me', followSet: new Set(['f']), ...opts }).map((p) => p.id);

  test('filter by view, channel and search', () => {
    assert.deepEqual(ids({}), ['p1', 'p2', 'p3', 'p4']);
    assert.deepEqual(ids({ view: 'following' }), ['p1', 'p2']);
    assert.deepEqual(ids({ view: 'following', myUid: null }), ['p2']);
    assert.deepEqual(ids({ gameFilter: 'Counter-Strike 2' }), ['p2']);
    assert.deepEqual(ids({ search: '  ACE ' }), ['p1', 'p3', 'p4']);
    assert.deepEqual(ids({ search: 'other' }), ['p3']);
    assert.deepEqual(ids({ view: 'following', gameFilter: 'Minecraft' }), []);
  });

  test('empty feed texts', () => {
    assert.deepEqual(emptyFeedTexts('feed', '  ACE '), ['No clips matching "ace"', 'Click + Post Clip above to share the first highlight here.']);
    assert.deepEqual(emptyFeedTexts('following', ''), ['No posts from followed creators yet', 'Follow creators in the Friends rail or Creators tab!']);
    assert.deepEqual(emptyFeedTexts('following', 'x'), ['No clips matching "x"', 'Follow creators in the Friends rail or Creators tab!']);
    assert.deepEqual(emptyFeedTexts('feed', ''), ['No clips in this game channel yet', 'Click + Post Clip above to share the first highlight here.']);
  });
});

describe('tab shell', () => {
  test('activity: newest first, all counted, unknown actors', () => {
    const likes = Array.from({ length: 40 }, (_, i) => ({ user_id: `u${i}`, created_at: new Date(NOW - i * MIN).toISOString() }));
    const data = {
      posts: [{ id: 'p', author_id: 'me', title: 'T', created_at: ahead(-99 * MIN),
        post_likes: [...likes, { user_id: 'me', created_at: ahead(0) }],
        post_comments: [{ author_id: 'c', body: 'gg', created_at: ahead(-MIN / 2), author: { username: 'cc' } }] }],
      creators: [{ id: 'u0', display_name: 'Zero', username: 'zero' }, { id: 'f', username: 'fan' }],
      follows: [{ follower_id: 'f', following_id: 'me', created_at: ahead(-2 * MIN) }, { follower_id: 'me', following_id: 'f' }],
    };
    const events = collectActivityEvents('me', data, NOW);
    assert.equal(events.length, 42);
    assert.deepEqual(events.slice(0, 3).map((e) => [e.kind, e.actor.name, e.actor.handle, e.text]), [
      ['like', 'Zero', 'zero', 'liked your clip "T"'],
      ['comment', 'cc', 'cc', 'commented on "T": "gg"'],
      ['like', 'A player', 'player', 'liked your clip "T"'],
    ]);
    assert.deepEqual(events.find((e) => e.kind === 'follow').actor, { id: 'f', name: 'fan', handle: 'fan' });
  });

  test('creator search', () => {
    const c = [{ id: 1, display_name: 'Nelly', username: 'n', favorite_game: 'Roblox' }, { id: 2, username: 'zed' }];
    assert.deepEqual(filterCreators(c, ' ROB ').map((x) => x.id), [1]);
    assert.deepEqual(filterCreators(c, '').map((x) => x.id), [1, 2]);
  });
});

describe('right rail', () => {
  test('streak: days, the 14 kept, the UTC date and the local week', () => {
    const saved = process.env.TZ;
    process.env.TZ = 'America/Los_Angeles';
    try {
      const first = recordStreakDay([], new Date('2026-03-02T10:00:00Z'));
      assert.deepEqual(first, { dates: ['2026-03-02'], changed: true });
      assert.equal(streakView(first.dates, new Date('2026-03-02T10:00:00Z')).n, 1);
      assert.deepEqual(recordStreakDay(first.dates, new Date('2026-03-02T11:00:00Z')).changed, false);
      // Friday evening in Los Angeles is Saturday in UTC: the UTC date is stored, the local weekday marks
      const evening = new Date('2026-03-07T04:30:00Z');
      assert.deepEqual(recordStreakDay(['2026-03-04', '2026-03-05'], evening).dates, ['2026-03-04', '2026-03-05', '2026-03-07']);
      const view = streakView(['2026-03-04', '2026-03-05', '2026-03-07'], evening);
      assert.equal(view.title, '3 day streak');
      assert.deepEqual(view.cells.map((c) => c.cls), ['s-day', 's-day', 's-day done', 's-day done', 's-day today done', 's-day', 's-day']);
      let dates = [];
      for (let d = 1; d <= 15; d += 1) dates = recordStreakDay(dates, new Date(Date.UTC(2026, 2, d, 12))).dates;
      assert.equal(dates.length, 14);
      assert.equal(dates[0], '2026-03-02');
      assert.equal(streakView(dates, new Date(Date.UTC(2026, 2, 16, 20))).n, 7);
      // on a Monday only Monday is marked, whatever n
      assert.deepEqual(streakView(dates, new Date(Date.UTC(2026, 2, 16, 20))).cells.filter((c) => c.mark).map((c) => c.name), ['Mon']);
    } finally {
      if (saved === undefined) delete process.env.TZ; else process.env.TZ = saved;
    }
  });

  test('streak storage refusing writes: the days of this session still count, and are stored once it accepts', () => {
    const saved = { document: globalThis.document, localStorage: globalThis.localStorage };
    const title = { textContent: '' };
    installFakeDocument({ 'rw-streak-title': title });
    const storage = new MemoryStorage({ [STREAK_KEY]: JSON.stringify(['2026-03-01']) });
    globalThis.localStorage = storage;
    const day = (d) => new Date(Date.UTC(2026, 2, d, 12));
    try {
      storage.failWrites = new Error('QuotaExceededError');
      assert.equal(updateStreakWidget(day(2)).n, 2);
      assert.equal(title.textContent, '2 day streak');
      assert.equal(updateStreakWidget(day(2)).n, 2, 'a redraw the same day');
      assert.equal(updateStreakWidget(day(3)).n, 3, 'the next day, yesterday still counts');
      assert.deepEqual(JSON.parse(storage.getItem(STREAK_KEY)), ['2026-03-01']);
      // storage accepts again: the next drawing stores every day recorded meanwhile
      storage.failWrites = null;
      assert.equal(updateStreakWidget(day(3)).n, 3);
      assert.deepEqual(JSON.parse(storage.getItem(STREAK_KEY)), ['2026-03-01', '2026-03-02', '2026-03-03']);
      // unreadable storage counts as empty, and today is still drawn
      globalThis.localStorage = { getItem() { throw new Error('SecurityError'); }, setItem() { throw new Error('SecurityError'); } };
      assert.equal(updateStreakWidget(day(4)).title, '1 day streak');
    } finally {
      globalThis.document = saved.document;
      globalThis.localStorage = saved.localStorage;
    }
  });

  test('friends, quest, tiles and the session card', () => {
    const creators = ['me', 'a', 'b', 'c', 'd', 'e', 'f'].map((id) => ({ id }));
    assert.deepEqual(railFriends(creators, 'me', new Set(['e', 'c'])).map((c) => c.id), ['c', 'e', 'a', 'b', 'd']);
    assert.deepEqual(railFriends([{ id: 'me' }], 'me', new Set()), []);
    assert.deepEqual([questState(false, 3), questState(true, 0), questState(true, 1)].map((q) => q.button),
      ['Sign In to Start Quest', 'Post a Clip to Finish →', '✓ Founder Badge Unlocked']);
    assert.deepEqual([0, 1, 2].map(trendingCountText), ['Live feed', '1 clip', '2 clips']);
    assert.equal(sessionCardOf([{ file_name: 'a.mp4' }], true).mode, 'share');
    assert.equal(sessionCardOf([{ file_name: 'a.mp4' }], false).line, '1 saved clip in your Library — share to Pelko Social in one click');
    assert.equal(sessionCardOf([{ file_name: 'a.mp4' }, {}], false).line, '2 saved clips in your Library — share to Pelko Social in one click');
    assert.equal(sessionCardOf([], true).title, 'Replay Buffer Armed & Listening');
    assert.match(sessionCardOf([], false).line, /ALT \+ F10/);
  });
});

describe('cropper and uploads', () => {
  test('geometry', () => {
    const avatar = CROP_KINDS.avatar;
    const base = baseScaleOf(avatar, 1000, 500);
    assert.equal(base, 0.56);
    const lim = offsetLimits(avatar, 1000, 500, base, 1);
    assert.deepEqual([Math.round(lim.drawnW), Math.round(lim.drawnH), Math.round(lim.maxX), lim.maxY], [560, 280, 140, 0]);
    assert.deepEqual(clampOffsets(avatar, 1000, 500, base, 1, -500, 40), { x: -140, y: 0 });
    // exactly as large as needed: no movement at zoom 1, half the extra at zoom 2
    assert.deepEqual(clampOffsets(avatar, 280, 280, 1, 1, 50, 50), { x: 0, y: 0 });
    assert.deepEqual(clampOffsets(avatar, 280, 280, 1, 2, 500, -500), { x: 140, y: -140 });
    assert.ok(Math.abs(wheelZoom(1, -1000) - 2.2) < 1e-9);
    assert.equal(wheelZoom(1.5, 1000), 1);
    assert.equal(wheelZoom(3, -1000), 3.5);
    // centred picture exactly covering the crop fills the output
    assert.deepEqual(outputRect(CROP_KINDS.banner, 400, 125, 0, 0), { x: 0, y: 0, w: 1280, h: 400 });
  });

  test('size limit and object names', () => {
    assert.doesNotThrow(() => checkUploadSize(8388608));
    assert.throws(() => checkUploadSize(8388609), { message: 'Image must be under 8 MB.' });
    assert.deepEqual(['image/png', 'image/jpeg', 'image/gif', 'image/webp', '', undefined].map(uploadExtension),
      ['png', 'jpg', 'gif', 'webp', 'webp', 'webp']);
    assert.equal(profileObjectPath('u1', 'avatar', 'image/webp', 1700000000123), 'u1/avatar_1700000000123.webp');
    assert.equal(clipObjectPath('u1', 1700000000123), 'u1/1700000000123_clip.mp4');
  });
});

describe('composer and profile', () => {
  test('composer texts', () => {
    assert.equal(composerTitleFromFile('My_best_clip.MP4'), 'My best clip');
    assert.equal(composerTitleFromFile('a.mp4.mp4'), 'a.mp4');
    assert.equal(clipOptionLabel({ file_name: 'a.mp4', size_bytes: 52428800 }), 'a.mp4 (50.0 MB)');
    assert.equal(resolutionLabelOf({ resolution: 'P1440', framerate: 'Fps120' }, 'NVIDIA NVENC (H.264)'), '1440p • 120 FPS • NVENC');
    assert.equal(resolutionLabelOf({ resolution: 'P1440', framerate: 'Fps120' }, 'AMD AMF (H.264)'), '1440p • 120 FPS • AMF');
    assert.equal(resolutionLabelOf({ resolution: 'weird', framerate: 'Fps7' }), 'Native • 60 FPS', 'no encoder runs');
  });

  test('save: handle rule, expiry choice, connections', () => {
    const profile = { username: 'keep_me', display_name: 'K', status_expires_at: '2020-01-01T00:00:00.000Z' };
    const drafts = { deskDraftAvatarUrl: 'a', deskDraftBannerUrl: '', deskDraftBannerColor: '#ff4655' };
    const fields = { displayName: '', username: '', game: '', statusText: ' hi ', emoji: '', presence: '', ttl: 'keep', bio: ' b ', connections: {} };
    const now = new Date(NOW);
    const { row } = buildProfilePatch(fields, profile, drafts, now);
    assert.equal(row.username, 'keep_me');
    assert.equal(row.status_expires_at, '2020-01-01T00:00:00.000Z');
    assert.deepEqual([row.display_name, row.favorite_game, row.status_emoji, row.presence_state, row.bio, row.discord_handle],
      ['K', 'VALORANT', '🎮', 'online', 'b', '']);
    assert.equal(buildProfilePatch({ ...fields, username: 'a-b' }, profile, drafts, now).error, 'Username must be at least 3 characters');
    assert.equal(buildProfilePatch({ ...fields, username: 'Nel.ly K' }, profile, drafts, now).row.username, 'nellyk');
    assert.equal(buildProfilePatch({ ...fields, statusText: '  ', ttl: '30m' }, profile, drafts, now).row.status_expires_at, null);
    assert.equal(buildProfilePatch({ ...fields, ttl: '30m' }, profile, drafts, now).row.status_expires_at, ahead(30 * MIN));
    assert.equal(buildProfilePatch({ ...fields, connections: { discord: 'dd' } }, profile, drafts, now).row.discord_handle, 'dd');
    assert.equal(duplicateHandleText(new Error('duplicate key value violates unique constraint'), 'x'), 'The username @x is already taken.');
    assert.equal(duplicateHandleText(new Error('code 23505'), 'x'), 'The username @x is already taken.');
    assert.equal(duplicateHandleText(new Error('other'), 'x'), 'other');
  });

  test('lists come from the loaded data', () => {
    const data = {
      posts: [{ id: 'p1', author_id: 'v', post_likes: [] }, { id: 'p2', author_id: 'o', post_likes: [{ user_id: 'v' }] }],
      follows: [{ follower_id: 'a', following_id: 'v' }, { follower_id: 'v', following_id: 'b' }],
      bookmarks: new Set(['p2']),
    };
    assert.deepEqual(profileLists('v', data, true), { clips: [data.posts[0]], liked: [data.posts[1]], saved: [data.posts[1]], followers: ['a'], following: ['b'] });
    assert.deepEqual(profileLists('v', data, false).saved, []);
  });
});

test('post card fallbacks escape every value', () => {
  globalThis.CSS ??= { escape: (s) => s };
  const html = renderPostCardHtml({ id: 'p"1', author_id: 'x', title: '<img src=x onerror=alert(1)>', caption: '', post_comments: [], post_likes: [] }, null, new Set());
  assert.match(html, /Player/);
  assert.match(html, /@player/);
  assert.match(html, /soc-provider-chip pelko">Pelko/);
  assert.doesNotMatch(html, /<img src=x/);
  assert.match(html, /● Pelko • 30s CLIP/);
  assert.match(html, /soc-hl-meta">0 views/);
});
