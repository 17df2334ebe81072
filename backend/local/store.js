// What the backend keeps: its rows, users, sessions and the index of stored objects, in memory as
// one map per collection, and on disk as a rows file (a snapshot) plus a journal of the changes
// made since; the objects themselves are files in a folder beside them.
//
//   local-backend.json        the snapshot, replaced whole (written aside, flushed, renamed over)
//   local-backend.journal     one line per change since the snapshot, appended and flushed before
//                             the change is answered: a like costs its own bytes, not the store's
//   local-backend-objects/    one file per stored object, named by the index
//
// A start reads the snapshot and checks it whole before anything else happens, replays the
// journal, and only then removes object files that nothing names (an upload cut off, a replaced
// object whose removal was cut off). Data it cannot account for stops the start with an error
// that says where the files are; nothing is deleted then.
'use strict';
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { TABLES, rowKey } = require('./tables.js');

// The collections a change may name: the tables, and the backend's own.
const TABLE_NAMES = Object.keys(TABLES);
const COLLECTIONS = new Set(['users', 'objects', 'access', 'refresh', 'meta', ...TABLE_NAMES]);
// The journal is folded into a new snapshot once it outgrows the snapshot (and this).
const COMPACT_MIN_BYTES = 8 * 1024 * 1024;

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

const isRecord = (value) => typeof value === 'object' && value !== null && !Array.isArray(value);

// Why a parsed rows file is not a store of this backend, or null. Every version wrote users, every
// table and the object index; sessions, the address and the journal position came later.
function snapshotProblem(db) {
  if (!isRecord(db)) return `it holds ${Array.isArray(db) ? 'a list' : typeof db}, not the backend's data`;
  if (!Array.isArray(db.users)) return 'it has no list of users';
  if (!db.users.every((u) => isRecord(u) && typeof u.id === 'string')) return 'a user has no id';
  if (!isRecord(db.rows)) return 'it has no tables';
  for (const table of TABLE_NAMES) {
    if (!Array.isArray(db.rows[table])) return `it has no table ${table}`;
    if (!db.rows[table].every(isRecord)) return `a row of ${table} is not a row`;
  }
  const unknown = Object.keys(db.rows).find((table) => !Object.hasOwn(TABLES, table));
  if (unknown) return `it has a table this backend does not know: ${unknown}`;
  if (!isRecord(db.objects)) return 'it has no index of stored objects';
  for (const entry of Object.values(db.objects)) {
    const asFile = isRecord(entry) && typeof entry.file === 'string' && /^[0-9a-f]{32}$/.test(entry.file);
    const inside = isRecord(entry) && typeof entry.data === 'string';
    if (!asFile && !inside) return 'an entry of the object index names no file';
  }
  if (db.sessions !== undefined && !(isRecord(db.sessions) && isRecord(db.sessions.access) && isRecord(db.sessions.refresh))) {
    return 'its sessions are not sessions';
  }
  if (db.base !== undefined && db.base !== null && typeof db.base !== 'string') return 'its address is not a text';
  if (db.seq !== undefined && !Number.isSafeInteger(db.seq)) return 'its journal position is not a number';
  return null;
}

// A journal line: a digest of the record, so a line cut short by a crash is told from a damaged one.
const digestOf = (text) => crypto.createHash('sha256').update(text).digest('hex').slice(0, 16);
const journalLine = (record) => {
  const text = JSON.stringify(record);
  return Buffer.from(`${digestOf(text)} ${text}\n`);
};

function recordProblem(record, expectedSeq) {
  if (!isRecord(record) || record.seq !== expectedSeq || !Array.isArray(record.ops)) return 'a change out of order';
  for (const op of record.ops) {
    if (!Array.isArray(op) || !COLLECTIONS.has(op[0]) || typeof op[1] !== 'string' || op.length > 3) return 'a change of no known kind';
  }
  return null;
}

// The journal's records after `seq`, and how many of its bytes hold whole lines. Only the last line
// may be cut short (the crash came while it was written; it was never answered); a bad line with
// whole lines after it is damage.
function readJournal(file, seq) {
  let bytes;
  try {
    bytes = fs.readFileSync(file);
  } catch (error) {
    if (error.code === 'ENOENT') return { records: [], whole: 0, size: 0 };
    throw new Error(`cannot read the journal ${file}: ${error.code || error.message}`);
  }
  const records = [];
  let at = 0;
  let line = 0;
  let next = seq + 1;
  while (at < bytes.length) {
    line += 1;
    const end = bytes.indexOf(10, at);
    const text = bytes.subarray(at, end < 0 ? bytes.length : end).toString('utf8');
    const space = text.indexOf(' ');
    const body = text.slice(space + 1);
    let record = null;
    if (end >= 0 && space === 16 && digestOf(body) === text.slice(0, 16)) {
      try {
        record = JSON.parse(body);
      } catch {
        record = null;
      }
    }
    if (!record) {
      if (end < 0) break;  // the last line, cut short
      throw new Error(`the journal ${file} is damaged at line ${line}`);
    }
    at = end + 1;
    if (record.seq <= seq) continue;  // folded into the snapshot already
    const problem = recordProblem(record, next);
    if (problem) throw new Error(`the journal ${file} is damaged at line ${line}: ${problem}`);
    records.push(record);
    next += 1;
  }
  return { records, whole: at, size: bytes.length };
}

// Rows of one key stored twice (an earlier version let a batch do that) are kept once: the first
// one's key stays, a later row that differs gets an id of its own where the table makes ids.
function collect(table, rows, notes) {
  const map = new Map();
  for (const row of rows) {
    let key = rowKey(table, row);
    const held = map.get(key);
    if (held !== undefined) {
      if (JSON.stringify(held) === JSON.stringify(row) || TABLES[table].key.join() !== 'id' || table === 'profiles') {
        notes.push(`a second row of ${table} with the key ${key} was left out`);
        continue;
      }
      const id = crypto.randomUUID();
      notes.push(`a second row of ${table} with the id ${row.id} was kept under the id ${id}`);
      row.id = id;
      key = rowKey(table, row);
    }
    map.set(key, row);
  }
  return map;
}

// Temporary stores (a backend started without a data file) are removed when the process ends.
const temporaryStores = new Set();
process.once('exit', () => {
  for (const folder of temporaryStores) fs.rmSync(folder, { recursive: true, force: true });
});

// Where a store's files lie, from its rows file's name.
function storePaths(dataFile) {
  const dir = path.dirname(dataFile);
  const stem = path.basename(dataFile, '.json');
  return { dir, folder: path.join(dir, `${stem}-objects`), journalFile: path.join(dir, `${stem}.journal`) };
}

// Reads a store as it lies on disk, changing nothing: {stored, data, seq, journal, notes}, where
// `data` holds a map per collection. Throws, naming the file, when what is there cannot be
// accounted for.
function loadStore(dataFile) {
  const { folder, journalFile } = storePaths(dataFile);
  let db;
  const stored = fs.existsSync(dataFile);
  if (stored) {
    try {
      db = JSON.parse(fs.readFileSync(dataFile, 'utf8'));
    } catch (error) {
      throw new Error(`cannot read the rows file ${dataFile}: ${error.message}`);
    }
    const problem = snapshotProblem(db);
    if (problem) throw new Error(`the rows file ${dataFile} is damaged: ${problem}`);
  } else {
    const present = fs.existsSync(folder) ? fs.readdirSync(folder) : [];
    if (present.length) {
      throw new Error(`the rows file ${dataFile} is missing while ${folder} holds ${present.length} stored files: `
        + 'put the rows file back, or move that folder away, and start again');
    }
    if (fs.existsSync(journalFile)) {
      throw new Error(`the rows file ${dataFile} is missing while its journal ${journalFile} is there: `
        + 'put the rows file back, or move the journal away, and start again');
    }
    db = { users: [], rows: Object.fromEntries(TABLE_NAMES.map((t) => [t, []])), objects: {} };
  }
  const journal = readJournal(journalFile, db.seq ?? 0);
  const notes = [];
  const data = {
    users: new Map(db.users.map((u) => [u.id, u])),
    objects: new Map(Object.entries(db.objects)),
    access: new Map(Object.entries(db.sessions?.access ?? {})),
    refresh: new Map(Object.entries(db.sessions?.refresh ?? {})),
    meta: new Map(db.base ? [['base', db.base]] : []),
    ...Object.fromEntries(TABLE_NAMES.map((t) => [t, collect(t, db.rows[t], notes)])),
  };
  for (const record of journal.records) apply(data, record.ops);
  return { stored, data, seq: (db.seq ?? 0) + journal.records.length, journal, notes };
}

function apply(data, ops) {
  for (const [collection, key, value] of ops) {
    if (value === undefined) data[collection].delete(key);
    else data[collection].set(key, value);
  }
}

// The store as one object, the rows file's form.
function snapshotOf(data, seq) {
  return { users: [...data.users.values()], rows: Object.fromEntries(TABLE_NAMES.map((t) => [t, [...data[t].values()]])),
    objects: Object.fromEntries(data.objects), sessions: { access: Object.fromEntries(data.access),
      refresh: Object.fromEntries(data.refresh) }, base: data.meta.get('base') ?? null, seq };
}

// What a store holds now, snapshot and journal together, read without changing anything.
function readStore(dataFile) {
  const { data, seq } = loadStore(dataFile);
  return snapshotOf(data, seq);
}

function openStore(dataFile) {
  let temporary = null;
  if (!dataFile) {
    temporary = fs.mkdtempSync(path.join(os.tmpdir(), 'pelko-backend-'));
    temporaryStores.add(temporary);
    dataFile = path.join(temporary, 'local-backend.json');
  }
  const { dir, folder, journalFile } = storePaths(dataFile);
  // Everything is read and checked before anything is changed.
  const loaded = loadStore(dataFile);
  const { stored, data, journal, notes } = loaded;
  let { seq } = loaded;
  for (const note of notes) console.error(`the rows file ${dataFile}: ${note}`);
  // ---- from here on the store is known whole
  fs.mkdirSync(folder, { recursive: true, mode: 0o700 });
  const fileOf = (entry) => path.join(folder, entry.file);
  const newFileName = () => crypto.randomBytes(16).toString('hex');
  const removeFile = (name) => fs.rmSync(path.join(folder, name), { force: true });

  let snapshotBytes = stored ? fs.statSync(dataFile).size : 0;
  let journalBytes = journal.whole;
  let journalFd = null;
  let broken = null;

  const snapshot = () => snapshotOf(data, seq);

  // Writes the whole store as the new rows file, then empties the journal it holds.
  function compact() {
    const bytes = Buffer.from(JSON.stringify(snapshot()));
    const temp = `${dataFile}.tmp`;
    writeFlushed(temp, bytes);
    fs.renameSync(temp, dataFile);
    syncFolder(dir);
    snapshotBytes = bytes.length;
    if (journalFd !== null) {
      fs.ftruncateSync(journalFd, 0);
      fs.fsyncSync(journalFd);
    } else {
      fs.rmSync(journalFile, { force: true });
    }
    journalBytes = 0;
  }

  function openJournal() {
    const created = !fs.existsSync(journalFile);
    journalFd = fs.openSync(journalFile, 'a', 0o600);
    // a line cut short by a crash
    if (fs.fstatSync(journalFd).size > journalBytes) fs.ftruncateSync(journalFd, journalBytes);
    if (created) syncFolder(dir);
  }

  // Makes the changes durable, then applies them: each is [collection, key, value], without a
  // value to remove the entry. Throws (with nothing changed) when they cannot be written.
  function commit(ops) {
    if (!ops.length) return;
    if (broken) throw broken;
    const line = journalLine({ seq: seq + 1, ops });
    try {
      for (let at = 0; at < line.length;) at += fs.writeSync(journalFd, line, at, line.length - at);
      fs.fdatasyncSync(journalFd);
    } catch (error) {
      // A half-written line would stand before the next one: cut it off, or write no more.
      try {
        fs.ftruncateSync(journalFd, journalBytes);
      } catch {
        broken = new Error(`the journal ${journalFile} cannot be written: ${error.code || error.message}`);
      }
      throw error;
    }
    seq += 1;
    journalBytes += line.length;
    apply(data, ops);
    if (journalBytes > Math.max(COMPACT_MIN_BYTES, snapshotBytes)) {
      try {
        compact();
      } catch (error) {
        // The change is in the journal; the snapshot is written again with the next one.
        fs.rmSync(`${dataFile}.tmp`, { force: true });
        console.error(`cannot write the rows file ${dataFile}: ${error.code || error.message}`);
      }
    }
  }

  // Files no entry names are an upload cut off or a replaced object whose removal was cut off.
  const named = new Set([...data.objects.values()].map((entry) => entry.file).filter(Boolean));
  if (stored) for (const name of fs.readdirSync(folder)) if (!named.has(name)) removeFile(name);

  // Data of the earlier format keeps each object base64 inside the rows: the objects become
  // files first, then the snapshot that names them is written.
  const inside = [...data.objects].filter(([, entry]) => typeof entry.data === 'string');
  for (const [name, entry] of inside) {
    const bytes = Buffer.from(entry.data, 'base64');
    const file = newFileName();
    writeFlushed(path.join(folder, file), bytes);
    data.objects.set(name, { file, type: entry.type || 'application/octet-stream', size: bytes.length });
  }
  if (inside.length) syncFolder(folder);
  if (!stored || inside.length || notes.length) compact();
  openJournal();

  // The entry of a stored object, or null.
  const object = (name) => data.objects.get(name) ?? null;

  // Streams a request's body into a new file of the folder, counting as it arrives. Resolves with
  // {file, size} once the file is flushed, with {tooLarge} as soon as the count passes `limit` (the
  // rest of the body is dropped, never held), or with {cut} when the client went away.
  function receive(req, limit, dropRest) {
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

  // Makes a received file the object `name` (replacing any earlier one): the file is named in the
  // folder before the index names it, and the earlier file goes only after.
  function keepObject(name, received, type) {
    const earlier = object(name);
    const file = newFileName();
    fs.renameSync(path.join(folder, received.file), path.join(folder, file));
    syncFolder(folder);
    commit([['objects', name, { file, type, size: received.size }]]);
    if (earlier) removeFile(earlier.file);
  }

  function removeObject(name) {
    const earlier = object(name);
    if (!earlier) return;
    commit([['objects', name]]);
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

  // At a clean end the journal is folded in, so the rows file alone holds the store.
  function close() {
    if (journalFd === null) return;
    if (journalBytes > 0 && !broken) {
      try {
        compact();
      } catch (error) {
        console.error(`cannot write the rows file ${dataFile}: ${error.code || error.message}`);
      }
    }
    fs.closeSync(journalFd);
    journalFd = null;
    if (!temporary) return;
    fs.rmSync(temporary, { recursive: true, force: true });
    temporaryStores.delete(temporary);
  }

  return { get: (collection) => data[collection], commit, compact, snapshot, object, receive, keepObject, removeObject,
    readObject, discard, close };
}

module.exports = { openStore, readStore };
