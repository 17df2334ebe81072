#!/usr/bin/env node
// Pelko's local social backend: the subset of a hosted Supabase project that the main page uses
// (auth, REST tables with row ownership, the "pelko-media" storage bucket), with the same reply
// shapes, for development (`make run`) and tests. No dependencies beyond Node itself.
//
//   node backend/local/server.js [--port 54321] [--host 127.0.0.1] [--data FILE] [--key KEY] [--control on]
//
// Test switches (with --control on; POST /__pelko/config): {providers: {discord, google}, confirmEmail,
// tokenLifetimeSecs, providerUser: {email, user_metadata}}; GET /__pelko/log lists the requests.
'use strict';
const http = require('node:http');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');

const DEFAULT_KEY = 'sb_publishable_pelkolocaldevelopmentkey000';
const ORIGINS = new Set(['pelko://localhost']);

function parseArgs(argv) {
  const out = { port: 54321, host: '127.0.0.1', data: null, key: DEFAULT_KEY, control: 'off' };
  for (let i = 0; i < argv.length; i += 2) {
    const name = argv[i].replace(/^--/, '');
    if (!(name in out)) throw new Error(`unknown option ${argv[i]}`);
    out[name] = name === 'port' ? Number(argv[i + 1]) : argv[i + 1];
  }
  return out;
}

// ---- Tables ------------------------------------------------------------------------------------

// owner: the column that must equal the caller's id for writes; privateRead: reads see own rows only.
const TABLES = {
  profiles: { owner: 'id', key: ['id'], unique: [['username', 'profiles_username_key']] },
  social_posts: { owner: 'author_id', key: ['id'], refs: { author_id: 'social_posts_author_id_fkey' } },
  post_likes: { owner: 'user_id', key: ['post_id', 'user_id'] },
  post_comments: { owner: 'author_id', key: ['id'], refs: { author_id: 'post_comments_author_id_fkey' } },
  post_bookmarks: { owner: 'user_id', key: ['user_id', 'post_id'], privateRead: true },
  user_follows: { owner: 'follower_id', key: ['follower_id', 'following_id'] },
};

const PROFILE_DEFAULTS = () => ({
  username: null, display_name: '', avatar_url: '', banner_url: '', banner_color: '#8b5cf6', bio: '',
  favorite_game: 'VALORANT', auth_provider: 'email', discord_handle: '', connections: {},
  presence_state: 'online', status_text: '', status_emoji: '🎮', status_expires_at: null,
  onboarding_completed: true, created_at: new Date().toISOString(), updated_at: new Date().toISOString(),
});
const ROW_DEFAULTS = {
  profiles: PROFILE_DEFAULTS,
  social_posts: () => ({ id: crypto.randomUUID(), title: '', caption: '', game_tag: '', video_url: '',
    duration_secs: 0, resolution_label: '', views_count: 0, created_at: new Date().toISOString() }),
  post_likes: () => ({ created_at: new Date().toISOString() }),
  post_comments: () => ({ id: crypto.randomUUID(), created_at: new Date().toISOString() }),
  post_bookmarks: () => ({ created_at: new Date().toISOString() }),
  user_follows: () => ({ created_at: new Date().toISOString() }),
};

function createBackend(options = {}) {
  const key = options.key || DEFAULT_KEY;
  const config = { providers: { discord: false, google: false }, confirmEmail: false, tokenLifetimeSecs: 3600,
    providerUser: null };
  let db = { users: [], rows: Object.fromEntries(Object.keys(TABLES).map((t) => [t, []])), objects: {} };
  if (options.data && fs.existsSync(options.data)) db = JSON.parse(fs.readFileSync(options.data, 'utf8'));
  const tokens = new Map();   // access token -> {uid, expires}
  const refreshes = new Map(); // refresh token -> uid (one use each)
  const log = [];

  function save() {
    if (!options.data) return;
    fs.mkdirSync(path.dirname(options.data), { recursive: true });
    fs.writeFileSync(options.data + '.tmp', JSON.stringify(db), { mode: 0o600 });
    fs.renameSync(options.data + '.tmp', options.data);
  }

  const publicUser = (u) => ({ id: u.id, aud: 'authenticated', role: 'authenticated', email: u.email,
    app_metadata: { provider: u.provider, providers: [u.provider] }, user_metadata: u.user_metadata,
    created_at: u.created_at });

  function session(user) {
    const access = crypto.randomBytes(24).toString('base64url');
    const refresh = crypto.randomBytes(18).toString('base64url');
    const expires = Date.now() + config.tokenLifetimeSecs * 1000;
    tokens.set(access, { uid: user.id, expires });
    refreshes.set(refresh, user.id);
    return { access_token: access, token_type: 'bearer', expires_in: config.tokenLifetimeSecs,
      expires_at: Math.floor(expires / 1000), refresh_token: refresh, user: publicUser(user) };
  }

  function hashPassword(password, salt = crypto.randomBytes(16).toString('hex')) {
    return salt + ':' + crypto.scryptSync(password, salt, 32).toString('hex');
  }
  function passwordMatches(stored, password) {
    const [salt, hash] = stored.split(':');
    return crypto.timingSafeEqual(Buffer.from(hash, 'hex'), crypto.scryptSync(password, salt, 32));
  }

  // The profile row made with a new user, from its sign-up data.
  function createUser(email, password, data, provider) {
    const user = { id: crypto.randomUUID(), email, password: password ? hashPassword(password) : null, provider,
      user_metadata: data || {}, confirmed: !config.confirmEmail || provider !== 'email',
      created_at: new Date().toISOString() };
    const row = { ...PROFILE_DEFAULTS(), id: user.id };
    for (const k of ['username', 'display_name', 'avatar_url', 'auth_provider', 'discord_handle']) {
      if (typeof user.user_metadata[k] === 'string') row[k] = user.user_metadata[k];
    }
    if (row.username && db.rows.profiles.some((p) => p.username === row.username)) return null;
    db.users.push(user);
    db.rows.profiles.push(row);
    save();
    return user;
  }

  function authError(status, code, msg) { return [status, { code: status, error_code: code, msg }]; }
  function pgError(status, code, message, details = null) { return [status, { code, details, hint: null, message }]; }

  function caller(req) {
    const m = /^Bearer (.+)$/.exec(req.headers.authorization || '');
    if (!m || m[1] === key) return { uid: null };
    const t = tokens.get(m[1]);
    if (!t) return { invalid: true };
    if (t.expires <= Date.now()) return { expired: true };
    return { uid: t.uid };
  }
  const jwtError = (who) => authError(401, 'bad_jwt', who.expired ? 'invalid JWT: token is expired' : 'invalid JWT');

  // ---- Auth ----
  function auth(req, url, body) {
    const route = url.pathname.slice('/auth/v1'.length);
    if (route === '/settings' && req.method === 'GET') {
      return [200, { external: { email: true, ...config.providers }, mailer_autoconfirm: !config.confirmEmail }];
    }
    if (route === '/signup' && req.method === 'POST') {
      const email = String(body.email || '').toLowerCase();
      if (!email || String(body.password || '').length < 6) {
        return authError(422, 'weak_password', 'Password should be at least 6 characters.');
      }
      if (db.users.some((u) => u.email === email)) return authError(422, 'user_already_exists', 'User already registered');
      const user = createUser(email, body.password, body.data, 'email');
      if (!user) return authError(500, 'unexpected_failure', 'Database error saving new user');
      return [200, user.confirmed ? session(user) : publicUser(user)];
    }
    if (route === '/token' && req.method === 'POST') {
      const grant = url.searchParams.get('grant_type');
      if (grant === 'password') {
        const user = db.users.find((u) => u.email === String(body.email || '').toLowerCase());
        if (!user || !user.password || !passwordMatches(user.password, String(body.password || ''))) {
          return authError(400, 'invalid_credentials', 'Invalid login credentials');
        }
        if (!user.confirmed) return authError(400, 'email_not_confirmed', 'Email not confirmed');
        return [200, session(user)];
      }
      if (grant === 'refresh_token') {
        const uid = refreshes.get(String(body.refresh_token || ''));
        const user = uid && db.users.find((u) => u.id === uid);
        if (!user) return authError(400, 'refresh_token_not_found', 'Invalid Refresh Token: Refresh Token Not Found');
        refreshes.delete(body.refresh_token);
        return [200, session(user)];
      }
      return authError(400, 'validation_failed', 'unsupported_grant_type');
    }
    if (route === '/user' && req.method === 'GET') {
      const who = caller(req);
      if (!who.uid) return jwtError(who);
      return [200, publicUser(db.users.find((u) => u.id === who.uid))];
    }
    if (route === '/logout' && req.method === 'POST') {
      const who = caller(req);
      if (!who.uid) return jwtError(who);
      for (const [t, v] of tokens) if (v.uid === who.uid) tokens.delete(t);
      for (const [r, uid] of refreshes) if (uid === who.uid) refreshes.delete(r);
      return [204, null];
    }
    if (route === '/authorize' && req.method === 'GET') {
      const provider = url.searchParams.get('provider');
      const redirect = url.searchParams.get('redirect_to') || '';
      if (!config.providers[provider]) {
        return authError(400, 'validation_failed', 'Unsupported provider: provider is not enabled');
      }
      const pu = config.providerUser || { email: `${provider}-user@example.test`, user_metadata: {} };
      const user = db.users.find((u) => u.email === pu.email) ||
        createUser(pu.email, null, { ...pu.user_metadata, auth_provider: provider }, provider);
      const s = session(user);
      const fragment = new URLSearchParams({ access_token: s.access_token, expires_at: String(s.expires_at),
        expires_in: String(s.expires_in), provider_token: 'provider', refresh_token: s.refresh_token,
        token_type: 'bearer' });
      // The redirect keeps its own query (where the loopback's state travels); tokens go in the fragment.
      return [302, null, { Location: `${redirect}#${fragment}` }];
    }
    return authError(404, 'not_found', 'Not Found');
  }

  // ---- REST ----
  function matches(row, filters) {
    return filters.every(([col, op, value]) => {
      const v = row[col] === undefined || row[col] === null ? null : String(row[col]);
      if (op === 'eq') return v === value;
      if (op === 'neq') return v !== value;
      if (op === 'in') return value.replace(/^\(|\)$/g, '').split(',').map((s) => s.replace(/^"|"$/g, '')).includes(v);
      if (op === 'is') return value === 'null' ? v === null : String(row[col]) === value;
      if (op === 'gt') return v !== null && v > value;
      if (op === 'lt') return v !== null && v < value;
      return false;
    });
  }

  // "*, author:profiles!social_posts_author_id_fkey(*), post_likes(user_id)" -> embeds
  function embed(table, row, select) {
    const out = { ...row };
    const re = /(?:(\w+):)?(\w+)(?:!(\w+))?\(([^()]*(?:\([^()]*\)[^()]*)*)\)/g;
    let m;
    while ((m = re.exec(select))) {
      const [, alias, target, , inner] = m;
      if (!TABLES[target]) continue;
      const fk = Object.entries(TABLES[table].refs || {}).find(() => target === 'profiles');
      if (fk) {
        out[alias || target] = db.rows.profiles.find((p) => p.id === row[fk[0]]) || null;
      } else {
        const children = db.rows[target].filter((c) => c.post_id === row.id);
        out[alias || target] = children.map((c) => embed(target, c, inner));
      }
    }
    return out;
  }

  function rest(req, url, body) {
    const table = url.pathname.slice('/rest/v1/'.length);
    const spec = TABLES[table];
    if (!spec) return pgError(404, 'PGRST205', `Could not find the table 'public.${table}' in the schema cache`);
    const who = caller(req);
    if (who.invalid || who.expired) return [401, { code: 'PGRST301', details: null, hint: null, message: who.expired ? 'JWT expired' : 'JWSError JWSInvalidSignature' }];
    const filters = [];
    for (const [k, v] of url.searchParams) {
      if (['select', 'order', 'limit', 'offset', 'on_conflict'].includes(k)) continue;
      const dot = v.indexOf('.');
      filters.push([k, v.slice(0, dot), decodeURIComponent(v.slice(dot + 1))]);
    }
    const prefer = String(req.headers.prefer || '');
    const single = String(req.headers.accept || '').includes('application/vnd.pgrst.object+json');
    const visible = (r) => !spec.privateRead || r[spec.owner] === who.uid;
    const own = (r) => who.uid && r[spec.owner] === who.uid;
    const denied = () => pgError(403, '42501', `new row violates row-level security policy for table "${table}"`);
    const reply = (rows) => {
      if (single) {
        if (rows.length !== 1) return pgError(406, 'PGRST116', 'JSON object requested, multiple (or no) rows returned', `The result contains ${rows.length} rows`);
        return [200, rows[0]];
      }
      return [200, rows];
    };

    if (req.method === 'GET') {
      let rows = db.rows[table].filter((r) => visible(r) && matches(r, filters));
      const order = url.searchParams.get('order');
      if (order) {
        const [col, dir] = order.split('.');
        rows = [...rows].sort((a, b) => (a[col] < b[col] ? -1 : a[col] > b[col] ? 1 : 0) * (dir === 'desc' ? -1 : 1));
      }
      const offset = Number(url.searchParams.get('offset') || 0);
      const limit = url.searchParams.has('limit') ? Number(url.searchParams.get('limit')) : Infinity;
      rows = rows.slice(offset, offset + limit);
      const select = url.searchParams.get('select') || '*';
      return reply(rows.map((r) => embed(table, r, select)));
    }
    if (req.method === 'POST') {
      const incoming = Array.isArray(body) ? body : [body];
      const made = [];
      for (const item of incoming) {
        const row = { ...ROW_DEFAULTS[table](), ...item };
        if (!who.uid || row[spec.owner] !== who.uid) return denied();
        const problem = check(table, spec, row, null);
        if (problem) return problem;
        made.push(row);
      }
      db.rows[table].push(...made);
      save();
      return prefer.includes('return=representation') ? [201, single ? made[0] : made] : [201, null];
    }
    if (req.method === 'PATCH') {
      const targets = db.rows[table].filter((r) => own(r) && matches(r, filters));
      const changed = [];
      for (const r of targets) {
        const next = { ...r, ...body };
        if (next[spec.owner] !== who.uid) return denied();
        const problem = check(table, spec, next, r);
        if (problem) return problem;
        changed.push([r, next]);
      }
      for (const [r, next] of changed) Object.assign(r, next);
      save();
      return prefer.includes('return=representation') ? reply(changed.map(([r]) => r)) : [204, null];
    }
    if (req.method === 'DELETE') {
      const gone = db.rows[table].filter((r) => own(r) && matches(r, filters));
      db.rows[table] = db.rows[table].filter((r) => !gone.includes(r));
      save();
      return prefer.includes('return=representation') ? reply(gone) : [204, null];
    }
    return pgError(405, 'PGRST105', 'Method not allowed');
  }

  // Constraints the hosted schema has: keys, unique usernames, foreign keys, comment length.
  function check(table, spec, row, replacing) {
    const others = db.rows[table].filter((r) => r !== replacing);
    const keyText = (r) => spec.key.map((k) => r[k]).join(', ');
    if (others.some((r) => keyText(r) === keyText(row))) {
      return pgError(409, '23505', `duplicate key value violates unique constraint "${table}_pkey"`,
        `Key (${spec.key.join(', ')})=(${keyText(row)}) already exists.`);
    }
    for (const [col, name] of spec.unique || []) {
      if (row[col] != null && others.some((r) => r[col] === row[col])) {
        return pgError(409, '23505', `duplicate key value violates unique constraint "${name}"`,
          `Key (${col})=(${row[col]}) already exists.`);
      }
    }
    for (const [col, name] of Object.entries(spec.refs || {})) {
      if (!db.rows.profiles.some((p) => p.id === row[col])) {
        return pgError(409, '23503', `insert or update on table "${table}" violates foreign key constraint "${name}"`);
      }
    }
    if (table === 'post_comments' && String(row.body || '').length > 320) {
      return pgError(400, '23514', 'new row for relation "post_comments" violates check constraint "post_comments_body_check"');
    }
    return null;
  }

  // ---- Storage ----
  function storage(req, url, raw) {
    const pub = /^\/storage\/v1\/object\/public\/pelko-media\/(.+)$/.exec(url.pathname);
    if (pub && req.method === 'GET') {
      const object = db.objects[decodeURIComponent(pub[1])];
      if (!object) return [400, { statusCode: '404', error: 'not_found', message: 'Object not found' }];
      return [200, Buffer.from(object.data, 'base64'), { 'Content-Type': object.type }];
    }
    const m = /^\/storage\/v1\/object\/pelko-media\/(.+)$/.exec(url.pathname);
    if (!m || !['POST', 'PUT', 'DELETE'].includes(req.method)) return [404, { statusCode: '404', error: 'not_found', message: 'Not Found' }];
    const name = decodeURIComponent(m[1]);
    const who = caller(req);
    if (!who.uid) return [400, { statusCode: '403', error: 'Unauthorized', message: who.expired ? 'jwt expired' : 'new row violates row-level security policy' }];
    if (name.split('/')[0] !== who.uid || name.includes('..')) {
      return [400, { statusCode: '403', error: 'Unauthorized', message: 'new row violates row-level security policy' }];
    }
    if (req.method === 'DELETE') { delete db.objects[name]; save(); return [200, { message: 'Successfully deleted' }]; }
    if (db.objects[name] && req.method === 'POST' && req.headers['x-upsert'] !== 'true') {
      return [400, { statusCode: '409', error: 'Duplicate', message: 'The resource already exists' }];
    }
    db.objects[name] = { data: raw.toString('base64'), type: req.headers['content-type'] || 'application/octet-stream' };
    save();
    return [200, { Key: `pelko-media/${name}`, Id: crypto.randomUUID() }];
  }

  function handle(req, res) {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const raw = Buffer.concat(chunks);
      const url = new URL(req.url, 'http://localhost');
      const origin = req.headers.origin;
      const headers = {};
      if (origin && (ORIGINS.has(origin) || /^http:\/\/127\.0\.0\.1(:\d+)?$/.test(origin))) {
        Object.assign(headers, { 'Access-Control-Allow-Origin': origin, Vary: 'Origin',
          'Access-Control-Allow-Headers': 'authorization, apikey, content-type, prefer, accept, x-upsert, x-client-info, range',
          'Access-Control-Allow-Methods': 'GET, POST, PUT, PATCH, DELETE, OPTIONS' });
      }
      const entry = { method: req.method, path: req.url, authorization: req.headers.authorization ? 'bearer' : null,
        bearerIsUser: false, status: 0 };
      let result;
      try {
        if (req.method === 'OPTIONS') {
          result = [204, null];
        } else if (url.pathname.startsWith('/__pelko/') && options.control === 'on') {
          result = control(req, url, raw);
        } else if (req.headers.apikey !== key && url.searchParams.get('apikey') !== key &&
                   !(url.pathname === '/auth/v1/authorize' || url.pathname.startsWith('/storage/v1/object/public/'))) {
          result = [401, { message: 'Invalid API key', hint: 'Double check your Supabase `anon` or `service_role` API key.' }];
        } else {
          entry.bearerIsUser = !!caller(req).uid;
          const json = () => (raw.length ? JSON.parse(raw.toString('utf8')) : {});
          if (url.pathname.startsWith('/auth/v1/')) result = auth(req, url, json());
          else if (url.pathname.startsWith('/rest/v1/')) result = rest(req, url, json());
          else if (url.pathname.startsWith('/storage/v1/')) result = storage(req, url, raw);
          else result = [404, { message: 'Not Found' }];
        }
      } catch (error) {
        result = error instanceof SyntaxError ? pgError(400, 'PGRST102', 'Empty or invalid json') : [500, { message: String(error) }];
      }
      const [status, payload, extra] = result;
      entry.status = status;
      if (!url.pathname.startsWith('/__pelko/')) log.push(entry);
      Object.assign(headers, extra || {});
      let out = null;
      if (Buffer.isBuffer(payload)) out = payload;
      else if (payload !== null && payload !== undefined) {
        out = Buffer.from(JSON.stringify(payload));
        headers['Content-Type'] = 'application/json; charset=utf-8';
      }
      res.writeHead(status, headers);
      res.end(out);
    });
  }

  function control(req, url, raw) {
    if (url.pathname === '/__pelko/log') return [200, log];
    if (url.pathname === '/__pelko/config' && req.method === 'POST') {
      Object.assign(config, JSON.parse(raw.toString('utf8') || '{}'));
      return [200, config];
    }
    if (url.pathname === '/__pelko/expire' && req.method === 'POST') {
      for (const t of tokens.values()) t.expires = 0;
      return [200, {}];
    }
    return [404, { message: 'Not Found' }];
  }

  return { handle, config, log, key, db: () => db };
}

function start(options) {
  const backend = createBackend(options);
  const server = http.createServer(backend.handle);
  return new Promise((resolve) => server.listen(options.port, options.host, () => resolve({ server, backend })));
}

module.exports = { createBackend, start, DEFAULT_KEY };

if (require.main === module) {
  const options = parseArgs(process.argv.slice(2));
  if (!['127.0.0.1', '::1', 'localhost'].includes(options.host)) throw new Error('the local backend listens on loopback only');
  start(options).then(({ server }) => {
    const { port } = server.address();
    console.log(`Pelko local backend on http://${options.host}:${port} (key ${options.key})`);
  });
}
