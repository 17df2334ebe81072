// The hosted schema on a real PostgreSQL 15: it applies, its names are the ones the page relies
// on, and every ownership case the local backend refuses is refused here too.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { OWNERSHIP_CASES } = require('./ownership_cases.js');
const { READ_CASES } = require('./read_cases.js');
const { SIGN_UP_CASES, TAKEN_HANDLE } = require('./sign_up_cases.js');

const BIN = '/usr/lib/postgresql/15/bin';
const ME = '11111111-1111-1111-1111-111111111111';
const OTHER = '22222222-2222-2222-2222-222222222222';
const POST = '33333333-3333-3333-3333-333333333333';

// PostgreSQL refuses to run as root: then the server runs as "nobody" in a folder it owns.
function asServerUser(argv) {
  return process.getuid() === 0 ? ['setpriv', '--reuid=nobody', '--regid=nogroup', '--clear-groups', ...argv] : argv;
}

async function startPostgres(t) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'pelko-pg-'));
  fs.chmodSync(dir, 0o755);
  if (process.getuid() === 0) spawnSync('chown', ['nobody:nogroup', dir]);
  const run = (argv) => {
    const r = spawnSync(asServerUser(argv)[0], asServerUser(argv).slice(1), { encoding: 'utf8' });
    assert.equal(r.status, 0, r.stderr);
  };
  run([`${BIN}/initdb`, '-D', `${dir}/data`, '-A', 'trust', '-U', 'postgres', '--no-sync']);
  const argv = asServerUser([`${BIN}/postgres`, '-D', `${dir}/data`, '-k', dir, '-c', "listen_addresses=", '-F']);
  const server = spawn(argv[0], argv.slice(1), { stdio: 'ignore' });
  t.after(() => {
    server.kill('SIGINT');
    return new Promise((resolve) => server.on('exit', () => {
      fs.rmSync(dir, { recursive: true, force: true });
      resolve();
    }));
  });
  for (let i = 0; i < 200 && !fs.existsSync(`${dir}/.s.PGSQL.5432`); i++) await new Promise((r) => setTimeout(r, 50));
  const connection = ['-h', dir, '-U', 'postgres', '-X', '-q', '-v', 'ON_ERROR_STOP=1', '-At'];
  const psql = (sql, file) => spawnSync('/usr/bin/psql', [...connection, ...(file ? ['-f', file] : ['-c', sql])],
    { encoding: 'utf8' });
  psql.connection = connection;  // for sessions of a test's own
  return psql;
}

async function applySchema(t) {
  const psql = await startPostgres(t);
  for (const file of ['auth_shim.sql', 'schema.sql']) {
    const r = psql(null, path.join(__dirname, file));
    assert.equal(r.status, 0, `${file}: ${r.stderr}`);
  }
  return psql;
}

// An interactive psql session: send() writes statements, until() waits for its output to match.
function session(psql) {
  const child = spawn('/usr/bin/psql', psql.connection, { stdio: ['pipe', 'pipe', 'pipe'] });
  let out = '';
  child.stdout.on('data', (chunk) => { out += chunk; });
  child.stderr.on('data', (chunk) => { out += chunk; });
  const ended = new Promise((resolve) => child.on('exit', (code) => resolve(code)));
  return {
    send: (sql) => child.stdin.write(`${sql}\n`),
    until: async (pattern) => {
      for (let i = 0; i < 400 && !pattern.test(out); i++) await new Promise((r) => setTimeout(r, 25));
      assert.match(out, pattern);
    },
    end: () => { child.stdin.end(); return ended; },
    output: () => out,
  };
}

test('the schema applies and keeps every user to their own rows', async (t) => {
  const psql = await applySchema(t);
  const setup = psql(`
    insert into auth.users (id, raw_user_meta_data) values
      ('${ME}', '{"username":"me","display_name":"Me"}'), ('${OTHER}', '{"username":"other"}');
    insert into social_posts (id, author_id, title) values ('${POST}', '${OTHER}', 'theirs');
    insert into post_bookmarks (user_id, post_id) values ('${OTHER}', '${POST}'), ('${ME}', '${POST}');
    insert into post_likes (user_id, post_id) values ('${OTHER}', '${POST}'), ('${ME}', '${POST}');`);
  assert.equal(setup.status, 0, setup.stderr);
  assert.equal(psql(`select username || ',' || onboarding_completed from profiles where id = '${ME}'`).stdout.trim(), 'me,true');

  const asMe = (sql) => psql(`begin; set local role authenticated;
    set local request.jwt.claim.sub = '${ME}'; ${sql}; commit;`);
  const ids = { me: ME, other: OTHER, post: POST };
  for (const c of OWNERSHIP_CASES) {
    const row = JSON.parse(JSON.stringify(c.row).replace(/\$(\w+)/g, (_, k) => ids[k]));
    const columns = Object.keys(row);
    const values = columns.map((k) => `'${row[k]}'`);
    const r = c.table === 'storage'
      ? asMe(`insert into storage.objects (bucket_id, name) values ('pelko-media', '${row.name}')`)
      : asMe(`insert into ${c.table} (${columns}) values (${values})`);
    assert.notEqual(r.status, 0, c.name);
    assert.match(r.stderr, /violates row-level security policy/, c.name);
  }
  const changed = asMe(`update profiles set bio = 'x' where id = '${OTHER}' returning id`);
  assert.equal(changed.stdout.trim(), '');
  assert.equal(asMe(`delete from social_posts where id = '${POST}' returning id`).stdout.trim(), '');
  assert.equal(asMe(`select count(*) from post_bookmarks where user_id = '${OTHER}'`).stdout.trim(), '0');

  // An embed is a select of the child table within the parent's row, under the same policies.
  for (const c of READ_CASES) {
    const as = ids[(c.as || '').slice(1)];
    const r = psql(`begin; set local role ${as ? 'authenticated' : 'anon'};
      set local request.jwt.claim.sub = '${as || ''}';
      select coalesce((select json_agg(e.user_id order by e.user_id) from ${c.embed} e where e.post_id = p.id), '[]')
        from social_posts p where p.id = '${POST}'; commit;`);
    assert.equal(r.status, 0, `${c.name}: ${r.stderr}`);
    assert.deepEqual(JSON.parse(r.stdout), c.owners.map((o) => ids[o.slice(1)]).sort(), c.name);
  }
  const mine = asMe(`insert into storage.objects (bucket_id, name) values ('pelko-media', '${ME}/avatar.png') returning name`);
  assert.equal(mine.status, 0, mine.stderr);

  const taken = asMe(`update profiles set username = 'other' where id = '${ME}'`);
  assert.match(taken.stderr, /duplicate key value violates unique constraint "profiles_username_key"/);
  assert.equal(psql(`select string_agg(conname, ',' order by conname) from pg_constraint
    where conname in ('social_posts_author_id_fkey', 'post_comments_author_id_fkey')`).stdout.trim(),
  'post_comments_author_id_fkey,social_posts_author_id_fkey');
  const long = asMe(`insert into post_comments (post_id, author_id, body) values ('${POST}', '${ME}', repeat('x', 321))`);
  assert.match(long.stderr, /post_comments_body_check/);
});

test('sign-ups never fail over the handle: kept while free, else left to onboarding', async (t) => {
  const psql = await applySchema(t);
  const signUp = (id, data) => psql(`insert into auth.users (id, raw_user_meta_data)
    values ('${id}', '${JSON.stringify(data).replace(/'/g, "''")}')`);
  const rowOf = (id) => JSON.parse(psql(`select row_to_json(p) from profiles p where id = '${id}'`).stdout);
  const pick = (row, keys) => Object.fromEntries(Object.keys(keys).map((k) => [k, row[k]]));
  const ids = {};
  SIGN_UP_CASES.forEach((c, i) => {
    const id = `00000000-0000-4000-8000-00000000000${i + 1}`;
    const r = signUp(id, c.data);
    assert.equal(r.status, 0, `${c.name}: ${r.stderr}`);
    ids[c.email] = id;
    assert.deepEqual(pick(rowOf(id), c.row), c.row, c.name);
  });
  // The page's look-up before a sign-up: anyone may see whose a handle is.
  const holder = psql(`begin; set local role anon;
    select id from profiles where username = '${TAKEN_HANDLE.username}'; commit;`);
  assert.equal(holder.stdout.trim(), ids[TAKEN_HANDLE.email]);

  // Two sign-ups racing for one handle: the second waits on the first's uncommitted row, and
  // once that commits it is stored without the handle.
  const [first, second] = ['00000000-0000-4000-8000-0000000000a1', '00000000-0000-4000-8000-0000000000a2'];
  const data = JSON.stringify({ username: 'racer', display_name: 'Racer', auth_provider: 'email' });
  const a = session(psql);
  a.send(`begin; insert into auth.users (id, raw_user_meta_data) values ('${first}', '${data}'); select 'a inserted';`);
  await a.until(/a inserted/);
  const b = session(psql);
  b.send(`insert into auth.users (id, raw_user_meta_data) values ('${second}', '${data}'); select 'b inserted';`);
  const waiting = () => psql(`select count(*) from pg_stat_activity where wait_event_type = 'Lock'`).stdout.trim();
  for (let i = 0; i < 400 && waiting() !== '1'; i++) await new Promise((r) => setTimeout(r, 25));
  assert.equal(waiting(), '1', 'the second sign-up waits for the first');
  a.send('commit;');
  await b.until(/b inserted/);
  assert.deepEqual([await a.end(), await b.end()], [0, 0], a.output() + b.output());
  assert.deepEqual([first, second].map((id) => pick(rowOf(id), { username: 0, onboarding_completed: 0 })),
    [{ username: 'racer', onboarding_completed: true }, { username: null, onboarding_completed: false }]);
});
