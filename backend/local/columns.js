// A JSON value read into a column of the hosted schema, as PostgreSQL reads a request's JSON into
// a row (json_populate_record): the value the column keeps, or the error PostgreSQL gives.
'use strict';
const { walk } = require('./json.js');

const UUID = /^(?:\{(?:[0-9a-f]{4}-?){7}[0-9a-f]{4}\}|(?:[0-9a-f]{4}-?){7}[0-9a-f]{4})$/i;
const TIMESTAMP = /^\s*(\d{4})-(\d{2})-(\d{2})(?:[T ](\d{2}):(\d{2})(?::(\d{2})(?:\.\d+)?)?)?\s*(?:Z|[+-]\d{2}(?::?\d{2})?)?\s*$/i;
const INTEGER = /^\s*[+-]?\d+\s*$/;
const INT_MIN = -2147483648;
const INT_MAX = 2147483647;
// boolean input: any prefix of these words, "on"/"off" from two letters, "1" and "0"
const BOOLEAN_WORDS = [['true', true], ['yes', true], ['false', false], ['no', false]];

const syntax = (type, text) => ({ code: '22P02', message: `invalid input syntax for type ${type}: "${text}"` });

// A JSON value as PostgreSQL's text of it.
const textOf = (value) => (typeof value === 'string' ? value : JSON.stringify(value));

function readBoolean(text) {
  const word = text.trim().toLowerCase();
  if (word === '1' || word === 'on') return true;
  if (word === '0' || word === 'of' || word === 'off') return false;
  const found = word && BOOLEAN_WORDS.find(([full]) => full.startsWith(word));
  return found ? found[1] : undefined;
}

function daysIn(year, month) {
  return new Date(Date.UTC(year, month, 0)).getUTCDate();
}

// Whether a JSON value holds a text with U+0000, which PostgreSQL's text cannot keep.
function holdsNul(value) {
  for (const [part] of walk(value)) if (typeof part === 'string' && part.includes('\u0000')) return true;
  return false;
}
const NUL = { code: '22P05', message: 'unsupported Unicode escape sequence', details: '\\u0000 cannot be converted to text.' };

// `type` is a column's type as tables.js names it ("text", "text?" ...): returns {value} or
// {error: {code, message, details?}}. Null stays null; whether the column takes it is the caller's.
function readColumn(type, value) {
  if (value === null) return { value: null };
  if (holdsNul(value)) return { error: NUL };
  const text = textOf(value);
  switch (type.replace('?', '')) {
    case 'text':
      return { value: text };
    case 'jsonb':
      return { value };
    case 'integer': {
      if (typeof value === 'number' ? !Number.isInteger(value) : typeof value !== 'string' || !INTEGER.test(value)) {
        return { error: syntax('integer', text) };
      }
      const number = Number(value);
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
      const m = typeof value === 'string' ? TIMESTAMP.exec(value) : null;
      if (!m) return { error: { code: '22007', message: `invalid input syntax for type timestamp with time zone: "${text}"` } };
      const [year, month, day, hour = 0, minute = 0, second = 0] = m.slice(1).map((part) => Number(part ?? 0));
      if (month < 1 || month > 12 || day < 1 || day > daysIn(year, month) || hour > 24 || minute > 59 || second > 60) {
        return { error: { code: '22008', message: `date/time field value out of range: "${text}"` } };
      }
      return { value };
    }
    default:
      throw new Error(`no column type ${type}`);
  }
}

module.exports = { readColumn };
