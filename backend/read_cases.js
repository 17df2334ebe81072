// Reads that the hosted schema and the local backend must answer alike.
//
// READ_CASES: rows embedded in a select obey the same read rules as a direct select of their table.
// "$me", "$other" and "$post" stand for two users and the other user's post, which both users have
// liked and bookmarked; `as` is the caller (null: no session), `owners` the embedded rows' users it
// sees.
//
// FILTER_CASES: filters and order compare by the column's type, as PostgreSQL does: integers as
// numbers, times as instants, uuids as uuid input reads them, text in the database's order (code
// points), booleans as boolean input reads them; a value that is not of the column's type is
// refused with PostgreSQL's invalid-input error. Each runs on FILTER_POSTS (by "$me") and the two
// users' profiles; `query` is the request's filters and order as the page would send them, `found`
// the rows it finds by their title (posts) or username (profiles), in order where the query orders.
'use strict';
const READ_CASES = [
  { name: 'bookmarks embedded in a post, as one who saved it', as: '$me', embed: 'post_bookmarks', owners: ['$me'] },
  { name: 'bookmarks embedded in a post, as its author', as: '$other', embed: 'post_bookmarks', owners: ['$other'] },
  { name: 'bookmarks embedded in a post, without a session', as: null, embed: 'post_bookmarks', owners: [] },
  { name: 'likes embedded in a post are public', as: null, embed: 'post_likes', owners: ['$me', '$other'] },
];

// Instants: minus 00:59:59.999999Z < ten 09:30Z < nine 10:00Z < huge 10:00:00.25Z, which their
// texts order otherwise. Tags in code point order: VALORANT < valorant < ｚ (U+FF5A) < 🎮 (U+1F3AE),
// which UTF-16 orders otherwise.
const FILTER_POSTS = [
  { id: 'aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaa1', author_id: '$me', title: 'nine', duration_secs: 9,
    created_at: '2025-03-01T10:00:00Z', game_tag: 'VALORANT' },
  { id: 'aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaa2', author_id: '$me', title: 'ten', duration_secs: 10,
    created_at: '2025-03-01T11:30:00+02:00', game_tag: 'valorant' },
  { id: 'aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaa3', author_id: '$me', title: 'huge', duration_secs: 2000000000,
    created_at: '2025-03-01T10:00:00.25Z', game_tag: 'ｚ' },
  { id: 'aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaa4', author_id: '$me', title: 'minus', duration_secs: -5,
    created_at: '2025-02-28T23:59:59.999999-01:00', game_tag: '🎮' },
];

const refused = (status, code, message) => ({ refused: { status, code, message } });
const syntax = (type, text) => refused(400, '22P02', `invalid input syntax for type ${type}: "${text}"`);
const noTime = (text) => refused(400, '22007', `invalid input syntax for type timestamp with time zone: "${text}"`);

const FILTER_CASES = [
  // integers
  { name: 'durations past 9, as numbers', query: 'duration_secs=gt.9', found: ['huge', 'ten'] },
  { name: 'durations under 10, as numbers', query: 'duration_secs=lt.10', found: ['minus', 'nine'] },
  { name: 'a duration other than 10', query: 'duration_secs=neq.10', found: ['huge', 'minus', 'nine'] },
  { name: 'a duration with blanks around it', query: 'duration_secs=eq.%2010%20', found: ['ten'] },
  { name: 'durations in a list', query: 'duration_secs=in.(9,2000000000)', found: ['huge', 'nine'] },
  { name: 'durations in a list of one that is no number', query: 'duration_secs=in.(9,x)', ...syntax('integer', 'x') },
  { name: 'a duration that is a word', query: 'duration_secs=gt.abc', ...syntax('integer', 'abc') },
  { name: 'a duration that is empty', query: 'duration_secs=eq.', ...syntax('integer', '') },
  { name: 'a duration that is a fraction', query: 'duration_secs=eq.1.5', ...syntax('integer', '1.5') },
  { name: 'a duration out of range', query: 'duration_secs=lt.99999999999',
    ...refused(400, '22003', 'value "99999999999" is out of range for type integer') },
  { name: 'durations ordered as numbers, largest first', query: 'order=duration_secs.desc', found: ['huge', 'ten', 'nine', 'minus'] },
  // times
  { name: 'times after an instant given in another zone', query: 'created_at=gt.2025-03-01T11:00:00%2B01:00', found: ['huge'] },
  { name: 'times before an instant, as instants', query: 'created_at=lt.2025-03-01T10:00:00Z', found: ['minus', 'ten'] },
  { name: 'a time to the millisecond, written otherwise', query: 'created_at=eq.2025-03-01%2010:00:00.250%2B00', found: ['huge'] },
  { name: 'a time to the microsecond', query: 'created_at=eq.2025-03-01T00:59:59.999999Z', found: ['minus'] },
  { name: 'times before a day and an hour', query: 'created_at=lt.2025-03-01T01:00', found: ['minus'] },
  { name: 'times after a day', query: 'created_at=gt.2025-03-01', found: ['huge', 'minus', 'nine', 'ten'] },
  { name: 'a time that is no time', query: 'created_at=gt.soon', ...noTime('soon') },
  { name: 'times ordered as instants', query: 'order=created_at.asc', found: ['minus', 'ten', 'nine', 'huge'] },
  // uuids
  { name: 'an id in capitals', query: 'id=eq.AAAAAAAA-AAAA-4AAA-8AAA-AAAAAAAAAAA1', found: ['nine'] },
  { name: 'an id in braces without hyphens', query: 'id=in.({aaaaaaaaaaaa4aaa8aaaaaaaaaaaaaa2})', found: ['ten'] },
  { name: 'an id that is no uuid', query: 'id=eq.nine', ...syntax('uuid', 'nine') },
  // text
  { name: 'tags past a fullwidth letter, in code point order', query: 'game_tag=gt.ｚ', found: ['minus'] },
  { name: 'tags before a lower-case letter', query: 'game_tag=lt.a', found: ['nine'] },
  { name: 'tags ordered by code point, last first', query: 'order=game_tag.desc', found: ['minus', 'huge', 'ten', 'nine'] },
  { name: 'a tag compared case by case', query: 'game_tag=eq.valorant', found: ['ten'] },
  { name: 'a text compared with a number\'s digits', query: 'title=eq.10', found: [] },
  // booleans, nulls and values of other types
  { name: 'onboarding read as boolean input', table: 'profiles', query: 'onboarding_completed=eq.yes', found: ['me', 'other'] },
  { name: 'onboarding that is off', table: 'profiles', query: 'onboarding_completed=eq.off', found: [] },
  { name: 'onboarding that is no boolean', table: 'profiles', query: 'onboarding_completed=eq.maybe', ...syntax('boolean', 'maybe') },
  { name: 'onboarding that is true', table: 'profiles', query: 'onboarding_completed=is.true', found: ['me', 'other'] },
  { name: 'an expiry that is not set', table: 'profiles', query: 'status_expires_at=is.null', found: ['me', 'other'] },
  { name: 'a duration that is true', query: 'duration_secs=is.true',
    ...refused(400, '42804', 'argument of IS TRUE must be type boolean, not type integer') },
  { name: 'connections equal to an empty object', table: 'profiles', query: 'connections=eq.%7B%20%7D', found: ['me', 'other'] },
  { name: 'connections that are no JSON', table: 'profiles', query: 'connections=eq.x', ...refused(400, '22P02', 'invalid input syntax for type json') },
  { name: 'connections past any list, as jsonb orders them', table: 'profiles', query: 'connections=gt.%5B1%2C2%5D', found: ['me', 'other'] },
  { name: 'connections before a number, as jsonb orders them', table: 'profiles', query: 'connections=lt.1', found: [] },
  { name: 'connections past an object of one key', table: 'profiles', query: 'connections=gt.%7B%22a%22%3A1%7D', found: [] },
];

module.exports = { READ_CASES, FILTER_POSTS, FILTER_CASES };
