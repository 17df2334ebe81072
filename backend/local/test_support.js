// What the backend's tests share: a key of their own, the backend in this process or as a child
// process started the way the program starts it (a key file, a data file), and requests to it.
'use strict';
const { spawn } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');
const { start } = require('./server.js');

const SERVER = path.join(__dirname, 'server.js');

const newKey = () => `pelko_local_${crypto.randomBytes(24).toString('base64url')}`;

// A private folder (mode 0700) removed after the test.
function privateDir(t) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'pelko-backend-'));
  fs.chmodSync(dir, 0o700);
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

function writeKeyFile(dir, key) {
  const file = path.join(dir, 'backend.key');
  fs.writeFileSync(file, `${key}\n`, { mode: 0o600 });
  return file;
}

// Requests as the page sends them: the key in the apikey header, JSON bodies with their type.
function caller(base, key) {
  return async (route, { method = 'GET', body, token, headers = {}, raw } = {}) => {
    const res = await fetch(base + route, {
      method,
      headers: { apikey: key, ...(token ? { Authorization: `Bearer ${token}` } : {}),
        ...(body !== undefined ? { 'Content-Type': 'application/json' } : {}), ...headers },
      body: raw !== undefined ? raw : body !== undefined ? JSON.stringify(body) : undefined,
      redirect: 'manual',
    });
    const text = await res.text();
    let json = null;
    try { json = text ? JSON.parse(text) : null; } catch { json = text; }
    return { status: res.status, json, headers: res.headers };
  };
}

// A backend as the program runs it, storing in a private folder: {dir, data, key, keyFile, start}
// where start() starts it as its own process (child(), with `args`).
function storedBackend(t) {
  const dir = privateDir(t);
  const data = path.join(dir, 'local-backend.json');
  const key = newKey();
  const keyFile = writeKeyFile(dir, key);
  return { dir, data, key, keyFile, start: (args = []) => child(t, { data, keyFile, args }) };
}

// One raw request, with any Host, headers and body (fetch() would set some itself): {status, text,
// json (the text when it is not JSON), headers}. Rejects when no reply comes, within `deadlineMs`
// too: a request the backend leaves unanswered is a fault, not a wait.
function rawRequest(base, { method = 'GET', path: route, headers = {}, body }, deadlineMs = 20000) {
  const { hostname, port } = new URL(base);
  // A body's length is always said (Node leaves it out of a GET, whose body then reads as the next request).
  const length = body === undefined || Object.keys(headers).some((h) => /^(content-length|transfer-encoding)$/i.test(h))
    ? {} : { 'Content-Length': Buffer.byteLength(body) };
  return new Promise((resolve, reject) => {
    const req = http.request({ host: hostname, port, method, path: route, headers: { ...headers, ...length }, timeout: deadlineMs }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('error', reject);
      res.on('end', () => {
        const text = Buffer.concat(chunks).toString('utf8');
        let json = text;
        try { json = JSON.parse(text); } catch { /* the text itself */ }
        resolve({ status: res.statusCode, json, text, headers: res.headers });
      });
    });
    req.on('timeout', () => req.destroy(new Error(`no reply in ${deadlineMs} ms`)));
    req.on('error', reject);
    req.end(body);
  });
}

// Whether a reply tells anything of the backend's insides: a stack, a source file, a data folder.
const tellsInsides = (text, folder) => /\n\s+at |node:internal|\.js:\d+/.test(text) || text.includes(folder) || text.includes(__dirname);

// The backend in this process, on a free loopback port.
async function inProcess(t, options = {}) {
  const key = options.key || newKey();
  const { server, backend } = await start({ port: 0, host: '127.0.0.1', control: 'on', ...options, key });
  t.after(() => new Promise((resolve) => {
    server.close(resolve);
    server.closeAllConnections();
  }));
  const base = `http://127.0.0.1:${server.address().port}`;
  const call = caller(base, key);
  const signUp = async (email, username) => (await call('/auth/v1/signup', { method: 'POST',
    body: { email, password: 'secret1', data: { username, display_name: username, auth_provider: 'email' } } })).json;
  return { server, backend, base, key, call, signUp, configure: (changes) => fetch(`${base}/__pelko/config`,
    { method: 'POST', body: JSON.stringify(changes) }) };
}

// The backend as its own process: `node server.js --port 0 --data FILE --key-file FILE`. Resolves
// once it says where it listens; `exited` settles with its exit code (null after a signal).
async function child(t, { data, keyFile, args = [], runAs = [], deadlineMs = 20000 }) {
  const argv = [...runAs, process.execPath, SERVER, '--port', '0', '--data', data, '--key-file', keyFile, ...args];
  const proc = spawn(argv[0], argv.slice(1), { stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  let err = '';
  proc.stdout.on('data', (c) => { out += c; });
  proc.stderr.on('data', (c) => { err += c; });
  const exited = new Promise((resolve) => proc.on('exit', (code) => resolve(code)));
  t.after(() => { if (proc.exitCode === null && proc.signalCode === null) proc.kill('SIGKILL'); return exited; });
  const base = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no start line in ${deadlineMs} ms; stdout: ${out} stderr: ${err}`)), deadlineMs);
    const look = () => {
      const m = /on (http:\/\/127\.0\.0\.1:\d+)/.exec(out);
      if (m) { clearTimeout(timer); resolve(m[1]); }
    };
    proc.stdout.on('data', look);
    exited.then((code) => { clearTimeout(timer); reject(new Error(`exited with ${code} before listening: ${err}`)); });
  });
  return { proc, base, exited, stderr: () => err };
}

module.exports = { newKey, privateDir, writeKeyFile, caller, inProcess, child, storedBackend, rawRequest, tellsInsides, SERVER };
