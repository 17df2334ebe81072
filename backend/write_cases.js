// Writes that the hosted schema and the local backend must answer alike: each request as the page's
// REST calls send it, and what the hosted service answers (PostgREST over schema.sql): refused with
// its status, code and message, the rows as they were; or taken, with how many rows it returned
// and, where it matters, what a returned row holds and how many rows a table has after.
//
// Every case starts from FIXTURE, written as the schema's owner would: "$me" and "$other" are two
// users (profiles "me" and "other"), the other "$names" the ids of IDS. `as` is the caller ("$me"
// unless given; null: no session). Requests ask for the written rows back (return=representation);
// `single` asks for one object (Accept: application/vnd.pgrst.object+json). A body is `body` sent as
// JSON, or `raw`, its JSON text as it stands (numbers whose digits JavaScript would not keep).
'use strict';

const IDS = {
  post: '33333333-3333-4333-8333-333333333333',
  mine: '44444444-4444-4444-8444-444444444441',
  mine2: '44444444-4444-4444-8444-444444444442',
  mine3: '44444444-4444-4444-8444-444444444443',
  comment: '55555555-5555-4555-8555-555555555555',
  absent: '99999999-9999-4999-8999-999999999999',
  new: '66666666-6666-4666-8666-666666666666',
};

const FIXTURE = {
  social_posts: [
    { id: '$post', author_id: '$other', title: 'theirs' },
    { id: '$mine', author_id: '$me', title: 'mine' },
    { id: '$mine2', author_id: '$me', title: 'mine too' },
    { id: '$mine3', author_id: '$me', title: 'mine as well' },
  ],
  post_likes: [{ post_id: '$post', user_id: '$me' }, { post_id: '$mine', user_id: '$other' }],
  post_comments: [{ id: '$comment', post_id: '$post', author_id: '$me', body: 'first' }],
  post_bookmarks: [{ user_id: '$me', post_id: '$post' }],
  user_follows: [{ follower_id: '$me', following_id: '$other' }],
};

const like = (post) => ({ post_id: post, user_id: '$me' });
const post = (fields) => ({ author_id: '$me', title: 'a clip', ...fields });
const comment = (fields) => ({ post_id: '$post', author_id: '$me', ...fields });
const refused = (status, code, message) => ({ refused: { status, code, message } });
const rls = (table) => refused(403, '42501', `new row violates row-level security policy for table "${table}"`);
const notNull = (table, column) => refused(400, '23502', `null value in column "${column}" of relation "${table}" violates not-null constraint`);
const check = (table, name) => refused(400, '23514', `new row for relation "${table}" violates check constraint "${name}"`);
const unique = (name) => refused(409, '23505', `duplicate key value violates unique constraint "${name}"`);
const foreign = (table, name) => refused(409, '23503', `insert or update on table "${table}" violates foreign key constraint "${name}"`);
const syntax = (type, text) => refused(400, '22P02', `invalid input syntax for type ${type}: "${text}"`);
const noColumn = (table, column) => refused(400, 'PGRST204', `Could not find the '${column}' column of '${table}' in the schema cache`);
const notOne = refused(406, 'PGRST116', 'JSON object requested, multiple (or no) rows returned');
const anonymous = (table) => refused(401, '42501', `permission denied for table ${table}`);

const WRITE_CASES = [
  // Inserts: types, not-null columns, checks, keys within the request and against the table, foreign keys.
  { name: 'a like of a post id that is no uuid', method: 'POST', table: 'post_likes', body: like('no-such-post'), ...syntax('uuid', 'no-such-post') },
  { name: 'a like of a post that is not there', method: 'POST', table: 'post_likes', body: like('$absent'), ...foreign('post_likes', 'post_likes_post_id_fkey') },
  { name: 'a like given twice', method: 'POST', table: 'post_likes', body: like('$post'), ...unique('post_likes_pkey') },
  { name: 'a batch of three identical likes', method: 'POST', table: 'post_likes', body: [like('$mine2'), like('$mine2'), like('$mine2')], ...unique('post_likes_pkey') },
  { name: 'a batch of likes whose last is of no post', method: 'POST', table: 'post_likes', body: [like('$mine2'), like('$absent')], ...foreign('post_likes', 'post_likes_post_id_fkey') },
  { name: 'a batch of likes whose rows have other columns', method: 'POST', table: 'post_likes',
    body: [like('$mine2'), { ...like('$mine3'), created_at: '2025-01-01T00:00:00Z' }], ...refused(400, 'PGRST102', 'All object keys must match') },
  { name: 'a batch of two likes', method: 'POST', table: 'post_likes', body: [like('$mine2'), like('$mine3')], rows: 2, left: { post_likes: 4 } },
  { name: 'a like that is not an object', method: 'POST', table: 'post_likes', body: 5, ...refused(400, 'PGRST102', 'Empty or invalid json') },
  { name: 'a like without a session', as: null, method: 'POST', table: 'post_likes', body: like('$mine2'), ...anonymous('post_likes') },
  { name: 'two posts with one id', method: 'POST', table: 'social_posts', body: [post({ id: '$new' }), post({ id: '$new' })], ...unique('social_posts_pkey') },
  { name: 'a post with the id of another', method: 'POST', table: 'social_posts', body: post({ id: '$post' }), ...unique('social_posts_pkey') },
  { name: 'a post with an unknown column', method: 'POST', table: 'social_posts', body: post({ nope: 1 }), ...noColumn('social_posts', 'nope') },
  { name: 'a post carrying a made-up author', method: 'POST', table: 'social_posts', body: post({ author: { username: 'admin' } }), ...noColumn('social_posts', 'author') },
  { name: 'a post whose duration is a word', method: 'POST', table: 'social_posts', body: post({ duration_secs: 'abc' }), ...syntax('integer', 'abc') },
  { name: 'a post whose duration is a fraction', method: 'POST', table: 'social_posts', body: post({ duration_secs: 1.5 }), ...syntax('integer', '1.5') },
  { name: 'a post whose duration is out of range', method: 'POST', table: 'social_posts', body: post({ duration_secs: 99999999999 }),
    ...refused(400, '22003', 'value "99999999999" is out of range for type integer') },
  { name: 'a post whose duration is a number in a text', method: 'POST', table: 'social_posts', body: post({ duration_secs: ' 30 ' }), rows: 1, stored: { duration_secs: 30 } },
  { name: 'a post whose title is a number', method: 'POST', table: 'social_posts', body: post({ title: 5 }), rows: 1, stored: { title: '5' } },
  { name: 'a post whose title is null', method: 'POST', table: 'social_posts', body: post({ title: null }), ...notNull('social_posts', 'title') },
  { name: 'a post whose title holds a NUL character', method: 'POST', table: 'social_posts', body: post({ title: 'a\u0000b' }),
    ...refused(400, '22P05', 'unsupported Unicode escape sequence') },
  // Numbers read from their own digits, as PostgreSQL reads a request's JSON: a text column keeps
  // them as written, an integer column takes digits only.
  { name: 'a post whose title is a number with a trailing zero', method: 'POST', table: 'social_posts',
    raw: '{"author_id":"$me","title":1.50}', rows: 1, stored: { title: '1.50' } },
  { name: 'a post whose title is a number past any float', method: 'POST', table: 'social_posts',
    raw: '{"author_id":"$me","title":1e400}', rows: 1, stored: { title: '1e400' } },
  { name: 'a post whose title is a number of twenty digits', method: 'POST', table: 'social_posts',
    raw: '{"author_id":"$me","title":12345678901234567891}', rows: 1, stored: { title: '12345678901234567891' } },
  { name: 'a post whose duration is written with an exponent', method: 'POST', table: 'social_posts',
    raw: '{"author_id":"$me","duration_secs":1e2}', ...syntax('integer', '1e2') },
  { name: 'a post whose duration is a whole number with a point', method: 'POST', table: 'social_posts',
    raw: '{"author_id":"$me","duration_secs":30.0}', ...syntax('integer', '30.0') },
  { name: 'a post whose duration is past any float', method: 'POST', table: 'social_posts',
    raw: '{"author_id":"$me","duration_secs":1e400}', ...syntax('integer', '1e400') },
  { name: 'a post whose duration has twenty digits', method: 'POST', table: 'social_posts',
    raw: '{"author_id":"$me","duration_secs":12345678901234567890}',
    ...refused(400, '22003', 'value "12345678901234567890" is out of range for type integer') },
  { name: 'a post whose date is a number past any float', method: 'POST', table: 'social_posts',
    raw: '{"author_id":"$me","created_at":1e400}', ...refused(400, '22007', 'invalid input syntax for type timestamp with time zone: "1e400"') },
  { name: 'a profile\'s onboarding given as 1.0', method: 'PATCH', table: 'profiles', query: 'id=eq.$me',
    raw: '{"onboarding_completed":1.0}', ...syntax('boolean', '1.0') },
  // Texts PostgreSQL's JSON cannot read: half of a surrogate pair, anywhere in the body.
  { name: 'a post whose title holds an unpaired high surrogate', method: 'POST', table: 'social_posts', body: post({ title: 'a\ud800b' }),
    ...refused(400, '22P02', 'invalid input syntax for type json') },
  { name: 'a post whose title holds an unpaired low surrogate', method: 'POST', table: 'social_posts', body: post({ title: 'a\udc00b' }),
    ...refused(400, '22P02', 'invalid input syntax for type json') },
  { name: 'a post whose title holds a surrogate pair', method: 'POST', table: 'social_posts', body: post({ title: 'a\ud83c\udfaeb' }),
    rows: 1, stored: { title: 'a🎮b' } },
  { name: 'a comment ending in half a pair', method: 'POST', table: 'post_comments', body: comment({ body: 'gg \ud83c' }),
    ...refused(400, '22P02', 'invalid input syntax for type json') },
  { name: 'a profile\'s connections holding an unpaired surrogate', method: 'PATCH', table: 'profiles', query: 'id=eq.$me',
    body: { connections: { discord: { name: '\udfff' } } }, ...refused(400, '22P02', 'invalid input syntax for type json') },
  { name: 'a post whose date is no date', method: 'POST', table: 'social_posts', body: post({ created_at: 'nope' }),
    ...refused(400, '22007', 'invalid input syntax for type timestamp with time zone: "nope"') },
  { name: 'a post dated the 30th of February', method: 'POST', table: 'social_posts', body: post({ created_at: '2025-02-30T00:00:00Z' }),
    ...refused(400, '22008', 'date/time field value out of range: "2025-02-30T00:00:00Z"') },
  { name: 'a post of another', method: 'POST', table: 'social_posts', body: post({ author_id: '$other' }), ...rls('social_posts') },
  { name: 'a self-follow', method: 'POST', table: 'user_follows', body: { follower_id: '$me', following_id: '$me' }, ...check('user_follows', 'user_follows_check') },
  { name: 'a follow of nobody', method: 'POST', table: 'user_follows', body: { follower_id: '$me', following_id: '$absent' },
    ...foreign('user_follows', 'user_follows_following_id_fkey') },
  { name: 'a follow given twice', method: 'POST', table: 'user_follows', body: { follower_id: '$me', following_id: '$other' }, ...unique('user_follows_pkey') },
  { name: 'an empty comment', method: 'POST', table: 'post_comments', body: comment({ body: '' }), ...check('post_comments', 'post_comments_body_check') },
  { name: 'a comment without a post', method: 'POST', table: 'post_comments', body: { author_id: '$me', body: 'gg' }, ...notNull('post_comments', 'post_id') },
  { name: 'a comment without a body', method: 'POST', table: 'post_comments', body: comment({}), ...notNull('post_comments', 'body') },
  { name: 'a comment of 321 characters', method: 'POST', table: 'post_comments', body: comment({ body: 'x'.repeat(321) }), ...check('post_comments', 'post_comments_body_check') },
  { name: 'a comment of 200 emoji', method: 'POST', table: 'post_comments', body: comment({ body: '😳'.repeat(200) }), rows: 1 },
  { name: 'a comment of 320 emoji', method: 'POST', table: 'post_comments', body: comment({ body: '🎮'.repeat(320) }), rows: 1 },
  { name: 'a comment of 321 emoji', method: 'POST', table: 'post_comments', body: comment({ body: '🎮'.repeat(321) }), ...check('post_comments', 'post_comments_body_check') },
  { name: 'a comment on a post that is not there', method: 'POST', table: 'post_comments', body: comment({ post_id: '$absent', body: 'gg' }),
    ...foreign('post_comments', 'post_comments_post_id_fkey') },
  { name: 'a bookmark of a post that is not there', method: 'POST', table: 'post_bookmarks', body: { user_id: '$me', post_id: '$absent' },
    ...foreign('post_bookmarks', 'post_bookmarks_post_id_fkey') },
  { name: 'a bookmark given twice', method: 'POST', table: 'post_bookmarks', body: { user_id: '$me', post_id: '$post' }, ...unique('post_bookmarks_pkey') },
  { name: 'a second profile row of one\'s own', method: 'POST', table: 'profiles', body: { id: '$me', username: 'me2' }, ...unique('profiles_pkey') },

  // Updates: only where a policy allows (elsewhere no row is found), and the new row obeys the same rules.
  { name: 'editing one\'s own comment\'s body', method: 'PATCH', table: 'post_comments', query: 'id=eq.$comment', body: { body: 'edited' }, rows: 0 },
  { name: 'editing one\'s own comment\'s date', method: 'PATCH', table: 'post_comments', query: 'id=eq.$comment', body: { created_at: '2020-01-01T00:00:00Z' }, rows: 0 },
  { name: 'moving one\'s like to another post', method: 'PATCH', table: 'post_likes', query: 'post_id=eq.$post&user_id=eq.$me', body: { post_id: '$mine' }, rows: 0 },
  { name: 'moving one\'s bookmark to another post', method: 'PATCH', table: 'post_bookmarks', query: 'user_id=eq.$me', body: { post_id: '$mine' }, rows: 0 },
  { name: 'moving one\'s follow to oneself', method: 'PATCH', table: 'user_follows', query: 'follower_id=eq.$me', body: { following_id: '$me' }, rows: 0 },
  { name: 'renaming one\'s own post', method: 'PATCH', table: 'social_posts', query: 'id=eq.$mine', body: { title: 'renamed' }, rows: 1, stored: { title: 'renamed' } },
  { name: 'renaming another\'s post', method: 'PATCH', table: 'social_posts', query: 'id=eq.$post', body: { title: 'mine now' }, rows: 0 },
  { name: 'handing one\'s own post to another', method: 'PATCH', table: 'social_posts', query: 'id=eq.$mine', body: { author_id: '$other' }, ...rls('social_posts') },
  { name: 'a post\'s duration changed to a word', method: 'PATCH', table: 'social_posts', query: 'id=eq.$mine', body: { duration_secs: 'long' }, ...syntax('integer', 'long') },
  { name: 'a new id for a post another has liked', method: 'PATCH', table: 'social_posts', query: 'id=eq.$mine', body: { id: '$new' },
    ...refused(409, '23503', 'update or delete on table "social_posts" violates foreign key constraint "post_likes_post_id_fkey" on table "post_likes"') },
  { name: 'a new id for a post nobody has touched', method: 'PATCH', table: 'social_posts', query: 'id=eq.$mine2', body: { id: '$new' }, rows: 1, stored: { id: '$new' } },
  { name: 'taking another\'s username', method: 'PATCH', table: 'profiles', query: 'id=eq.$me', body: { username: 'other' }, ...unique('profiles_username_key') },
  { name: 'a profile\'s name set to null', method: 'PATCH', table: 'profiles', query: 'id=eq.$me', body: { display_name: null }, ...notNull('profiles', 'display_name') },
  { name: 'a profile\'s onboarding given as a word', method: 'PATCH', table: 'profiles', query: 'id=eq.$me', body: { onboarding_completed: 'yes' },
    rows: 1, stored: { onboarding_completed: true } },
  { name: 'a profile\'s onboarding given as a number', method: 'PATCH', table: 'profiles', query: 'id=eq.$me', body: { onboarding_completed: 2 }, ...syntax('boolean', '2') },
  { name: 'a profile\'s status expiry that is no time', method: 'PATCH', table: 'profiles', query: 'id=eq.$me', body: { status_expires_at: 'soon' },
    ...refused(400, '22007', 'invalid input syntax for type timestamp with time zone: "soon"') },
  { name: 'a profile\'s connections as a text', method: 'PATCH', table: 'profiles', query: 'id=eq.$me', body: { connections: 'x' }, rows: 1, stored: { connections: 'x' } },
  { name: 'a profile moved to another id', method: 'PATCH', table: 'profiles', query: 'id=eq.$me', body: { id: '$absent' }, ...rls('profiles') },
  { name: 'a profile change of an unknown column', method: 'PATCH', table: 'profiles', query: 'id=eq.$me', body: { is_admin: true }, ...noColumn('profiles', 'is_admin') },
  { name: 'a profile change that is a list', method: 'PATCH', table: 'profiles', query: 'id=eq.$me', body: [{ bio: 'x' }], ...refused(400, 'PGRST102', 'Empty or invalid json') },
  { name: 'a change of three posts asked for as one', method: 'PATCH', table: 'social_posts', query: 'author_id=eq.$me', single: true, body: { title: 'same' }, ...notOne },
  { name: 'a change of no post asked for as one', method: 'PATCH', table: 'social_posts', query: 'id=eq.$absent', single: true, body: { title: 'same' }, ...notOne },
  { name: 'a change of one post asked for as one', method: 'PATCH', table: 'social_posts', query: 'id=eq.$mine', single: true, body: { title: 'one' }, rows: 1, stored: { title: 'one' } },
  { name: 'a change without a session', as: null, method: 'PATCH', table: 'profiles', query: 'id=eq.$me', body: { bio: 'x' }, ...anonymous('profiles') },

  // Deletes: only where a policy allows, and a post takes the rows that name it along.
  { name: 'deleting one\'s own profile', method: 'DELETE', table: 'profiles', query: 'id=eq.$me', rows: 0 },
  { name: 'deleting another\'s post', method: 'DELETE', table: 'social_posts', query: 'id=eq.$post', rows: 0 },
  { name: 'deleting another\'s like', method: 'DELETE', table: 'post_likes', query: 'user_id=eq.$other', rows: 0 },
  { name: 'deleting one\'s own post takes its likes along', method: 'DELETE', table: 'social_posts', query: 'id=eq.$mine', rows: 1,
    left: { social_posts: 3, post_likes: 1 } },
  { name: 'deleting a post takes its comments and bookmarks along', as: '$other', method: 'DELETE', table: 'social_posts', query: 'id=eq.$post', rows: 1,
    left: { post_likes: 1, post_comments: 0, post_bookmarks: 0 } },
  { name: 'deleting one\'s own comment', method: 'DELETE', table: 'post_comments', query: 'id=eq.$comment', rows: 1, left: { post_comments: 0 } },
  { name: 'deleting three posts asked for as one', method: 'DELETE', table: 'social_posts', query: 'author_id=eq.$me', single: true, ...notOne },
  { name: 'deleting without a session', as: null, method: 'DELETE', table: 'post_likes', query: 'user_id=eq.$me', ...anonymous('post_likes') },
];

// Requests of the page's other services that their hosted counterparts refuse; the local backend
// answers these alone (PostgreSQL runs neither sign-ups nor the bucket).
const SERVICE_CASES = [
  { name: 'an e-mail of blanks', signUp: { email: '   ', password: 'secret1' }, status: 400, code: 'validation_failed' },
  { name: 'an e-mail that is an object', signUp: { email: { a: 1 }, password: 'secret1' }, status: 400, code: 'bad_json' },
  { name: 'a password that is a number', signUp: { email: 'n@example.test', password: 1234567 }, status: 400, code: 'bad_json' },
  { name: 'sign-up data that is a list', signUp: { email: 'l@example.test', password: 'secret1', data: ['x'] }, status: 400, code: 'bad_json' },
  { name: 'an object named by a folder alone', object: '$me/', status: '400', code: 'InvalidKey' },
  { name: 'an object whose name has an empty part', object: '$me//clip.mp4', status: '400', code: 'InvalidKey' },
];

// A case's texts with "$name" replaced by the ids of `users` ({me, other}) and IDS.
function bind(value, users) {
  const ids = { ...IDS, ...users };
  return JSON.parse(JSON.stringify(value).replace(/\$(\w+)/g, (whole, name) => (Object.hasOwn(ids, name) ? ids[name] : whole)));
}

module.exports = { WRITE_CASES, SERVICE_CASES, FIXTURE, IDS, bind };
