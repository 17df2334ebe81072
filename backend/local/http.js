// Requests in and replies out: who gets in (the backend's own Host, the key in its header), bodies
// read with their size counted, routing to the services, CORS for the program's page, and every
// reply written with its length.
'use strict';
const stream = require('node:stream');
const { MAX_OBJECT_BYTES, PUBLIC_OBJECTS } = require('./objects.js');
const { authError, pgError, FAULTS } = require('./replies.js');
const { nestsDeeper, noteNumberTexts } = require('./json.js');

// The program's page: the one origin CORS answers (tests may add theirs through the switches).
const PAGE_ORIGIN = 'pelko://localhost';
// JSON bodies are rows and sign-ins: a megabyte is far more than any of them, and none nests more
// than a few levels (a profile's connections, a sign-up's data); deeper ones are refused before
// anything reads them.
const MAX_JSON_BYTES = 1048576;
const MAX_JSON_DEPTH = 32;
const NO_ROUTE = [404, { message: 'no Route matched with those values' }];

const NO_KEY = [401, { message: 'No API key found in request', hint: 'No `apikey` request header or url param was found.' }];
const BAD_KEY = [401, { message: 'Invalid API key', hint: 'Double check your Supabase `anon` or `service_role` API key.' }];

const dropping = new WeakSet();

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

// A request body parsed as JSON: {body}, or {why} it is none (too deep counts as none). Its rows'
// numbers keep the digits they were sent with (json.js numberText).
function parseJson(bytes) {
  if (!bytes.length) return { body: {} };
  const text = bytes.toString('utf8');
  let body;
  try {
    body = JSON.parse(text);
  } catch (error) {
    return { why: error.message };
  }
  if (nestsDeeper(body, MAX_JSON_DEPTH)) return { why: `it nests more than ${MAX_JSON_DEPTH} levels deep` };
  noteNumberTexts(text, body);
  return { body };
}

// A JSON body as {body} (any JSON value: what it must be is the service's to say), or the reply
// that refuses it in the service's own shape as {refusal}: a body not typed as JSON, past its
// limit, or not JSON (null when the client went away).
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
  const parsed = parseJson(read.body);
  if (parsed.why === undefined) return parsed;
  return { refusal: service === 'auth' ? authError(400, 'bad_json', `Could not parse request body as JSON: ${parsed.why}`)
    : pgError(400, 'PGRST102', 'Empty or invalid json', parsed.why) };
}

// The request's target as a URL of this backend: only a path (with its query) is one; null else.
function targetUrl(target) {
  if (!target.startsWith('/')) return null;
  try {
    return new URL(`http://localhost${target}`);
  } catch {
    return null;
  }
}

const serviceOf = (url) => /^\/(auth|rest|storage)\/v1\//.exec(url?.pathname ?? '')?.[1] ?? 'none';

// Only this backend's own address: a page of another name that resolves here (DNS rebinding)
// is no client of ours.
function ownHost(req) {
  const port = req.socket.localPort;
  return [`127.0.0.1:${port}`, `localhost:${port}`, `[::1]:${port}`].includes(String(req.headers.host || '').toLowerCase());
}

// `services`: {auth, rows, objects}, each with route(req, url[, body]); `control(req, url, body)`
// answers the test switches when they are on; `log` collects requests for tests (null: none).
function createHandler({ isKey, offers, caller, services, control, config, log }) {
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

  async function route(req, url, entry) {
    if (!ownHost(req) || !url) return NO_ROUTE;
    if (req.method === 'OPTIONS') return [204, null];
    if (url.pathname.startsWith('/__pelko/') && control) {
      const read = await readBody(req, MAX_JSON_BYTES);
      if (read.cut) return null;
      if (read.tooLarge) return [413, { message: 'Request size limit exceeded' }];
      const parsed = parseJson(read.body);
      return parsed.why === undefined ? control(req, url, parsed.body) : [400, { message: `not JSON: ${parsed.why}` }];
    }
    const refusal = keyRefusal(req, url);
    if (refusal) return refusal;
    entry.bearerIsUser = !!caller(req).uid;
    const service = serviceOf(url);
    if (service === 'storage') return services.objects.route(req, url);
    if (service === 'none') return [404, { message: 'Not Found' }];
    const readsJson = service === 'auth' ? req.method === 'POST' && ['/auth/v1/signup', '/auth/v1/token'].includes(url.pathname)
      : req.method === 'POST' || req.method === 'PATCH';
    let body = {};
    if (readsJson) {
      const read = await jsonBody(req, service);
      if (!('body' in read)) return read.refusal;
      body = read.body;
    }
    return service === 'auth' ? services.auth.route(req, url, body) : services.rows.route(req, url, body);
  }

  // The reply to a request: whatever goes wrong while it is made is the backend's own fault, told
  // to its log and answered in the service's shape with nothing of the fault in it.
  async function reply(req, url, entry) {
    try {
      return await route(req, url, entry);
    } catch (error) {
      console.error(`the local backend could not answer ${req.method} ${url?.pathname}: ${error?.stack ?? error}`);
      return FAULTS[serviceOf(url)];
    }
  }

  async function answer(req, res) {
    const url = targetUrl(req.url);
    const entry = { method: req.method, path: req.url, authorization: req.headers.authorization ? 'bearer' : null,
      bearerIsUser: false, status: 0 };
    const result = await reply(req, url, entry);
    // A body that is not read (a refusal, a route that reads none) is dropped as it arrives.
    if (!req.complete) dropRest(req);
    if (!result) {
      res.destroy();  // the client went away
      return;
    }
    const [status, payload, extra] = result;
    entry.status = status;
    if (log && !url?.pathname.startsWith('/__pelko/')) log.push(entry);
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
  }

  // A reply that cannot even be written ends its connection, never the backend.
  return function handle(req, res) {
    answer(req, res).catch((error) => {
      console.error(`the local backend could not reply to ${req.method}: ${error?.stack ?? error}`);
      res.destroy();
    });
  };
}

module.exports = { createHandler, dropRest, readBody };
