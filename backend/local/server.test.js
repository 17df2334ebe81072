// The local backend answers like the hosted one: auth, reply shapes, row ownership, storage, CORS;
// it keeps what a user's program needs across restarts: sessions, links to its objects; objects
// are served as media only; sign-ins hash off the event loop; idle connections are closed, busy
// ones never.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const path = require('node:path');
const { start } = require('./server.js');
const { OWNERSHIP_CASES } = require('../ownership_cases.js');
const { READ_CASES } = require('../read_cases.js');
const { SIGN_UP_CASES, TAKEN_HANDLE } = require('../sign_up_cases.js');
const { newKey, privateDir, writeKeyFile, inProcess } = require('./test_support.js');

async function backend(t, options = {}) {
  const b = await inProcess(t, options);
  return { ...b, b: b.backend };
}

test('sign-up, password and refresh grants, user and logout', async (t) => {
  const { call, signUp } = await backend(t);
  const s = await signUp('Nelly@Example.test', 'nelly');
  assert.ok(s.access_token && s.refresh_token);
  assert.equal(s.user.email, 'nelly@example.test');
  assert.equal(s.user.user_metadata.username, 'nelly');
  const bad = await call('/auth/v1/token?grant_type=password', { method: 'POST', body: { email: 'nelly@example.test', password: 'nope00' } });
  assert.deepEqual([bad.status, bad.json.msg], [400, 'Invalid login credentials']);
  const again = await call('/auth/v1/token?grant_type=password', { method: 'POST', body: { email: 'nelly@example.test', password: 'secret1' } });
  assert.equal(again.status, 200);
  const refreshed = await call('/auth/v1/token?grant_type=refresh_token', { method: 'POST', body: { refresh_token: s.refresh_token } });
  assert.equal(refreshed.status, 200);
  const reused = await call('/auth/v1/token?grant_type=refresh_token', { method: 'POST', body: { refresh_token: s.refresh_token } });
  assert.equal(reused.status, 400);
  assert.equal((await call('/auth/v1/user', { token: refreshed.json.access_token })).json.id, s.user.id);
  assert.equal((await call('/auth/v1/logout', { method: 'POST', token: refreshed.json.access_token })).status, 204);
  assert.equal((await call('/auth/v1/user', { token: refreshed.json.access_token })).status, 401);
  const profile = await call(`/rest/v1/profiles?id=eq.${s.user.id}&select=*`, { headers: { Accept: 'application/vnd.pgrst.object+json' } });
  assert.equal(profile.json.username, 'nelly');
  assert.equal(profile.json.onboarding_completed, true);
});

test('sign-ups never fail over the handle: kept while free, else left to onboarding', async (t) => {
  const { call, base } = await backend(t);
  const signUp = (email, data) => call('/auth/v1/signup', { method: 'POST', body: { email, password: 'secret1', data } });
  // A provider's user comes through the browser sign-in, with the provider's data.
  const providerSignIn = async (provider, email, data) => {
    await fetch(base + '/__pelko/config', { method: 'POST',
      body: JSON.stringify({ providers: { [provider]: true }, providerUser: { email, user_metadata: data } }) });
    const redirect = encodeURIComponent('http://127.0.0.1:28492/callback');
    const sent = await call(`/auth/v1/authorize?provider=${provider}&redirect_to=${redirect}`);
    const token = new URLSearchParams(new URL(sent.headers.get('location')).hash.slice(1)).get('access_token');
    return { status: sent.status, json: { user: (await call('/auth/v1/user', { token })).json } };
  };
  const rowOf = async (id) => (await call(`/rest/v1/profiles?id=eq.${id}&select=*`)).json[0];
  const pick = (row, keys) => Object.fromEntries(Object.keys(keys).map((k) => [k, row[k]]));
  const ids = {};
  for (const c of SIGN_UP_CASES) {
    const { data } = c;
    const reply = c.provider ? await providerSignIn(c.provider, c.email, data) : await signUp(c.email, data);
    assert.ok([200, 302].includes(reply.status), `${c.name}: ${JSON.stringify(reply.json)}`);
    ids[c.email] = reply.json.user.id;
    assert.deepEqual(pick(await rowOf(reply.json.user.id), c.row), c.row, c.name);
  }
  // The page's look-up before a sign-up: anyone may see whose a handle is.
  const holder = await call(`/rest/v1/profiles?username=eq.${TAKEN_HANDLE.username}&select=id`);
  assert.deepEqual(holder.json, [{ id: ids[TAKEN_HANDLE.email] }]);

  // Two sign-ups racing for one handle: one gets it, the other is onboarded.
  const raced = await Promise.all(['one@race.test', 'two@race.test'].map((email) =>
    signUp(email, { username: 'racer', display_name: 'Racer', auth_provider: 'email' })));
  assert.deepEqual(raced.map((r) => r.status), [200, 200]);
  const rows = await Promise.all(raced.map((r) => rowOf(r.json.user.id)));
  assert.deepEqual(rows.map((r) => [r.username, r.onboarding_completed]).sort(),
    [['racer', true], [null, false]].sort());
});

test('expired tokens, confirmation switch and a missing API key', async (t) => {
  const { call, signUp, base } = await backend(t);
  await fetch(base + '/__pelko/config', { method: 'POST', body: JSON.stringify({ tokenLifetimeSecs: 0 }) });
  const s = await signUp('a@example.test', 'a_1');
  const expired = await call('/rest/v1/profiles?select=*', { token: s.access_token });
  assert.equal(expired.status, 401);
  await fetch(base + '/__pelko/config', { method: 'POST', body: JSON.stringify({ confirmEmail: true, tokenLifetimeSecs: 3600 }) });
  const pending = await signUp('b@example.test', 'b_1');
  assert.equal(pending.access_token, undefined);
  const login = await call('/auth/v1/token?grant_type=password', { method: 'POST', body: { email: 'b@example.test', password: 'secret1' } });
  assert.deepEqual([login.status, login.json.msg], [400, 'Email not confirmed']);
  const nokey = await fetch(base + '/rest/v1/profiles');
  assert.equal(nokey.status, 401);
});

test('authorize keeps the redirect query and puts tokens into the fragment', async (t) => {
  const { call, base } = await backend(t);
  const redirect = encodeURIComponent('http://127.0.0.1:28492/callback?state=abc');
  const off = await call(`/auth/v1/authorize?provider=discord&redirect_to=${redirect}`);
  assert.equal(off.status, 400);
  await fetch(base + '/__pelko/config', { method: 'POST', body: JSON.stringify({ providers: { discord: true } }) });
  const on = await call(`/auth/v1/authorize?provider=discord&redirect_to=${redirect}`);
  assert.equal(on.status, 302);
  const location = new URL(on.headers.get('location'));
  assert.equal(location.origin + location.pathname + location.search, 'http://127.0.0.1:28492/callback?state=abc');
  const fragment = new URLSearchParams(location.hash.slice(1));
  assert.equal((await call('/auth/v1/user', { token: fragment.get('access_token') })).status, 200);
});

test('rows and storage belong to their owners; usernames are unique', async (t) => {
  const { call, signUp, b, base } = await backend(t);
  const me = await signUp('me@example.test', 'me');
  const other = await signUp('other@example.test', 'other');
  const tok = me.access_token;
  const post = (await call('/rest/v1/social_posts', { method: 'POST', token: other.access_token,
    headers: { Prefer: 'return=representation' }, body: { author_id: other.user.id, title: 'theirs' } })).json[0];
  await call('/rest/v1/post_bookmarks', { method: 'POST', token: other.access_token, body: { user_id: other.user.id, post_id: post.id } });

  // Writes as another user: refused on insert, no row touched on update or delete.
  const ids = { me: me.user.id, other: other.user.id, post: post.id };
  for (const c of OWNERSHIP_CASES) {
    const row = JSON.parse(JSON.stringify(c.row).replace(/\$(\w+)/g, (_, k) => ids[k]));
    if (c.table === 'storage') {
      const r = await call(`/storage/v1/object/pelko-media/${row.name}`, { method: 'POST', token: tok, raw: 'x' });
      assert.equal(r.json.statusCode, '403', c.name);
    } else {
      const r = await call(`/rest/v1/${c.table}`, { method: 'POST', token: tok, body: row });
      assert.deepEqual([r.status, r.json.code], [403, '42501'], c.name);
    }
  }
  const patched = await call(`/rest/v1/profiles?id=eq.${other.user.id}`, { method: 'PATCH', token: tok,
    headers: { Prefer: 'return=representation' }, body: { bio: 'hacked' } });
  assert.deepEqual(patched.json, []);
  await call(`/rest/v1/social_posts?id=eq.${post.id}`, { method: 'DELETE', token: tok });
  assert.equal(b.db().rows.social_posts.length, 1);
  assert.deepEqual((await call('/rest/v1/post_bookmarks?select=*', { token: tok })).json, []);
  assert.equal((await call('/rest/v1/post_bookmarks?select=*', { token: other.access_token })).json.length, 1);

  const taken = await call(`/rest/v1/profiles?id=eq.${me.user.id}`, { method: 'PATCH', token: tok, body: { username: 'other' } });
  assert.equal(taken.status, 409);
  assert.equal(taken.json.code, '23505');
  assert.match(taken.json.message, /profiles_username_key/);
  const long = await call('/rest/v1/post_comments', { method: 'POST', token: tok, body: { author_id: me.user.id, post_id: post.id, body: 'x'.repeat(321) } });
  assert.equal(long.json.code, '23514');

  const mine = await call(`/storage/v1/object/pelko-media/${me.user.id}/a.png`, { method: 'POST', token: tok, raw: 'png!', headers: { 'Content-Type': 'image/png' } });
  assert.equal(mine.json.Key, `pelko-media/${me.user.id}/a.png`);
  const read = await fetch(`${base}/storage/v1/object/public/pelko-media/${me.user.id}/a.png`);
  assert.equal(await read.text(), 'png!');
});

test('rows embedded in a select obey their own table\'s read rules', async (t) => {
  const { call, signUp } = await backend(t);
  const me = await signUp('me@example.test', 'me');
  const other = await signUp('other@example.test', 'other');
  const post = (await call('/rest/v1/social_posts', { method: 'POST', token: other.access_token,
    headers: { Prefer: 'return=representation' }, body: { author_id: other.user.id, title: 'theirs' } })).json[0];
  for (const who of [me, other]) {
    for (const table of ['post_bookmarks', 'post_likes']) {
      const r = await call(`/rest/v1/${table}`, { method: 'POST', token: who.access_token, body: { user_id: who.user.id, post_id: post.id } });
      assert.equal(r.status, 201, JSON.stringify(r.json));
    }
  }
  const ids = { me: me.user.id, other: other.user.id };
  const tokens = { me: me.access_token, other: other.access_token };
  for (const c of READ_CASES) {
    const r = await call(`/rest/v1/social_posts?select=*,${c.embed}(*)&id=eq.${post.id}`, { token: c.as && tokens[c.as.slice(1)] });
    assert.equal(r.status, 200, c.name);
    assert.deepEqual(r.json[0][c.embed].map((row) => row.user_id).sort(), c.owners.map((o) => ids[o.slice(1)]).sort(), c.name);
  }
});

test('answers the application origin for CORS and logs requests', async (t) => {
  const { call, base } = await backend(t);
  const pre = await fetch(base + '/rest/v1/profiles', { method: 'OPTIONS', headers: { Origin: 'pelko://localhost' } });
  assert.equal(pre.headers.get('access-control-allow-origin'), 'pelko://localhost');
  const foreign = await fetch(base + '/rest/v1/profiles', { method: 'OPTIONS', headers: { Origin: 'https://evil.example' } });
  assert.equal(foreign.headers.get('access-control-allow-origin'), null);
  await call('/rest/v1/profiles?select=*');
  const log = await (await fetch(base + '/__pelko/log')).json();
  assert.deepEqual(log.map((e) => [e.method, e.path, e.status]).slice(-1), [['GET', '/rest/v1/profiles?select=*', 200]]);
});

test('the feed query: columns and embeds as selected, unknown ones refused, a post takes its rows along', async (t) => {
  const { b, call, signUp } = await backend(t);
  const me = await signUp('feed@example.test', 'feeder');
  const other = await signUp('other@example.test', 'other');
  const posted = await call('/rest/v1/social_posts', { method: 'POST', token: me.access_token,
    headers: { Prefer: 'return=representation' }, body: { author_id: me.user.id, title: 'T', game_tag: 'VALORANT' } });
  const postId = posted.json[0].id;
  await call('/rest/v1/post_likes', { method: 'POST', token: other.access_token, body: { post_id: postId, user_id: other.user.id } });
  await call('/rest/v1/post_comments', { method: 'POST', token: other.access_token, body: { post_id: postId, author_id: other.user.id, body: 'gg' } });
  await call('/rest/v1/post_bookmarks', { method: 'POST', token: other.access_token, body: { user_id: other.user.id, post_id: postId } });
  const query = '/rest/v1/social_posts?select=*,author:profiles!social_posts_author_id_fkey(*),post_likes(user_id,created_at),'
    + 'post_comments(id,body,created_at,author_id,author:profiles!post_comments_author_id_fkey(id,username,display_name,avatar_url))'
    + '&order=created_at.desc&limit=50';
  const feed = await call(query);
  assert.equal(feed.status, 200);
  const [post] = feed.json;
  assert.equal(post.author.username, 'feeder');
  assert.equal(post.author.favorite_game, 'VALORANT');
  assert.deepEqual(Object.keys(post.post_likes[0]), ['user_id', 'created_at']);
  assert.deepEqual(Object.keys(post.post_comments[0]), ['id', 'body', 'created_at', 'author_id', 'author']);
  assert.deepEqual(Object.keys(post.post_comments[0].author), ['id', 'username', 'display_name', 'avatar_url']);
  for (const [select, code] of [['nope', '42703'], ['*,author:profiles!wrong_fkey(*)', 'PGRST200'], ['*,post_likes(user_id', 'PGRST100']]) {
    const r = await call(`/rest/v1/social_posts?select=${encodeURIComponent(select)}`);
    assert.deepEqual([r.status, r.json.code], [400, code], select);
  }
  assert.equal((await call(`/rest/v1/social_posts?id=eq.${postId}`, { method: 'DELETE', token: me.access_token })).status, 204);
  const rows = b.db().rows;
  assert.deepEqual([rows.post_likes.length, rows.post_comments.length, rows.post_bookmarks.length], [0, 0, 0]);
});

test('storage: the size cap, byte ranges of public objects', async (t) => {
  const { base, call, signUp } = await backend(t);
  const me = await signUp('store@example.test', 'storer');
  const big = await call(`/storage/v1/object/pelko-media/${me.user.id}/big.mp4`, { method: 'POST', token: me.access_token,
    raw: Buffer.alloc(52428801), headers: { 'Content-Type': 'video/mp4' } });
  assert.deepEqual([big.status, big.json.statusCode], [413, '413']);
  const bytes = Buffer.from([...Array(100).keys()]);
  const ok = await call(`/storage/v1/object/pelko-media/${me.user.id}/c.mp4`, { method: 'POST', token: me.access_token,
    raw: bytes, headers: { 'Content-Type': 'video/mp4', 'x-upsert': 'true' } });
  assert.equal(ok.status, 200);
  const url = `${base}/storage/v1/object/public/pelko-media/${me.user.id}/c.mp4`;
  const part = await fetch(url, { headers: { Range: 'bytes=10-19' } });
  assert.deepEqual([part.status, part.headers.get('content-range')], [206, 'bytes 10-19/100']);
  assert.deepEqual([...new Uint8Array(await part.arrayBuffer())], [10, 11, 12, 13, 14, 15, 16, 17, 18, 19]);
  assert.equal((await fetch(url, { headers: { Range: 'bytes=200-' } })).status, 416);
  const whole = await fetch(url);
  assert.deepEqual([whole.status, whole.headers.get('content-type'), whole.headers.get('content-length'),
    whole.headers.get('transfer-encoding'), (await whole.arrayBuffer()).byteLength], [200, 'video/mp4', '100', null, 100]);
  assert.equal(part.headers.get('content-length'), '10');
  const head = await fetch(url, { method: 'HEAD' });
  assert.deepEqual([head.status, head.headers.get('content-length'), head.headers.get('accept-ranges')], [200, '100', 'bytes']);
});

test('sessions outlive a restart of the backend, and the data file holds no token', async (t) => {
  const dir = privateDir(t);
  const data = path.join(dir, 'local-backend.json');
  const key = newKey();
  const first = await start({ port: 0, host: '127.0.0.1', data, key, control: 'off' });
  const base1 = `http://127.0.0.1:${first.server.address().port}`;
  const json = { apikey: key, 'Content-Type': 'application/json' };
  const s = await (await fetch(`${base1}/auth/v1/signup`, { method: 'POST', headers: json,
    body: JSON.stringify({ email: 'keep@example.test', password: 'secret1', data: { username: 'keep' } }) })).json();
  await new Promise((resolve) => first.server.close(resolve));

  const stored = fs.readFileSync(data, 'utf8');
  assert.equal(stored.includes(s.access_token), false);
  assert.equal(stored.includes(s.refresh_token), false);
  assert.equal(fs.statSync(data).mode & 0o777, 0o600);

  const second = await start({ port: 0, host: '127.0.0.1', data, key, control: 'off' });
  t.after(() => second.server.close());
  const base2 = `http://127.0.0.1:${second.server.address().port}`;
  const headers = { apikey: key, Authorization: `Bearer ${s.access_token}` };
  assert.equal((await (await fetch(`${base2}/auth/v1/user`, { headers })).json()).id, s.user.id);
  const refreshed = await fetch(`${base2}/auth/v1/token?grant_type=refresh_token`, { method: 'POST',
    headers: json, body: JSON.stringify({ refresh_token: s.refresh_token }) });
  assert.equal(refreshed.status, 200);
  const again = await fetch(`${base2}/auth/v1/token?grant_type=refresh_token`, { method: 'POST',
    headers: json, body: JSON.stringify({ refresh_token: s.refresh_token }) });
  assert.equal(again.status, 400, 'a refresh token opens one session only');
  assert.equal(second.backend.log.length, 0, 'no request log without the test switches');
});

test('stored links to public objects follow the address the backend listens on', async (t) => {
  const dir = privateDir(t);
  const data = path.join(dir, 'local-backend.json');
  const uid = '00000000-0000-4000-8000-0000000000aa';
  const object = (base) => `${base}/storage/v1/object/public/pelko-media/${uid}/clip.mp4`;
  const old = 'http://127.0.0.1:54321';
  // A store written when the backend had a fixed address: it names none of its own.
  fs.writeFileSync(data, JSON.stringify({
    users: [{ id: uid, email: 'old@example.test', provider: 'email', user_metadata: { avatar_url: object(old) } }],
    rows: { profiles: [{ id: uid, username: 'old', avatar_url: object(old), bio: object(old).replace('http', 'ftp') }],
      social_posts: [{ id: 'p', author_id: uid, video_url: object(old), title: object('https://elsewhere.example') }],
      post_likes: [], post_comments: [], post_bookmarks: [], user_follows: [] },
    objects: {},
  }));
  for (let run = 0; run < 2; run += 1) {
    const { server, backend } = await start({ port: 0, host: '127.0.0.1', data, key: newKey() });
    const base = `http://127.0.0.1:${server.address().port}`;
    await new Promise((resolve) => server.close(resolve));
    const db = JSON.parse(fs.readFileSync(data, 'utf8'));
    assert.equal(db.base, base);
    assert.deepEqual([db.rows.social_posts[0].video_url, db.rows.profiles[0].avatar_url, db.users[0].user_metadata.avatar_url],
      [object(base), object(base), object(base)]);
    assert.equal(db.rows.profiles[0].bio, object(old).replace('http', 'ftp'), 'other texts stay');
    assert.equal(db.rows.social_posts[0].title, object('https://elsewhere.example'));
    assert.equal(backend.db().base, base);
  }
});

test('started with an inherited listening socket, it serves there and ends when its input closes', async (t) => {
  const listener = net.createServer();
  await new Promise((resolve) => listener.listen(0, '127.0.0.1', resolve));
  const { port } = listener.address();
  const key = newKey();
  const child = spawn(process.execPath, [path.join(__dirname, 'server.js'), '--fd', '3', '--key-file', writeKeyFile(privateDir(t), key)],
    { stdio: ['pipe', 'pipe', 'inherit', listener._handle.fd] });
  t.after(() => child.kill('SIGKILL'));
  listener.close();  // the child holds its own copy of the socket
  const ended = new Promise((resolve) => child.on('exit', (code) => resolve(code)));
  // Connections made before the child listens wait in the socket's queue.
  const reply = await fetch(`http://127.0.0.1:${port}/auth/v1/settings`, { headers: { apikey: key } });
  assert.equal(reply.status, 200);
  assert.equal(Number(reply.headers.get('content-length')), (await reply.arrayBuffer()).byteLength);
  child.stdin.end();
  assert.equal(await ended, 0);
  await assert.rejects(fetch(`http://127.0.0.1:${port}/auth/v1/settings`));
});

test('public objects are served as media only: never sniffed, and what is not video, audio or image as a download', async (t) => {
  const { base, call, signUp } = await backend(t);
  const me = await signUp('media@example.test', 'media');
  // The page uploads clips as video/mp4 and pictures as their image type; anything else may come.
  const types = [['video/mp4', true], ['image/png', true], ['image/webp', true], ['image/jpeg', true], ['audio/ogg', true],
    ['text/html', false], ['image/svg+xml', false], ['application/javascript', false], ['text/html; charset=utf-8', false],
    ['video/mp4, text/html', false], [undefined, false]];
  for (const [i, [type, shown]] of types.entries()) {
    const name = `${me.user.id}/object-${i}`;
    const stored = await call(`/storage/v1/object/pelko-media/${name}`, { method: 'POST', token: me.access_token, raw: '<script>alert(1)</script>',
      headers: type ? { 'Content-Type': type } : {} });
    assert.equal(stored.status, 200, type);
    for (const [how, init] of [['a read', {}], ['a range', { headers: { Range: 'bytes=0-3' } }], ['a HEAD', { method: 'HEAD' }]]) {
      const read = await fetch(`${base}/storage/v1/object/public/pelko-media/${name}`, init);
      assert.ok(read.ok, `${type}, ${how}`);
      assert.equal(read.headers.get('x-content-type-options'), 'nosniff', `${type}, ${how}`);
      assert.equal(read.headers.get('content-disposition'), shown ? null : 'attachment', `${type}, ${how}`);
    }
  }
});

// Holds every thread of Node's pool, where hashing runs, until the returned function is called:
// each is opening a FIFO for reading, which waits for a writer.
async function holdPool(t) {
  const dir = privateDir(t);
  const fifos = Array.from({ length: Number(process.env.UV_THREADPOOL_SIZE) || 4 }, (_, i) => path.join(dir, `gate-${i}`));
  for (const fifo of fifos) assert.equal(spawnSync('mkfifo', [fifo]).status, 0);
  const opened = fifos.map((fifo) => fs.promises.open(fifo, 'r'));
  return async () => {
    for (const fifo of fifos) fs.closeSync(fs.openSync(fifo, 'w'));
    for (const handle of await Promise.all(opened)) await handle.close();
  };
}

test('sign-ins hash off the event loop, an unknown e-mail like a known one, and one e-mail signed up twice at once is one user', async (t) => {
  const { server, call, signUp, b } = await backend(t);
  await signUp('known@example.test', 'known');
  const arrived = new Promise((resolve) => {
    let count = 0;
    server.on('request', (req) => { if (/signup|token/.test(req.url) && (count += 1) === 4) resolve(); });
  });
  const release = await holdPool(t);
  let answered = 0;
  const counted = (reply) => reply.then((r) => { answered += 1; return r; });
  const signIn = (email) => counted(call('/auth/v1/token?grant_type=password', { method: 'POST', body: { email, password: 'wrong00' } }));
  const twice = () => counted(call('/auth/v1/signup', { method: 'POST', body: { email: 'twice@example.test', password: 'secret1' } }));
  const pending = [signIn('known@example.test'), signIn('nobody@example.test'), twice(), twice()];
  await arrived;
  // Every hash waits for the pool; the backend answers meanwhile.
  for (let i = 0; i < 5; i += 1) assert.equal((await call('/auth/v1/settings')).status, 200);
  assert.equal(answered, 0, 'a sign-in or sign-up was answered without its hash');
  await release();
  const [known, unknown, ...signUps] = await Promise.all(pending);
  assert.deepEqual([known.status, known.json], [unknown.status, unknown.json]);
  assert.equal(known.json.error_code, 'invalid_credentials');
  assert.deepEqual(signUps.map((r) => r.status).sort(), [200, 422]);
  assert.equal(b.db().users.filter((u) => u.email === 'twice@example.test').length, 1);
  assert.equal(b.db().rows.profiles.length, 2);
});

// One keep-alive connection to the backend, read reply by reply; `name` tells it in failures.
function connection(base, name) {
  const { port } = new URL(base);
  const socket = net.connect(port, '127.0.0.1');
  let text = '';
  const waiting = [];
  const settle = () => {
    const m = /^HTTP\/1\.1 (\d+)[^]*?\r\n\r\n/.exec(text);
    const length = m && Number(/content-length: (\d+)/i.exec(m[0])?.[1] ?? 0);
    if (m && waiting.length && text.length >= m[0].length + length) {
      text = text.slice(m[0].length + length);
      waiting.shift()(Number(m[1]));
    }
  };
  socket.setEncoding('latin1');
  socket.on('data', (chunk) => { text += chunk; settle(); });
  socket.on('error', () => {});  // a connection cut by the backend is closed, as told below
  const closed = new Promise((resolve) => socket.on('close', resolve));
  return {
    socket,
    closed,
    send: (head, body = '') => socket.write(`${head}\r\nHost: 127.0.0.1:${port}\r\n\r\n${body}`),
    reply: () => new Promise((resolve, reject) => {
      waiting.push(resolve);
      closed.then(() => reject(new Error(`${name}: the connection was closed`)));
      settle();
    }),
  };
}

// (A connection left open for good fails at the deadline, rather than hanging the run.)
test('an idle connection is closed after its bound, and none while a request on it is under way', { timeout: 30000 }, async (t) => {
  // Long enough that no stall of the test process reaches it by itself.
  const IDLE_MS = 500;
  const { base, key, signUp } = await backend(t, { idleMs: IDLE_MS });
  const me = await signUp('idle@example.test', 'idle');
  const hold = (ms) => { for (const end = Date.now() + ms; Date.now() < end;); };
  const settings = `GET /auth/v1/settings HTTP/1.1\r\napikey: ${key}`;

  // An upload whose body stops for longer than the bound, then goes on.
  const upload = connection(base, 'the slow upload');
  upload.send(`POST /storage/v1/object/pelko-media/${me.user.id}/slow.mp4 HTTP/1.1\r\napikey: ${key}\r\n`
    + `Authorization: Bearer ${me.access_token}\r\nContent-Type: video/mp4\r\nContent-Length: 8`, 'mp4-');
  await new Promise((resolve) => setTimeout(resolve, 4 * IDLE_MS));
  upload.socket.write('clip');
  assert.equal(await upload.reply(), 200);

  // The next request comes, and then the backend is held up past the bound (after this turn of
  // the event loop has read what came): when it goes on, the bound has passed before the request
  // is read, and the request keeps its connection.
  const next = connection(base, 'the request read after the bound');
  next.send(settings);
  assert.equal(await next.reply(), 200);
  await new Promise((resolve) => setImmediate(() => {
    next.send(settings);
    hold(3 * IDLE_MS);
    resolve();
  }));
  assert.equal(await next.reply(), 200);

  // Left idle, both are closed by the backend, as is one that never asked anything.
  const silent = connection(base, 'the silent connection');
  await Promise.all([upload.closed, next.closed, silent.closed]);
});
