// Thousands of generated requests, built from the page's own (every backend path its sources send,
// with their holes filled by real ids, names and hostile text, then mutated), and reads of every
// table with generated embeds, filters on typed columns and order, with and without the key, a
// user's token, JSON or other bodies: the backend answers every one, never with a fault of its
// own (5xx) or anything of its insides, gives every refusal a text the page can show, stays up, and
// starts again afterwards from what it stored.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const fc = require('fast-check');
const { DEFAULT_KEY } = require('./server.js');
const { COLUMNS, TABLES, REFERRERS } = require('./tables.js');
const { caller, storedBackend, rawRequest, tellsInsides } = require('./test_support.js');

const PAGE_SOURCES = path.join(__dirname, '..', '..', 'ui', 'src', 'main', 'social');

// The backend paths the page's sources send, as templates: a literal (a template's `${...}` kept
// as holes, one line's string joined with the next where `+` continues it) that starts with a
// backend path, after the backend's address where one leads.
function pageRoutes() {
  const routes = new Set();
  const literal = /(['`])(?:\$\{[^}]*\})?(\/(?:rest|auth|storage)\/v1\/[^'`]*)\1((?:\s*\+\s*(['`])[^'`]*\4)*)/g;
  for (const file of fs.readdirSync(PAGE_SOURCES)) {
    const text = fs.readFileSync(path.join(PAGE_SOURCES, file), 'utf8');
    for (const m of text.matchAll(literal)) {
      routes.add(m[2] + [...m[3].matchAll(/(['`])([^'`]*)\1/g)].map((part) => part[2]).join(''));
    }
  }
  return [...routes].map((route) => route.split(/\$\{[^}]*\}/));
}

// Texts that have broken backends: malformed escapes, names of what objects inherit, doubled
// slashes, climbing out of folders, NUL, a lone surrogate, what a page would run.
const HOSTILE = ['%', '%E0%A4%A', '%25', '%00', '//', '///', '//a:b', '..', '../..', '__proto__', 'constructor', 'toString',
  'hasOwnProperty', '\u0000', '\ud800', '<script>alert(1)</script>', '*', '(', ')', ',', 'eq.', 'in.(a,b', '.', '!', ':'];
// Nesting as deep as a body may be, and past it.
const nested = (depth) => `${'['.repeat(depth)}${']'.repeat(depth)}`;
const DEEP = nested(100000);

// Only bytes a request line may carry go out as they are; others are escaped as UTF-8.
const sendable = (target) => target.replace(/[^\x21-\x7e]/gu, (c) => [...Buffer.from(c)].map((b) => `%${b.toString(16).toUpperCase().padStart(2, '0')}`).join(''));

// The embeds a table's select may hold: [embed head, target table], by every foreign key either way,
// with the constraint named where two keys join the same tables, and an alias now and then.
function embedsOf(table) {
  const up = Object.entries(TABLES[table].refs || {}).map(([column, [to, constraint]]) => [`${column}:${to}!${constraint}`, to]);
  const down = REFERRERS[table].map(([by, , constraint]) => [`${by}!${constraint}`, by]);
  return [...up, ...down, ...[...up, ...down].map(([head, to]) => [head.replace(/^\w+:/, '').replace(/!\w+$/, ''), to])];
}

// A select of `table` made from `choices` (numbers): some columns or "*", and embeds of embeds, up
// to `depth` levels.
function selectOf(table, choices, depth) {
  const next = () => choices.shift() ?? 0;
  const columns = Object.keys(COLUMNS[table]);
  const items = next() % 4 === 0 ? ['*'] : Array.from({ length: 1 + (next() % 3) }, () => columns[next() % columns.length]);
  const embeds = embedsOf(table);
  if (depth > 0) {
    for (let n = next() % 3; n > 0; n -= 1) {
      const [head, target] = embeds[next() % embeds.length];
      items.push(`${head}(${selectOf(target, choices, depth - 1)})`);
    }
  }
  return items.join(',');
}

// Values of each column type as a filter may send them: of the type in its many written forms, at
// its edges, and not of it.
function typedValue(type) {
  const instant = fc.date({ min: new Date('1900-01-01T00:00:00Z'), max: new Date('2200-01-01T00:00:00Z'), noInvalidDate: true });
  const forms = {
    integer: fc.oneof(fc.integer({ min: -20, max: 20 }).map(String), fc.integer({ min: -2147483648, max: 2147483647 }).map(String),
      fc.constantFrom('2147483648', ' 7 ', '+3', '1.5', '1e2', '', 'x')),
    timestamptz: fc.oneof(
      fc.tuple(fc.oneof(instant, fc.date({ min: new Date('2025-02-28T20:00:00Z'), max: new Date('2025-03-01T12:00:00Z'), noInvalidDate: true })),
        fc.constantFrom('Z', '+00', '+05:30', '-0800', ''), fc.constantFrom('', '.5', '.123', '.123456', '.1234567'))
        .map(([d, zone, fraction]) => d.toISOString().slice(0, 19).replace('T', fraction ? ' ' : 'T') + fraction + zone),
      fc.constantFrom('2025-03-01', '2025-02-30T00:00:00Z', '2025-01-01T24:00:00Z', 'soon', '')),
    uuid: fc.oneof(fc.uuid().map((u) => u.toUpperCase()), fc.uuid(), fc.constantFrom('{aaaaaaaaaaaa4aaa8aaaaaaaaaaaaaa2}', 'nine', '')),
    boolean: fc.constantFrom('true', 'yes', 'of', 'off', '1', 't', 'maybe', ''),
    text: fc.string({ unit: 'grapheme', maxLength: 8 }),
    jsonb: fc.oneof(fc.json({ maxDepth: 2 }), fc.constantFrom('x', '{', '"\\ud800"')),
  };
  return forms[type.replace('?', '')];
}

// A read of any table with a generated select (holding the filtered columns), filters on its typed
// columns and an order: {path, filters: [[column, op, value text]]}.
function typedRead() {
  return fc.oneof({ weight: 2, arbitrary: fc.constant('social_posts') }, fc.constantFrom(...Object.keys(TABLES))).chain((table) => {
    const columns = Object.keys(COLUMNS[table]);
    const filter = fc.constantFrom(...columns).chain((column) => fc.oneof(
      fc.tuple(fc.constantFrom('eq', 'neq', 'gt', 'lt'), typedValue(COLUMNS[table][column])),
      fc.array(typedValue(COLUMNS[table][column]), { minLength: 1, maxLength: 3 }).map((values) => ['in', `(${values.join(',')})`]),
      fc.tuple(fc.constant('is'), fc.constantFrom('null', 'true', 'false', 'unknown', 'x')),
    ).map(([op, value]) => [column, op, value]));
    const order = fc.tuple(fc.constantFrom(...columns), fc.constantFrom('asc', 'desc')).map(([column, way]) => `order=${column}.${way}`);
    return fc.tuple(fc.array(fc.nat(), { maxLength: 24 }), fc.array(filter, { maxLength: 2 }), fc.option(order), fc.option(fc.nat({ max: 60 })))
      .map(([choices, filters, ordered, limit]) => ({ filters, path: `/rest/v1/${table}?select=`
        + encodeURIComponent([selectOf(table, choices, 3), ...filters.map(([column]) => column)].join(','))
        + [...filters.map(([column, op, value]) => `${column}=${encodeURIComponent(`${op}.${value}`)}`),
          ...(ordered ? [ordered] : []), ...(limit !== null ? [`limit=${limit}`] : [])].map((part) => `&${part}`).join('') }));
  });
}

// What a filter on an integer or a time keeps, told by plain numbers: integers as Number reads them,
// times to the millisecond as Date reads them (texts of other forms tell nothing here: null).
const INTEGER_TEXT = /^\s*[+-]?\d{1,10}\s*$/;
const MS_TIME = /^\d{4}-\d{2}-\d{2}[T ]\d{2}:\d{2}:\d{2}(\.\d{1,3})?(Z|[+-]\d{2}:\d{2})$/;
const plainNumber = (text) => (INTEGER_TEXT.test(text) ? Number(text) : MS_TIME.test(text) ? Date.parse(text.replace(' ', 'T')) : null);
function keptWrongly(rows, filters) {
  for (const [column, op, value] of filters) {
    const wanted = plainNumber(value);
    if (wanted === null || !['eq', 'neq', 'gt', 'lt'].includes(op) || Math.abs(wanted) > 2147483647 && INTEGER_TEXT.test(value)) continue;
    for (const row of rows) {
      const had = typeof row[column] === 'number' ? row[column] : typeof row[column] === 'string' ? plainNumber(row[column]) : null;
      if (had === null || Number.isNaN(had)) continue;
      const holds = { eq: had === wanted, neq: had !== wanted, gt: had > wanted, lt: had < wanted }[op];
      if (!holds) return `${column} ${row[column]} is not ${op} ${value}`;
    }
  }
  return null;
}

function requests({ key, users, tokens, posts, objects, port }) {
  const known = [...Object.values(users), ...posts, ...objects, 'pelko-media', 'discord', 'google', 'me', 'other',
    'http://127.0.0.1:28492/callback', String(Date.now())];
  const hole = fc.oneof({ weight: 4, arbitrary: fc.constantFrom(...known) }, fc.constantFrom(...HOSTILE),
    fc.string({ unit: 'binary', maxLength: 12 }));
  const templates = pageRoutes();
  const route = fc.constantFrom(...templates).chain((parts) => fc.array(hole, { minLength: parts.length - 1, maxLength: parts.length - 1 })
    .map((holes) => parts.reduce((out, part, i) => out + (i ? holes[i - 1] : '') + part, '')));
  const query = fc.tuple(fc.constantFrom('select', 'order', 'limit', 'offset', 'apikey', 'grant_type', 'provider', 'redirect_to',
    ...Object.keys(COLUMNS.social_posts), ...Object.keys(COLUMNS.profiles), ...HOSTILE), fc.oneof(hole, fc.constant('eq.x'),
    fc.constant('*,post_likes(*)'), fc.constant(`${'a('.repeat(40)}id${')'.repeat(40)}`), fc.constant('created_at.desc')));
  // A mutation of a path: a hostile text put in, a part cut off, a parameter added.
  const mutation = fc.oneof(
    fc.tuple(fc.nat(), fc.constantFrom(...HOSTILE)).map(([at, text]) => (p) => p.slice(0, at % (p.length + 1)) + text + p.slice(at % (p.length + 1))),
    fc.nat().map((at) => (p) => p.slice(0, at % (p.length + 1))),
    query.map(([name, value]) => (p) => `${p}${p.includes('?') ? '&' : '?'}${name}=${value}`),
  );
  const target = fc.tuple(route, fc.oneof({ weight: 2, arbitrary: fc.constant([]) }, fc.array(mutation, { minLength: 1, maxLength: 3 })))
    .map(([r, changes]) => sendable(changes.reduce((p, change) => change(p), r)))
    .filter((p) => p.startsWith('/') || p === '*');

  const value = fc.oneof(
    { weight: 3, arbitrary: fc.constantFrom(...known, '', 'secret1', 'x'.repeat(321), '🎮'.repeat(321), '😳'.repeat(200), 'a\u0000b', '\ud800', 5, -1,
      1.5, 99999999999, true, 'yes', null, '2025-02-30T00:00:00Z', '2025-01-01T00:00:00Z') },
    fc.jsonValue({ maxDepth: 3 }),
    fc.integer({ min: 30, max: 40 }).map((depth) => JSON.parse(nested(depth))),
  );
  const fields = ['email', 'password', 'data', 'refresh_token', 'author', 'nope', '__proto__', ...Object.keys(COLUMNS.social_posts),
    ...Object.keys(COLUMNS.profiles), ...Object.keys(COLUMNS.post_comments), ...Object.keys(COLUMNS.post_likes), ...Object.keys(COLUMNS.user_follows)];
  const row = fc.dictionary(fc.constantFrom(...fields), value, { maxKeys: 6 });
  // The writes the page sends (feed.js, composer.js, cropper.js, presence.js, sign-in.js), whole,
  // with any value where the user types or picks one.
  const [me, other] = [users.me, users.other];
  const id = fc.oneof({ weight: 4, arbitrary: fc.constantFrom(...posts) }, value);
  const text = fc.oneof({ weight: 3, arbitrary: fc.string({ maxLength: 40 }) }, value);
  const json = (method, route, body) => fc.tuple(route, body).map(([p, b]) => ({ method, path: sendable(p), body: JSON.stringify(b),
    type: 'application/json' }));
  const at = (...parts) => fc.tuple(...parts.map((part) => (typeof part === 'string' ? fc.constant(part) : part))).map((all) => all.join(''));
  const pageWrite = fc.oneof(
    json('POST', at('/rest/v1/post_likes'), fc.record({ post_id: id, user_id: fc.constant(me) })),
    json('DELETE', at('/rest/v1/post_likes?post_id=eq.', id, `&user_id=eq.${me}`), fc.constant(undefined)),
    json('POST', at('/rest/v1/post_comments'), fc.record({ post_id: id, author_id: fc.constant(me), body: text })),
    json('POST', at('/rest/v1/post_bookmarks'), fc.record({ user_id: fc.constant(me), post_id: id })),
    json('POST', at('/rest/v1/user_follows'), fc.record({ follower_id: fc.constant(me), following_id: fc.constantFrom(other, me) })),
    json('DELETE', at(`/rest/v1/user_follows?follower_id=eq.${me}&following_id=eq.`, fc.constantFrom(other, me)), fc.constant(undefined)),
    json('POST', at('/rest/v1/social_posts'), fc.record({ author_id: fc.constant(me), title: text, caption: text, game_tag: text,
      video_url: text, duration_secs: value, resolution_label: text })),
    json('DELETE', at('/rest/v1/social_posts?id=eq.', id), fc.constant(undefined)),
    json('PATCH', at(`/rest/v1/profiles?id=eq.${me}`), fc.record({ display_name: text, username: text, bio: text, status_text: text,
      status_emoji: text, status_expires_at: value, presence_state: text, connections: value, onboarding_completed: value,
      updated_at: value }, { requiredKeys: [] })),
    json('POST', at('/auth/v1/signup'), fc.record({ email: fc.oneof(fc.constantFrom('me@example.test', 'new@example.test'), value),
      password: fc.oneof(fc.constant('secret1'), value), data: fc.oneof(fc.record({ username: text, display_name: text }), value) })),
    json('POST', at('/auth/v1/token?grant_type=password'), fc.record({ email: fc.constantFrom('me@example.test', 'nobody@example.test'),
      password: fc.oneof(fc.constant('secret1'), value) })),
    fc.tuple(fc.constantFrom(`${me}/${Date.now()}_clip.mp4`, `${me}/avatar_${Date.now()}.png`, ...objects, `${other}/x.png`, `${me}/`),
      fc.constantFrom('video/mp4', 'image/png', 'image/webp', 'text/html'), fc.string({ unit: 'binary', maxLength: 64 }))
      .map(([name, type, bytes]) => ({ method: 'POST', path: sendable(`/storage/v1/object/pelko-media/${name}`), body: bytes, type, upsert: 'true' })),
  );
  const body = fc.oneof(
    { weight: 3, arbitrary: row.map((r) => JSON.stringify(r)) },
    fc.array(row, { maxLength: 4 }).map((rows) => JSON.stringify(rows)),
    fc.constantFrom('', 'null', '0', 'false', '"x"', '[]', '{}', '[[[[', '{"__proto__":{"admin":true}}', `{"title":${DEEP}}`, DEEP,
      `[{"post_id":${DEEP}}]`, '\u0000'),
    fc.string({ unit: 'binary', maxLength: 64 }),
    fc.constant(undefined),
  );
  const header = (...values) => fc.constantFrom(undefined, ...values);
  // Mostly what the page sends; now and then anything else.
  const mostly = (usual, ...others) => fc.oneof({ weight: 6, arbitrary: fc.constantFrom(...usual) }, header(...others));
  const headers = fc.record({
    apikey: mostly([key], 'wrong', DEFAULT_KEY, ''),
    // A user's session, as it is when the request goes (a sign-out ends it; the users sign in again).
    authorization: mostly(Object.keys(tokens).map((name) => `Bearer $${name}`), 'Bearer nope', `Bearer ${key}`, 'Basic x', 'Bearer '),
    'content-type': mostly(['application/json'], 'application/json; charset=utf-8', 'text/plain', 'video/mp4', 'image/png', 'text/html',
      'application/x-www-form-urlencoded'),
    accept: header('application/vnd.pgrst.object+json', 'application/json'),
    prefer: header('return=representation', 'return=minimal'),
    range: header('bytes=0-3', 'bytes=5-', 'bytes=-2', 'bytes=999-', 'bytes=x', 'bytes=3-1'),
    'x-upsert': header('true', 'false'),
    origin: header('pelko://localhost', 'https://evil.example'),
    host: mostly([`127.0.0.1:${port}`], `localhost:${port}`, `attacker.example:${port}`, ''),
  }, { requiredKeys: ['apikey', 'authorization', 'content-type', 'host'] }).map((h) => Object.fromEntries(Object.entries(h).filter(([, v]) => v !== undefined)));
  const method = fc.constantFrom('GET', 'GET', 'POST', 'POST', 'PATCH', 'DELETE', 'PUT', 'HEAD', 'OPTIONS');
  return fc.oneof(
    { weight: 3, arbitrary: fc.record({ method, path: target, headers, body }) },
    { weight: 2, arbitrary: fc.tuple(pageWrite, headers).map(([{ type, upsert, ...request }, h]) => ({ ...request,
      headers: { ...h, ...(h['content-type'] === 'application/json' ? { 'content-type': type } : {}), ...(upsert ? { 'x-upsert': upsert } : {}) } })) },
    { weight: 2, arbitrary: fc.tuple(typedRead(), headers).map(([read, h]) => ({ method: 'GET', path: sendable(read.path), headers: h,
      filters: read.filters })) },
  );
}

test('generated and mutated requests: every one answered, none with a fault or the backend\'s insides, and the backend stays up', async (t) => {
  const { dir, key, start } = storedBackend(t);
  let backend = await start();
  const call = caller(backend.base, key);

  // Two users, a post of each, a clip and a picture as the page stores them.
  const users = {};
  const tokens = {};
  for (const name of ['me', 'other']) {
    const s = (await call('/auth/v1/signup', { method: 'POST', body: { email: `${name}@example.test`, password: 'secret1', data: { username: name } } })).json;
    users[name] = s.user.id;
    tokens[name] = s.access_token;
  }
  const posts = [];
  for (const name of ['me', 'other']) {
    const r = await call('/rest/v1/social_posts', { method: 'POST', token: tokens[name], headers: { Prefer: 'return=representation' },
      body: { author_id: users[name], title: `${name}'s clip`, game_tag: 'VALORANT' } });
    posts.push(r.json[0].id);
  }
  // Posts whose durations and times order otherwise as texts than as what they are.
  const typed = await call('/rest/v1/social_posts', { method: 'POST', token: tokens.me, headers: { Prefer: 'return=representation' },
    body: [[9, '2025-03-01T10:00:00Z'], [10, '2025-03-01T11:30:00+02:00'], [2000000000, '2025-03-01T10:00:00.250Z'],
      [-5, '2025-02-28T23:59:59.999-01:00']].map(([duration, at]) => ({ author_id: users.me, duration_secs: duration, created_at: at })) });
  posts.push(...typed.json.map((row) => row.id));
  const objects = [`${users.me}/${Date.now()}_clip.mp4`, `${users.me}/avatar_${Date.now()}.png`];
  for (const [name, type] of [[objects[0], 'video/mp4'], [objects[1], 'image/png']]) {
    assert.equal((await call(`/storage/v1/object/pelko-media/${name}`, { method: 'POST', token: tokens.me, raw: 'bytes', headers: { 'Content-Type': type } })).status, 200);
  }
  const routes = pageRoutes().map((parts) => parts.join('${}'));
  assert.ok(routes.includes('/rest/v1/social_posts?select=*,author:profiles!social_posts_author_id_fkey(*),post_likes(user_id,created_at),'
    + 'post_comments(id,body,created_at,author_id,author:profiles!post_comments_author_id_fkey(id,username,display_name,avatar_url))'
    + '&order=created_at.desc&limit=50'), 'the feed query is among the page\'s requests');
  assert.ok(routes.length >= 20, `${routes.length} requests found in the page's sources`);

  let sent = 0;
  const port = Number(new URL(backend.base).port);
  const withSession = (request) => {
    const name = /^Bearer \$(\w+)$/.exec(request.headers.authorization ?? '')?.[1];
    return name ? { ...request, headers: { ...request.headers, authorization: `Bearer ${tokens[name]}` } } : request;
  };
  const property = fc.asyncProperty(fc.array(requests({ key, users, tokens, posts, objects, port }), { minLength: 1, maxLength: 3 }), async (batch) => {
    const replies = await Promise.allSettled(batch.map((request) => rawRequest(backend.base, withSession(request))));
    sent += batch.length;
    if (batch.some((request) => request.path.includes('logout'))) {
      for (const name of Object.keys(tokens)) {
        const who = await rawRequest(backend.base, { path: '/auth/v1/user', headers: { apikey: key, authorization: `Bearer ${tokens[name]}` } });
        if (who.status !== 200) {
          tokens[name] = (await call('/auth/v1/token?grant_type=password', { method: 'POST',
            body: { email: `${name}@example.test`, password: 'secret1' } })).json.access_token;
        }
      }
    }
    // A backend that ended is started again (for the next case, as the program would); the case fails.
    const ended = backend.proc.exitCode !== null || backend.proc.signalCode !== null
      || !(await rawRequest(backend.base, { path: '/auth/v1/settings', headers: { apikey: key } }).then(() => true, () => false));
    if (ended) {
      const stderr = backend.stderr();
      backend.proc.kill('SIGKILL');
      await backend.exited;
      backend = await start(['--port', String(port)]);
      throw new Error(`the backend ended: ${stderr.split('\n').slice(0, 3).join(' | ')}`);
    }
    batch.forEach((request, i) => {
      const what = `${request.method} ${request.path.slice(0, 200)}`;
      assert.equal(replies[i].status, 'fulfilled', `${what}: no reply (${replies[i].reason})`);
      const reply = replies[i].value;
      assert.ok(reply.status < 500, `${what}: ${reply.status} ${reply.text.slice(0, 300)}`);
      assert.equal(tellsInsides(reply.text, dir), false, `${what}: ${reply.text.slice(0, 300)}`);
      // The page shows a refusal's first text of these.
      if (reply.status >= 400 && /json/.test(reply.headers['content-type'] || '') && request.method !== 'HEAD') {
        assert.ok(['msg', 'error_description', 'message', 'error'].some((k) => typeof reply.json[k] === 'string' && reply.json[k]),
          `${what}: a refusal without a text: ${reply.text.slice(0, 300)}`);
      }
      // A typed read keeps only rows its filters hold for, numbers and times compared as such.
      if (request.filters && reply.status === 200) {
        const rows = request.headers.accept === 'application/vnd.pgrst.object+json' ? [reply.json] : reply.json;
        assert.ok(Array.isArray(rows), `${what}: ${reply.text.slice(0, 300)}`);
        assert.equal(keptWrongly(rows, request.filters), null, what);
      }
    });
  });
  // A failure is told by its (shrunk) request, cut short: a body may be hundreds of kilobytes.
  const run = await fc.check(property, { numRuns: 1500 });
  const cut = (text) => (text.length > 600 ? `${text.slice(0, 600)}… (${text.length} characters)` : text);
  assert.ok(!run.failed, run.failed && `${cut(String(run.errorInstance?.message ?? run.error))}\nrequests: ${cut(JSON.stringify(run.counterexample))}`
    + `\n(seed ${run.seed}, path ${run.counterexamplePath}, after ${run.numRuns} runs)`);
  t.diagnostic(`${sent} requests in ${run.numRuns} runs`);

  // It ends cleanly and starts again from what it stored, and serves.
  backend.proc.kill('SIGTERM');
  assert.equal(await backend.exited, 0, backend.stderr());
  const again = await start();
  const signIn = await caller(again.base, key)('/auth/v1/token?grant_type=password', { method: 'POST', body: { email: 'other@example.test', password: 'secret1' } });
  assert.equal(signIn.status, 200);
  again.proc.kill('SIGTERM');
  assert.equal(await again.exited, 0, again.stderr());
});
