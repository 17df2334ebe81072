// What the backend stores lives through anything: objects are files beside a small rows file,
// every acknowledged change survives a kill at any moment, a body past the object limit is
// refused as it arrives without being held, data of the earlier format (objects inside the rows)
// is moved out once with every clip still playing, and no start deletes what it cannot account for.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const util = require('node:util');
const { MAX_OBJECT_BYTES } = require('./server.js');
const { openStore, readStore } = require('./store.js');
const { newKey, privateDir, writeKeyFile, caller, inProcess, child, storedBackend: privateStore } = require('./test_support.js');

const objectsFolder = (data) => path.join(path.dirname(data), 'local-backend-objects');
const JSON_HEADERS = (key, token) => ({ apikey: key, 'Content-Type': 'application/json', ...(token ? { Authorization: `Bearer ${token}` } : {}) });

async function signUp(base, key, email) {
  const r = await fetch(`${base}/auth/v1/signup`, { method: 'POST', headers: JSON_HEADERS(key),
    body: JSON.stringify({ email, password: 'secret1', data: { username: email.split('@')[0] } }) });
  assert.equal(r.status, 200, email);
  return r.json();
}

test('objects are files beside the rows, and a like writes only the small rows file', async (t) => {
  const dir = privateDir(t);
  const data = path.join(dir, 'local-backend.json');
  const { base, call, signUp: join } = await inProcess(t, { data });
  const me = await join('me@example.test', 'me');
  const clip = crypto.randomBytes(3 * 1024 * 1024);
  const name = `${me.user.id}/clip.mp4`;
  const stored = await call(`/storage/v1/object/pelko-media/${name}`, { method: 'POST', token: me.access_token, raw: clip,
    headers: { 'Content-Type': 'video/mp4' } });
  assert.equal(stored.status, 200);
  const files = fs.readdirSync(objectsFolder(data));
  assert.equal(files.length, 1);
  assert.ok(clip.equals(fs.readFileSync(path.join(objectsFolder(data), files[0]))), 'the file holds the bytes as sent');
  assert.deepEqual([fs.statSync(objectsFolder(data)).mode & 0o777, fs.statSync(path.join(objectsFolder(data), files[0])).mode & 0o777],
    [0o700, 0o600]);
  const post = (await call('/rest/v1/social_posts', { method: 'POST', token: me.access_token, headers: { Prefer: 'return=representation' },
    body: { author_id: me.user.id, video_url: `${base}/storage/v1/object/public/pelko-media/${name}` } })).json[0];
  const objectFile = fs.statSync(path.join(objectsFolder(data), files[0]));
  assert.equal((await call('/rest/v1/post_likes', { method: 'POST', token: me.access_token, body: { post_id: post.id, user_id: me.user.id } })).status, 201);
  assert.ok(fs.statSync(data).size < 16 * 1024, `rows file of ${fs.statSync(data).size} bytes`);
  assert.equal(fs.readFileSync(data, 'utf8').includes(clip.subarray(0, 64).toString('base64')), false, 'no object bytes in the rows');
  assert.equal(fs.statSync(path.join(objectsFolder(data), files[0])).mtimeMs, objectFile.mtimeMs, 'the like left the object alone');
  const read = await fetch(`${base}/storage/v1/object/public/pelko-media/${name}`);
  assert.ok(clip.equals(Buffer.from(await read.arrayBuffer())));
  // Replaced and deleted: the object's file goes with it.
  assert.equal((await call(`/storage/v1/object/pelko-media/${name}`, { method: 'PUT', token: me.access_token, raw: 'v2',
    headers: { 'Content-Type': 'video/mp4', 'x-upsert': 'true' } })).status, 200);
  assert.equal(await (await fetch(`${base}/storage/v1/object/public/pelko-media/${name}`)).text(), 'v2');
  assert.equal(fs.readdirSync(objectsFolder(data)).length, 1);
  assert.equal((await call(`/storage/v1/object/pelko-media/${name}`, { method: 'DELETE', token: me.access_token })).status, 200);
  assert.deepEqual(fs.readdirSync(objectsFolder(data)), []);
});

// Sends `total` bytes as one request, a megabyte at a time, and stops sending once a reply
// comes. Resolves with the reply and how much had been sent when it came.
function sendLarge(base, route, headers, total, { declareLength }) {
  const { hostname, port } = new URL(base);
  return new Promise((resolve, reject) => {
    let sent = 0;
    let answered = false;
    const req = http.request({ host: hostname, port, method: 'POST', path: route,
      headers: { ...headers, ...(declareLength ? { 'Content-Length': total } : {}) } }, (res) => {
      answered = true;
      const sentWhenAnswered = sent;
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, json: JSON.parse(Buffer.concat(chunks).toString() || 'null'), sentWhenAnswered }));
    });
    // Once the reply is in, the backend may close the connection under the rest of the body.
    req.on('error', (error) => { if (!answered) reject(error); });
    const chunk = Buffer.alloc(1024 * 1024, 7);
    const pump = () => {
      while (!answered && sent < total) {
        sent += chunk.length;
        if (!req.write(chunk)) return req.once('drain', pump);
      }
      if (!answered) req.end();
    };
    pump();
  });
}

test('a 60 MB body gets 413 as it arrives, and the backend never holds it', async (t) => {
  const dir = privateDir(t);
  const data = path.join(dir, 'local-backend.json');
  const key = newKey();
  const b = await child(t, { data, keyFile: writeKeyFile(dir, key) });
  const me = await signUp(b.base, key, 'big@example.test');
  const headers = { apikey: key, Authorization: `Bearer ${me.access_token}`, 'Content-Type': 'video/mp4' };
  const total = 60 * 1024 * 1024;
  const TOO_LARGE = { statusCode: '413', error: 'Payload too large', message: 'The object exceeded the maximum allowed size' };
  for (const declareLength of [true, false]) {
    const r = await sendLarge(b.base, `/storage/v1/object/pelko-media/${me.user.id}/big-${declareLength}.mp4`, headers, total, { declareLength });
    assert.deepEqual([r.status, r.json], [413, TOO_LARGE], `declared length: ${declareLength}`);
    // A declared length past the limit is answered before the body is read.
    if (declareLength) assert.ok(r.sentWhenAnswered < total, `answered after ${r.sentWhenAnswered} of ${total} bytes`);
  }
  // The backend still serves, and keeps nothing of the refused bodies.
  const call = caller(b.base, key);
  assert.equal((await call('/auth/v1/user', { token: me.access_token })).status, 200);
  assert.deepEqual(fs.readdirSync(objectsFolder(data)), []);
  const peak = Number(/VmHWM:\s+(\d+) kB/.exec(fs.readFileSync(`/proc/${b.proc.pid}/status`, 'utf8'))[1]) * 1024;
  assert.ok(peak < 150 * 1024 * 1024, `the backend's peak memory was ${(peak / 1048576).toFixed(1)} MB`);
  t.diagnostic(`the backend's peak memory: ${(peak / 1048576).toFixed(1)} MB`);
  // A body of exactly the limit is stored.
  const full = await sendLarge(b.base, `/storage/v1/object/pelko-media/${me.user.id}/full.mp4`, headers, MAX_OBJECT_BYTES, { declareLength: true });
  assert.equal(full.status, 200);
  assert.equal(fs.statSync(path.join(objectsFolder(data), fs.readdirSync(objectsFolder(data))[0])).size, MAX_OBJECT_BYTES);
});

// The answered posts, likes and objects a store lacks.
function missingFrom(db, { posts, likes, objects }) {
  const stored = new Set(db.rows.social_posts.map((p) => p.id));
  const liked = new Set(db.rows.post_likes.map((l) => `${l.post_id} ${l.user_id}`));
  return [...posts.filter((id) => !stored.has(id)), ...likes.filter((like) => !liked.has(like)),
    ...objects.filter((name) => !Object.hasOwn(db.objects, name))];
}

test('killed at random moments while posting and liking, the backend keeps every acknowledged change', async (t) => {
  const dir = privateDir(t);
  const data = path.join(dir, 'local-backend.json');
  const key = newKey();
  const keyFile = writeKeyFile(dir, key);
  let live = await child(t, { data, keyFile });
  const users = [];
  for (const name of ['author', 'fan1', 'fan2']) users.push(await signUp(live.base, key, `${name}@example.test`));
  const [author, ...fans] = users;

  const acknowledged = { objects: new Map(), posts: new Set(), likes: new Set() };
  let done = false;
  let kills = 0;
  const lost = [];
  // Three requests in ten get a kill at a random moment of their first 40 ms (under way, or just
  // answered); the next backend starts at once. A start that fails to load what was stored fails
  // the test.
  let next = Promise.resolve();
  let restarting = null;
  const killSoon = (b) => setTimeout(() => {
    if (done || live !== b || restarting) return;
    let started;
    next = new Promise((resolve) => { started = resolve; });
    // What was answered before the kill is there after the restart.
    const answered = { posts: [...acknowledged.posts], likes: [...acknowledged.likes], objects: [...acknowledged.objects.keys()] };
    b.proc.kill('SIGKILL');
    restarting = b.exited.then(() => child(t, { data, keyFile })).then(async (fresh) => {
      kills += 1;
      for (const name of missingFrom(readStore(data), answered)) lost.push(`${name} after kill ${kills}`);
      live = fresh;
      restarting = null;
      started();
    });
  }, Math.random() * 40);
  // A request that a kill cuts off is sent again to the next backend; its reply counts only if 2xx.
  async function send(route, init) {
    for (;;) {
      const b = live;
      if (!done && Math.random() < 0.3) killSoon(b);
      try {
        const res = await fetch(b.base + route, init);
        await res.arrayBuffer();
        return res.status;
      } catch {
        await b.exited;
        while (live === b) await next;
      }
    }
  }
  const work = (async () => {
    for (let i = 0; !done; i += 1) {
      if (i < 20) {
        const name = `${author.user.id}/clip-${i}.mp4`;
        const bytes = crypto.randomBytes(16 * 1024 + Math.floor(Math.random() * 256 * 1024));
        const stored = await send(`/storage/v1/object/pelko-media/${name}`, { method: 'POST', body: bytes,
          headers: { apikey: key, Authorization: `Bearer ${author.access_token}`, 'Content-Type': 'video/mp4', 'x-upsert': 'true' } });
        if (stored === 200) acknowledged.objects.set(name, bytes);
        const id = crypto.randomUUID();
        const posted = await send('/rest/v1/social_posts', { method: 'POST', headers: JSON_HEADERS(key, author.access_token),
          body: JSON.stringify({ id, author_id: author.user.id, title: `clip ${i}`, video_url: name }) });
        if (posted === 201) acknowledged.posts.add(id);
        for (const fan of fans) {
          const liked = await send('/rest/v1/post_likes', { method: 'POST', headers: JSON_HEADERS(key, fan.access_token),
            body: JSON.stringify({ post_id: id, user_id: fan.user.id }) });
          if (liked === 201) acknowledged.likes.add(`${id} ${fan.user.id}`);
        }
      } else if (kills >= 30) {
        done = true;
      } else {
        // Until enough kills have landed: more likes, of posts liked once already or not yet.
        const [id] = [...acknowledged.posts].slice(i % acknowledged.posts.size);
        const liked = await send('/rest/v1/post_likes', { method: 'POST', headers: JSON_HEADERS(key, author.access_token),
          body: JSON.stringify({ post_id: id, user_id: author.user.id }) });
        if (liked === 201) acknowledged.likes.add(`${id} ${author.user.id}`);
      }
    }
  })();
  await work;
  while (restarting) await restarting;
  assert.ok(kills >= 30, `${kills} kills`);
  assert.deepEqual(lost, [], 'answered before a kill, missing after the restart');
  t.diagnostic(`${kills} kills; acknowledged: ${acknowledged.posts.size} posts, ${acknowledged.likes.size} likes, ${acknowledged.objects.size} objects`);
  assert.ok(acknowledged.posts.size >= 15, `${acknowledged.posts.size} posts acknowledged`);

  const call = caller(live.base, key);
  const posts = (await call(`/rest/v1/social_posts?select=id,post_likes(user_id)`, { token: author.access_token })).json;
  const stored = new Set(posts.map((p) => p.id));
  for (const id of acknowledged.posts) assert.ok(stored.has(id), `acknowledged post ${id} is there`);
  const likes = new Set(posts.flatMap((p) => p.post_likes.map((l) => `${p.id} ${l.user_id}`)));
  for (const like of acknowledged.likes) assert.ok(likes.has(like), `acknowledged like ${like} is there`);
  for (const [name, bytes] of acknowledged.objects) {
    const read = await fetch(`${live.base}/storage/v1/object/public/pelko-media/${name}`);
    assert.equal(read.status, 200, name);
    assert.ok(bytes.equals(Buffer.from(await read.arrayBuffer())), `${name} as it was sent`);
  }
  // Sessions of before the first kill still hold, and no half-written file is left behind.
  for (const u of users) assert.equal((await call('/auth/v1/user', { token: u.access_token })).status, 200);
  const db = readStore(data);
  assert.equal(fs.readdirSync(objectsFolder(data)).length, Object.keys(db.objects).length, 'one file per stored object');
  assert.deepEqual(fs.readdirSync(dir).filter((f) => !f.endsWith('.tmp')).sort(), ['backend.key', 'local-backend-objects', 'local-backend.journal', 'local-backend.json',
    'local-backend.lock']);
});

test('data with objects inside the rows is moved out once, and every clip still plays', async (t) => {
  const dir = privateDir(t);
  const data = path.join(dir, 'local-backend.json');
  const mp4 = path.join(dir, 'clip.mp4');
  const made = spawnSync('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-f', 'lavfi', '-i', 'testsrc=duration=2:size=160x120:rate=15',
    '-f', 'lavfi', '-i', 'sine=frequency=440:duration=2', '-c:v', 'libx264', '-pix_fmt', 'yuv420p', '-c:a', 'aac', '-shortest', mp4], { encoding: 'utf8' });
  assert.equal(made.status, 0, made.stderr);
  const clip = fs.readFileSync(mp4);
  const avatar = crypto.randomBytes(5000);
  const uid = '00000000-0000-4000-8000-0000000000aa';
  const link = (base, name) => `${base}/storage/v1/object/public/pelko-media/${uid}/${name}`;
  // As the earlier backend wrote it: every object base64 inside the one file, links to its fixed address.
  const old = {
    users: [{ id: uid, email: 'old@example.test', provider: 'email', user_metadata: {}, confirmed: true, created_at: '2026-01-01T00:00:00Z' }],
    rows: { profiles: [{ id: uid, username: 'old', avatar_url: link('http://127.0.0.1:54321', 'avatar.png') }],
      social_posts: [{ id: '10000000-0000-4000-8000-000000000001', author_id: uid, video_url: link('http://127.0.0.1:54321', 'clip.mp4') }],
      post_likes: [], post_comments: [], post_bookmarks: [], user_follows: [] },
    objects: { [`${uid}/clip.mp4`]: { data: clip.toString('base64'), type: 'video/mp4' },
      [`${uid}/avatar.png`]: { data: avatar.toString('base64'), type: 'image/png' } },
    sessions: { access: {}, refresh: {} },
  };
  fs.writeFileSync(data, JSON.stringify(old), { mode: 0o600 });
  const key = newKey();
  const keyFile = writeKeyFile(dir, key);

  let objectFiles = null;
  for (let run = 0; run < 2; run += 1) {
    const b = await child(t, { data, keyFile });
    const db = readStore(data);
    assert.ok(fs.statSync(data).size < 4096, `the rows file holds ${fs.statSync(data).size} bytes`);
    const files = fs.readdirSync(objectsFolder(data)).map((f) => [f, fs.statSync(path.join(objectsFolder(data), f)).ino]).sort();
    assert.equal(files.length, 2);
    if (objectFiles) assert.deepEqual(files, objectFiles, 'moved once: the second start leaves the files alone');
    objectFiles = files;

    const post = db.rows.social_posts[0];
    assert.equal(post.video_url, link(b.base, 'clip.mp4'));
    const whole = await fetch(post.video_url);
    assert.deepEqual([whole.status, whole.headers.get('content-type')], [200, 'video/mp4']);
    assert.ok(clip.equals(Buffer.from(await whole.arrayBuffer())), 'the clip as it was');
    for (const [range, from, to] of [['bytes=0-99', 0, 100], [`bytes=${clip.length - 10}-`, clip.length - 10, clip.length],
      ['bytes=-500', clip.length - 500, clip.length], ['bytes=1000-1999', 1000, 2000]]) {
      const part = await fetch(post.video_url, { headers: { Range: range } });
      assert.deepEqual([part.status, part.headers.get('content-range')], [206, `bytes ${from}-${to - 1}/${clip.length}`], range);
      assert.ok(clip.subarray(from, to).equals(Buffer.from(await part.arrayBuffer())), range);
    }
    const probe = spawnSync('ffprobe', ['-v', 'error', '-show_entries', 'stream=codec_type,codec_name', '-of', 'csv=p=0', post.video_url],
      { encoding: 'utf8', timeout: 30000 });
    assert.equal(probe.status, 0, probe.stderr);
    assert.deepEqual(probe.stdout.trim().split('\n').sort(), ['aac,audio', 'h264,video']);
    const picture = await fetch(db.rows.profiles[0].avatar_url);
    assert.ok(avatar.equals(Buffer.from(await picture.arrayBuffer())), 'the avatar as it was');
    b.proc.kill();
    await b.exited;
  }
});

// A store of three posted clips as a backend leaves it: ended cleanly (all in the rows file), or
// killed (the latest changes only in the journal). Resolves with the object files' bytes by name.
async function storedBackend(t, data, keyFile, key, { killed }) {
  const b = await child(t, { data, keyFile });
  const me = await signUp(b.base, key, 'keeper@example.test');
  for (let i = 0; i < 3; i += 1) {
    const name = `${me.user.id}/clip-${i}.mp4`;
    const stored = await fetch(`${b.base}/storage/v1/object/pelko-media/${name}`, { method: 'POST', body: crypto.randomBytes(4096 + i),
      headers: { apikey: key, Authorization: `Bearer ${me.access_token}`, 'Content-Type': 'video/mp4' } });
    assert.equal(stored.status, 200);
    const posted = await fetch(`${b.base}/rest/v1/social_posts`, { method: 'POST', headers: JSON_HEADERS(key, me.access_token),
      body: JSON.stringify({ author_id: me.user.id, title: `clip ${i}`, video_url: `${b.base}/storage/v1/object/public/pelko-media/${name}` }) });
    assert.equal(posted.status, 201);
  }
  b.proc.kill(killed ? 'SIGKILL' : 'SIGTERM');
  await b.exited;
  const folder = objectsFolder(data);
  return new Map(fs.readdirSync(folder).map((f) => [f, fs.readFileSync(path.join(folder, f))]));
}

test('a start refuses data it cannot account for and deletes nothing; a crash\'s cut-off line is dropped', async (t) => {
  const ends = (file, text) => fs.writeFileSync(file, text, { mode: 0o600 });
  const journalOf = (data) => path.join(path.dirname(data), 'local-backend.journal');
  const cases = [
    // [name, how the backend ended, damage, what the start says (null: it serves)]
    ['a rows file without its object index', false, (data) => {
      const db = JSON.parse(fs.readFileSync(data, 'utf8'));
      delete db.objects;
      ends(data, JSON.stringify(db));
    }, /the rows file .*local-backend\.json is damaged: it has no index of stored objects/],
    ['a rows file holding {}', false, (data) => ends(data, '{}'), /the rows file .*local-backend\.json is damaged: it has no list of users/],
    ['a rows file holding []', false, (data) => ends(data, '[]'), /the rows file .*local-backend\.json is damaged: it holds a list/],
    ['a rows file with a session that is no session', false, (data) => {
      const db = JSON.parse(fs.readFileSync(data, 'utf8'));
      db.sessions.access.forged = 'x';
      ends(data, JSON.stringify(db));
    }, /the rows file .*local-backend\.json is damaged: a session is not a session/],
    ['a rows file missing beside its objects', false, (data) => fs.rmSync(data),
      /the rows file .*local-backend\.json is missing while .*local-backend-objects holds 3 stored files/],
    // A move of the data to another folder stopped after the objects: the rows are still in the old one.
    ['a move stopped after the objects', false, (data) => fs.renameSync(data, `${data}.left-behind`),
      /the rows file .*local-backend\.json is missing while .*local-backend-objects holds 3 stored files/],
    ['a journal damaged before its last line', true, (data) => {
      const lines = fs.readFileSync(journalOf(data), 'utf8').split('\n');
      lines[1] = lines[1].replace('"seq"', '"sez"');
      ends(journalOf(data), lines.join('\n'));
    }, /the journal .*local-backend\.journal is damaged at line 2/],
    // ... and the start says how much it dropped.
    ['a journal whose last line a crash cut off', true, (data) => fs.appendFileSync(journalOf(data), '0123456789abcdef {"seq":'), null,
      /the journal .*local-backend\.journal ends in a line cut short \(24 bytes\)/],
  ];
  for (const [name, killed, damage, refusal, told] of cases) {
    const dir = privateDir(t);
    const data = path.join(dir, 'local-backend.json');
    const key = newKey();
    const keyFile = writeKeyFile(dir, key);
    const files = await storedBackend(t, data, keyFile, key, { killed });
    assert.equal(files.size, 3, name);
    damage(data);
    for (let start = 0; start < 2; start += 1) {
      if (refusal) {
        await assert.rejects(child(t, { data, keyFile }), (error) => {
          assert.match(error.message, /exited with 1 before listening: the local backend could not start: /, name);
          assert.match(error.message, refusal, name);
          return true;
        });
      } else {
        const b = await child(t, { data, keyFile });
        const posts = await caller(b.base, key)('/rest/v1/social_posts?select=title');
        assert.deepEqual(posts.json.map((p) => p.title).sort(), ['clip 0', 'clip 1', 'clip 2'], name);
        if (told && start === 0) assert.match(b.stderr(), told, name);
        b.proc.kill('SIGKILL');
        await b.exited;
      }
      const folder = objectsFolder(data);
      assert.deepEqual(fs.readdirSync(folder).sort(), [...files.keys()].sort(), `${name}, start ${start}`);
      for (const [file, bytes] of files) assert.ok(bytes.equals(fs.readFileSync(path.join(folder, file))), `${name}: ${file}`);
    }
  }
});

test('a store the earlier backend wrote loads with nothing lost, rows it stored twice under one key included', async (t) => {
  const dir = privateDir(t);
  const data = path.join(dir, 'local-backend.json');
  const uid = '00000000-0000-4000-8000-0000000000bb';
  const post = '10000000-0000-4000-8000-0000000000b1';
  const at = '2026-06-01T00:00:00.000Z';
  // As the backend before the journal wrote it: objects as files, every row in the rows file; a
  // batch could then store two posts of one id and one like twice.
  const file = crypto.randomBytes(16).toString('hex');
  const clip = crypto.randomBytes(3000);
  fs.mkdirSync(objectsFolder(data), { mode: 0o700 });
  fs.writeFileSync(path.join(objectsFolder(data), file), clip);
  const rows = {
    profiles: [{ id: uid, username: 'earlier', created_at: at }],
    social_posts: [{ id: post, author_id: uid, title: 'first', created_at: at }, { id: post, author_id: uid, title: 'second', created_at: at }],
    post_likes: [{ post_id: post, user_id: uid, created_at: at }, { post_id: post, user_id: uid, created_at: at }],
    post_comments: [{ id: '20000000-0000-4000-8000-0000000000b1', post_id: post, author_id: uid, body: 'gg', created_at: at }],
    post_bookmarks: [{ user_id: uid, post_id: post, created_at: at }],
    user_follows: [],
  };
  fs.writeFileSync(data, JSON.stringify({
    users: [{ id: uid, email: 'earlier@example.test', provider: 'email', user_metadata: {}, confirmed: true, created_at: at }],
    rows, objects: { [`${uid}/clip.mp4`]: { file, type: 'video/mp4', size: clip.length } },
    sessions: { access: {}, refresh: {} }, base: 'http://127.0.0.1:54321',
  }), { mode: 0o600 });
  const key = newKey();
  const keyFile = writeKeyFile(dir, key);
  for (let start = 0; start < 2; start += 1) {
    const b = await child(t, { data, keyFile });
    const call = caller(b.base, key);
    const posts = (await call('/rest/v1/social_posts?select=id,title,post_likes(user_id),post_comments(body)&order=title.asc')).json;
    assert.deepEqual(posts.map((p) => p.title), ['first', 'second'], 'both posts are kept');
    assert.equal(posts[0].id, post, 'the first keeps its id');
    assert.notEqual(posts[1].id, post, 'the second gets one of its own');
    assert.deepEqual(posts[0].post_likes, [{ user_id: uid }], 'the like stored twice is kept once');
    assert.deepEqual(posts[0].post_comments, [{ body: 'gg' }]);
    assert.equal((await call(`/rest/v1/profiles?id=eq.${uid}&select=username`)).json[0].username, 'earlier');
    const read = await fetch(`${b.base}/storage/v1/object/public/pelko-media/${uid}/clip.mp4`);
    assert.ok(clip.equals(Buffer.from(await read.arrayBuffer())), 'the clip as it was');
    assert.deepEqual(fs.readdirSync(objectsFolder(data)), [file]);
    if (start === 0) assert.match(b.stderr(), /a second row of social_posts with the id .* was kept under the id/);
    b.proc.kill();
    await b.exited;
  }
});

// Every file under `dir` with its bytes, by its path inside `dir`.
function filesUnder(dir) {
  const out = {};
  const visit = (folder) => {
    for (const entry of fs.readdirSync(folder, { withFileTypes: true })) {
      const file = path.join(folder, entry.name);
      if (entry.isDirectory()) visit(file);
      else out[path.relative(dir, file)] = fs.readFileSync(file).toString('base64');
    }
  };
  visit(dir);
  return out;
}

const signIn = (base, key, email) => fetch(`${base}/auth/v1/token?grant_type=password`, { method: 'POST', headers: JSON_HEADERS(key),
  body: JSON.stringify({ email, password: 'secret1' }) });

async function postAs(base, key, who, title) {
  const r = await fetch(`${base}/rest/v1/social_posts`, { method: 'POST', headers: JSON_HEADERS(key, who.access_token),
    body: JSON.stringify({ author_id: who.user.id, title }) });
  assert.equal(r.status, 201, title);
}

// Whether each user signs in with their password and their posts are there, as [email, titles].
async function usersAndPosts(base, key, emails) {
  const out = [];
  for (const email of emails) {
    const r = await signIn(base, key, email);
    if (r.status !== 200) {
      out.push([email, `sign-in ${r.status}`]);
      continue;
    }
    const me = await r.json();
    const posts = await caller(base, key)(`/rest/v1/social_posts?author_id=eq.${me.user.id}&select=title&order=title.asc`);
    out.push([email, posts.json.map((p) => p.title)]);
  }
  return out;
}

test('a second backend on the same data refuses to start, naming the folder, and the first serves on with nothing lost', async (t) => {
  const { dir, data, key, keyFile } = privateStore(t);
  const first = await child(t, { data, keyFile });
  const early = await signUp(first.base, key, 'early@example.test');
  await postAs(first.base, key, early, 'early post');
  const before = filesUnder(dir);
  for (let attempt = 0; attempt < 2; attempt += 1) {
    await assert.rejects(child(t, { data, keyFile }), (error) => {
      assert.match(error.message, /exited with 75 before listening: the local backend could not start: /);
      assert.ok(error.message.includes(`data folder ${dir}`), error.message);
      return true;
    });
  }
  assert.deepEqual(filesUnder(dir), before, 'the refused starts changed nothing on disk');
  // The first serves on, and keeps what came before and after.
  const late = await signUp(first.base, key, 'late@example.test');
  await postAs(first.base, key, late, 'late post');
  await postAs(first.base, key, early, 'early again');
  first.proc.kill('SIGTERM');
  assert.equal(await first.exited, 0);
  const expected = [['early@example.test', ['early again', 'early post']], ['late@example.test', ['late post']]];
  const reopened = await child(t, { data, keyFile });
  assert.deepEqual(await usersAndPosts(reopened.base, key, expected.map(([email]) => email)), expected);
  // The lock goes with its process however it ends: killed, the next start serves at once.
  reopened.proc.kill('SIGKILL');
  await reopened.exited;
  const after = await child(t, { data, keyFile });
  assert.deepEqual(await usersAndPosts(after.base, key, expected.map(([email]) => email)), expected);
});

test('a journal or rows file removed or replaced while the backend runs is noticed at the next change: after a kill every answered change is there', async (t) => {
  const journalOf = (data) => path.join(path.dirname(data), 'local-backend.journal');
  const cases = [
    // [what happens behind the backend's back, done to the store's files]
    ['the journal removed', ({ data }) => fs.rmSync(journalOf(data))],
    // A sync tool puts back the copy it took earlier: the sign-up, without the post after it.
    ['the journal replaced by an earlier copy', ({ data, earlier }) => {
      fs.writeFileSync(`${journalOf(data)}.synced`, earlier);
      fs.renameSync(`${journalOf(data)}.synced`, journalOf(data));
    }],
    ['the rows file removed', ({ data }) => fs.rmSync(data)],
  ];
  const expected = [['before@example.test', ['before the damage', 'before, again']], ['after@example.test', ['after the damage']]];
  const wrong = [];
  for (const [name, damage] of cases) {
    const { data, key, keyFile } = privateStore(t);
    const b = await child(t, { data, keyFile });
    const before = await signUp(b.base, key, 'before@example.test');
    const earlier = fs.readFileSync(journalOf(data));
    await postAs(b.base, key, before, 'before the damage');
    damage({ data, earlier });
    const after = await signUp(b.base, key, 'after@example.test');
    await postAs(b.base, key, after, 'after the damage');
    await postAs(b.base, key, before, 'before, again');
    b.proc.kill('SIGKILL');
    await b.exited;
    if (!/while the backend ran: .*a new rows file and journal hold every change/.test(b.stderr())) wrong.push([name, 'not logged']);
    const again = await child(t, { data, keyFile }).catch((error) => error);
    if (again instanceof Error) {
      wrong.push([name, again.message]);
      continue;
    }
    const kept = await usersAndPosts(again.base, key, expected.map(([email]) => email));
    if (!util.isDeepStrictEqual(kept, expected)) wrong.push([name, kept]);
    again.proc.kill('SIGKILL');
    await again.exited;
  }
  assert.deepEqual(wrong, [], 'what went wrong, case by case');
});

// Changes of forms the store never holds, each as a journal line would carry it (the collection,
// the key and the value): the forgeries a valid digest let through, and their kin.
const FORGED = [
  // [what, change, why the start refuses it]
  ['an object entry naming a file outside the store', ['objects', 'someone/clip.mp4', { file: '../../victim.txt', type: 'video/mp4', size: 7 }],
    /an entry of the object index names no file of its folder/],
  ['an object entry whose size is no size', ['objects', 'someone/clip.mp4', { file: 'a'.repeat(32), type: 'video/mp4', size: 'big' }],
    /an entry of the object index names no file of its folder/],
  ['a user without an id', ['users', 'zzz', {}], /a user has no id/],
  ['a user of null', ['users', 'zzz', null], /a user has no id/],
  ['a user filed under another id', ['users', 'zzz', { id: 'yyy', email: 'y@example.test' }], /a user is filed under an id not its own/],
  ['a row of an unknown table', ['secrets', '["k"]', { id: 'k' }], /a change of no known kind/],
  ['a row of null', ['social_posts', '["x"]', null], /a row of social_posts is not a row/],
  ['a row filed under another key', ['post_likes', '["a","b"]', { post_id: 'c', user_id: 'd' }], /a row of post_likes is filed under a key not its own/],
  ['a session that is no session', ['access', 'digest', 'x'], /a session is not a session/],
  ['an address that is no text', ['meta', 'base', 5], /its address is not a text/],
];

// A journal line with a valid digest, as the backend writes them.
function forgedLine(record) {
  const text = JSON.stringify(record);
  return `${crypto.createHash('sha256').update(text).digest('hex').slice(0, 16)} ${text}\n`;
}

test('forged journal records with valid digests stop the start naming their line, delete nothing, and are never written', async (t) => {
  const wrong = [];
  for (const [name, change, refusal] of FORGED) {
    const dir = privateDir(t);
    // The store a level down, so "../../victim.txt" from its objects folder is a file of this test.
    const data = path.join(dir, 'store', 'local-backend.json');
    fs.writeFileSync(path.join(dir, 'victim.txt'), 'victim', { mode: 0o600 });
    const key = newKey();
    const keyFile = writeKeyFile(dir, key);
    await storedBackend(t, data, keyFile, key, { killed: true });
    const journal = path.join(path.dirname(data), 'local-backend.journal');
    const lines = fs.readFileSync(journal, 'utf8').split('\n').filter(Boolean);
    const last = JSON.parse(lines.at(-1).slice(17)).seq;
    fs.appendFileSync(journal, forgedLine({ seq: last + 1, ops: [change] }));
    const stored = filesUnder(dir);
    const said = new RegExp(`the local backend could not start: the journal ${journal} is damaged at line ${lines.length + 1}: ${refusal.source}`);
    for (let start = 0; start < 2; start += 1) {
      const b = await child(t, { data, keyFile }).catch((error) => error);
      if (!(b instanceof Error)) {
        wrong.push([name, 'started']);
        b.proc.kill('SIGKILL');
        await b.exited;
      } else if (!said.test(b.message)) {
        wrong.push([name, b.message]);
      }
      if (!util.isDeepStrictEqual(filesUnder(dir), stored)) wrong.push([name, `start ${start} changed the files`]);
    }
  }
  assert.deepEqual(wrong, [], 'what went wrong, case by case');
});

test('a change of a form the store would refuse at its next start is refused before it is written', (t) => {
  const wrong = [];
  for (const [name, change] of FORGED) {
    const dir = privateDir(t);
    const data = path.join(dir, 'local-backend.json');
    const store = openStore(data);
    store.commit([['meta', 'base', 'http://127.0.0.1:1']]);
    const written = filesUnder(dir);
    try {
      store.commit([change]);
      wrong.push([name, 'taken']);
    } catch (error) {
      if (!/is refused/.test(error.message)) wrong.push([name, error.message]);
    }
    if (!util.isDeepStrictEqual(filesUnder(dir), written)) wrong.push([name, 'written']);
    store.close();
    try {
      assert.equal(readStore(data).base, 'http://127.0.0.1:1');
    } catch (error) {
      wrong.push([name, `then: ${error.message}`]);
    }
  }
  assert.deepEqual(wrong, [], 'what went wrong, case by case');
});
