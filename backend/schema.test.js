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
  return (sql, file) => spawnSync('/usr/bin/psql', ['-h', dir, '-U', 'postgres', '-X', '-q', '-v', 'ON_ERROR_STOP=1',
    '-At', ...(file ? ['-f', file] : ['-c', sql])], { encoding: 'utf8' });
}

test('the schema applies and keeps every user to their own rows', async (t) => {
  const psql = await startPostgres(t);
  for (const file of ['auth_shim.sql', 'schema.sql']) {
    const r = psql(null, path.join(__dirname, file));
    assert.equal(r.status, 0, `${file}: ${r.stderr}`);
  }
  const setup = psql(`
    insert into auth.users (id, raw_user_meta_data) values
      ('${ME}', '{"username":"me","display_name":"Me"}'), ('${OTHER}', '{"username":"other"}');
    insert into social_posts (id, author_id, title) values ('${POST}', '${OTHER}', 'theirs');
    insert into post_bookmarks (user_id, post_id) values ('${OTHER}', '${POST}');`);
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
  assert.equal(asMe('select count(*) from post_bookmarks').stdout.trim(), '0');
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
