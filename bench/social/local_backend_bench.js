// Local backend bench: the backend as the program runs it (its own process, a key file, a data
// file) takes 12 posts of 45 MB each, then 200 likes. Prints the likes' p50/p95 (bound: p95 <= 50
// ms) and the rows file's size (bound: under 1 MB), beside a plain write of the same rows (and the
// same write flushed to disk, which every acknowledged change costs at least).
//   node bench/social/local_backend_bench.js [--server FILE]   (another copy of server.js to compare)
// Exits 1 when a bound is missed.
'use strict';
const { spawn } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const POSTS = 12;
const POST_BYTES = 45 * 1024 * 1024;
const LIKES = 200;
const LIKE_P95_BOUND_MS = 50;
const ROWS_BOUND_BYTES = 1024 * 1024;

const serverArg = process.argv.indexOf('--server');
const SERVER = serverArg > 0 ? path.resolve(process.argv[serverArg + 1]) : path.join(__dirname, '../../backend/local/server.js');

const percentile = (values, q) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
};
const ms = (start) => Number(process.hrtime.bigint() - start) / 1e6;
const fmt = (v) => v.toFixed(1);

function startBackend(dir) {
  const key = `pelko_bench_${crypto.randomBytes(24).toString('base64url')}`;
  const keyFile = path.join(dir, 'backend.key');
  fs.writeFileSync(keyFile, key, { mode: 0o600 });
  const data = path.join(dir, 'local-backend.json');
  const proc = spawn(process.execPath, [SERVER, '--port', '0', '--data', data, '--key-file', keyFile], { stdio: ['ignore', 'pipe', 'inherit'] });
  return new Promise((resolve, reject) => {
    let out = '';
    proc.stdout.on('data', (c) => {
      out += c;
      const m = /on (http:\/\/127\.0\.0\.1:\d+)/.exec(out);
      if (m) resolve({ proc, key, data, base: m[1] });
    });
    proc.on('exit', (code) => reject(new Error(`the backend ended with ${code}`)));
  });
}

// The same rows written as a plain file, and flushed to disk before they replace the old file.
function referenceWrites(text, dir) {
  const file = path.join(dir, 'reference.json');
  const plain = [];
  const flushed = [];
  for (let i = 0; i < LIKES; i += 1) {
    let start = process.hrtime.bigint();
    fs.writeFileSync(file, text);
    plain.push(ms(start));
    start = process.hrtime.bigint();
    const fd = fs.openSync(`${file}.tmp`, 'w', 0o600);
    fs.writeSync(fd, text);
    fs.fsyncSync(fd);
    fs.closeSync(fd);
    fs.renameSync(`${file}.tmp`, file);
    const folder = fs.openSync(dir, 'r');
    fs.fsyncSync(folder);
    fs.closeSync(folder);
    flushed.push(ms(start));
  }
  return { plain, flushed };
}

async function main() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'pelko-backend-bench-'));
  const b = await startBackend(dir);
  try {
    const json = (token) => ({ apikey: b.key, 'Content-Type': 'application/json', ...(token ? { Authorization: `Bearer ${token}` } : {}) });
    const signUp = async (n) => (await fetch(`${b.base}/auth/v1/signup`, { method: 'POST', headers: json(),
      body: JSON.stringify({ email: `user${n}@bench.test`, password: 'bench-password', data: { username: `user${n}` } }) })).json();
    const users = [];
    for (let n = 0; n < Math.ceil(LIKES / POSTS); n += 1) users.push(await signUp(n));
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
      const posted = await fetch(`${b.base}/rest/v1/social_posts`, { method: 'POST', headers: { ...json(author.access_token), Prefer: 'return=representation' },
        body: JSON.stringify({ author_id: author.user.id, title: `clip ${i}`, video_url: `${b.base}/storage/v1/object/public/pelko-media/${name}` }) });
      posts.push((await posted.json())[0].id);
    }

    const likes = [];
    for (let n = 0; n < LIKES; n += 1) {
      const user = users[Math.floor(n / POSTS)];
      const start = process.hrtime.bigint();
      const liked = await fetch(`${b.base}/rest/v1/post_likes`, { method: 'POST', headers: json(user.access_token),
        body: JSON.stringify({ post_id: posts[n % POSTS], user_id: user.user.id }) });
      await liked.arrayBuffer();
      if (liked.status !== 201) throw new Error(`like ${n}: ${liked.status}`);
      likes.push(ms(start));
    }
    const rowsBytes = fs.statSync(b.data).size;
    const peak = Number(/VmHWM:\s+(\d+) kB/.exec(fs.readFileSync(`/proc/${b.proc.pid}/status`, 'utf8'))[1]) / 1024;
    const reference = referenceWrites(fs.readFileSync(b.data), dir);

    console.log(`local backend: ${POSTS} posts of ${POST_BYTES / 1048576} MB, ${LIKES} likes (${path.relative(process.cwd(), SERVER)})`);
    console.log(`  upload           p50 ${fmt(percentile(uploads, 0.5))} ms  p95 ${fmt(percentile(uploads, 0.95))} ms`);
    console.log(`  like             p50 ${fmt(percentile(likes, 0.5))} ms  p95 ${fmt(percentile(likes, 0.95))} ms  (bound p95 <= ${LIKE_P95_BOUND_MS} ms)`);
    console.log(`  rows file        ${(rowsBytes / 1024).toFixed(1)} KB  (bound < ${ROWS_BOUND_BYTES / 1024} KB)`);
    console.log(`  reference: the same rows written plain    p50 ${fmt(percentile(reference.plain, 0.5))} ms  p95 ${fmt(percentile(reference.plain, 0.95))} ms`);
    console.log(`             and flushed before replacing   p50 ${fmt(percentile(reference.flushed, 0.5))} ms  p95 ${fmt(percentile(reference.flushed, 0.95))} ms`);
    console.log(`  backend peak memory ${fmt(peak)} MB`);
    return percentile(likes, 0.95) <= LIKE_P95_BOUND_MS && rowsBytes < ROWS_BOUND_BYTES;
  } finally {
    b.proc.kill();
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

main().then((ok) => process.exit(ok ? 0 : 1), (error) => {
  console.error(error.message, error.cause ?? '');
  process.exit(1);
});
