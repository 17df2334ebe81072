// A read too large to build is refused before it is built, while other requests are still
// answered. Timed, so it runs on its own (ctest: test_social_backend_timing, RUN_SERIAL), outside
// `node --test backend/`, whose file names it does not match: the bounds are the ones the read must
// keep, not a machine's.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const { caller, rawRequest, storedBackend } = require('./test_support.js');

test('an embed chain too large to build answers 413 at once, and a profile read sent meanwhile is answered', async (t) => {
  const { key, start } = storedBackend(t);
  const b = await start();
  const call = caller(b.base, key);
  const author = (await call('/auth/v1/signup', { method: 'POST', body: { email: 'a@example.test', password: 'secret1', data: { username: 'a' } } })).json;
  const reader = (await call('/auth/v1/signup', { method: 'POST', body: { email: 'r@example.test', password: 'secret1', data: { username: 'r' } } })).json;
  const posted = await call('/rest/v1/social_posts', { method: 'POST', token: author.access_token,
    body: Array.from({ length: 60 }, (_, i) => ({ author_id: author.user.id, title: `clip ${i}` })) });
  assert.equal(posted.status, 201);
  // profiles -> their posts -> each post's author -> ... eight embeds deep: 60^4 rows of each.
  let select = 'id';
  for (let level = 8; level >= 1; level -= 1) select = `id,${level % 2 ? 'social_posts' : 'profiles'}(${select})`;
  const headers = { apikey: key, Authorization: `Bearer ${reader.access_token}` };
  const ms = (since) => Number(process.hrtime.bigint() - since) / 1e6;

  // A request's reply (or its failure: none within 2 s) and how long it took.
  const timed = (request) => {
    const sent = process.hrtime.bigint();
    return rawRequest(b.base, request, 2000).then((reply) => ({ reply, ms: ms(sent) }), (error) => ({ error, ms: ms(sent) }));
  };

  const heavy = timed({ path: `/rest/v1/profiles?select=${select}`, headers });
  await new Promise((resolve) => setTimeout(resolve, 30));
  const { reply: settings, error: settingsError, ms: settingsMs } = await timed({
    path: `/rest/v1/profiles?id=eq.${reader.user.id}&select=*`, headers });
  const { reply, error: heavyError, ms: heavyMs } = await heavy;

  // Each timed check says its figure on every run, in the form scripts/serial-rounds reads back.
  // The program answers the profile read in 6-9 ms and refuses in about 30. With no bound on a
  // read's rows and bytes the embed chain is built: it ran 28 s, and the profile read sent
  // meanwhile got no reply within its 2 s.
  // worst of 20 runs alone: <TBD>; the fault: no reply within 2000 ms
  const kProfileMs = 200;
  // worst of 20 runs alone: <TBD>; the fault: 28 s (no reply within 2000 ms here)
  const kRefusalMs = 2000;
  t.diagnostic(`TIMED profile read beside a read too large to build: ${settingsMs.toFixed(1)} ms (bound ${kProfileMs})`);
  t.diagnostic(`TIMED refusal of a read too large to build: ${heavyMs.toFixed(1)} ms (bound ${kRefusalMs})`);
  assert.ifError(settingsError);
  assert.equal(settings.status, 200);
  assert.ok(settingsMs <= kProfileMs, `the profile read waited ${settingsMs.toFixed(0)} ms`);
  assert.ifError(heavyError);
  assert.equal(reply.status, 413, reply.text.slice(0, 300));
  assert.deepEqual(Object.keys(reply.json).sort(), ['code', 'details', 'hint', 'message']);
  assert.ok(heavyMs <= kRefusalMs, `the refusal took ${heavyMs.toFixed(0)} ms`);
  const peakMb = Number(/VmHWM:\s+(\d+) kB/.exec(fs.readFileSync(`/proc/${b.proc.pid}/status`, 'utf8'))[1]) / 1024;
  assert.ok(peakMb < 300, `the backend grew to ${peakMb.toFixed(0)} MB`);
  t.diagnostic(`refused in ${heavyMs.toFixed(0)} ms; the profile read took ${settingsMs.toFixed(0)} ms; peak ${peakMb.toFixed(0)} MB`);
});
