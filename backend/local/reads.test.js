// Reads on the local backend: the shared filter table answered as the hosted schema answers it
// (schema.test.js puts the same table to PostgreSQL). A read too large to build is timed apart, in
// reads.timing.js.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { FILTER_POSTS, FILTER_CASES } = require('../read_cases.js');
const { bind } = require('../write_cases.js');
const { inProcess } = require('./test_support.js');

test('the filter table: each filter and order typed by its column, as the hosted schema types it', async (t) => {
  const b = await inProcess(t);
  const users = {};
  for (const name of ['me', 'other']) users[name] = (await b.signUp(`${name}@example.test`, name)).user.id;
  b.backend.seed({ social_posts: bind(FILTER_POSTS, users) });
  for (const c of FILTER_CASES) await t.test(c.name, async () => {
    const table = c.table || 'social_posts';
    const label = table === 'profiles' ? 'username' : 'title';
    const r = await b.call(`/rest/v1/${table}?select=${label}&${c.query}`);
    if (c.refused) {
      assert.deepEqual([r.status, r.json?.code, r.json?.message], [c.refused.status, c.refused.code, c.refused.message], c.name);
      return;
    }
    assert.equal(r.status, 200, `${c.name}: ${JSON.stringify(r.json)}`);
    const found = r.json.map((row) => row[label]);
    assert.deepEqual(c.query.includes('order=') ? found : found.sort(), c.found, c.name);
  });
});
