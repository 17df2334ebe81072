// JSON values as requests bring them, looked through without recursion: a body may nest as deep
// as its size allows, and nothing that reads it may run out of stack.
'use strict';

const isRecord = (value) => typeof value === 'object' && value !== null && !Array.isArray(value);

// Every value within `value` (itself first) with its depth, and the keys of its objects as texts.
function* walk(value) {
  const pending = [[value, 0]];
  while (pending.length) {
    const [next, depth] = pending.pop();
    yield [next, depth];
    if (typeof next !== 'object' || next === null) continue;
    for (const [k, v] of Object.entries(next)) {
      if (!Array.isArray(next)) pending.push([k, depth + 1]);
      pending.push([v, depth + 1]);
    }
  }
}

// Whether `value` nests arrays and objects more than `limit` levels deep.
function nestsDeeper(value, limit) {
  for (const [, depth] of walk(value)) if (depth > limit) return true;
  return false;
}

// The digits a number was sent with, which JSON.parse does not keep ("1.50" reads as 1.5, "1e400"
// as Infinity): per object of a body, its members' number texts by key. Only the objects at the
// top of a body are looked at: the body itself, or the objects of a list; those are a request's
// rows, whose columns read a number from its digits as PostgreSQL does.
const NUMBER_TEXTS = new WeakMap();
const numberText = (record, key) => NUMBER_TEXTS.get(record)?.get(key);

const spaceEnd = (text, at) => {
  while (text[at] === ' ' || text[at] === '\t' || text[at] === '\n' || text[at] === '\r') at += 1;
  return at;
};
// The end of the string whose opening quote is at `at`.
function stringEnd(text, at) {
  for (let quote = text.indexOf('"', at + 1); ; quote = text.indexOf('"', quote + 1)) {
    let escapes = 0;
    while (text[quote - 1 - escapes] === '\\') escapes += 1;
    if (escapes % 2 === 0) return quote + 1;
  }
}
// The end of the value that starts at `at`, in a text JSON.parse has read whole.
const SCALAR = /[^\s,\]}]*/y;
function valueEnd(text, at) {
  if (text[at] === '"') return stringEnd(text, at);
  if (text[at] !== '{' && text[at] !== '[') {
    SCALAR.lastIndex = at;
    SCALAR.exec(text);
    return SCALAR.lastIndex;
  }
  let depth = 0;
  let i = at;
  do {
    const c = text[i];
    if (c === '"') {
      i = stringEnd(text, i);
      continue;
    }
    if (c === '{' || c === '[') depth += 1;
    else if (c === '}' || c === ']') depth -= 1;
    i += 1;
  } while (depth > 0);
  return i;
}
// Notes the number texts of the object whose brace is at `at` (a later member of one name replaces
// an earlier one, as in JSON.parse); returns where it ends.
function noteNumbers(text, at, record) {
  const texts = new Map();
  let i = spaceEnd(text, at + 1);
  while (text[i] === '"') {
    const keyEnd = stringEnd(text, i);
    const quoted = text.slice(i, keyEnd);
    const key = quoted.includes('\\') ? JSON.parse(quoted) : quoted.slice(1, -1);
    const start = spaceEnd(text, spaceEnd(text, keyEnd) + 1);
    const end = valueEnd(text, start);
    if (text[start] === '-' || (text[start] >= '0' && text[start] <= '9')) texts.set(key, text.slice(start, end));
    else texts.delete(key);
    i = spaceEnd(text, end);
    if (text[i] === ',') i = spaceEnd(text, i + 1);
  }
  if (texts.size) NUMBER_TEXTS.set(record, texts);
  return spaceEnd(text, i) + 1;
}

// Notes the number texts of the rows of `value`, which JSON.parse made of `text` (numberText).
function noteNumberTexts(text, value) {
  // A member that is a number follows a colon.
  if (!/:\s*-?\d/.test(text)) return;
  let i = spaceEnd(text, 0);
  if (isRecord(value)) noteNumbers(text, i, value);
  else if (Array.isArray(value)) {
    i = spaceEnd(text, i + 1);
    for (const item of value) {
      i = isRecord(item) ? noteNumbers(text, i, item) : valueEnd(text, i);
      i = spaceEnd(text, i);
      if (text[i] === ',') i = spaceEnd(text, i + 1);
    }
  }
}

module.exports = { isRecord, walk, nestsDeeper, noteNumberTexts, numberText };
