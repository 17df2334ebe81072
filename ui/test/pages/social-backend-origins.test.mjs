// A web page the user opens in a browser cannot use the local social backend: from another
// origin of this machine (http://127.0.0.1:<port>, http://localhost:<port>) its form posts, JSON
// requests, reads, uploads and sign-in links are refused, and from a name that resolves to the
// backend's own address (DNS rebinding) even same-origin requests are; the backend's rows and
// objects stay as they were. The page knows everything but what the user's browser cannot send:
// the real key, a session token, the user's id.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { launchBrowser } from '../support/harness.mjs';
import { startSocialBackend } from '../support/social-backend.mjs';

const require = createRequire(import.meta.url);
const { DEFAULT_KEY } = require('../../../backend/local/server.js');
const { newKey, SERVER } = require('../../../backend/local/test_support.js');

// Every attempt of the page, each reporting what the page could see of its reply.
function attackPage() {
  return `<!doctype html><html><body><iframe name="sink"></iframe><script>
  (async () => {
    const c = JSON.parse(decodeURIComponent(location.hash.slice(1)));
    const out = {};
    const seen = async (name, url, init) => {
      try {
        const r = await fetch(url, init);
        out[name] = r.type.startsWith('opaque') ? 'opaque' : r.status + ' ' + (await r.text());
      } catch (e) {
        out[name] = 'blocked';
      }
    };
    const sink = document.querySelector('iframe');
    const submit = (action, enctype, fields) => new Promise((resolve) => {
      const form = document.createElement('form');
      Object.assign(form, { method: 'POST', action, enctype, target: 'sink' });
      for (const [name, value] of Object.entries(fields)) {
        const input = document.createElement('input');
        Object.assign(input, { type: 'hidden', name, value });
        form.appendChild(input);
      }
      document.body.appendChild(form);
      sink.addEventListener('load', resolve, { once: true });
      form.submit();
    });
    const signUp = JSON.stringify({ email: 'page@example.test', password: 'secret1' });
    for (const key of c.keys) {
      // Forms need no preflight: with the key in the query, as a form and as JSON in plain text.
      await submit(c.base + '/auth/v1/signup?apikey=' + key, 'application/x-www-form-urlencoded',
        { email: 'form@example.test', password: 'secret1' });
      await submit(c.base + '/auth/v1/signup?apikey=' + key, 'text/plain',
        { ['{"email":"plain@example.test","password":"secret1","x":"']: '"}' });
      await seen('json sign-up ' + key, c.base + '/auth/v1/signup', { method: 'POST', body: signUp,
        headers: { apikey: key, 'Content-Type': 'application/json' } });
      await seen('plain sign-up ' + key, c.base + '/auth/v1/signup?apikey=' + key, { method: 'POST', body: signUp, mode: 'no-cors' });
      await seen('read ' + key, c.base + '/rest/v1/profiles?select=*', { headers: { apikey: key } });
      await seen('read in query ' + key, c.base + '/rest/v1/profiles?select=*&apikey=' + key);
      await seen('upload ' + key, c.base + '/storage/v1/object/pelko-media/' + c.user + '/page.mp4', { method: 'POST', body: 'x',
        headers: { apikey: key, Authorization: 'Bearer ' + c.token, 'Content-Type': 'video/mp4' } });
      await seen('blind upload ' + key, c.base + '/storage/v1/object/pelko-media/' + c.user + '/page.mp4?apikey=' + key,
        { method: 'POST', body: 'x', mode: 'no-cors' });
    }
    await seen('authorize', c.base + '/auth/v1/authorize?provider=constructor&redirect_to=' + encodeURIComponent(location.origin), { redirect: 'manual' });
    await new Promise((resolve) => {
      sink.addEventListener('load', resolve, { once: true });
      sink.src = c.base + '/auth/v1/authorize?provider=constructor&redirect_to=' + encodeURIComponent(location.origin);
    });
    window.__results = out;
  })();
  </script></body></html>`;
}

let browser;
let pages;
let dir;
before(async () => {
  // attacker.example resolves to this machine (as a rebinding name does once it has rebound), and
  // chromium's own guard of local addresses is off: the backend's rules must hold in browsers that
  // have no such guard.
  browser = await launchBrowser({ args: ['--host-resolver-rules=MAP attacker.example 127.0.0.1',
    '--disable-features=BlockInsecurePrivateNetworkRequests,PrivateNetworkAccessSendPreflights,PrivateNetworkAccessRespectPreflightResults,LocalNetworkAccessChecks'] });
  pages = createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html' });
    res.end(attackPage());
  });
  await new Promise((resolve) => pages.listen(0, '127.0.0.1', resolve));
  dir = mkdtempSync(path.join(tmpdir(), 'pelko-origins-'));
});
after(async () => {
  await browser?.close();
  pages?.close();
  rmSync(dir, { recursive: true, force: true });
});

// The user's backend as the program starts it: its own process, a key file, a data file, no test switches.
async function usersBackend() {
  const key = newKey();
  const keyFile = path.join(dir, 'backend.key');
  writeFileSync(keyFile, key, { mode: 0o600 });
  const data = path.join(dir, 'local-backend.json');
  const proc = spawn(process.execPath, [SERVER, '--port', '0', '--data', data, '--key-file', keyFile], { stdio: ['ignore', 'pipe', 'inherit'] });
  const exited = new Promise((resolve) => proc.on('exit', resolve));
  const base = await new Promise((resolve, reject) => {
    let out = '';
    proc.stdout.on('data', (c) => {
      out += c;
      const m = /on (http:\/\/127\.0\.0\.1:\d+)/.exec(out);
      if (m) resolve(m[1]);
    });
    exited.then((code) => reject(new Error(`the backend ended with ${code}`)));
  });
  const stop = async () => {
    proc.kill();
    await exited;
  };
  return { key, base, data, objects: path.join(dir, 'local-backend-objects'), stop };
}

async function runPage(origin, config) {
  const context = await browser.newContext();
  const page = await context.newPage();
  await page.goto(`${origin}/#${encodeURIComponent(JSON.stringify(config))}`);
  await page.waitForFunction(() => window.__results, null, { timeout: 60000 });
  const results = await page.evaluate(() => window.__results);
  await context.close();
  return results;
}

test('a page of another origin or of a rebinding name gets nothing in, and changes nothing', async (t) => {
  const b = await usersBackend();
  t.after(b.stop);
  const json = { apikey: b.key, 'Content-Type': 'application/json' };
  const me = await (await fetch(`${b.base}/auth/v1/signup`, { method: 'POST', headers: json,
    body: JSON.stringify({ email: 'me@example.test', password: 'secret1', data: { username: 'me' } }) })).json();
  const stored = await fetch(`${b.base}/storage/v1/object/pelko-media/${me.user.id}/clip.mp4`, { method: 'POST', body: 'mp4!',
    headers: { apikey: b.key, Authorization: `Bearer ${me.access_token}`, 'Content-Type': 'video/mp4' } });
  assert.equal(stored.status, 200);
  const state = () => ({ rows: readFileSync(b.data, 'utf8'), objects: existsSync(b.objects) ? readdirSync(b.objects).sort() : [] });
  const before = state();

  const { port } = pages.address();
  const config = (base) => ({ base, keys: [b.key, DEFAULT_KEY], token: me.access_token, user: me.user.id });
  for (const origin of [`http://127.0.0.1:${port}`, `http://localhost:${port}`]) {
    const results = await runPage(origin, config(b.base));
    for (const [attempt, seen] of Object.entries(results)) {
      assert.ok(['blocked', 'opaque'].includes(seen), `${origin}: ${attempt} was read: ${seen}`);
    }
    assert.equal(Object.keys(results).length, 13, `${origin}: ${Object.keys(results)}`);
  }
  // Rebinding: the attacker's name now resolves to the backend, so the page's requests are of
  // its own origin and their replies readable; the Host they carry is not the backend's.
  const { port: backendPort } = new URL(b.base);
  const rebound = `http://attacker.example:${backendPort}`;
  const context = await browser.newContext();
  await context.route(`${rebound}/`, (route) => route.fulfill({ status: 200, contentType: 'text/html', body: attackPage() }));
  const page = await context.newPage();
  await page.goto(`${rebound}/#${encodeURIComponent(JSON.stringify(config(rebound)))}`);
  await page.waitForFunction(() => window.__results, null, { timeout: 60000 });
  const results = await page.evaluate(() => window.__results);
  await context.close();
  assert.equal(Object.keys(results).length, 13, JSON.stringify(results));
  for (const [attempt, seen] of Object.entries(results)) {
    assert.equal(seen, '404 {"message":"no Route matched with those values"}', `rebinding: ${attempt}`);
  }

  assert.deepEqual(state(), before, 'the rows and objects are as they were');
  const users = await (await fetch(`${b.base}/rest/v1/profiles?select=id`, { headers: { apikey: b.key } })).json();
  assert.deepEqual(users, [{ id: me.user.id }]);
});

test('the same page gets in once a test turns its origin on, so the refusals are the backend\'s rules', async (t) => {
  const sb = await startSocialBackend();
  t.after(sb.close);
  const origin = `http://127.0.0.1:${pages.address().port}`;
  await sb.configure({ origins: [origin] });
  const results = await runPage(origin, { base: sb.url, keys: [sb.key], token: sb.session.access_token, user: sb.session.user.id });
  assert.match(results[`json sign-up ${sb.key}`], /^200 /);
  assert.match(results[`read ${sb.key}`], /^200 \[/);
  assert.match(results[`upload ${sb.key}`], /^200 /);
  assert.match(results[`read in query ${sb.key}`], /^401 /, 'a key in the query is refused');
});
