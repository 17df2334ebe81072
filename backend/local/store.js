// What the backend keeps: its rows, users, sessions and the index of stored objects, in memory as
// one map per collection, and on disk as a rows file (a snapshot) plus a journal of the changes
// made since; the objects themselves are files in a folder beside them.
//
//   local-backend.json        the snapshot, replaced whole (written aside, flushed, renamed over)
//   local-backend.journal     one line per change since the snapshot, appended and flushed before
//                             the change is answered: a like costs its own bytes, not the store's
//   local-backend-objects/    one file per stored object, named by the index
//
//   local-backend.lock        held locked by the one backend that serves the store
//
// A start takes the lock, reads the snapshot and checks it whole before anything else happens,
// replays the journal (its changes checked as the snapshot's entries are, entries.js), and only
// then removes object files that nothing names (an upload cut off, a replaced object whose removal
// was cut off). Data it cannot account for stops the start with an error that says where the
// files are; nothing is deleted then. While it serves, a rows file or journal that is no longer
// the one it wrote (removed or replaced behind its back) is noticed at the next change, which then
// goes with everything else into a new rows file and journal.
'use strict';
const { spawnSync } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { entryProblem } = require('./entries.js');
const { isRecord } = require('./json.js');
const { TABLES, rowKey } = require('./tables.js');

const TABLE_NAMES = Object.keys(TABLES);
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

// Writes a new file and flushes it to disk; returns what the system says of it (fstat).
function writeFlushed(file, bytes) {
  const fd = fs.openSync(file, 'w', 0o600);
  try {
    for (let at = 0; at < bytes.length;) at += fs.writeSync(fd, bytes, at, bytes.length - at);
    fs.fsyncSync(fd);
    return fs.fstatSync(fd);
  } finally {
    fs.closeSync(fd);
  }
}

// Whether what lies at a path now (a stat, undefined when nothing does) is the file `held`.
const isFile = (now, held) => now !== undefined && now.dev === held.dev && now.ino === held.ino;
const statOf = (file) => fs.statSync(file, { throwIfNoEntry: false });

// Takes the store's lock, held until `release` or the end of the process however it ends: an
// exclusive flock(2) on the lock file. Node has none of its own; util-linux's flock(1) takes it on
// our descriptor, handed to it as its descriptor 3. Such a lock belongs to the open file, so it
// stays with our descriptor when flock ends, and the system drops it with our process. (The
// program's own lock is the rows file's name with ".lock": the two never meet.)
function lockStore(lockFile, dir) {
  let fd;
  try {
    fd = fs.openSync(lockFile, fs.constants.O_RDONLY | fs.constants.O_CREAT | fs.constants.O_NOFOLLOW, 0o600);
  } catch (error) {
    throw new Error(`cannot lock the data folder ${dir}: ${lockFile}: ${error.code || error.message}`);
  }
  const BUSY = 75;
  const taken = spawnSync('flock', ['--exclusive', '--nonblock', '--conflict-exit-code', String(BUSY), '3'],
    { stdio: ['ignore', 'ignore', 'pipe', fd] });
  if (taken.status === 0) return { release: () => fs.closeSync(fd) };
  fs.closeSync(fd);
  if (taken.status === BUSY) {
    const error = new Error(`another backend already serves the data folder ${dir} (it holds ${lockFile}); one backend at a time, `
      + 'nothing was changed');
    error.inUse = true;
    throw error;
  }
  const why = taken.error?.code ?? (taken.stderr.toString().trim() || `flock ended with ${taken.status ?? taken.signal}`);
  throw new Error(`cannot lock the data folder ${dir}: ${why}`);
}

// Why a parsed rows file is not a store of this backend, or null: its form here, each entry in
// entries.js. Every version wrote users, every table and the object index; sessions, the address
// and the journal position came later.
function snapshotProblem(db) {
  if (!isRecord(db)) return `it holds ${Array.isArray(db) ? 'a list' : typeof db}, not the backend's data`;
  if (!Array.isArray(db.users)) return 'it has no list of users';
  if (!isRecord(db.rows)) return 'it has no tables';
  for (const table of TABLE_NAMES) {
    if (!Array.isArray(db.rows[table])) return `it has no table ${table}`;
    if (!db.rows[table].every(isRecord)) return `a row of ${table} is not a row`;
  }
  const unknown = Object.keys(db.rows).find((table) => !Object.hasOwn(TABLES, table));
  if (unknown) return `it has a table this backend does not know: ${unknown}`;
  if (!isRecord(db.objects)) return 'it has no index of stored objects';
  if (db.sessions !== undefined && !(isRecord(db.sessions) && isRecord(db.sessions.access) && isRecord(db.sessions.refresh))) {
    return 'its sessions are not sessions';
  }
  if (db.base !== undefined && db.base !== null && typeof db.base !== 'string') return 'its address is not a text';
  if (db.seq !== undefined && !Number.isSafeInteger(db.seq)) return 'its journal position is not a number';
  return null;
}

// A parsed rows file (of a sound form) as one map per collection: {data, notes}, what was mended
// on the way (see collect).
function dataOf(db) {
  const notes = [];
  const data = {
    users: new Map(db.users.map((u) => [isRecord(u) ? u.id : undefined, u])),
    objects: new Map(Object.entries(db.objects)),
    access: new Map(Object.entries(db.sessions?.access ?? {})),
    refresh: new Map(Object.entries(db.sessions?.refresh ?? {})),
    meta: new Map(db.base ? [['base', db.base]] : []),
    ...Object.fromEntries(TABLE_NAMES.map((t) => [t, collect(t, db.rows[t], notes)])),
  };
  return { data, notes };
}

// Why an entry of the store's maps cannot be held, or null (entries.js).
function entriesProblem(data) {
  for (const [collection, map] of Object.entries(data)) {
    for (const [key, value] of map) {
      const problem = entryProblem(collection, key, value);
      if (problem) return problem;
    }
  }
  return null;
}

// A journal line: a digest of the record, so a line cut short by a crash is told from a damaged one.
const digestOf = (text) => crypto.createHash('sha256').update(text).digest('hex').slice(0, 16);

// Why a journal record cannot be replayed after the change `expectedSeq - 1`, or null. Each change
// is [collection, key] (the entry's removal) or [collection, key, value].
function recordProblem(record, expectedSeq) {
  if (!isRecord(record) || record.seq !== expectedSeq || !Array.isArray(record.ops)) return 'a change out of order';
  for (const op of record.ops) {
    if (!Array.isArray(op) || op.length < 2 || op.length > 3) return 'a change of no known kind';
    const problem = entryProblem(op[0], op[1], op[2]);
    if (problem) return problem;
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
  return { dir, folder: path.join(dir, `${stem}-objects`), journalFile: path.join(dir, `${stem}.journal`),
    lockFile: path.join(dir, `${stem}.lock`) };
}

// Reads a store as it lies on disk, changing nothing: {stored, rowsFile, data, seq, journal, notes},
// where `data` holds a map per collection and `rowsFile` is what the system says of the rows file
// read (undefined when there is none). Throws, naming the file (and the journal's line), when what
// is there cannot be accounted for.
function loadStore(dataFile) {
  const { folder, journalFile } = storePaths(dataFile);
  let db;
  let rowsFile;
  try {
    const fd = fs.openSync(dataFile, 'r');
    try {
      rowsFile = fs.fstatSync(fd);
      db = JSON.parse(fs.readFileSync(fd, 'utf8'));
    } finally {
      fs.closeSync(fd);
    }
  } catch (error) {
    if (error.code !== 'ENOENT') throw new Error(`cannot read the rows file ${dataFile}: ${error.message}`);
  }
  const stored = rowsFile !== undefined;
  if (!stored) {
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
  const form = snapshotProblem(db);
  if (form) throw new Error(`the rows file ${dataFile} is damaged: ${form}`);
  const { data, notes } = dataOf(db);
  const problem = entriesProblem(data);
  if (problem) throw new Error(`the rows file ${dataFile} is damaged: ${problem}`);
  const journal = readJournal(journalFile, db.seq ?? 0);
  for (const record of journal.records) apply(data, record.ops);
  return { stored, rowsFile, data, seq: (db.seq ?? 0) + journal.records.length, journal, notes };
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
  const { dir, lockFile } = storePaths(dataFile);
  fs.mkdirSync(dir, { recursive: true, mode: 0o700 });
  // One backend at a time: the lock comes before anything is read.
  const lock = lockStore(lockFile, dir);
  try {
    return serveStore(dataFile, lock, temporary);
  } catch (error) {
    lock.release();
    throw error;
  }
}

function serveStore(dataFile, lock, temporary) {
  const { dir, folder, journalFile } = storePaths(dataFile);
  // Everything is read and checked before anything is changed.
  const loaded = loadStore(dataFile);
  const { stored, data, journal, notes } = loaded;
  let { seq, rowsFile } = loaded;
  for (const note of notes) console.error(`the rows file ${dataFile}: ${note}`);
  if (journal.size > journal.whole) {
    console.error(`the journal ${journalFile} ends in a line cut short (${journal.size - journal.whole} bytes), as a crash while `
      + 'it was written leaves it: that change was never answered, and the line is dropped');
  }
  // ---- from here on the store is known whole
  fs.mkdirSync(folder, { recursive: true, mode: 0o700 });
  const fileOf = (entry) => path.join(folder, entry.file);
  const newFileName = () => crypto.randomBytes(16).toString('hex');
  const removeFile = (name) => fs.rmSync(path.join(folder, name), { force: true });

  let snapshotBytes = stored ? rowsFile.size : 0;
  let journalBytes = journal.whole;
  let journalFd = null;
  let journalHeld = null;  // what the system says of the journal journalFd holds
  let broken = null;

  const snapshot = () => snapshotOf(data, seq);

  // Writes the whole store as the new rows file, then starts the journal afresh. What is written is
  // first checked as a start would check it: a rows file the next start would refuse never
  // replaces the last one (which stays, with its journal). Throws when the rows file is not replaced.
  function compact() {
    const whole = snapshot();
    const problem = snapshotProblem(whole) ?? entriesProblem(data);
    if (problem) throw new Error(`the rows file ${dataFile} is not replaced: its next start would refuse it (${problem})`);
    const bytes = Buffer.from(JSON.stringify(whole));
    const temp = `${dataFile}.tmp`;
    try {
      rowsFile = writeFlushed(temp, bytes);
      fs.renameSync(temp, dataFile);
      syncFolder(dir);
    } catch (error) {
      fs.rmSync(temp, { force: true });
      throw error;
    }
    snapshotBytes = bytes.length;
    try {
      restartJournal();
    } catch (error) {
      // The rows file holds every change; the journal's older lines are skipped as folded in.
      console.error(`the journal ${journalFile} could not be started afresh: ${error.code || error.message}`);
    }
  }

  // The journal after a new rows file: emptied while it is the one this store holds, else (removed
  // or replaced behind the backend's back) a new file in its place.
  function restartJournal() {
    if (journalFd === null) {
      fs.rmSync(journalFile, { force: true });
    } else if (isFile(statOf(journalFile), journalHeld)) {
      fs.ftruncateSync(journalFd, 0);
      fs.fsyncSync(journalFd);
    } else {
      fs.rmSync(journalFile, { force: true });
      const fd = fs.openSync(journalFile, 'ax', 0o600);
      fs.closeSync(journalFd);
      journalFd = fd;
      journalHeld = fs.fstatSync(fd);
      syncFolder(dir);
    }
    journalBytes = 0;
  }

  function openJournal() {
    const created = !fs.existsSync(journalFile);
    journalFd = fs.openSync(journalFile, 'a', 0o600);
    journalHeld = fs.fstatSync(journalFd);
    // a line cut short by a crash
    if (journalHeld.size > journalBytes) fs.ftruncateSync(journalFd, journalBytes);
    if (created) syncFolder(dir);
  }

  // What is no longer the file this store wrote (a cleaner, a sync tool or the user removed or
  // replaced it while the backend ran), or null.
  function filesMoved() {
    const moved = [[journalFile, 'journal', journalHeld], [dataFile, 'rows file', rowsFile]].map(([file, what, held]) => {
      const now = statOf(file);
      return isFile(now, held) ? null : `the ${what} ${file} was ${now ? 'replaced' : 'removed'}`;
    }).filter(Boolean);
    return moved.length ? moved.join(' and ') : null;
  }
  const tellRewritten = (moved) => console.error(`${moved} while the backend ran: a new rows file and journal hold every change`);

  // Makes the changes durable, then applies them: each is [collection, key, value], without a
  // value to remove the entry. Throws (with nothing changed) when they cannot be written, or when
  // the store's next start would refuse them as its journal's line brings them back.
  function commit(ops) {
    if (!ops.length) return;
    if (broken) throw broken;
    const text = JSON.stringify({ seq: seq + 1, ops });
    const problem = recordProblem(JSON.parse(text), seq + 1);
    if (problem) throw new Error(`a change is refused: the store's next start would refuse it (${problem})`);
    const moved = filesMoved();
    if (moved) {
      rewrite(ops);
      tellRewritten(moved);
      return;
    }
    const line = Buffer.from(`${digestOf(text)} ${text}\n`);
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
        console.error(`cannot write the rows file ${dataFile}: ${error.code || error.message}`);
      }
    }
  }

  // The changes go with everything else into a new rows file (and journal); when it cannot be
  // written they are undone, and throw.
  function rewrite(ops) {
    const before = ops.map(([collection, key]) => [collection, key, data[collection].get(key)]);
    apply(data, ops);
    seq += 1;
    try {
      compact();
    } catch (error) {
      seq -= 1;
      apply(data, before.reverse().map(([collection, key, value]) => (value === undefined ? [collection, key] : [collection, key, value])));
      throw error;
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
    const moved = filesMoved();
    if ((journalBytes > 0 || moved) && !broken) {
      try {
        compact();
        if (moved) tellRewritten(moved);
      } catch (error) {
        console.error(`cannot write the rows file ${dataFile}: ${error.code || error.message}`);
      }
    }
    fs.closeSync(journalFd);
    journalFd = null;
    lock.release();
    if (!temporary) return;
    fs.rmSync(temporary, { recursive: true, force: true });
    temporaryStores.delete(temporary);
  }

  return { get: (collection) => data[collection], commit, compact, snapshot, object, receive, keepObject, removeObject,
    readObject, discard, close };
}

module.exports = { openStore, readStore };
