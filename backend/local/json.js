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

module.exports = { isRecord, walk, nestsDeeper };
