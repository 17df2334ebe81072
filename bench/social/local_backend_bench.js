// Local backend bench: the backend as the program runs it (its own process, a key file, a data
// file), in three cases, each beside a reference:
//   clips     12 posted clips of 45 MB, then 200 likes: like p95 <= 50 ms and the rows (file and
//             journal) under 1 MB; reference: the same bytes written plain, and flushed before
//             replacing the old
//   rows      20 MB of posts stored, then 200 likes: like p95 <= 50 ms (every like costs its own
//             bytes, not the store's); reference: one like's bytes written plain, and flushed
//   sign-ins  settings reads while 20 wrong-password sign-ins run at once: read p95 <= 20 ms;
//             reference: the same reads with nothing else under way
//   heavy-read  the page's feed read at its heaviest under the reply bound (50 posts, each with
//             500 likes and 245 comments with their authors: 49,600 rows), read again and
//             again while a profile read (as the settings make) goes one after another: profile
//             read max <= 200 ms, peak memory < 300 MB; and an 8-level embed chain over 60 posts
//             refused (4xx) within 2 s; reference: the same profile reads, nothing else under way
//   node bench/social/local_backend_bench.js [--server FILE] [CASE...]
// --server runs another copy of server.js (an earlier version, say) for comparison. Exits 1 when
// a bound is missed.
'use strict';
const { spawn } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const LIKES = 200;
const LIKE_P95_BOUND_MS = 50;
const SETTINGS_P95_BOUND_MS = 20;
const PROFILE_READ_MAX_MS = 200;
const PEAK_MEMORY_BOUND_MB = 300;
const REFUSAL_BOUND_MS = 2000;

const args = process.argv.slice(2);
const serverArg = args.indexOf('--server');
const SERVER = serverArg >= 0 ? path.resolve(args.splice(serverArg, 2)[1]) : path.join(__dirname, '../../backend/local/server.js');

const percentile = (values, q) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
};
const ms = (start) => Number(process.hrtime.bigint() - start) / 1e6;
const fmt = (v) => v.toFixed(1);
const spread = (values) => `p50 ${fmt(percentile(values, 0.5))} ms  p95 ${fmt(percentile(values, 0.95))} ms`;

// The backend on a data folder of its own; `rows`, when given, is written as its rows file first.
async function startBackend(dir, rows) {
  const key = `pelko_bench_${crypto.randomBytes(24).toString('base64url')}`;
  const keyFile = path.join(dir, 'backend.key');
  fs.writeFileSync(keyFile, key, { mode: 0o600 });
  const data = path.join(dir, 'local-backend.json');
  if (rows) fs.writeFileSync(data, JSON.stringify(rows), { mode: 0o600 });
  const proc = spawn(process.execPath, [SERVER, '--port', '0', '--data', data, '--key-file', keyFile], { stdio: ['ignore', 'pipe', 'inherit'] });
  const base = await new Promise((resolve, reject) => {
    let out = '';
    proc.stdout.on('data', (c) => {
      out += c;
      const m = /on (http:\/\/127\.0\.0\.1:\d+)/.exec(out);
      if (m) resolve(m[1]);
    });
    proc.on('exit', (code) => reject(new Error(`the backend ended with ${code}`)));
  });
  const headers = (token) => ({ apikey: key, 'Content-Type': 'application/json', ...(token ? { Authorization: `Bearer ${token}` } : {}) });
  const signUp = async (n) => (await fetch(`${base}/auth/v1/signup`, { method: 'POST', headers: headers(),
    body: JSON.stringify({ email: `user${n}@bench.test`, password: 'bench-password', data: { username: `user${n}` } }) })).json();
  const like = async (user, postId) => {
    const start = process.hrtime.bigint();
    const liked = await fetch(`${base}/rest/v1/post_likes`, { method: 'POST', headers: headers(user.access_token),
      body: JSON.stringify({ post_id: postId, user_id: user.user.id }) });
    await liked.arrayBuffer();
    if (liked.status !== 201) throw new Error(`like: ${liked.status}`);
    return ms(start);
  };
  const peakMemory = () => Number(/VmHWM:\s+(\d+) kB/.exec(fs.readFileSync(`/proc/${proc.pid}/status`, 'utf8'))[1]) / 1024;
  return { proc, key, data, base, headers, signUp, like, peakMemory };
}

// Runs `body` on a fresh folder and backend, and ends both.
async function withBackend(rows, body) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'pelko-backend-bench-'));
  const b = await startBackend(dir, rows);
  try {
    return await body(b, dir);
  } finally {
    b.proc.kill('SIGKILL');
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

// Writes `bytes` LIKES times: plain, and flushed to disk (as a change must be before it is
// answered), each replacing the file as the backend once did (`replace`) or appended to it.
function referenceWrites(bytes, dir, { replace }) {
  const file = path.join(dir, 'reference');
  const plain = [];
  const flushed = [];
  for (let i = 0; i < LIKES; i += 1) {
    let start = process.hrtime.bigint();
    if (replace) fs.writeFileSync(file, bytes);
    else fs.appendFileSync(file, bytes);
    plain.push(ms(start));
    start = process.hrtime.bigint();
    const fd = fs.openSync(replace ? `${file}.tmp` : file, replace ? 'w' : 'a', 0o600);
    fs.writeSync(fd, bytes);
    fs.fsyncSync(fd);
    fs.closeSync(fd);
    if (replace) {
      fs.renameSync(`${file}.tmp`, file);
      const folder = fs.openSync(dir, 'r');
      fs.fsyncSync(folder);
      fs.closeSync(folder);
    }
    flushed.push(ms(start));
  }
  return { plain, flushed };
}

const CASES = {
  async clips() {
    const POSTS = 12;
    const POST_BYTES = 45 * 1024 * 1024;
    const ROWS_BOUND_BYTES = 1024 * 1024;
    return withBackend(null, async (b, dir) => {
      const users = [];
      for (let n = 0; n < Math.ceil(LIKES / POSTS); n += 1) users.push(await b.signUp(n));
      const [author] = users;
      const clip = crypto.randomBytes(POST_BYTES);
      const posts = [];
      const uploads = [];
      for (let i = 0; i < POSTS; i += 1) {
        const name = `${author.user.id}/clip-${i}.mp4`;
        const start = process.hrtime.bigint();
        const stored = await fetch(`${b.base}/storage/v1/object/pelko-media/${name}`, { method: 'POST', body: clip,
          headers: { apikey: b.key, Authorization: `Bearer ${author.access_token}`, 'Content-Type': 'video/mp4' } });
        if (stored.status !== 200) throw new Error(`upload ${i}: ${stored.status} ${await stored.text()}`);
        uploads.push(ms(start));
        const posted = await fetch(`${b.base}/rest/v1/social_posts`, { method: 'POST', headers: { ...b.headers(author.access_token), Prefer: 'return=representation' },
          body: JSON.stringify({ author_id: author.user.id, title: `clip ${i}`, video_url: `${b.base}/storage/v1/object/public/pelko-media/${name}` }) });
        posts.push((await posted.json())[0].id);
      }
      const likes = [];
      for (let n = 0; n < LIKES; n += 1) likes.push(await b.like(users[Math.floor(n / POSTS)], posts[n % POSTS]));
      // The rows file and the journal of changes beside it (where the backend keeps one).
      const journal = path.join(dir, 'local-backend.journal');
      const stored = Buffer.concat([fs.readFileSync(b.data), fs.existsSync(journal) ? fs.readFileSync(journal) : Buffer.alloc(0)]);
      const rowsBytes = stored.length;
      const reference = referenceWrites(stored, dir, { replace: true });
      console.log(`clips: ${POSTS} posted clips of ${POST_BYTES / 1048576} MB, then ${LIKES} likes`);
      console.log(`  upload           ${spread(uploads)}`);
      console.log(`  like             ${spread(likes)}  (bound p95 <= ${LIKE_P95_BOUND_MS} ms)`);
      console.log(`  rows and journal ${(rowsBytes / 1024).toFixed(1)} KB  (bound < ${ROWS_BOUND_BYTES / 1024} KB)`);
      console.log(`  reference: the same rows written plain    ${spread(reference.plain)}`);
      console.log(`             and flushed before replacing   ${spread(reference.flushed)}`);
      console.log(`  backend peak memory ${fmt(b.peakMemory())} MB`);
      return percentile(likes, 0.95) <= LIKE_P95_BOUND_MS && rowsBytes < ROWS_BOUND_BYTES;
    });
  },

  async rows() {
    const ROWS_BYTES = 20 * 1024 * 1024;
    const POSTS = 2000;
    // A store as the backend writes it, with one author of POSTS posts of 10 KB captions.
    const author = '00000000-0000-4000-8000-00000000a000';
    const caption = 'gg '.repeat(Math.ceil(ROWS_BYTES / POSTS / 3));
    const rows = {
      users: [{ id: author, email: 'author@bench.test', password: null, provider: 'email', user_metadata: {}, confirmed: true,
        created_at: '2026-01-01T00:00:00.000Z' }],
      rows: { profiles: [{ id: author, username: 'author', display_name: 'Author', created_at: '2026-01-01T00:00:00.000Z' }],
        social_posts: Array.from({ length: POSTS }, (_, i) => ({ id: crypto.randomUUID(), author_id: author, title: `post ${i}`, caption,
          game_tag: 'VALORANT', video_url: '', duration_secs: 30, resolution_label: '1080p', views_count: 0,
          created_at: new Date(Date.UTC(2026, 0, 1, 0, i)).toISOString() })),
        post_likes: [], post_comments: [], post_bookmarks: [], user_follows: [] },
      objects: {},
    };
    const storedBytes = Buffer.byteLength(JSON.stringify(rows));
    return withBackend(rows, async (b, dir) => {
      const users = [];
      for (let n = 0; n < 10; n += 1) users.push(await b.signUp(n));
      const likes = [];
      for (let n = 0; n < LIKES; n += 1) likes.push(await b.like(users[n % users.length], rows.rows.social_posts[n].id));
      const oneLike = Buffer.from(JSON.stringify({ post_id: rows.rows.social_posts[0].id, user_id: users[0].user.id,
        created_at: new Date().toISOString() }));
      const reference = referenceWrites(oneLike, dir, { replace: false });
      console.log(`rows: ${(storedBytes / 1048576).toFixed(1)} MB of posts stored (${POSTS} posts), then ${LIKES} likes`);
      console.log(`  like             ${spread(likes)}  (bound p95 <= ${LIKE_P95_BOUND_MS} ms)`);
      console.log(`  reference: one like's ${oneLike.length} bytes written plain   ${spread(reference.plain)}`);
      console.log(`             and flushed                      ${spread(reference.flushed)}`);
      console.log(`  backend peak memory ${fmt(b.peakMemory())} MB`);
      return percentile(likes, 0.95) <= LIKE_P95_BOUND_MS;
    });
  },

  async 'sign-ins'() {
    const SIGN_INS = 20;
    return withBackend(null, async (b) => {
      await b.signUp(0);
      const settings = async () => {
        const start = process.hrtime.bigint();
        const read = await fetch(`${b.base}/auth/v1/settings`, { headers: { apikey: b.key } });
        await read.arrayBuffer();
        if (read.status !== 200) throw new Error(`settings: ${read.status}`);
        return ms(start);
      };
      const idle = [];
      for (let i = 0; i < 50; i += 1) idle.push(await settings());
      // Rounds of SIGN_INS wrong-password sign-ins at once, with settings read one after another
      // until the round is answered.
      const busy = [];
      for (let round = 0; round < 5; round += 1) {
        let answered = false;
        const signIns = Promise.all(Array.from({ length: SIGN_INS }, () => fetch(`${b.base}/auth/v1/token?grant_type=password`,
          { method: 'POST', headers: b.headers(), body: JSON.stringify({ email: 'user0@bench.test', password: 'wrong-password' }) })
          .then((r) => r.arrayBuffer()))).then(() => { answered = true; });
        while (!answered) busy.push(await settings());
        await signIns;
      }
      console.log(`sign-ins: settings reads while ${SIGN_INS} wrong-password sign-ins run at once (5 rounds, ${busy.length} reads)`);
      console.log(`  settings read    ${spread(busy)}  (bound p95 <= ${SETTINGS_P95_BOUND_MS} ms)`);
      console.log(`  reference: the same reads, nothing else under way   ${spread(idle)}`);
      return percentile(busy, 0.95) <= SETTINGS_P95_BOUND_MS;
    });
  },
};

// A store of `users` users (user0 ... with profiles) and `posts` posts of user0, each with
// `likes` likes and `comments` comments of `bodyChars` characters, by users in turn.
function feedStore({ users, posts, likes, comments, bodyChars }) {
  const day = '2026-01-01T00:00:00.000Z';
  const ids = Array.from({ length: users }, (_, n) => `00000000-0000-4000-8000-${String(n).padStart(12, '0')}`);
  const postIds = Array.from({ length: posts }, () => crypto.randomUUID());
  const body = 'gg '.repeat(Math.ceil(bodyChars / 3)).slice(0, bodyChars);
  return {
    users: ids.map((id, n) => ({ id, email: `user${n}@bench.test`, password: null, provider: 'email', user_metadata: {}, confirmed: true, created_at: day })),
    rows: {
      profiles: ids.map((id, n) => ({ id, username: `user${n}`, display_name: `User ${n}`, avatar_url: '', banner_url: '', banner_color: '#8b5cf6',
        bio: 'plays a lot', favorite_game: 'VALORANT', auth_provider: 'email', discord_handle: '', connections: {}, presence_state: 'online',
        status_text: '', status_emoji: '🎮', status_expires_at: null, onboarding_completed: true, created_at: day, updated_at: day })),
      social_posts: postIds.map((id, i) => ({ id, author_id: ids[0], title: `post ${i}`, caption: 'a clip', game_tag: 'VALORANT', video_url: '',
        duration_secs: 30, resolution_label: '1080p', views_count: 0, created_at: new Date(Date.UTC(2026, 0, 1, 0, i)).toISOString() })),
      post_likes: postIds.flatMap((post) => ids.slice(0, likes).map((user) => ({ post_id: post, user_id: user, created_at: day }))),
      post_comments: postIds.flatMap((post) => Array.from({ length: comments }, (_, c) => ({ id: crypto.randomUUID(), post_id: post,
        author_id: ids[c % users], body, created_at: day }))),
      post_bookmarks: [], user_follows: [],
    },
    objects: {},
  };
}

CASES['heavy-read'] = async () => {
  const POSTS = 50;
  const PER_POST = { likes: 500, comments: 245 };
  const FEED_READS = 10;
  const FEED = '/rest/v1/social_posts?select=*,author:profiles!social_posts_author_id_fkey(*),post_likes(user_id,created_at),'
    + 'post_comments(id,body,created_at,author_id,author:profiles!post_comments_author_id_fkey(id,username,display_name,avatar_url))'
    + '&order=created_at.desc&limit=50';
  const rows = feedStore({ users: PER_POST.likes, posts: POSTS, ...PER_POST, bodyChars: 120 });
  return withBackend(rows, async (b) => {
    const reader = await b.signUp('reader');
    const loaded = b.peakMemory();
    const headers = { apikey: b.key, Authorization: `Bearer ${reader.access_token}` };
    const timed = async (route) => {
      const start = process.hrtime.bigint();
      const read = await fetch(`${b.base}${route}`, { headers });
      const bytes = (await read.arrayBuffer()).byteLength;
      return { ms: ms(start), status: read.status, bytes };
    };
    const profile = `/rest/v1/profiles?id=eq.${reader.user.id}&select=*`;
    const idle = [];
    for (let i = 0; i < 50; i += 1) idle.push((await timed(profile)).ms);
    // Feed reads one after another, and profile reads one after another beside them.
    const feeds = [];
    const busy = [];
    let done = false;
    const reading = (async () => {
      for (let i = 0; i < FEED_READS; i += 1) feeds.push(await timed(FEED));
      done = true;
    })();
    while (!done) busy.push((await timed(profile)).ms);
    await reading;
    const refused = feeds.find((f) => f.status !== 200);
    if (refused) throw new Error(`the feed read was answered ${refused.status}`);
    // The 8-level chain of the issue: each user's posts, their authors, their posts ... over 60 posts.
    const author = (await fetch(`${b.base}/rest/v1/social_posts`, { method: 'POST', headers: { ...b.headers(reader.access_token) },
      body: JSON.stringify(Array.from({ length: 60 }, (_, i) => ({ author_id: reader.user.id, title: `chain ${i}` }))) })).status;
    if (author !== 201) throw new Error(`posting the chain's posts: ${author}`);
    let select = 'id';
    for (let level = 8; level >= 1; level -= 1) select = `id,${level % 2 ? 'social_posts' : 'profiles'}(${select})`;
    const chain = await timed(`/rest/v1/profiles?id=eq.${reader.user.id}&select=${select}`);
    const peak = b.peakMemory();
    const feedRows = POSTS * (2 + PER_POST.likes + 2 * PER_POST.comments);
    console.log(`heavy-read: the feed at ${feedRows} rows (${POSTS} posts, each with ${PER_POST.likes} likes and ${PER_POST.comments} comments), `
      + `${(feeds[0].bytes / 1048576).toFixed(1)} MB, read ${FEED_READS} times`);
    console.log(`  feed read        ${spread(feeds.map((f) => f.ms))}`);
    console.log(`  profile read     ${spread(busy)}  max ${fmt(Math.max(...busy))} ms  (bound max <= ${PROFILE_READ_MAX_MS} ms, ${busy.length} reads)`);
    console.log(`  reference: the same reads, nothing else under way   ${spread(idle)}`);
    console.log(`  8-level embed chain over 60 posts: ${chain.status} in ${fmt(chain.ms)} ms  (bound 4xx within ${REFUSAL_BOUND_MS} ms)`);
    console.log(`  backend peak memory ${fmt(peak)} MB  (bound < ${PEAK_MEMORY_BOUND_MB} MB; ${fmt(loaded)} MB with the store loaded, before the reads)`);
    return Math.max(...busy) <= PROFILE_READ_MAX_MS && peak < PEAK_MEMORY_BOUND_MB
      && chain.status >= 400 && chain.status < 500 && chain.ms <= REFUSAL_BOUND_MS;
  });
};

async function main() {
  const names = args.length ? args : Object.keys(CASES);
  const unknown = names.filter((n) => !Object.hasOwn(CASES, n));
  if (unknown.length) throw new Error(`unknown case ${unknown.join(', ')}; the cases: ${Object.keys(CASES).join(', ')}`);
  console.log(`local backend bench (${path.relative(process.cwd(), SERVER)})`);
  let ok = true;
  for (const name of names) ok = (await CASES[name]()) && ok;
  return ok;
}

main().then((ok) => process.exit(ok ? 0 : 1), (error) => {
  console.error(error.message, error.cause ?? '');
  process.exit(1);
});
