// A JSON value read into a column of the hosted schema, as PostgreSQL reads a request's JSON into
// a row (json_populate_record): the value the column keeps, or the error PostgreSQL gives. And a
// filter's text read as the column's type, and values of a column compared, as PostgreSQL compares
// them (the database's collation is C: text in code point order).
'use strict';
const { walk } = require('./json.js');

const UUID = /^(?:\{(?:[0-9a-f]{4}-?){7}[0-9a-f]{4}\}|(?:[0-9a-f]{4}-?){7}[0-9a-f]{4})$/i;
const TIMESTAMP = /^\s*(\d{4})-(\d{2})-(\d{2})(?:[T ](\d{2}):(\d{2})(?::(\d{2})(\.\d+)?)?)?\s*(Z|[+-]\d{2}(?::?\d{2})?)?\s*$/i;
const INTEGER = /^\s*[+-]?\d+\s*$/;
const INT_MIN = -2147483648;
const INT_MAX = 2147483647;
// boolean input: any prefix of these words, "on"/"off" from two letters, "1" and "0"
const BOOLEAN_WORDS = [['true', true], ['yes', true], ['false', false], ['no', false]];
// The types as PostgreSQL names them in its errors.
const TYPE_NAMES = { text: 'text', integer: 'integer', boolean: 'boolean', uuid: 'uuid', jsonb: 'jsonb',
  timestamptz: 'timestamp with time zone' };

const syntax = (type, text) => ({ code: '22P02', message: `invalid input syntax for type ${type}: "${text}"` });
const noTime = (text) => ({ code: '22007', message: `invalid input syntax for type timestamp with time zone: "${text}"` });

// A JSON value as PostgreSQL's text of it: a number as it was written (`digits`) where known.
const textOf = (value, digits) => (typeof value === 'string' ? value
  : typeof value === 'number' && digits !== undefined ? digits : JSON.stringify(value));

function readBoolean(text) {
  const word = text.trim().toLowerCase();
  if (word === '1' || word === 'on') return true;
  if (word === '0' || word === 'of' || word === 'off') return false;
  const found = word && BOOLEAN_WORDS.find(([full]) => full.startsWith(word));
  return found ? found[1] : undefined;
}

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar.
function daysFromCivil(year, month, day) {
  const y = month <= 2 ? year - 1 : year;
  const era = Math.floor(y / 400);
  const yoe = y - era * 400;
  const doy = Math.floor((153 * (month + (month > 2 ? -3 : 9)) + 2) / 5) + day - 1;
  return era * 146097 + yoe * 365 + Math.floor(yoe / 4) - Math.floor(yoe / 100) + doy - 719468;
}
const daysIn = (year, month) => daysFromCivil(month === 12 ? year + 1 : year, month === 12 ? 1 : month + 1, 1) - daysFromCivil(year, month, 1);
// PostgreSQL rounds fractional seconds to microseconds as rint() does: halves to even.
const rint = (x) => {
  const r = Math.round(x);
  return r - x === 0.5 && r % 2 !== 0 ? r - 1 : r;
};

// A time's text read as PostgreSQL reads timestamptz input (a time without a zone is UTC, the
// hosted database's zone): {instant} in microseconds since 1970 (a BigInt), or {error}.
function readTime(text) {
  const m = TIMESTAMP.exec(text);
  if (!m) return { error: noTime(text) };
  const [year, month, day, hour = 0, minute = 0, second = 0] = m.slice(1, 7).map((part) => Number(part ?? 0));
  if (month < 1 || month > 12 || day < 1 || day > daysIn(year, month) || hour > 24 || minute > 59 || second > 60) {
    return { error: { code: '22008', message: `date/time field value out of range: "${text}"` } };
  }
  const zone = /^([+-])(\d{2}):?(\d{2})?$/.exec(m[8] ?? '');
  const offset = zone ? (zone[1] === '-' ? -1 : 1) * (Number(zone[2]) * 60 + Number(zone[3] ?? 0)) : 0;
  const seconds = daysFromCivil(year, month, day) * 86400 + hour * 3600 + (minute - offset) * 60 + second;
  return { instant: BigInt(seconds) * 1000000n + BigInt(rint(Number(`0${m[7] ?? ''}`) * 1e6)) };
}

// Why a JSON value cannot be read by PostgreSQL's JSON input, or null: a text holding U+0000 (its
// text cannot keep it) or half of a surrogate pair (no character at all), in a value or a key.
const LONE_SURROGATE = /[\ud800-\udbff](?![\udc00-\udfff])|(?<![\ud800-\udbff])[\udc00-\udfff]/;
function unreadable(value) {
  for (const [part] of walk(value)) {
    if (typeof part !== 'string') continue;
    if (LONE_SURROGATE.test(part)) {
      return { code: '22P02', message: 'invalid input syntax for type json', details: 'Unicode low surrogate must follow a high surrogate.' };
    }
    if (part.includes('\u0000')) return { code: '22P05', message: 'unsupported Unicode escape sequence', details: '\\u0000 cannot be converted to text.' };
  }
  return null;
}

// `type` is a column's type as tables.js names it ("text", "text?" ...): returns {value} or
// {error: {code, message, details?}}. Null stays null; whether the column takes it is the caller's.
// `digits`: the text a number was sent with (json.js numberText), which PostgreSQL reads instead
// of the number JavaScript makes of it.
function readColumn(type, value, digits) {
  if (value === null) return { value: null };
  const problem = unreadable(value);
  if (problem) return { error: problem };
  const text = textOf(value, digits);
  switch (type.replace('?', '')) {
    case 'text':
      return { value: text };
    case 'jsonb': {
      // PostgreSQL keeps any number; one JavaScript cannot hold is refused rather than changed.
      for (const [part] of walk(value)) {
        if (typeof part === 'number' && !Number.isFinite(part)) return { error: { code: '22003', message: 'value overflows numeric format' } };
      }
      return { value };
    }
    case 'integer': {
      if (typeof value === 'object' || typeof value === 'boolean' || !INTEGER.test(text)) return { error: syntax('integer', text) };
      const number = Number(text);
      if (number < INT_MIN || number > INT_MAX) {
        return { error: { code: '22003', message: `value "${text.trim()}" is out of range for type integer` } };
      }
      return { value: number };
    }
    case 'boolean': {
      const read = typeof value === 'boolean' ? value : typeof value === 'object' ? undefined : readBoolean(text);
      return read === undefined ? { error: syntax('boolean', text) } : { value: read };
    }
    case 'uuid': {
      if (typeof value !== 'string' || !UUID.test(value)) return { error: syntax('uuid', text) };
      const hex = value.replace(/[{}-]/g, '').toLowerCase();
      return { value: `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}` };
    }
    case 'timestamptz': {
      const read = typeof value === 'string' ? readTime(value) : { error: noTime(text) };
      return read.error ? read : { value };
    }
    default:
      throw new Error(`no column type ${type}`);
  }
}

// Text in code point order (UTF-8 byte order, as the C collation compares), where JavaScript's
// comparison orders UTF-16 units: a surrogate (a character past U+FFFF) sorts after U+E000-U+FFFF.
function compareText(a, b) {
  if (a === b) return 0;
  const n = Math.min(a.length, b.length);
  let i = 0;
  while (i < n && a.charCodeAt(i) === b.charCodeAt(i)) i += 1;
  if (i === n) return a.length < b.length ? -1 : 1;
  const rank = (unit) => (unit >= 0xd800 && unit <= 0xdfff ? unit + 0x2000 : unit >= 0xe000 ? unit - 0x800 : unit);
  return rank(a.charCodeAt(i)) < rank(b.charCodeAt(i)) ? -1 : 1;
}

// jsonb's order: null < text < number < boolean < array < object; arrays by length, then element
// by element; objects by their number of keys, then key and value by key and value, the keys in
// jsonb's own order (shorter first, then by bytes). A top-level scalar is a list of one that sorts
// before a real list of one.
const kindOf = (v) => (v === null ? 0 : typeof v === 'string' ? 1 : typeof v === 'number' ? 2 : typeof v === 'boolean' ? 3 : Array.isArray(v) ? 4 : 5);
const sign = (a, b) => (a < b ? -1 : a > b ? 1 : 0);
const storedKeys = (object) => Object.keys(object).sort((a, b) => sign(Buffer.byteLength(a), Buffer.byteLength(b)) || compareText(a, b));
function compareJsonbValues(a, b) {
  const kind = kindOf(a);
  if (kind !== kindOf(b)) return sign(kind, kindOf(b));
  if (kind === 1) return compareText(a, b);
  if (kind === 2 || kind === 3) return sign(a, b);
  if (kind === 4) {
    if (a.length !== b.length) return sign(a.length, b.length);
    for (let i = 0; i < a.length; i += 1) {
      const order = compareJsonbValues(a[i], b[i]);
      if (order) return order;
    }
    return 0;
  }
  if (kind === 5) {
    const [ka, kb] = [storedKeys(a), storedKeys(b)];
    if (ka.length !== kb.length) return sign(ka.length, kb.length);
    for (let i = 0; i < ka.length; i += 1) {
      const order = compareText(ka[i], kb[i]) || compareJsonbValues(a[ka[i]], b[kb[i]]);
      if (order) return order;
    }
  }
  return 0;
}
function compareJsonb(a, b) {
  const list = (v) => (kindOf(v) < 4 ? { items: [v], scalar: true } : kindOf(v) === 4 ? { items: v, scalar: false } : null);
  const [la, lb] = [list(a), list(b)];
  if (!la || !lb || la.scalar === lb.scalar) return compareJsonbValues(a, b);
  return sign(la.items.length, lb.items.length) || (la.scalar ? -1 : 1);
}

// How the values of each type are compared: `key` makes a stored value comparable (undefined
// where it cannot be: a value an earlier version stored unchecked), `compare` orders two keys.
const plain = { key: (v) => v, compare: sign };
const ORDERS = {
  text: { key: (v) => String(v), compare: compareText },
  integer: plain,
  boolean: plain,
  uuid: { key: (v) => String(v).toLowerCase(), compare: sign },
  timestamptz: { key: (v) => (typeof v === 'string' ? readTime(v).instant : undefined), compare: sign },
  jsonb: { key: (v) => v, compare: compareJsonb },
};
const orderOf = (type) => ORDERS[type.replace('?', '')];

// A filter's text read as the column's type, as PostgreSQL reads an untyped literal compared with
// the column: {value} (a key, as orderOf(type).key makes them) or {error}.
function readFilterValue(type, text) {
  const base = type.replace('?', '');
  if (base === 'jsonb') {
    let value;
    try {
      value = JSON.parse(text);
    } catch {
      return { error: { code: '22P02', message: 'invalid input syntax for type json' } };
    }
    const problem = unreadable(value);
    return problem ? { error: problem } : { value };
  }
  if (base === 'timestamptz') {
    const read = readTime(text);
    return read.error ? read : { value: read.instant };
  }
  const read = readColumn(type, text);
  return read.error ? read : { value: orderOf(type).key(read.value) };
}

const typeName = (type) => TYPE_NAMES[type.replace('?', '')];

module.exports = { readColumn, readFilterValue, orderOf, typeName, compareText };
