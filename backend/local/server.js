#!/usr/bin/env node
// Pelko's local social backend: the subset of a hosted Supabase project that the main page uses
// (auth, REST tables with row ownership, the "pelko-media" storage bucket), with the same reply
// shapes. Pelko runs it for its user when the build names no hosted backend (the program carries
// this file and writes it beside itself); tests run it too. No dependencies beyond Node itself.
//
//   node backend/local/server.js --key-file FILE [--data FILE] [--port 54321] [--host 127.0.0.1]
//                                [--control on] [--seed demo] [--fd N]
//     --key-file F  the key every request carries in its apikey header, read from a file only its
//                   user can read (mode 0600: a key on a command line is visible to every user)
//     --data F      the rows file (users, rows, sessions, the index of stored objects); the objects
//                   themselves are files in the folder beside it, "<name>-objects/" (for
//                   local-backend.json: local-backend-objects/). Without it, a temporary folder.
//     --seed demo   a few creators and posts when the store has none
//     --fd N        listen on the listening socket inherited as descriptor N instead, and end when
//                   standard input closes: the program that started us holds its other end
//
// Sessions are kept with the rows (tokens only as SHA-256 digests), so a user stays signed in
// across restarts.
//
// Test switches (with --control on; POST /__pelko/config): {providers: {discord, google}, confirmEmail,
// tokenLifetimeSecs, providerUser: {email, user_metadata}, origins: [further CORS origins]};
// GET /__pelko/log lists the requests.
'use strict';
const http = require('node:http');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const stream = require('node:stream');

// The key builds without a hosted backend once carried: public, so never a key of a backend.
const DEFAULT_KEY = 'sb_publishable_pelkolocaldevelopmentkey000';
// Where the backend listened before it was started by the program itself: stored links to public
// objects that carry no other address were made for this one.
const FIXED_BASE = 'http://127.0.0.1:54321';
const PUBLIC_OBJECTS = '/storage/v1/object/public/';
// The program's page: the one origin CORS answers (tests may add theirs through the switches).
const PAGE_ORIGIN = 'pelko://localhost';
// Where a browser sign-in returns: the program's own loopback listener.
const SIGN_IN_CALLBACK = 'http://127.0.0.1:28492/callback';

// The bucket's file size limit: a clip of the upload limit fits.
const MAX_OBJECT_BYTES = 52428800;
// JSON bodies are rows and sign-ins: a megabyte is far more than any of them.
const MAX_JSON_BYTES = 1048576;

// Whether a sign-in's redirect_to is the program's loopback listener (any query: its state
// travels there).
function returnsToProgram(text) {
  let url;
  try {
    url = new URL(String(text));
  } catch {
    return false;
  }
  const callback = new URL(SIGN_IN_CALLBACK);
  return url.origin === callback.origin && url.pathname === callback.pathname && !url.username && !url.password;
}

const tokenDigest = (token) => crypto.createHash('sha256').update(token).digest('hex');

function parseArgs(argv) {
  const out = { port: 54321, host: '127.0.0.1', data: null, 'key-file': null, control: 'off', seed: 'off', fd: null };
  for (let i = 0; i < argv.length; i += 2) {
    const name = argv[i].replace(/^--/, '');
    if (!Object.hasOwn(out, name)) throw new Error(`unknown option ${argv[i]}`);
    out[name] = name === 'port' || name === 'fd' ? Number(argv[i + 1]) : argv[i + 1];
  }
  out.key = readKeyFile(out['key-file']);
  return out;
}

// The key of this user's backend, from its file. The errors name the file, never a key.
function readKeyFile(file) {
  if (!file) throw new Error('the local backend needs --key-file FILE, the file holding the key every request carries');
  let text;
  let mode;
  try {
    mode = fs.statSync(file).mode & 0o777;
    text = fs.readFileSync(file, 'utf8');
  } catch (error) {
    throw new Error(`cannot read the key file ${file}: ${error.code || error.message}`);
  }
  if (mode & 0o077) throw new Error(`the key file ${file} can be read by other users (mode ${mode.toString(8)}); it must be 600`);
  const key = text.trim();
  if (!key) throw new Error(`the key file ${file} is empty`);
  if (key === DEFAULT_KEY) throw new Error(`the key file ${file} holds the build's public default key, which every copy of Pelko knows`);
  return key;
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

// "*,author:profiles!fkey(*),post_likes(user_id)" -> [{column} | {embed: {alias, target, hint, children}}]
function parseSelectItems(text) {
  const items = [];
  let i = 0;
  const readItem = () => {
    const start = i;
    while (i < text.length && !',()'.includes(text[i])) i += 1;
    const head = text.slice(start, i).trim();
    if (text[i] !== '(') return { column: head };
    i += 1;
    const children = readList();
    if (text[i] !== ')') throw new Error('unbalanced');
    i += 1;
    const m = /^(?:(\w+):)?(\w+)(?:!(\w+))?$/.exec(head);
    if (!m) throw new Error(`bad embed ${head}`);
    return { embed: { alias: m[1] || null, target: m[2], hint: m[3] || null, children } };
  };
  const readList = () => {
    const list = [readItem()];
    while (text[i] === ',') {
      i += 1;
      list.push(readItem());
    }
    return list;
  };
  items.push(...readList());
  if (i !== text.length) throw new Error('trailing text');
  return items;
}

// Columns of each table as the hosted schema has them.
const COLUMNS = {
  profiles: ['id', 'username', 'display_name', 'avatar_url', 'banner_url', 'banner_color', 'bio', 'favorite_game',
    'auth_provider', 'discord_handle', 'connections', 'presence_state', 'status_text', 'status_emoji',
    'status_expires_at', 'onboarding_completed', 'created_at', 'updated_at'],
  social_posts: ['id', 'author_id', 'title', 'caption', 'game_tag', 'video_url', 'duration_secs', 'resolution_label',
    'views_count', 'created_at'],
  post_likes: ['post_id', 'user_id', 'created_at'],
  post_comments: ['id', 'post_id', 'author_id', 'body', 'created_at'],
  post_bookmarks: ['user_id', 'post_id', 'created_at'],
  user_follows: ['follower_id', 'following_id', 'created_at'],
};
const CHILDREN = { social_posts: ['post_likes', 'post_comments', 'post_bookmarks'] };

// A select checked against the schema: unknown columns and relationships fail as PostgREST does.
function parseSelect(table, text) {
  const pgError = (status, code, message) => ({ error: [status, { code, details: null, hint: null, message }] });
  let items;
  try {
    items = parseSelectItems(text);
  } catch {
    return pgError(400, 'PGRST100', `"failed to parse select parameter (${text})"`);
  }
  const check = (tbl, list) => {
    for (const item of list) {
      if (item.column !== undefined) {
        if (item.column !== '*' && !COLUMNS[tbl].includes(item.column)) {
          return pgError(400, '42703', `column ${tbl}.${item.column} does not exist`);
        }
        continue;
      }
      const { target, hint, children } = item.embed;
      const viaRef = target === 'profiles' && Object.values(TABLES[tbl].refs || {}).some((f) => !hint || f === hint);
      const child = (CHILDREN[tbl] || []).includes(target) && !hint;
      if (!viaRef && !child) {
        return pgError(400, 'PGRST200', `Could not find a relationship between '${tbl}' and '${target}' in the schema cache`);
      }
      const inner = check(target, children);
      if (inner) return inner;
    }
    return null;
  };
  return check(table, items) || { items };
}

// The part of an object of `size` bytes a request asks for: all of it, one byte range (players
// ask for ranges), or none (416).
function byteRange(req, size, type) {
  const headers = { 'Content-Type': type, 'Accept-Ranges': 'bytes' };
  const m = /^bytes=(\d*)-(\d*)$/.exec(String(req.headers.range || ''));
  if (!m || (!m[1] && !m[2])) return { status: 200, start: 0, end: size - 1, headers };
  const start = m[1] ? Number(m[1]) : Math.max(0, size - Number(m[2]));
  const end = m[1] && m[2] ? Math.min(Number(m[2]), size - 1) : size - 1;
  if (start >= size || start > end) return { status: 416, headers: { ...headers, 'Content-Range': `bytes */${size}` } };
  return { status: 206, start, end, headers: { ...headers, 'Content-Range': `bytes ${start}-${end}/${size}` } };
}

// ---- Store -------------------------------------------------------------------------------------

function syncFolder(folder) {
  const fd = fs.openSync(folder, 'r');
  try {
    fs.fsyncSync(fd);
  } finally {
    fs.closeSync(fd);
  }
}

// Writes a new file and flushes it to disk.
function writeFlushed(file, bytes) {
  const fd = fs.openSync(file, 'w', 0o600);
  try {
    for (let at = 0; at < bytes.length;) at += fs.writeSync(fd, bytes, at, bytes.length - at);
    fs.fsyncSync(fd);
  } finally {
    fs.closeSync(fd);
  }
}

// Temporary stores (a backend started without a data file) are removed when the process ends.
const temporaryStores = new Set();
process.once('exit', () => {
  for (const folder of temporaryStores) fs.rmSync(folder, { recursive: true, force: true });
});

// The rows file and the objects folder beside it. Every change of the rows replaces the whole
// (small) file: written to a temporary file and flushed, renamed over the old one, the folder
// flushed; so a crash at any moment leaves the last acknowledged rows. An object's file is flushed
// and named in the folder before the rows that name it are written, and a file the rows no longer
// name is removed only after them; files named by no row (an upload cut off, a replaced object
// whose removal was cut off) are removed at the next start.
function openStore(dataFile, emptyDb) {
  let temporary = null;
  if (!dataFile) {
    temporary = fs.mkdtempSync(path.join(os.tmpdir(), 'pelko-backend-'));
    temporaryStores.add(temporary);
    dataFile = path.join(temporary, 'local-backend.json');
  }
  const folder = path.join(path.dirname(dataFile), `${path.basename(dataFile, '.json')}-objects`);
  fs.mkdirSync(folder, { recursive: true, mode: 0o700 });
  let db = emptyDb;
  const stored = fs.existsSync(dataFile);
  if (stored) {
    try {
      db = JSON.parse(fs.readFileSync(dataFile, 'utf8'));
    } catch (error) {
      throw new Error(`cannot read the rows file ${dataFile}: ${error.message}`);
    }
  }
  db.objects ??= {};
  db.sessions ??= { access: {}, refresh: {} };

  const fileOf = (entry) => path.join(folder, entry.file);
  const newFileName = () => crypto.randomBytes(16).toString('hex');

  function save() {
    const temp = `${dataFile}.tmp`;
    writeFlushed(temp, Buffer.from(JSON.stringify(db)));
    fs.renameSync(temp, dataFile);
    syncFolder(path.dirname(dataFile));
  }

  function removeFile(name) {
    fs.rmSync(path.join(folder, name), { force: true });
  }

  if (stored) {
    const named = new Set(Object.values(db.objects).map((entry) => entry.file));
    for (const name of fs.readdirSync(folder)) if (!named.has(name)) removeFile(name);
  }
  // Data of the earlier format keeps each object base64 inside the rows: the objects become
  // files first, then the rows that name them are written.
  const inside = Object.entries(db.objects).filter(([, entry]) => typeof entry.data === 'string');
  if (inside.length) {
    for (const [name, entry] of inside) {
      const bytes = Buffer.from(entry.data, 'base64');
      const file = newFileName();
      writeFlushed(path.join(folder, file), bytes);
      db.objects[name] = { file, type: entry.type || 'application/octet-stream', size: bytes.length };
    }
    syncFolder(folder);
    save();
  }

  // The entry of a stored object, or null (names are the users' own: only the index's own keys).
  const object = (name) => (Object.hasOwn(db.objects, name) ? db.objects[name] : null);

  // Streams a request's body into a new file of the folder, counting as it arrives. Resolves with
  // {file, size} once the file is flushed, with {tooLarge} as soon as the count passes `limit` (the
  // rest of the body is dropped, never held), or with {cut} when the client went away.
  function receive(req, limit) {
    if (Number(req.headers['content-length']) > limit) {
      dropRest(req);
      return Promise.resolve({ tooLarge: true });
    }
    const file = `.upload-${newFileName()}`;
    const out = fs.createWriteStream(path.join(folder, file), { flags: 'wx', mode: 0o600, flush: true });
    let size = 0;
    let outcome = null;
    const take = (chunk) => {
      size += chunk.length;
      if (size > limit) stop({ tooLarge: true });
      else if (!out.write(chunk)) req.pause();
    };
    const stop = (how) => {
      if (outcome) return;
      outcome = how;
      req.removeListener('data', take);
      if (how.tooLarge) dropRest(req);
      out.destroy();
    };
    req.on('data', take);
    out.on('drain', () => req.resume());
    req.on('end', () => {
      if (outcome) return;
      outcome = { file, size };
      out.end();
    });
    req.on('close', () => {
      if (!req.complete) stop({ cut: true });
    });
    return new Promise((resolve, reject) => {
      out.on('error', (error) => stop({ error }));
      out.on('close', () => {
        if (outcome.file && !out.errored) {
          resolve(outcome);
          return;
        }
        removeFile(file);
        if (outcome.error) reject(outcome.error);
        else resolve(outcome);
      });
    });
  }

  // Makes a received file the object `name` (replacing any earlier one) once its rows are written.
  function keepObject(name, received, type) {
    const earlier = object(name);
    const file = newFileName();
    fs.renameSync(path.join(folder, received.file), path.join(folder, file));
    syncFolder(folder);
    db.objects[name] = { file, type, size: received.size };
    save();
    if (earlier) removeFile(earlier.file);
  }

  function removeObject(name) {
    const earlier = object(name);
    if (!earlier) return;
    delete db.objects[name];
    save();
    removeFile(earlier.file);
  }

  // A stored object's bytes from `start` to `end`, read from its file as they are sent (the file
  // is opened at once: a replacement of the object may remove it before the reading starts).
  function readObject(entry, start, end) {
    return fs.createReadStream(null, { fd: fs.openSync(fileOf(entry), 'r'), start, end });
  }

  function discard(file) {
    if (file) removeFile(file);
  }

  function close() {
    if (!temporary) return;
    fs.rmSync(temporary, { recursive: true, force: true });
    temporaryStores.delete(temporary);
  }

  return { db, save, object, receive, keepObject, removeObject, readObject, discard, close };
}

const dropping = new WeakSet();

// A body of JSON, read with its size counted as it arrives: {body}, {tooLarge} as soon as it
// passes `limit` (the rest is dropped, never held), or {cut} when the client went away.
function readBody(req, limit) {
  return new Promise((resolve) => {
    if (Number(req.headers['content-length']) > limit) {
      dropRest(req);
      resolve({ tooLarge: true });
      return;
    }
    const chunks = [];
    let size = 0;
    const take = (chunk) => {
      size += chunk.length;
      chunks.push(chunk);
      if (size <= limit) return;
      req.removeListener('data', take);
      chunks.length = 0;
      dropRest(req);
      resolve({ tooLarge: true });
    };
    req.on('data', take);
    req.on('end', () => resolve({ body: Buffer.concat(chunks) }));
    req.on('close', () => resolve({ cut: true }));
  });
}

// The rest of a body that will not be used: read and dropped as it arrives, so the client still
// sending it reads the reply; a client that goes on past another object's worth is cut off.
function dropRest(req) {
  if (dropping.has(req)) return;
  dropping.add(req);
  let dropped = 0;
  req.on('data', (chunk) => {
    dropped += chunk.length;
    if (dropped > MAX_OBJECT_BYTES) req.socket.destroy();
  });
  req.resume();
}

function createBackend(options = {}) {
  if (!options.key) throw new Error('the backend needs the key its requests carry');
  if (options.key === DEFAULT_KEY) throw new Error("the build's public default key is no backend's key");
  const key = Buffer.from(options.key);
  const config = { providers: { discord: false, google: false }, confirmEmail: false, tokenLifetimeSecs: 3600,
    providerUser: null, origins: [] };
  const store = openStore(options.data,
    { users: [], rows: Object.fromEntries(Object.keys(TABLES).map((t) => [t, []])), objects: {} });
  const { db, save } = store;
  // Sessions by token digest: access tokens with their expiry, refresh tokens (one use each).
  const { access: tokens, refresh: refreshes } = db.sessions;
  const log = [];

  const isKey = (text) => {
    const given = Buffer.from(String(text));
    return given.length === key.length && crypto.timingSafeEqual(given, key);
  };
  // Providers are the backend's own settings: no name reaches anything inherited.
  const offers = (provider) => Object.hasOwn(config.providers, provider) && config.providers[provider] === true;

  const publicUser = (u) => ({ id: u.id, aud: 'authenticated', role: 'authenticated', email: u.email,
    app_metadata: { provider: u.provider, providers: [u.provider] }, user_metadata: u.user_metadata,
    created_at: u.created_at });

  function session(user) {
    const access = crypto.randomBytes(24).toString('base64url');
    const refresh = crypto.randomBytes(18).toString('base64url');
    const expires = Date.now() + config.tokenLifetimeSecs * 1000;
    forgetStaleTokens();
    tokens[tokenDigest(access)] = { uid: user.id, expires };
    refreshes[tokenDigest(refresh)] = { uid: user.id };
    save();
    return { access_token: access, token_type: 'bearer', expires_in: config.tokenLifetimeSecs,
      expires_at: Math.floor(expires / 1000), refresh_token: refresh, user: publicUser(user) };
  }

  // Access tokens that expired a day ago are no longer told apart from unknown ones.
  function forgetStaleTokens(now = Date.now()) {
    for (const [digest, t] of Object.entries(tokens)) if (t.expires <= now - 86400000) delete tokens[digest];
  }

  function hashPassword(password, salt = crypto.randomBytes(16).toString('hex')) {
    return salt + ':' + crypto.scryptSync(password, salt, 32).toString('hex');
  }
  function passwordMatches(stored, password) {
    const [salt, hash] = stored.split(':');
    return crypto.timingSafeEqual(Buffer.from(hash, 'hex'), crypto.scryptSync(password, salt, 32));
  }

  // The profile row made with a new user, from its sign-up data. As the hosted trigger does, a
  // handle that is missing or held by another user leaves the row without one, to be onboarded.
  function createUser(email, password, data, provider) {
    const user = { id: crypto.randomUUID(), email, password: password ? hashPassword(password) : null, provider,
      user_metadata: data || {}, confirmed: !config.confirmEmail || provider !== 'email',
      created_at: new Date().toISOString() };
    const row = { ...PROFILE_DEFAULTS(), id: user.id };
    for (const k of ['username', 'display_name', 'avatar_url', 'auth_provider', 'discord_handle']) {
      if (typeof user.user_metadata[k] === 'string') row[k] = user.user_metadata[k];
    }
    if (!row.username || db.rows.profiles.some((p) => p.username === row.username)) row.username = null;
    row.onboarding_completed = row.username !== null;
    db.users.push(user);
    db.rows.profiles.push(row);
    save();
    return user;
  }

  function authError(status, code, msg) { return [status, { code: status, error_code: code, msg }]; }
  function pgError(status, code, message, details = null) { return [status, { code, details, hint: null, message }]; }

  function caller(req) {
    const m = /^Bearer (.+)$/.exec(req.headers.authorization || '');
    if (!m || isKey(m[1])) return { uid: null };
    const t = tokens[tokenDigest(m[1])];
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
        const digest = tokenDigest(String(body.refresh_token || ''));
        const uid = refreshes[digest]?.uid;
        const user = uid && db.users.find((u) => u.id === uid);
        if (!user) return authError(400, 'refresh_token_not_found', 'Invalid Refresh Token: Refresh Token Not Found');
        delete refreshes[digest];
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
      for (const table of [tokens, refreshes]) {
        for (const [digest, v] of Object.entries(table)) if (v.uid === who.uid) delete table[digest];
      }
      save();
      return [204, null];
    }
    if (route === '/authorize' && req.method === 'GET') {
      const provider = url.searchParams.get('provider');
      if (!offers(provider)) return authError(400, 'validation_failed', 'Unsupported provider: provider is not enabled');
      // The tokens go to the program's loopback listener only: any other address asked for gets
      // the listener instead, as a hosted service sends one outside its allowed list to its site.
      const asked = url.searchParams.get('redirect_to');
      const redirect = new URL(returnsToProgram(asked) ? asked : SIGN_IN_CALLBACK);
      const pu = config.providerUser || { email: `${provider}-user@example.test`, user_metadata: {} };
      const user = db.users.find((u) => u.email === pu.email) ||
        createUser(pu.email, null, { ...pu.user_metadata, auth_provider: provider }, provider);
      const s = session(user);
      const fragment = new URLSearchParams({ access_token: s.access_token, expires_at: String(s.expires_at),
        expires_in: String(s.expires_in), provider_token: 'provider', refresh_token: s.refresh_token,
        token_type: 'bearer' });
      // The redirect keeps its own query (where the loopback's state travels); tokens go in the fragment.
      redirect.hash = fragment.toString();
      return [302, null, { Location: redirect.href }];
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

  // Whether the caller `uid` may read a row of `table`: private rows are their owner's only.
  const readable = (table, row, uid) => !TABLES[table].privateRead || (uid && row[TABLES[table].owner] === uid);

  // A row shaped by a parsed select: its columns ("*" or a list) and its embeds, each a profile
  // through a named foreign key or the child rows of a post, read under the rule of their table.
  function shape(table, row, items, uid) {
    const out = {};
    for (const item of items) {
      if (item.column === '*') Object.assign(out, row);
      else if (item.column) out[item.column] = row[item.column] ?? null;
    }
    for (const item of items) {
      if (!item.embed) continue;
      const { alias, target, hint, children } = item.embed;
      const ref = Object.entries(TABLES[table].refs || {}).find(([, fkey]) => target === 'profiles' && (!hint || hint === fkey));
      if (ref) {
        const profile = db.rows.profiles.find((p) => p.id === row[ref[0]]);
        out[alias || target] = profile ? shape('profiles', profile, children, uid) : null;
      } else {
        out[alias || target] = db.rows[target].filter((c) => c.post_id === row.id && readable(target, c, uid))
          .map((c) => shape(target, c, children, uid));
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
      let rows = db.rows[table].filter((r) => readable(table, r, who.uid) && matches(r, filters));
      const order = url.searchParams.get('order');
      if (order) {
        const [col, dir] = order.split('.');
        rows = [...rows].sort((a, b) => (a[col] < b[col] ? -1 : a[col] > b[col] ? 1 : 0) * (dir === 'desc' ? -1 : 1));
      }
      const offset = Number(url.searchParams.get('offset') || 0);
      const limit = url.searchParams.has('limit') ? Number(url.searchParams.get('limit')) : Infinity;
      rows = rows.slice(offset, offset + limit);
      const parsed = parseSelect(table, url.searchParams.get('select') || '*');
      if (parsed.error) return parsed.error;
      return reply(rows.map((r) => shape(table, r, parsed.items, who.uid)));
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
      if (table === 'social_posts') {
        // the post's likes, comments and bookmarks go with it
        const ids = new Set(gone.map((r) => r.id));
        for (const child of ['post_likes', 'post_comments', 'post_bookmarks']) {
          db.rows[child] = db.rows[child].filter((r) => !ids.has(r.post_id));
        }
      }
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
  const storageError = (status, message) => [400, { statusCode: status, error: status === '403' ? 'Unauthorized' : 'not_found', message }];

  async function storage(req, url) {
    const pub = /^\/storage\/v1\/object\/public\/pelko-media\/(.+)$/.exec(url.pathname);
    if (pub && (req.method === 'GET' || req.method === 'HEAD')) {
      const entry = store.object(decodeURIComponent(pub[1]));
      if (!entry) return storageError('404', 'Object not found');
      const part = byteRange(req, entry.size, entry.type);
      if (part.status === 416) return [416, Buffer.alloc(0), part.headers];
      const headers = { ...part.headers, 'Content-Length': part.end - part.start + 1 };
      if (req.method === 'HEAD' || !entry.size) return [part.status, null, headers];
      return [part.status, store.readObject(entry, part.start, part.end), headers];
    }
    const m = /^\/storage\/v1\/object\/pelko-media\/(.+)$/.exec(url.pathname);
    if (!m || !['POST', 'PUT', 'DELETE'].includes(req.method)) return [404, { statusCode: '404', error: 'not_found', message: 'Not Found' }];
    const name = decodeURIComponent(m[1]);
    const who = caller(req);
    if (!who.uid) return storageError('403', who.expired ? 'jwt expired' : 'new row violates row-level security policy');
    if (name.split('/')[0] !== who.uid || name.includes('..')) return storageError('403', 'new row violates row-level security policy');
    if (req.method === 'DELETE') {
      store.removeObject(name);
      return [200, { message: 'Successfully deleted' }];
    }
    const taken = () => store.object(name) && req.method === 'POST' && req.headers['x-upsert'] !== 'true';
    const duplicate = [400, { statusCode: '409', error: 'Duplicate', message: 'The resource already exists' }];
    if (taken()) return duplicate;
    const received = await store.receive(req, MAX_OBJECT_BYTES);
    if (received.tooLarge) {
      return [413, { statusCode: '413', error: 'Payload too large', message: 'The object exceeded the maximum allowed size' }];
    }
    if (received.cut) return null;
    if (taken()) {
      store.discard(received.file);
      return duplicate;
    }
    store.keepObject(name, received, req.headers['content-type'] || 'application/octet-stream');
    return [200, { Key: `pelko-media/${name}`, Id: crypto.randomUUID() }];
  }

  // ---- Requests ----
  const NO_KEY = [401, { message: 'No API key found in request', hint: 'No `apikey` request header or url param was found.' }];
  const BAD_KEY = [401, { message: 'Invalid API key', hint: 'Double check your Supabase `anon` or `service_role` API key.' }];

  // Only this backend's own address: a page of another name that resolves here (DNS rebinding)
  // is no client of ours.
  function ownHost(req) {
    const port = req.socket.localPort;
    return [`127.0.0.1:${port}`, `localhost:${port}`, `[::1]:${port}`].includes(String(req.headers.host || '').toLowerCase());
  }

  // The key in the apikey header, and nowhere else: a key in an address ends up in histories and
  // logs. Reading a public object needs none (players and image elements send no header), nor
  // does a browser opening the sign-in of a provider the backend offers.
  function keyRefusal(req, url) {
    if (url.searchParams.has('apikey')) return BAD_KEY;
    if ((req.method === 'GET' || req.method === 'HEAD') && url.pathname.startsWith(PUBLIC_OBJECTS)) return null;
    if (req.method === 'GET' && url.pathname === '/auth/v1/authorize' && offers(url.searchParams.get('provider'))) return null;
    if (req.headers.apikey === undefined) return NO_KEY;
    return isKey(req.headers.apikey) ? null : BAD_KEY;
  }

  // A JSON body as {body}, or the reply that refuses it in the service's own shape as {refusal}:
  // a body not typed as JSON, past its limit, or not JSON (null when the client went away).
  async function jsonBody(req, service) {
    const type = String(req.headers['content-type'] || '').split(';')[0].trim().toLowerCase();
    if (type !== 'application/json') {
      const what = type ? `the body is ${type}` : 'the body has no type';
      return { refusal: service === 'auth' ? authError(400, 'bad_json', `Could not parse request body as JSON: ${what}`)
        : pgError(415, 'PGRST107', `Content-Type not acceptable: ${type || 'none'}`) };
    }
    const read = await readBody(req, MAX_JSON_BYTES);
    if (read.tooLarge) return { refusal: [413, { message: 'Request size limit exceeded' }] };
    if (read.cut) return { refusal: null };
    if (!read.body.length) return { body: {} };
    try {
      return { body: JSON.parse(read.body.toString('utf8')) };
    } catch (error) {
      return { refusal: service === 'auth' ? authError(400, 'bad_json', `Could not parse request body as JSON: ${error.message}`)
        : pgError(400, 'PGRST102', 'Empty or invalid json') };
    }
  }

  async function route(req, url, entry) {
    if (!ownHost(req)) return [404, { message: 'no Route matched with those values' }];
    if (req.method === 'OPTIONS') return [204, null];
    if (url.pathname.startsWith('/__pelko/') && options.control === 'on') {
      const read = await readBody(req, MAX_JSON_BYTES);
      if (read.cut) return null;
      return read.body ? control(req, url, read.body) : [413, { message: 'Request size limit exceeded' }];
    }
    const refusal = keyRefusal(req, url);
    if (refusal) return refusal;
    entry.bearerIsUser = !!caller(req).uid;
    const service = /^\/(auth|rest|storage)\/v1\//.exec(url.pathname)?.[1];
    if (service === 'storage') return storage(req, url);
    if (!service) return [404, { message: 'Not Found' }];
    const readsJson = service === 'auth' ? req.method === 'POST' && ['/auth/v1/signup', '/auth/v1/token'].includes(url.pathname)
      : req.method === 'POST' || req.method === 'PATCH';
    let body = {};
    if (readsJson) {
      const read = await jsonBody(req, service);
      if (!read.body) return read.refusal;
      body = read.body;
    }
    return service === 'auth' ? auth(req, url, body) : rest(req, url, body);
  }

  function handle(req, res) {
    const url = new URL(req.url, 'http://localhost');
    const entry = { method: req.method, path: req.url, authorization: req.headers.authorization ? 'bearer' : null,
      bearerIsUser: false, status: 0 };
    route(req, url, entry).catch((error) => [500, { message: String(error) }]).then((result) => {
      // A body that is not read (a refusal, a route that reads none) is dropped as it arrives.
      if (!req.complete) dropRest(req);
      if (!result) {
        res.destroy();  // the client went away
        return;
      }
      const [status, payload, extra] = result;
      entry.status = status;
      // The request log is for tests; a backend that serves a user keeps none.
      if (options.control === 'on' && !url.pathname.startsWith('/__pelko/')) log.push(entry);
      const headers = {};
      const origin = req.headers.origin;
      if (origin && (origin === PAGE_ORIGIN || config.origins.includes(origin))) {
        Object.assign(headers, { 'Access-Control-Allow-Origin': origin, Vary: 'Origin',
          'Access-Control-Allow-Headers': 'authorization, apikey, content-type, prefer, accept, x-upsert, x-client-info, range',
          'Access-Control-Allow-Methods': 'GET, POST, PUT, PATCH, DELETE, OPTIONS' });
      }
      Object.assign(headers, extra || {});
      if (payload instanceof stream.Readable) {
        res.writeHead(status, headers);
        stream.pipeline(payload, res, () => {});
        return;
      }
      let out = null;
      if (Buffer.isBuffer(payload)) out = payload;
      else if (payload !== null && payload !== undefined) {
        out = Buffer.from(JSON.stringify(payload));
        headers['Content-Type'] = 'application/json; charset=utf-8';
      }
      // Every reply says its length, so players can seek instead of reading a chunked stream to
      // its end; a HEAD reply says it without the body.
      if (status !== 204 && status !== 304 && headers['Content-Length'] === undefined) headers['Content-Length'] = out ? out.length : 0;
      res.writeHead(status, headers);
      res.end(req.method === 'HEAD' ? undefined : out);
    });
  }

  function control(req, url, raw) {
    if (url.pathname === '/__pelko/log') return [200, log];
    if (url.pathname === '/__pelko/config' && req.method === 'POST') {
      Object.assign(config, JSON.parse(raw.toString('utf8') || '{}'));
      return [200, config];
    }
    if (url.pathname === '/__pelko/expire' && req.method === 'POST') {
      for (const t of Object.values(tokens)) t.expires = Date.now() - 1;
      save();
      return [200, {}];
    }
    return [404, { message: 'Not Found' }];
  }

  // Links to public objects name the address the backend had when they were made; when it listens
  // elsewhere now (the program hands it a free port at each start), the stored links follow.
  function rebase(base) {
    const before = db.base || FIXED_BASE;
    db.base = base;
    if (before === base) return;
    const from = before + PUBLIC_OBJECTS;
    const moved = (value) => (typeof value === 'string' && value.startsWith(from) ? base + PUBLIC_OBJECTS + value.slice(from.length) : value);
    const follow = (record) => {
      for (const [k, v] of Object.entries(record)) record[k] = moved(v);
    };
    for (const rows of Object.values(db.rows)) rows.forEach(follow);
    for (const user of db.users) follow(user.user_metadata || {});
    save();
  }

  // Rows put straight into the tables (with each table's defaults), as a test or the demo needs.
  function seed(spec) {
    for (const [table, rows] of Object.entries(spec)) {
      db.rows[table].push(...rows.map((row) => ({ ...ROW_DEFAULTS[table](), ...row })));
    }
    save();
  }

  return { handle, config, log, key: options.key, db: () => db, seed, rebase, close: store.close };
}

// A few creators with posts, likes, comments and follows for a fresh local backend (`--seed demo`).
function demoSeed(now = Date.now()) {
  const at = (minutesAgo) => new Date(now - minutesAgo * 60000).toISOString();
  const ids = ['nova', 'rift', 'kairo', 'lumen'].map((name, i) => [name, `00000000-0000-4000-8000-00000000000${i + 1}`]);
  const id = Object.fromEntries(ids);
  const games = { nova: 'VALORANT', rift: 'Counter-Strike 2', kairo: 'Roblox', lumen: 'Apex Legends' };
  return {
    profiles: ids.map(([name, uid], i) => ({
      id: uid, username: name, display_name: name[0].toUpperCase() + name.slice(1), favorite_game: games[name],
      bio: `Clipping ${games[name]} on Pelko.`, banner_color: ['#8b5cf6', '#ff4655', '#38bdf8', '#22d3a0'][i],
      presence_state: ['online', 'idle', 'dnd', 'online'][i], created_at: at(100000 - i),
      connections: i === 0 ? { twitch: name, discord: `${name}#0001` } : {},
    })),
    social_posts: [
      { id: '10000000-0000-4000-8000-000000000001', author_id: id.nova, title: 'Ascent A-Site 1v4 Retake', caption: 'Comms off, crosshair on.',
        game_tag: 'VALORANT', duration_secs: 30, resolution_label: '1440p • 120 FPS • NVENC', views_count: 412, created_at: at(90) },
      { id: '10000000-0000-4000-8000-000000000002', author_id: id.rift, title: 'Mirage smoke one-way', caption: '',
        game_tag: 'Counter-Strike 2', duration_secs: 30, resolution_label: '1080p • 60 FPS • NVENC', views_count: 88, created_at: at(60) },
      { id: '10000000-0000-4000-8000-000000000003', author_id: id.kairo, title: 'Obby speedrun PB', caption: 'New route!',
        game_tag: 'Roblox', duration_secs: 30, resolution_label: '1080p • 60 FPS • NVENC', views_count: 23, created_at: at(30) },
    ],
    post_likes: [
      { post_id: '10000000-0000-4000-8000-000000000001', user_id: id.rift, created_at: at(80) },
      { post_id: '10000000-0000-4000-8000-000000000001', user_id: id.kairo, created_at: at(70) },
    ],
    post_comments: [
      { post_id: '10000000-0000-4000-8000-000000000001', author_id: id.lumen, body: 'that flick 😳', created_at: at(75) },
      { post_id: '10000000-0000-4000-8000-000000000002', author_id: id.nova, body: 'saving this lineup', created_at: at(50) },
    ],
    user_follows: [
      { follower_id: id.rift, following_id: id.nova, created_at: at(200) },
      { follower_id: id.lumen, following_id: id.nova, created_at: at(150) },
    ],
  };
}

// Listens on the port and host given, or on the inherited listening socket `fd`; stored links
// follow the address it listens on.
async function start(options) {
  const backend = createBackend(options);
  // No keep-alive timer: the one Node sets when a reply is out may still be running when the
  // connection's next request has arrived (a busy machine), and cut that request while it waits
  // for its upload to reach the disk. Idle connections end when their client closes them.
  const server = http.createServer({ keepAliveTimeout: 0 }, backend.handle);
  server.on('close', backend.close);
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    const listening = () => {
      const { address, port } = server.address();
      backend.rebase(`http://${address.includes(':') ? `[${address}]` : address}:${port}`);
      resolve({ server, backend });
    };
    if (options.fd !== null && options.fd !== undefined) server.listen({ fd: options.fd }, listening);
    else server.listen(options.port, options.host, listening);
  });
}

module.exports = { createBackend, start, demoSeed, DEFAULT_KEY, MAX_OBJECT_BYTES };

// A start that cannot serve says why on standard error (never a key) and ends with 1.
function fail(message) {
  console.error(message);
  process.exit(1);
}

if (require.main === module) {
  let options;
  try {
    options = parseArgs(process.argv.slice(2));
  } catch (error) {
    fail(error.message);
  }
  if (!['127.0.0.1', '::1', 'localhost'].includes(options.host)) fail('the local backend listens on loopback only');
  if (options.fd !== null) {
    // The program that started us holds the other end of standard input: when it ends, so do we.
    process.stdin.on('end', () => process.exit(0));
    process.stdin.on('error', () => process.exit(0));
    process.stdin.resume();
  }
  if (!options.data) {
    // The temporary store goes with the process, also when it is told to end.
    for (const signal of ['SIGTERM', 'SIGINT']) process.on(signal, () => process.exit(0));
  }
  start(options).then(({ server, backend }) => {
    const { address, port } = server.address();
    if (!['127.0.0.1', '::1'].includes(address)) fail(`the local backend listens on loopback only, not on ${address}`);
    if (options.seed === 'demo' && !backend.db().rows.social_posts.length) backend.seed(demoSeed());
    console.log(`Pelko local backend on ${backend.db().base}`);
  }, (error) => fail(`the local backend could not start: ${error.message}`));
}
