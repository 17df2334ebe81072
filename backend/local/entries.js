// What each collection of the store may hold, one entry (a key and its value) at a time. One check
// for every way an entry comes in: the rows file's, each journal line's changes, and each change
// before its line is written; so the backend keeps nothing its own next start would refuse.
'use strict';
const { isRecord } = require('./json.js');
const { TABLES, rowKey } = require('./tables.js');

// The name an object's file has in the objects folder: never a path.
const OBJECT_FILE = /^[0-9a-f]{32}$/;
const isSize = (value) => Number.isSafeInteger(value) && value >= 0;

// Why an object's entry names no file of the folder: files of the store's own names with their
// type and size; or, as the earliest versions kept them, the bytes inside the rows (moved out at
// the next start).
function objectProblem(entry) {
  if (!isRecord(entry)) return 'an entry of the object index is not an entry';
  const asFile = OBJECT_FILE.test(entry.file) && typeof entry.type === 'string' && isSize(entry.size);
  const inside = entry.file === undefined && typeof entry.data === 'string' && ['string', 'undefined'].includes(typeof entry.type);
  return asFile || inside ? null : `an entry of the object index names no file of its folder (${JSON.stringify(entry.file ?? null)})`;
}

// A row is a row of its table under its own key. Its values are not read into their columns' types
// here: before rows were typed, a row kept what its request sent (an id of the sender's choosing,
// a column of no table), and such stores load as they are.
const rowProblem = (table) => (key, row) => {
  if (!isRecord(row)) return `a row of ${table} is not a row`;
  return rowKey(table, row) === key ? null : `a row of ${table} is filed under a key not its own`;
};

// By collection: why the value under `key` cannot be held there, or null.
const CHECKS = {
  users: (key, user) => {
    if (!isRecord(user) || typeof user.id !== 'string') return 'a user has no id';
    return user.id === key ? null : 'a user is filed under an id not its own';
  },
  objects: (name, entry) => objectProblem(entry),
  access: (digest, token) => (isRecord(token) && typeof token.uid === 'string' && Number.isFinite(token.expires) ? null
    : 'a session is not a session'),
  refresh: (digest, token) => (isRecord(token) && typeof token.uid === 'string' ? null : 'a session is not a session'),
  meta: (name, value) => (name === 'base' && typeof value === 'string' ? null : 'its address is not a text'),
  ...Object.fromEntries(Object.keys(TABLES).map((table) => [table, rowProblem(table)])),
};

// Why `collection` cannot hold `value` under `key` (`value` undefined: the entry's removal), or null.
function entryProblem(collection, key, value) {
  if (!Object.hasOwn(CHECKS, collection)) return 'a change of no known kind';
  if (value !== undefined) {
    const problem = CHECKS[collection](key, value);
    if (problem) return problem;
  }
  return typeof key === 'string' ? null : 'a change of no known kind';
}

module.exports = { entryProblem };
