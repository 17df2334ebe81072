// Only the user's own Pelko gets in: the key in the apikey header on every route but a public
// object's read, the backend's own address in Host, JSON bodies typed as JSON, CORS for the
// program's page only, provider names of the backend's own settings; a start without a key of the
// user's own is an error; and no request, with or without the key, ends the backend or draws
// anything of its insides into a reply.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { DEFAULT_KEY } = require('./server.js');
const { newKey, privateDir, writeKeyFile, caller, inProcess, child, storedBackend, rawRequest, tellsInsides, SERVER } = require('./test_support.js');

const NO_KEY = { message: 'No API key found in request', hint: 'No `apikey` request header or url param was found.' };
const BAD_KEY = { message: 'Invalid API key', hint: 'Double check your Supabase `anon` or `service_role` API key.' };

test('without the user\'s key in its header every route but a public object\'s read answers 401', async (t) => {
  const b = await inProcess(t);
  const me = await b.signUp('me@example.test', 'me');
  const object = `${me.user.id}/clip.mp4`;
  assert.equal((await b.call(`/storage/v1/object/pelko-media/${object}`, { method: 'POST', token: me.access_token,
    raw: 'mp4!', headers: { 'Content-Type': 'video/mp4' } })).status, 200);
  const json = { 'Content-Type': 'application/json' };
  const routes = [
    ['GET', '/auth/v1/settings'],
    ['POST', '/auth/v1/signup', '{"email":"x@example.test","password":"secret1"}', json],
    ['POST', '/auth/v1/token?grant_type=password', '{"email":"me@example.test","password":"secret1"}', json],
    ['POST', '/auth/v1/token?grant_type=refresh_token', `{"refresh_token":"${me.refresh_token}"}`, json],
    ['GET', '/auth/v1/user'],
    ['POST', '/auth/v1/logout'],
    ['GET', '/auth/v1/authorize?provider=discord&redirect_to=http%3A%2F%2F127.0.0.1%3A28492%2Fcallback'],
    ['GET', '/auth/v1/authorize?provider=constructor'],
    ['GET', '/rest/v1/profiles?select=*'],
    ['POST', '/rest/v1/social_posts', `{"author_id":"${me.user.id}"}`, json],
    ['PATCH', `/rest/v1/profiles?id=eq.${me.user.id}`, '{"bio":"x"}', json],
    ['DELETE', `/rest/v1/profiles?id=eq.${me.user.id}`],
    ['POST', `/storage/v1/object/pelko-media/${me.user.id}/b.png`, 'png', { 'Content-Type': 'image/png' }],
    ['PUT', `/storage/v1/object/pelko-media/${object}`, 'mp4', { 'Content-Type': 'video/mp4' }],
    ['DELETE', `/storage/v1/object/pelko-media/${object}`],
  ];
  // Each way of coming without the key: none, a wrong one, the build's public default key, and
  // the right or the default key in the query string instead of the header.
  const ways = [
    ['no key', {}, '', NO_KEY],
    ['a wrong key', { apikey: newKey() }, '', BAD_KEY],
    ['the default key', { apikey: DEFAULT_KEY }, '', BAD_KEY],
    ['the key in the query', {}, `apikey=${b.key}`, BAD_KEY],
    ['the default key in the query', {}, `apikey=${DEFAULT_KEY}`, BAD_KEY],
    ['the key in both', { apikey: b.key }, `apikey=${b.key}`, BAD_KEY],
  ];
  for (const [method, route, body, headers = {}] of routes) {
    for (const [way, keyHeader, query, reply] of ways) {
      const target = query ? `${route}${route.includes('?') ? '&' : '?'}${query}` : route;
      const r = await rawRequest(b.base, { method, path: target, body,
        headers: { ...headers, ...keyHeader, Authorization: `Bearer ${me.access_token}` } });
      assert.deepEqual([r.status, r.json], [401, reply], `${method} ${route} with ${way}`);
    }
  }
  const rows = b.backend.db().rows;
  assert.deepEqual([rows.profiles.length, rows.social_posts.length, b.backend.db().users.length], [1, 0, 1]);

  // A public object is read by players and image elements, which send no key.
  const read = await rawRequest(b.base, { path: `/storage/v1/object/public/pelko-media/${object}` });
  assert.deepEqual([read.status, read.json], [200, 'mp4!']);
  const head = await rawRequest(b.base, { method: 'HEAD', path: `/storage/v1/object/public/pelko-media/${object}` });
  assert.equal(head.status, 200);
  // The request that carries the key passes.
  assert.equal((await b.call('/rest/v1/profiles?select=id')).status, 200);
});

test('refused in the hosted services\' own status and shape: another Host, bodies not typed as JSON, too large', async (t) => {
  const b = await inProcess(t);
  const me = await b.signUp('me@example.test', 'me');
  const { port } = new URL(b.base);
  const key = { apikey: b.key };
  const signUpBody = '{"email":"new@example.test","password":"secret1"}';
  const NO_ROUTE = { message: 'no Route matched with those values' };
  const cases = [
    ['a rebinding Host', { path: '/auth/v1/settings', headers: { ...key, Host: `attacker.example:${port}` } }, 404, NO_ROUTE],
    ['a rebinding Host on a public object', { path: '/storage/v1/object/public/pelko-media/x', headers: { Host: `attacker.example:${port}` } }, 404, NO_ROUTE],
    ['a rebinding Host on a preflight', { method: 'OPTIONS', path: '/rest/v1/profiles', headers: { Host: `attacker.example:${port}`, Origin: 'pelko://localhost' } }, 404, NO_ROUTE],
    ['another port in Host', { path: '/auth/v1/settings', headers: { ...key, Host: `127.0.0.1:${Number(port) + 1}` } }, 404, NO_ROUTE],
    ['a form sign-up', { method: 'POST', path: '/auth/v1/signup', body: 'email=new%40example.test&password=secret1',
      headers: { ...key, 'Content-Type': 'application/x-www-form-urlencoded' } }, 400,
    { code: 400, error_code: 'bad_json', msg: 'Could not parse request body as JSON: the body is application/x-www-form-urlencoded' }],
    ['a JSON sign-up sent as text', { method: 'POST', path: '/auth/v1/signup', body: signUpBody, headers: { ...key, 'Content-Type': 'text/plain' } }, 400,
      { code: 400, error_code: 'bad_json', msg: 'Could not parse request body as JSON: the body is text/plain' }],
    ['a JSON sign-in without a type', { method: 'POST', path: '/auth/v1/token?grant_type=password', body: signUpBody, headers: key }, 400,
      { code: 400, error_code: 'bad_json', msg: 'Could not parse request body as JSON: the body has no type' }],
    ['a row sent as text', { method: 'POST', path: '/rest/v1/social_posts', body: `{"author_id":"${me.user.id}"}`,
      headers: { ...key, Authorization: `Bearer ${me.access_token}`, 'Content-Type': 'text/plain' } }, 415,
    { code: 'PGRST107', details: null, hint: null, message: 'Content-Type not acceptable: text/plain' }],
    ['a change sent as a form', { method: 'PATCH', path: `/rest/v1/profiles?id=eq.${me.user.id}`, body: 'bio=x',
      headers: { ...key, Authorization: `Bearer ${me.access_token}`, 'Content-Type': 'application/x-www-form-urlencoded' } }, 415,
    { code: 'PGRST107', details: null, hint: null, message: 'Content-Type not acceptable: application/x-www-form-urlencoded' }],
    ['a JSON body past its limit', { method: 'POST', path: '/rest/v1/post_comments',
      body: JSON.stringify({ author_id: me.user.id, body: 'x'.repeat(2 * 1024 * 1024) }),
      headers: { ...key, Authorization: `Bearer ${me.access_token}`, 'Content-Type': 'application/json' } }, 413,
    { message: 'Request size limit exceeded' }],
  ];
  for (const [name, request, status, reply] of cases) {
    const r = await rawRequest(b.base, request);
    assert.deepEqual([r.status, r.json], [status, reply], name);
  }
  assert.deepEqual([b.backend.db().users.length, b.backend.db().rows.social_posts.length], [1, 0]);
  assert.equal(b.backend.db().rows.profiles[0].bio, '');

  // The backend's own names for itself pass, JSON with its charset too.
  for (const host of [`127.0.0.1:${port}`, `localhost:${port}`]) {
    const r = await rawRequest(b.base, { method: 'POST', path: '/auth/v1/signup', body: `{"email":"${host.split(':')[0]}@example.test","password":"secret1"}`,
      headers: { ...key, Host: host, 'Content-Type': 'application/json; charset=utf-8' } });
    assert.equal(r.status, 200, host);
  }
});

test('CORS answers the program\'s page only, unless a test turns another origin on', async (t) => {
  const b = await inProcess(t);
  const preflight = async (origin) => (await fetch(`${b.base}/rest/v1/profiles`, { method: 'OPTIONS',
    headers: { Origin: origin, 'Access-Control-Request-Method': 'POST', 'Access-Control-Request-Headers': 'apikey, content-type' } }))
    .headers.get('access-control-allow-origin');
  const others = ['http://127.0.0.1:8123', 'http://localhost:8123', 'https://evil.example', 'null'];
  assert.deepEqual(await Promise.all(['pelko://localhost', ...others].map(preflight)), ['pelko://localhost', null, null, null, null]);
  await b.configure({ origins: ['http://127.0.0.1:8123'] });
  assert.deepEqual(await Promise.all(['pelko://localhost', ...others].map(preflight)),
    ['pelko://localhost', 'http://127.0.0.1:8123', null, null, null]);
});

test('providers are the backend\'s own settings; a browser sign-in returns to the program\'s loopback only', async (t) => {
  const b = await inProcess(t);
  const CALLBACK = 'http://127.0.0.1:28492/callback';
  const authorize = (provider, redirect = CALLBACK, headers = {}) =>
    rawRequest(b.base, { path: `/auth/v1/authorize?provider=${provider}&redirect_to=${encodeURIComponent(redirect)}`, headers });
  const UNSUPPORTED = { code: 400, error_code: 'validation_failed', msg: 'Unsupported provider: provider is not enabled' };
  await b.configure({ providers: { discord: true } });
  for (const name of ['constructor', '__proto__', 'toString', 'hasOwnProperty', 'valueOf', 'google']) {
    const withKey = await authorize(name, CALLBACK, { apikey: b.key });
    assert.deepEqual([withKey.status, withKey.json], [400, UNSUPPORTED], name);
    // Opened by a browser, without the key: only an offered provider's sign-in is open.
    const keyless = await authorize(name);
    assert.deepEqual([keyless.status, keyless.json], [401, NO_KEY], `${name} without the key`);
  }
  assert.deepEqual(b.backend.db().users, [], 'no user was made');

  // An offered provider, opened by the browser: the tokens go to the loopback, whatever else asked.
  for (const redirect of [`${CALLBACK}?state=abc`, 'https://attacker.example/steal', 'http://127.0.0.1:28493/callback',
    'http://127.0.0.1:28492/elsewhere', 'javascript:alert(1)']) {
    const r = await authorize('discord', redirect);
    assert.equal(r.status, 302, redirect);
    const location = new URL(r.headers.location);
    assert.equal(location.origin + location.pathname, CALLBACK, redirect);
    assert.equal(location.search, redirect.startsWith(CALLBACK) ? '?state=abc' : '', redirect);
    assert.ok(new URLSearchParams(location.hash.slice(1)).get('access_token'), redirect);
  }
});

test('a start without a key of the user\'s own is an error that names no key', async (t) => {
  const dir = privateDir(t);
  const data = path.join(dir, 'local-backend.json');
  const key = newKey();
  const keyFile = writeKeyFile(dir, key);
  const file = (name, text, mode = 0o600) => {
    const f = path.join(dir, name);
    fs.writeFileSync(f, text, { mode });
    fs.chmodSync(f, mode);
    return f;
  };
  const cases = [
    ['no key file', ['--data', data], /--key-file/],
    ['a missing key file', ['--data', data, '--key-file', path.join(dir, 'absent.key')], /cannot read the key file .*absent\.key/],
    ['an empty key file', ['--data', data, '--key-file', file('empty.key', ' \n')], /the key file .*empty\.key is empty/],
    ['the public default key', ['--data', data, '--key-file', file('default.key', `${DEFAULT_KEY}\n`)], /default\.key holds the build's public default key/],
    ['a key file others can read', ['--data', data, '--key-file', file('open.key', `${key}\n`, 0o644)], /open\.key can be read by other users/],
    ['a key on the command line', ['--data', data, '--key', key], /unknown option --key/],
  ];
  for (const [name, args, message] of cases) {
    const r = spawnSync(process.execPath, [SERVER, '--port', '0', ...args], { encoding: 'utf8', timeout: 20000 });
    assert.equal(r.status, 1, `${name}: ${r.stdout}${r.stderr}`);
    assert.match(r.stderr, message, name);
    assert.doesNotMatch(r.stderr, /\n\s+at /, `${name}: a message, not a stack`);
    for (const secret of [key, DEFAULT_KEY]) assert.equal(r.stderr.includes(secret), false, `${name}: names a key`);
  }
  assert.equal(fs.existsSync(data), false, 'nothing was stored');
  // The right start for contrast.
  const ok = await child(t, { data, keyFile });
  ok.proc.kill();
  await ok.exited;
});

test('another system user of the machine can neither read nor write the rows', async (t) => {
  if (process.getuid() !== 0) {
    t.skip('needs root to run a client as another system user (runuser -u nobody)');
    return;
  }
  const dir = privateDir(t);
  const data = path.join(dir, 'local-backend.json');
  const keyFile = writeKeyFile(dir, newKey());
  const b = await child(t, { data, keyFile });
  const key = fs.readFileSync(keyFile, 'utf8').trim();
  const signUp = await fetch(`${b.base}/auth/v1/signup`, { method: 'POST', headers: { apikey: key, 'Content-Type': 'application/json' },
    body: JSON.stringify({ email: 'owner@example.test', password: 'secret1', data: { username: 'owner' } }) });
  assert.equal(signUp.status, 200);
  const before = fs.readFileSync(data, 'utf8');

  // The other user knows everything but the key: where the files are, the port, the default key.
  const probe = `
    const fs = require('node:fs');
    const out = {};
    for (const [name, file] of Object.entries(${JSON.stringify({ keyFile, data, folder: dir })})) {
      try { (name === 'folder' ? fs.readdirSync : fs.readFileSync)(file); out[name] = 'read'; } catch (e) { out[name] = e.code; }
    }
    const base = ${JSON.stringify(b.base)};
    const ask = (route, init = {}) => fetch(base + route, init).then((r) => r.status, (e) => String(e));
    (async () => {
      const json = (key) => ({ 'Content-Type': 'application/json', ...(key ? { apikey: key } : {}) });
      const body = JSON.stringify({ email: 'intruder@example.test', password: 'secret1' });
      out.read = await ask('/rest/v1/profiles?select=*');
      out.readDefault = await ask('/rest/v1/profiles?select=*', { headers: { apikey: ${JSON.stringify(DEFAULT_KEY)} } });
      out.signUp = await ask('/auth/v1/signup', { method: 'POST', headers: json(), body });
      out.signUpDefault = await ask('/auth/v1/signup', { method: 'POST', headers: json(${JSON.stringify(DEFAULT_KEY)}), body });
      out.signUpQuery = await ask('/auth/v1/signup?apikey=${DEFAULT_KEY}', { method: 'POST', headers: json(), body });
      process.stdout.write(JSON.stringify(out));
    })();`;
  const r = spawnSync('runuser', ['-u', 'nobody', '--', process.execPath, '-e', probe], { encoding: 'utf8', timeout: 30000, cwd: '/' });
  assert.equal(r.status, 0, r.stderr);
  assert.deepEqual(JSON.parse(r.stdout), { keyFile: 'EACCES', data: 'EACCES', folder: 'EACCES', read: 401, readDefault: 401,
    signUp: 401, signUpDefault: 401, signUpQuery: 401 });
  assert.equal(fs.readFileSync(data, 'utf8'), before, 'the rows are as they were');
  for (const [file, mode] of [[keyFile, 0o600], [data, 0o600], [`${dir}/local-backend-objects`, 0o700]]) {
    assert.equal(fs.statSync(file).mode & 0o777, mode, file);
  }
});

test('no request ends the backend, and no reply tells its insides', async (t) => {
  const { dir, key, start } = storedBackend(t);
  const b = await start();
  const call = caller(b.base, key);
  const me = (await call('/auth/v1/signup', { method: 'POST', body: { email: 'me@example.test', password: 'secret1', data: { username: 'me' } } })).json;
  const uid = me.user.id;
  const user = { apikey: key, Authorization: `Bearer ${me.access_token}` };
  const json = { ...user, 'Content-Type': 'application/json' };
  assert.equal((await call(`/storage/v1/object/pelko-media/${uid}/gone.mp4`, { method: 'POST', token: me.access_token, raw: 'mp4',
    headers: { 'Content-Type': 'video/mp4' } })).status, 200);
  // The object's file goes missing behind the backend's back.
  const objects = path.join(dir, 'local-backend-objects');
  for (const file of fs.readdirSync(objects)) fs.rmSync(path.join(objects, file));
  const deep = `{"author_id":"${uid}","title":${'['.repeat(100000)}${']'.repeat(100000)}}`;

  const cases = [
    ['GET // without the key', { path: '//' }, 401],
    ['GET /// with the key', { path: '///', headers: user }, 404],
    ['GET //a:b with the key', { path: '//a:b', headers: user }, 404],
    ['GET //a:b as a public object', { path: '//a:b/storage/v1/object/public/pelko-media/x' }, 401],
    ['a target that is no path', { path: '*', method: 'OPTIONS' }, 404],
    ['a row of null', { method: 'POST', path: '/rest/v1/post_likes', headers: json, body: 'null' }, 400],
    ['a change of false', { method: 'PATCH', path: `/rest/v1/profiles?id=eq.${uid}`, headers: json, body: 'false' }, 400],
    ['a sign-up of 0', { method: 'POST', path: '/auth/v1/signup', headers: json, body: '0' }, 400],
    ['a sign-in of null', { method: 'POST', path: '/auth/v1/token?grant_type=password', headers: json, body: 'null' }, 400],
    ['a refresh of a list', { method: 'POST', path: '/auth/v1/token?grant_type=refresh_token', headers: json, body: '[1]' }, 400],
    ['a post nesting 100,000 arrays', { method: 'POST', path: '/rest/v1/social_posts', headers: json, body: deep }, 400],
    ['a sign-up nesting 100,000 arrays', { method: 'POST', path: '/auth/v1/signup', headers: json,
      body: `{"email":"deep@example.test","password":"secret1","data":{"a":${'['.repeat(100000)}${']'.repeat(100000)}}}` }, 400],
    ['a select nesting 5,000 embeds', { path: `/rest/v1/social_posts?select=${'a('.repeat(5000)}id${')'.repeat(5000)}`, headers: user }, 400],
    ['a malformed escape in a public object\'s name', { path: `/storage/v1/object/public/pelko-media/${uid}/B%E0%A4%A` }, 400],
    ['a malformed escape in an upload\'s name', { method: 'POST', path: `/storage/v1/object/pelko-media/${uid}/B%E0%A4%A`,
      headers: { ...user, 'Content-Type': 'video/mp4' }, body: 'mp4' }, 400],
    ['a malformed escape in a filter', { path: '/rest/v1/social_posts?title=eq.%E0%A4%A', headers: user }, 200],
    ['the table __proto__', { path: '/rest/v1/__proto__', headers: user }, 404],
    ['the table constructor', { method: 'POST', path: '/rest/v1/constructor', headers: json, body: '{}' }, 404],
    ['the table toString', { method: 'DELETE', path: '/rest/v1/toString', headers: user }, 404],
    ['a filter on __proto__', { path: '/rest/v1/profiles?__proto__=eq.x', headers: user }, 400],
    ['a password that is a number', { method: 'POST', path: '/auth/v1/signup', headers: json, body: '{"email":"n@example.test","password":1234567}' }, 400],
    ['a sign-in password that is an object', { method: 'POST', path: '/auth/v1/token?grant_type=password', headers: json,
      body: '{"email":"me@example.test","password":{"length":9}}' }, 400],
    ['a missing object file', { path: `/storage/v1/object/public/pelko-media/${uid}/gone.mp4` }, 500],
  ];
  for (const [name, request, status] of cases) {
    const r = await rawRequest(b.base, request);
    assert.equal(r.status, status, `${name}: ${r.text}`);
    assert.equal(tellsInsides(r.text, dir), false, `${name}: ${r.text}`);
  }

  // A filter's value is decoded once: "100%25" is "100%".
  assert.equal((await call('/rest/v1/social_posts', { method: 'POST', token: me.access_token, body: { author_id: uid, title: '100%' } })).status, 201);
  assert.deepEqual((await call('/rest/v1/social_posts?title=eq.100%25&select=title')).json, [{ title: '100%' }]);
  // Every write and read after the deep body works.
  const [post] = (await call('/rest/v1/social_posts?select=id')).json;
  assert.equal((await call('/rest/v1/post_likes', { method: 'POST', token: me.access_token, body: { post_id: post.id, user_id: uid } })).status, 201);
  assert.equal((await call('/auth/v1/token?grant_type=password', { method: 'POST', body: { email: 'me@example.test', password: 'secret1' } })).status, 200);
  assert.equal((await call('/rest/v1/social_posts?select=*,post_likes(*)')).status, 200);
  assert.deepEqual([b.proc.exitCode, b.proc.signalCode], [null, null], 'the backend runs');
});

// A session outlives its user only where the store lost the user record (a hand-edited or
// restored rows file): the token names nobody, for rows and objects as for the auth service.
test('a token whose user record is gone is refused everywhere, and nothing is stored for it', async (t) => {
  const { data, key, start } = storedBackend(t);
  let b = await start();
  let call = caller(b.base, key);
  const gone = (await call('/auth/v1/signup', { method: 'POST', body: { email: 'gone@example.test', password: 'secret1', data: { username: 'gone' } } })).json;
  b.proc.kill('SIGTERM');
  assert.equal(await b.exited, 0, b.stderr());
  const stored = JSON.parse(fs.readFileSync(data, 'utf8'));
  stored.users = stored.users.filter((u) => u.id !== gone.user.id);
  fs.writeFileSync(data, JSON.stringify(stored), { mode: 0o600 });
  b = await start();
  call = caller(b.base, key);
  const uid = gone.user.id;
  const token = gone.access_token;
  assert.equal((await call(`/rest/v1/profiles?id=eq.${uid}&select=id`)).json.length, 1, 'the profile is kept');

  const asGone = [
    ['the user', '/auth/v1/user', {}, 403],
    ['a read of rows', `/rest/v1/profiles?id=eq.${uid}&select=*`, {}, 401],
    ['a post', '/rest/v1/social_posts', { method: 'POST', body: { author_id: uid, title: 'ghost' } }, 401],
    ['a change of the profile', `/rest/v1/profiles?id=eq.${uid}`, { method: 'PATCH', body: { bio: 'still here' } }, 401],
    ['a deletion of rows', `/rest/v1/social_posts?author_id=eq.${uid}`, { method: 'DELETE' }, 401],
    ['an upload', `/storage/v1/object/pelko-media/${uid}/ghost.png`, { method: 'POST', raw: 'png', headers: { 'Content-Type': 'image/png' } }, 400],
  ];
  for (const [name, route, options, status] of asGone) {
    const r = await call(route, { ...options, token, headers: { Prefer: 'return=representation', ...options.headers } });
    assert.equal(r.status, status, `${name}: ${JSON.stringify(r.json)}`);
  }
  // The refresh grant knows the user is gone too: the page's one retry gets nowhere.
  assert.equal((await call('/auth/v1/token?grant_type=refresh_token', { method: 'POST', body: { refresh_token: gone.refresh_token } })).status, 400);
  b.proc.kill('SIGTERM');
  assert.equal(await b.exited, 0, b.stderr());
  const after = JSON.parse(fs.readFileSync(data, 'utf8'));
  assert.deepEqual([after.rows.social_posts, after.rows.profiles[0].bio, Object.keys(after.objects)], [[], '', []]);
});
