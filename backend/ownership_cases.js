// Writes as another user that the hosted schema and the local backend must both refuse:
// "$me", "$other" and "$post" stand for the caller, another user and the other user's post.
'use strict';
const OWNERSHIP_CASES = [
  { name: "another's profile", table: 'profiles', row: { id: '$other', username: 'x' } },
  { name: "another's post", table: 'social_posts', row: { author_id: '$other', title: 'x' } },
  { name: "another's like", table: 'post_likes', row: { user_id: '$other', post_id: '$post' } },
  { name: "another's bookmark", table: 'post_bookmarks', row: { user_id: '$other', post_id: '$post' } },
  { name: "another's follow", table: 'user_follows', row: { follower_id: '$other', following_id: '$me' } },
  { name: "another's comment", table: 'post_comments', row: { author_id: '$other', post_id: '$post', body: 'x' } },
  { name: "another's storage folder", table: 'storage', row: { name: '$other/a.png' } },
];
module.exports = { OWNERSHIP_CASES };
