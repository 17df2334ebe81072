// The shared write table on the local backend: every case answered as the hosted schema answers it,
// and a refused one leaves every row as it was (schema.test.js puts the same table to PostgreSQL).
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { start } = require('./server.js');
const { WRITE_CASES, SERVICE_CASES, FIXTURE, bind } = require('../write_cases.js');
const { REFUSED_EMAILS } = require('../sign_up_cases.js');
const { newKey, privateDir, caller } = require('./test_support.js');

async function listening(data, key) {
  const { server, backend } = await start({ port: 0, host: '127.0.0.1', data, key });
  const close = () => new Promise((resolve) => {
    server.close(resolve);
    server.closeAllConnections();
  });
  return { backend, close, call: caller(`http://127.0.0.1:${server.address().port}`, key) };
}

// A stored backend holding the fixture, and the sessions of its two users; each case runs on a
// copy of its folder.
async function fixture(t) {
  const dir = privateDir(t);
  const folder = path.join(dir, 'fixture');
  fs.mkdirSync(folder);
  const key = newKey();
  const b = await listening(path.join(folder, 'local-backend.json'), key);
  const sessions = {};
  for (const name of ['me', 'other']) {
    const r = await b.call('/auth/v1/signup', { method: 'POST',
      body: { email: `${name}@example.test`, password: 'secret1', data: { username: name, display_name: name } } });
    assert.equal(r.status, 200, JSON.stringify(r.json));
    sessions[name] = r.json;
  }
  const users = { me: sessions.me.user.id, other: sessions.other.user.id };
  b.backend.seed(bind(FIXTURE, users));
  await b.close();
  let copies = 0;
  const open = async () => {
    copies += 1;
    const copy = path.join(dir, `case-${copies}`);
    fs.cpSync(folder, copy, { recursive: true });
    return listening(path.join(copy, 'local-backend.json'), key);
  };
  return { open, users, tokens: { me: sessions.me.access_token, other: sessions.other.access_token } };
}

const pick = (row, keys) => Object.fromEntries(Object.keys(keys).map((k) => [k, row[k]]));

test('the write table: each write is answered as the hosted schema answers it, a refused one changing nothing', async (t) => {
  const { open, users, tokens } = await fixture(t);
  for (const raw of WRITE_CASES) await t.test(raw.name, async () => {
    const c = bind(raw, users);
    const as = raw.as === undefined ? 'me' : raw.as && raw.as.slice(1);
    const b = await open();
    try {
      const before = b.backend.db().rows;
      const r = await b.call(`/rest/v1/${c.table}${c.query ? `?${c.query}` : ''}`, { method: c.method, token: as && tokens[as],
        body: c.body, raw: c.raw, headers: { Prefer: 'return=representation', ...(c.single ? { Accept: 'application/vnd.pgrst.object+json' } : {}),
          ...(c.raw !== undefined ? { 'Content-Type': 'application/json' } : {}) } });
      const after = b.backend.db().rows;
      if (c.refused) {
        assert.deepEqual([r.status, r.json?.code, r.json?.message], [c.refused.status, c.refused.code, c.refused.message], c.name);
        assert.deepEqual(after, before, `${c.name}: the rows are as they were`);
        return;
      }
      assert.equal(r.status, c.method === 'POST' ? 201 : 200, `${c.name}: ${JSON.stringify(r.json)}`);
      const rows = c.single ? [r.json] : r.json;
      assert.equal(rows.length, c.rows, c.name);
      if (c.stored) assert.deepEqual(pick(rows[0], c.stored), c.stored, c.name);
      for (const [table, count] of Object.entries(c.left || {})) assert.equal(after[table].length, count, `${c.name}: ${table}`);
    } finally {
      await b.close();
    }
  });
});

test('sign-ups and object names the hosted services refuse are refused, and nothing is stored', async (t) => {
  const { open, users, tokens } = await fixture(t);
  const b = await open();
  t.after(b.close);
  const before = b.backend.db();
  for (const raw of SERVICE_CASES) {
    const c = bind(raw, users);
    if (c.signUp) {
      const r = await b.call('/auth/v1/signup', { method: 'POST', body: c.signUp });
      assert.deepEqual([r.status, r.json.error_code], [c.status, c.code], c.name);
    } else {
      const r = await b.call(`/storage/v1/object/pelko-media/${c.object}`, { method: 'POST', token: tokens.me, raw: 'mp4',
        headers: { 'Content-Type': 'video/mp4' } });
      assert.deepEqual([r.json.statusCode, r.json.error], [c.status, c.code], c.name);
    }
  }
  for (const c of REFUSED_EMAILS) {
    const r = await b.call('/auth/v1/signup', { method: 'POST', body: { email: c.email, password: 'secret1' } });
    assert.deepEqual([r.status, r.json.error_code, r.json.msg], [400, 'validation_failed', 'Unable to validate email address: invalid format'], c.name);
  }
  const after = b.backend.db();
  assert.deepEqual([after.users.length, Object.keys(after.objects)], [before.users.length, []]);
});

// PostgreSQL keeps 1e400 in a jsonb column as a number of 401 digits, which JavaScript cannot
// hold: refused rather than stored as something else (JSON.stringify makes it null).
test('a number JavaScript cannot hold, sent for a JSON column, is refused and nothing changes', async (t) => {
  const { open, users, tokens } = await fixture(t);
  const b = await open();
  t.after(b.close);
  const before = b.backend.db().rows;
  for (const raw of ['{"connections":1e400}', '{"connections":{"discord":{"id":-1e999}}}']) {
    const r = await b.call(`/rest/v1/profiles?id=eq.${users.me}`, { method: 'PATCH', token: tokens.me, raw,
      headers: { 'Content-Type': 'application/json', Prefer: 'return=representation' } });
    assert.deepEqual([r.status, r.json?.code], [400, '22003'], `${raw}: ${JSON.stringify(r.json)}`);
  }
  assert.deepEqual(b.backend.db().rows, before);
});
