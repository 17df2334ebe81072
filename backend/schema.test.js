// The hosted schema on a real PostgreSQL 15: it applies, its names are the ones the page relies
// on, the local backend's picture of it (local/tables.js) is the schema's own, and every
// ownership, read and write case the local backend answers is answered alike here.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { OWNERSHIP_CASES } = require('./ownership_cases.js');
const { READ_CASES, FILTER_POSTS, FILTER_CASES } = require('./read_cases.js');
const { SIGN_UP_CASES, TAKEN_HANDLE } = require('./sign_up_cases.js');
const { WRITE_CASES, FIXTURE, bind } = require('./write_cases.js');
const { TABLES, COLUMNS } = require('./local/tables.js');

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
  // UTF-8 whatever the environment's locale: char_length counts characters, as hosted.
  run([`${BIN}/initdb`, '-D', `${dir}/data`, '-A', 'trust', '-U', 'postgres', '--no-sync', '-E', 'UTF8', '--locale=C']);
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
  // Errors come with their SQLSTATE ("ERROR:  23505: duplicate key ...").
  const connection = ['-h', dir, '-U', 'postgres', '-X', '-q', '-v', 'ON_ERROR_STOP=1', '-v', 'VERBOSITY=verbose', '-At'];
  const psql = (sql, file) => spawnSync('/usr/bin/psql', [...connection, ...(file ? ['-f', file] : ['-c', sql])],
    { encoding: 'utf8', env: { ...process.env, PGCLIENTENCODING: 'UTF8' } });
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

// What PostgREST does with writes, played over one psql session: each body checked as PostgREST
// checks it (objects with one set of keys, every key a column of the table in the catalog), then
// the statement it runs, in the caller's role, in a transaction rolled back after it, with the
// rows per table it leaves; a single object asked for and another count returned is refused.
// Each case's answer: {refused: {code, message}} or {rows, left}, and `dump`, every row after.
const sql = (text) => `'${String(text).replace(/'/g, "''")}'`;
const TABLE_NAMES = Object.keys(TABLES);
const DUMP = `jsonb_build_object(${TABLE_NAMES.map((table) => `${sql(table)},
  (select coalesce(jsonb_agg(x order by x::text), '[]') from public.${table} x)`).join(', ')})`;
const COUNTS = `jsonb_build_object(${TABLE_NAMES.map((table) => `${sql(table)}, (select count(*) from public.${table})`).join(', ')})`;
// A statement's returned rows, or the error that ended it (its effects undone).
const ATTEMPT = `create schema postgrest;
  create function postgrest.attempt(statement text) returns text language plpgsql as $$
  declare result jsonb; code text; message text;
  begin
    execute format('with w as (%s) select coalesce(jsonb_agg(w), ''[]'') from w', statement) into result;
    return jsonb_build_object('rows', result)::text;
  exception when others then
    get stacked diagnostics code = returned_sqlstate, message = message_text;
    return jsonb_build_object('code', code, 'message', message)::text;
  end $$;
  grant usage on schema postgrest to anon, authenticated;`;

function bodyRefusal(c, columns) {
  const body = bodyOf(c);
  const items = c.method === 'DELETE' ? [] : c.method === 'POST' && Array.isArray(body) ? body : [body];
  if (!items.every((v) => typeof v === 'object' && v !== null && !Array.isArray(v))) return { code: 'PGRST102', message: 'Empty or invalid json' };
  const keys = items.length ? Object.keys(items[0]) : [];
  if (!items.every((item) => Object.keys(item).length === keys.length && keys.every((k) => Object.hasOwn(item, k)))) {
    return { code: 'PGRST102', message: 'All object keys must match' };
  }
  const unknown = keys.find((k) => !columns[c.table].includes(k));
  return unknown ? { code: 'PGRST204', message: `Could not find the '${unknown}' column of '${c.table}' in the schema cache` } : null;
}

// A request's filters and order as PostgREST puts them to PostgreSQL: each value an untyped literal
// that PostgreSQL reads as the column's type ("in" a list of them), "is" one of its words.
const OPERATORS = { eq: '=', neq: '<>', gt: '>', lt: '<' };
function whereOf(query) {
  const filters = [...new URLSearchParams(query || '')].filter(([k]) => k !== 'order').map(([column, text]) => {
    const [, op, value] = /^(\w+)\.(.*)$/s.exec(text);
    if (op === 'is') return `r."${column}" is ${{ null: 'null', true: 'true', false: 'false', unknown: 'unknown' }[value]}`;
    if (op === 'in') {
      const items = value.replace(/^\(|\)$/g, '').split(',').map((item) => `"${item.replace(/["\\]/g, '\\$&')}"`);
      return `r."${column}" = any(${sql(`{${items.join(',')}}`)})`;
    }
    return `r."${column}" ${OPERATORS[op]} ${sql(value)}`;
  });
  return filters.join(' and ') || 'true';
}
function orderOf(query) {
  const order = new URLSearchParams(query || '').get('order');
  if (!order) return null;
  const [column, direction = 'asc'] = order.split('.');
  return `r."${column}" ${direction}`;
}

// A write case's body as its request sends it: `raw` JSON text, else `body` as JSON.
const bodyText = (c) => (c.raw !== undefined ? c.raw : JSON.stringify(c.body ?? {}));
const bodyOf = (c) => (c.raw !== undefined ? JSON.parse(c.raw) : c.body);

function statementOf(c) {
  const body = bodyOf(c);
  const keys = c.method === 'DELETE' ? [] : Object.keys(Array.isArray(body) ? body[0] : body);
  const list = keys.map((k) => `"${k}"`).join(', ');
  const json = sql(bodyText(c));
  const where = whereOf(c.query);
  if (c.method === 'POST') {
    const rows = sql(Array.isArray(body) ? bodyText(c) : `[${bodyText(c)}]`);
    return `insert into public.${c.table} as r (${list}) select ${list} from json_populate_recordset(null::public.${c.table}, ${rows}) returning r.*`;
  }
  if (c.method === 'PATCH') {
    return `update public.${c.table} as r set ${keys.map((k) => `"${k}" = _."${k}"`).join(', ')}
      from (select * from json_populate_record(null::public.${c.table}, ${json})) _ where ${where} returning r.*`;
  }
  return `delete from public.${c.table} as r where ${where} returning r.*`;
}

function postgrestWrites(psql, cases) {
  const columns = Object.fromEntries(TABLE_NAMES.map((table) => [table, psql(`select column_name from information_schema.columns
    where table_schema = 'public' and table_name = ${sql(table)}`).stdout.trim().split('\n')]));
  const answers = cases.map((c) => ({ refused: bodyRefusal(c, columns) }));
  const script = cases.map((c, i) => (answers[i].refused ? `select 'dump ${i} ' || ${DUMP}::text;` : `begin;
    set local role ${c.uid ? 'authenticated' : 'anon'}; set local request.jwt.claim.sub = ${sql(c.uid || '')};
    select 'answer ${i} ' || postgrest.attempt(${sql(statementOf(c))});
    reset role;
    select 'left ${i} ' || ${COUNTS}::text;
    rollback;
    select 'dump ${i} ' || ${DUMP}::text;`)).join('\n');
  const r = psql(script);
  assert.equal(r.status, 0, r.stderr);
  for (const line of r.stdout.trim().split('\n')) {
    const [, what, i, json] = /^(\w+) (\d+) (.*)$/.exec(line);
    const value = JSON.parse(json);
    if (what === 'answer') {
      if (value.code) answers[i].refused = { code: value.code, message: value.message };
      else answers[i].rows = value.rows;
    } else {
      answers[i][what] = value;
    }
  }
  return answers.map((answer, i) => (cases[i].single && answer.rows && answer.rows.length !== 1
    ? { ...answer, refused: { code: 'PGRST116', message: 'JSON object requested, multiple (or no) rows returned' } } : answer));
}

test('the write table: the schema answers every case as the local backend does, a refused one changing nothing', async (t) => {
  const psql = await applySchema(t);
  const users = { me: ME, other: OTHER };
  const setup = psql(`${ATTEMPT}
    insert into auth.users (id, raw_user_meta_data) values
      ('${ME}', '{"username":"me","display_name":"me"}'), ('${OTHER}', '{"username":"other","display_name":"other"}');
    ${Object.entries(bind(FIXTURE, users)).map(([table, rows]) => `insert into public.${table} (${Object.keys(rows[0])})
      select ${Object.keys(rows[0])} from json_populate_recordset(null::public.${table}, ${sql(JSON.stringify(rows))});`).join('\n')}`);
  assert.equal(setup.status, 0, setup.stderr);
  const fixture = JSON.parse(psql(`select ${DUMP}::text`).stdout);
  const cases = WRITE_CASES.map((raw) => ({ ...bind(raw, users), uid: raw.as === undefined ? ME : raw.as && users[raw.as.slice(1)] }));
  const answers = postgrestWrites(psql, cases);
  for (const [i, c] of cases.entries()) await t.test(c.name, () => {
    const answer = answers[i];
    if (c.refused) {
      assert.deepEqual(answer.refused, { code: c.refused.code, message: c.refused.message }, c.name);
    } else {
      assert.equal(answer.refused, null, `${c.name}: ${JSON.stringify(answer.refused)}`);
      assert.equal(answer.rows.length, c.rows, c.name);
      if (c.stored) assert.deepEqual(Object.fromEntries(Object.keys(c.stored).map((k) => [k, answer.rows[0][k]])), c.stored, c.name);
      for (const [table, count] of Object.entries(c.left || {})) assert.equal(answer.left[table], count, `${c.name}: ${table}`);
    }
    assert.deepEqual(answer.dump, fixture, `${c.name}: the rows are as they were`);
  });
});

// What each filter case finds (by title or username) or the error that refuses it, read as PostgREST
// reads: as the anonymous role, the filters and order of its query.
test('the filter table: the schema types every filter as the local backend does', async (t) => {
  const psql = await applySchema(t);
  const users = { me: ME, other: OTHER };
  const posts = bind(FILTER_POSTS, users);
  const setup = psql(`${ATTEMPT}
    insert into auth.users (id, raw_user_meta_data) values ('${ME}', '{"username":"me"}'), ('${OTHER}', '{"username":"other"}');
    insert into public.social_posts (${Object.keys(posts[0])})
      select ${Object.keys(posts[0])} from json_populate_recordset(null::public.social_posts, ${sql(JSON.stringify(posts))});`);
  assert.equal(setup.status, 0, setup.stderr);
  const label = (table) => (table === 'profiles' ? 'username' : 'title');
  const script = FILTER_CASES.map((c, i) => {
    const table = c.table || 'social_posts';
    const select = `select r.${label(table)} as label from public.${table} r where ${whereOf(c.query)} order by ${orderOf(c.query) || 'label'}`;
    return `begin; set local role anon; select 'answer ${i} ' || postgrest.attempt(${sql(select)}); rollback;`;
  }).join('\n');
  const r = psql(script);
  assert.equal(r.status, 0, r.stderr);
  const answers = Object.fromEntries(r.stdout.trim().split('\n').map((line) => /^answer (\d+) (.*)$/.exec(line).slice(1)));
  for (const [i, c] of FILTER_CASES.entries()) {
    const answer = JSON.parse(answers[i]);
    if (c.refused) assert.deepEqual(answer, { code: c.refused.code, message: c.refused.message }, c.name);
    else assert.deepEqual(answer.rows?.map((row) => row.label), c.found, `${c.name}: ${JSON.stringify(answer)}`);
  }
});

// The local backend's picture of the schema is the catalog's: the same columns with the same
// types and nullability, foreign keys and checks of the same names, and policies that let update
// and delete where the local tables say they do.
test('the local backend\'s tables are the schema\'s', async (t) => {
  const psql = await applySchema(t);
  const rows = (query) => JSON.parse(psql(`select coalesce(json_agg(x), '[]') from (${query}) x`).stdout);
  const types = { uuid: 'uuid', text: 'text', integer: 'integer', boolean: 'boolean', jsonb: 'jsonb', timestamptz: 'timestamp with time zone' };
  const columns = rows(`select table_name, column_name, data_type, is_nullable from information_schema.columns
    where table_schema = 'public' order by table_name, ordinal_position`);
  assert.deepEqual(columns, Object.entries(COLUMNS).sort(([a], [b]) => a.localeCompare(b)).flatMap(([table, spec]) =>
    Object.entries(spec).map(([column, type]) => ({ table_name: table, column_name: column,
      data_type: types[type.replace('?', '')], is_nullable: type.endsWith('?') ? 'YES' : 'NO' }))));
  const constraints = rows(`select conrelid::regclass::text as table_name, conname, contype,
    (select array_agg(a.attname order by a.attnum) from pg_attribute a where a.attrelid = conrelid and a.attnum = any(conkey)) as columns,
    confrelid::regclass::text as referenced from pg_constraint where connamespace = 'public'::regnamespace`);
  const named = (type) => constraints.filter((x) => x.contype === type);
  const sorted = (list) => list.map((x) => JSON.stringify(x)).sort();
  assert.deepEqual(sorted(named('f').filter((x) => x.referenced.startsWith('public.') || !x.referenced.includes('.'))
    .map((x) => [x.table_name, x.columns[0], x.referenced, x.conname])),
  sorted(Object.entries(TABLES).flatMap(([table, spec]) => Object.entries(spec.refs || {}).map(([column, [to, name]]) => [table, column, to, name]))));
  assert.deepEqual(sorted(named('c').map((x) => [x.table_name, x.conname])),
    sorted(Object.entries(TABLES).flatMap(([table, spec]) => (spec.checks || []).map(([name]) => [table, name]))));
  assert.deepEqual(sorted(named('p').map((x) => [x.table_name, x.columns])), sorted(Object.entries(TABLES).map(([table, spec]) => [table, spec.key])));
  assert.deepEqual(sorted(named('u').map((x) => [x.table_name, x.columns[0], x.conname])),
    sorted(Object.entries(TABLES).flatMap(([table, spec]) => (spec.unique || []).map(([column, name]) => [table, column, name]))));
  const policies = rows(`select tablename, cmd from pg_policies where schemaname = 'public'`);
  for (const [table, spec] of Object.entries(TABLES)) {
    const allows = (cmd) => policies.some((p) => p.tablename === table && p.cmd === cmd);
    assert.deepEqual([allows('UPDATE'), allows('DELETE')], [spec.update, spec.remove], table);
  }
});
