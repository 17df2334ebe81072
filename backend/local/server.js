#!/usr/bin/env node
// Pelko's local social backend: the subset of a hosted Supabase project that the main page uses
// (auth, REST tables with row ownership, the "pelko-media" storage bucket), with the same reply
// shapes. Pelko runs it for its user when the build names no hosted backend (the program carries
// it, bundled into one file, and writes it beside itself); tests run it too. No dependencies beyond
// Node itself. The modules beside this one are its parts: http.js (who gets in, requests and
// replies), auth.js, rows.js and objects.js (the services), tables.js and columns.js (the hosted
// schema's tables and column types), store.js (what is kept, and how). No request ends it: what a
// service cannot answer is a 500 in that service's shape, the fault told to standard error only.
//
//   node backend/local/server.js --key-file FILE [--data FILE] [--port 54321] [--host 127.0.0.1]
//                                [--control on] [--seed demo] [--fd N]
//     --key-file F  the key every request carries in its apikey header, read from a file only its
//                   user can read (mode 0600: a key on a command line is visible to every user)
//     --data F      the rows file (users, rows, sessions, the index of stored objects); beside it
//                   the journal of changes since it was written, "<name>.journal", and the objects
//                   themselves as files in "<name>-objects/" (store.js). Without it, a temporary
//                   folder.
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
const { createAuth } = require('./auth.js');
const { demoSeed } = require('./demo.js');
const { createHandler, dropRest } = require('./http.js');
const { createObjects, MAX_OBJECT_BYTES, PUBLIC_OBJECTS } = require('./objects.js');
const { createRows } = require('./rows.js');
const { openStore } = require('./store.js');
const { TABLES, ROW_DEFAULTS, rowKey } = require('./tables.js');
const { isRecord } = require('./json.js');

// The key builds without a hosted backend once carried: public, so never a key of a backend.
const DEFAULT_KEY = 'sb_publishable_pelkolocaldevelopmentkey000';
// Where the backend listened before it was started by the program itself: stored links to public
// objects that carry no other address were made for this one.
const FIXED_BASE = 'http://127.0.0.1:54321';
// A connection with no request under way is closed after this long without a byte from its client.
const IDLE_MS = 30000;
// The test switches and the kinds of value each takes.
const SWITCHES = { providers: ['object'], confirmEmail: ['boolean'], tokenLifetimeSecs: ['number'],
  providerUser: ['object', 'null'], origins: ['array'] };
const kindOf = (value) => (value === null ? 'null' : Array.isArray(value) ? 'array' : typeof value);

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

function createBackend(options = {}) {
  if (!options.key) throw new Error('the backend needs the key its requests carry');
  if (options.key === DEFAULT_KEY) throw new Error("the build's public default key is no backend's key");
  const key = Buffer.from(options.key);
  const config = { providers: { discord: false, google: false }, confirmEmail: false, tokenLifetimeSecs: 3600,
    providerUser: null, origins: [] };
  const store = openStore(options.data);
  const log = [];

  const isKey = (text) => {
    const given = Buffer.from(String(text));
    return given.length === key.length && crypto.timingSafeEqual(given, key);
  };
  // Providers are the backend's own settings: no name reaches anything inherited.
  const offers = (provider) => Object.hasOwn(config.providers, provider) && config.providers[provider] === true;

  const auth = createAuth({ store, config, isKey, offers });
  const { caller } = auth;
  const services = { auth, rows: createRows({ store, caller }), objects: createObjects({ store, caller, dropRest }) };

  function control(req, url, body) {
    if (url.pathname === '/__pelko/log') return [200, log];
    if (url.pathname === '/__pelko/config' && req.method === 'POST') {
      // Only the switches there are, each with a value of its kind.
      const known = ([name, value]) => Object.hasOwn(SWITCHES, name) && SWITCHES[name].includes(kindOf(value));
      if (!isRecord(body) || !Object.entries(body).every(known)) {
        return [400, { message: `the switches are ${Object.keys(SWITCHES).join(', ')}` }];
      }
      Object.entries(body).forEach(([name, value]) => { config[name] = value; });
      return [200, config];
    }
    if (url.pathname === '/__pelko/expire' && req.method === 'POST') {
      auth.expireAll();
      return [200, {}];
    }
    return [404, { message: 'Not Found' }];
  }
  // The request log is for tests; a backend that serves a user keeps none.
  const testing = options.control === 'on';
  const handle = createHandler({ isKey, offers, caller, services, config, control: testing ? control : null,
    log: testing ? log : null });

  // Links to public objects name the address the backend had when they were made; when it listens
  // elsewhere now (the program hands it a free port at each start), the stored links follow.
  function rebase(base) {
    const before = store.get('meta').get('base') || FIXED_BASE;
    if (before === base) return;
    const from = before + PUBLIC_OBJECTS;
    const moved = (value) => (typeof value === 'string' && value.startsWith(from) ? base + PUBLIC_OBJECTS + value.slice(from.length) : value);
    const follow = (record) => {
      let changed = false;
      const next = { ...record };
      for (const [k, v] of Object.entries(record)) {
        next[k] = moved(v);
        changed ||= next[k] !== v;
      }
      return changed ? next : null;
    };
    const ops = [['meta', 'base', base]];
    for (const table of Object.keys(TABLES)) {
      for (const [k, row] of store.get(table)) {
        const next = follow(row);
        if (next) ops.push([table, k, next]);
      }
    }
    for (const [id, user] of store.get('users')) {
      const metadata = follow(user.user_metadata || {});
      if (metadata) ops.push(['users', id, { ...user, user_metadata: metadata }]);
    }
    store.commit(ops);
    // A start's rewrite of the links is folded in at once, rather than kept as a change of its own.
    store.compact();
  }

  // Rows put straight into the tables (with each table's defaults), as a test or the demo needs.
  function seed(spec) {
    store.commit(Object.entries(spec).flatMap(([table, rows]) => rows.map((row) => {
      const full = { ...ROW_DEFAULTS[table](), ...row };
      return [table, rowKey(table, full), full];
    })));
  }

  return { handle, config, log, key: options.key, db: store.snapshot, seed, rebase, close: store.close };
}

// Closes a server's connections once idle for `idleMs`: no request under way on them, and
// nothing from their client meanwhile. Node's keep-alive timer is not used: the one it sets when a
// reply is out may still run when the connection's next request has arrived (a busy machine) and
// cut that request while it waits for its upload to reach the disk. Here the idle time is the
// socket's own inactivity timer, and when it fires the connection is looked at once more after
// the event loop has read what came meanwhile: a request under way, or a byte that came, keeps it.
function closeIdle(server, idleMs) {
  const underWay = new WeakMap();
  server.on('request', (req, res) => {
    const { socket } = req;
    underWay.set(socket, (underWay.get(socket) || 0) + 1);
    res.once('close', () => underWay.set(socket, underWay.get(socket) - 1));
  });
  server.setTimeout(idleMs, (socket) => {
    const read = socket.bytesRead;
    setImmediate(() => {
      if (!underWay.get(socket) && socket.bytesRead === read) socket.destroy();
    });
  });
}

// Listens on the port and host given, or on the inherited listening socket `fd`; stored links
// follow the address it listens on. `idleMs`: when an idle connection is closed.
async function start(options) {
  const backend = createBackend(options);
  const server = http.createServer({ keepAliveTimeout: 0 }, backend.handle);
  closeIdle(server, options.idleMs ?? IDLE_MS);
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

// A start that cannot serve says why on standard error (never a key) and ends with 1; with
// DATA_IN_USE when another backend serves the data (the program that started us tries again: an
// earlier backend may still be folding its journal on its way out).
const DATA_IN_USE = 75;
function fail(message, status = 1) {
  console.error(message);
  process.exit(status);
}

if (require.main === module) {
  let options;
  try {
    options = parseArgs(process.argv.slice(2));
  } catch (error) {
    fail(error.message);
  }
  if (!['127.0.0.1', '::1', 'localhost'].includes(options.host)) fail('the local backend listens on loopback only');
  // A clean end (the program that started us closes our input as it ends, or we are told to end)
  // folds the journal into the rows file; a temporary store goes with the process.
  let running = null;
  const end = () => {
    running?.close();
    process.exit(0);
  };
  if (options.fd !== null) {
    process.stdin.on('end', end);
    process.stdin.on('error', end);
    process.stdin.resume();
  }
  for (const signal of ['SIGTERM', 'SIGINT']) process.on(signal, end);
  start(options).then(({ server, backend }) => {
    running = backend;
    const { address, port } = server.address();
    if (!['127.0.0.1', '::1'].includes(address)) fail(`the local backend listens on loopback only, not on ${address}`);
    if (options.seed === 'demo' && !backend.db().rows.social_posts.length) backend.seed(demoSeed());
    console.log(`Pelko local backend on ${backend.db().base}`);
  }, (error) => fail(`the local backend could not start: ${error.message}`, error.inUse ? DATA_IN_USE : 1));
}
