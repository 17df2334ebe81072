// Reads that the hosted schema and the local backend must answer alike: rows embedded in a select
// obey the same read rules as a direct select of their table. "$me", "$other" and "$post" stand for
// two users and the other user's post, which both users have liked and bookmarked; `as` is the
// caller (null: no session), `owners` the embedded rows' users it sees.
'use strict';
const READ_CASES = [
  { name: 'bookmarks embedded in a post, as one who saved it', as: '$me', embed: 'post_bookmarks', owners: ['$me'] },
  { name: 'bookmarks embedded in a post, as its author', as: '$other', embed: 'post_bookmarks', owners: ['$other'] },
  { name: 'bookmarks embedded in a post, without a session', as: null, embed: 'post_bookmarks', owners: [] },
  { name: 'likes embedded in a post are public', as: null, embed: 'post_likes', owners: ['$me', '$other'] },
];
module.exports = { READ_CASES };
