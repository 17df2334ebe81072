// The social backend client: helpers on their edge cases, and requests against the local backend.
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { after, before, beforeEach, describe, test } from 'node:test';

import {
  SB_SESSION_STORAGE_KEY, displayNameForUser, escHtml, handleForUser, providerLabel, relTime, restoreSbSession, saveSbSession, sbFetch,
  sessionState, socialBackend,
} from '../../src/main/social/client.js';
import { MemoryStorage } from '../support/fake-dom.mjs';

const require = createRequire(import.meta.url);
const { start } = require('../../../backend/local/server.js');
const { newKey } = require('../../../backend/local/test_support.js');

function table(fn, cases) {
  for (const [input, expected] of cases) {
    assert.deepEqual(fn(...(Array.isArray(input) ? input : [input])), expected, `${fn.name}(${JSON.stringify(input)})`);
  }
}

describe('helpers', () => {
  test('escHtml', () => table(escHtml, [
    [null, ''], [undefined, ''], ['<a href="x">&amp;</a>', '&lt;a href=&quot;x&quot;&gt;&amp;amp;&lt;/a&gt;'],
    ["it's", "it's"], [42, '42'],
  ]));
  test('relTime', () => {
    const now = Date.parse('2026-12-14T12:00:00Z');
    const ago = (secs) => new Date(now - secs * 1000).toISOString();
    table((iso) => relTime(iso, now), [
      [null, 'just now'], ['', 'just now'], [ago(59), '59s ago'], [ago(60), '1m ago'], [ago(3599), '59m ago'],
      [ago(3600), '1h ago'], [ago(86399), '23h ago'], [ago(86400), '1d ago'], [ago(-30), '1s ago'], [ago(0), '1s ago'],
    ]);
  });
  test('providerLabel', () => table(providerLabel, [
    ['discord', 'Discord'], ['google', 'Google'], ['email', 'Pelko Account'], [undefined, 'Pelko Account'],
  ]));
  test('handle rules', () => table(handleForUser, [
    [{ id: 'abcdef123', email: '--@x.test', user_metadata: {} }, 'pelko_abcdef'],
    [{ id: 'abcdef123', email: '__@x.test', user_metadata: {} }, '__'],
    [{ id: 'a', email: 'x@y', user_metadata: { username: 'A_Very-Long.Handle_Name_2026!' } }, 'a_verylonghandle_nam'],
    [{ id: 'a', user_metadata: {} }, 'player'],
    [{ id: 'a', email: 'Nelly.K@x.test' }, 'nellyk'],
    // A provider's user without a handle: the provider's name comes before the address.
    [{ id: 'a', email: 'jd@gmail.test', user_metadata: { full_name: 'Jane Doe', name: 'Jane Doe' } }, 'janedoe'],
    [{ id: 'a', email: 'n@x.test', user_metadata: { name: 'nelly#0', user_name: 'Nelly_K' } }, 'nelly_k'],
  ]));
  test('display names', () => table(displayNameForUser, [
    [{ id: 'a', email: 'jd@gmail.test', user_metadata: { display_name: 'JD', full_name: 'Jane Doe' } }, 'JD'],
    [{ id: 'a', email: 'jd@gmail.test', user_metadata: { full_name: 'Jane Doe' } }, 'Jane Doe'],
    [{ id: 'a', email: 'jd@gmail.test', user_metadata: {} }, 'jd'],
  ]));
});

describe('sbFetch and the session against the local backend', () => {
  let server;
  let base;
  before(async () => {
    const key = newKey();
    ({ server } = await start({ port: 0, host: '127.0.0.1', key, control: 'on' }));
    base = `http://127.0.0.1:${server.address().port}`;
    socialBackend.url = base;
    socialBackend.key = key;
  });
  after(() => server.close());
  beforeEach(() => {
    globalThis.localStorage = new MemoryStorage();
    sessionState.session = null;
  });
  const control = (path, body) => fetch(base + path, { method: 'POST', body: JSON.stringify(body ?? {}) });
  const log = async () => (await fetch(base + '/__pelko/log')).json();
  let n = 0;
  const signUp = async () => {
    n += 1;
    return sbFetch('/auth/v1/signup', { method: 'POST', body: { email: `u${n}@x.test`, password: 'secret1', data: { username: `u${n}` } } });
  };

  test('error texts: field order, HTTP status, raw and JSON replies', async () => {
    await assert.rejects(sbFetch('/auth/v1/token?grant_type=password', { method: 'POST', body: { email: 'no@x.test', password: 'nope00' } }),
      { message: 'Invalid login credentials' });
    await assert.rejects(sbFetch('/rest/v1/nope'), { message: "Could not find the table 'public.nope' in the schema cache" });
    // An empty 500 and a non-JSON reply: the status text.
    const { createServer } = await import('node:http');
    const odd = createServer((req, res) => {
      if (req.url === '/empty') { res.writeHead(500); res.end(); return; }
      if (req.url === '/fields') { res.writeHead(400); res.end(JSON.stringify({ error: 'd', message: 'c', error_description: 'b', msg: 'a' })); return; }
      if (req.url === '/later') { res.writeHead(400); res.end(JSON.stringify({ msg: '', error: 'd', message: 'c' })); return; }
      if (req.url === '/text') { res.writeHead(200); res.end('plain words'); return; }
      res.writeHead(502); res.end('<html>bad gateway</html>');
    });
    await new Promise((r) => odd.listen(0, '127.0.0.1', r));
    const saved = socialBackend.url;
    socialBackend.url = `http://127.0.0.1:${odd.address().port}`;
    try {
      await assert.rejects(sbFetch('/empty'), { message: 'Supabase HTTP 500' });
      await assert.rejects(sbFetch('/html'), { message: 'Supabase HTTP 502' });
      await assert.rejects(sbFetch('/fields'), { message: 'a' });
      await assert.rejects(sbFetch('/later'), { message: 'c' });
      assert.equal(await sbFetch('/text'), 'plain words');
    } finally {
      socialBackend.url = saved;
      odd.close();
    }
  });

  test('restore: valid, expired with a good refresh, revoked, not JSON, no access token', async () => {
    const s = await signUp();
    saveSbSession(s);
    assert.equal(await restoreSbSession(), true);
    assert.equal(sessionState.session.user.id, s.user.id);

    await control('/__pelko/expire');
    const before = (await log()).length;
    assert.equal(await restoreSbSession(), true);
    const refreshes = (await log()).slice(before).filter((e) => e.path.includes('grant_type=refresh_token'));
    assert.equal(refreshes.length, 1);
    assert.equal(JSON.parse(localStorage.getItem(SB_SESSION_STORAGE_KEY)).access_token, sessionState.session.access_token);
    assert.notEqual(sessionState.session.access_token, s.access_token);

    localStorage.setItem(SB_SESSION_STORAGE_KEY, JSON.stringify({ access_token: 'revoked', refresh_token: 'revoked' }));
    assert.equal(await restoreSbSession(), false);
    assert.equal(localStorage.getItem(SB_SESSION_STORAGE_KEY), null);

    localStorage.setItem(SB_SESSION_STORAGE_KEY, '{not json');
    assert.equal(await restoreSbSession(), false);
    assert.equal(localStorage.getItem(SB_SESSION_STORAGE_KEY), null);

    localStorage.setItem(SB_SESSION_STORAGE_KEY, JSON.stringify({ refresh_token: 'r' }));
    assert.equal(await restoreSbSession(), false);
    assert.equal(localStorage.getItem(SB_SESSION_STORAGE_KEY), JSON.stringify({ refresh_token: 'r' }));
  });

  test('a mid-session expiry: one refresh for three parallel requests, all retried', async () => {
    const s = await signUp();
    saveSbSession(s);
    await control('/__pelko/expire');
    const before = (await log()).length;
    const replies = await Promise.all([1, 2, 3].map(() => sbFetch(`/rest/v1/profiles?id=eq.${s.user.id}&select=*`)));
    for (const rows of replies) assert.equal(rows[0].id, s.user.id);
    const entries = (await log()).slice(before);
    assert.equal(entries.filter((e) => e.path.includes('grant_type=refresh_token')).length, 1);
    assert.equal(entries.filter((e) => e.path.startsWith('/rest/v1/profiles') && e.status === 200).length, 3);
    assert.equal(JSON.parse(localStorage.getItem(SB_SESSION_STORAGE_KEY)).access_token, sessionState.session.access_token);
  });

  test('a refused refresh keeps the session and reports the original error', async () => {
    const s = await signUp();
    saveSbSession({ ...s, refresh_token: 'revoked' });
    await control('/__pelko/expire');
    await assert.rejects(sbFetch('/rest/v1/profiles?select=*'), { message: 'JWT expired' });
    assert.equal(sessionState.session.access_token, s.access_token);
  });
});
