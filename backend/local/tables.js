// The tables of the hosted schema (schema.sql) as the local backend keeps them: their columns and
// types, keys, foreign keys, checks, owners, which writes their policies allow, and the defaults a
// new row takes.
'use strict';
const crypto = require('node:crypto');

// owner: the column that must equal the caller's id for writes; privateRead: reads see own rows
// only; update/remove: whether a policy lets the owner change or delete rows (without one, such a
// request finds no row); refs: column -> [referenced table, constraint], the key referenced being
// the table's `id`; checks: [constraint, test of a row].
const TABLES = {
  profiles: { owner: 'id', key: ['id'], update: true, remove: false, unique: [['username', 'profiles_username_key']] },
  social_posts: { owner: 'author_id', key: ['id'], update: true, remove: true,
    refs: { author_id: ['profiles', 'social_posts_author_id_fkey'] } },
  post_likes: { owner: 'user_id', key: ['post_id', 'user_id'], update: false, remove: true,
    refs: { post_id: ['social_posts', 'post_likes_post_id_fkey'], user_id: ['profiles', 'post_likes_user_id_fkey'] } },
  post_comments: { owner: 'author_id', key: ['id'], update: false, remove: true,
    refs: { post_id: ['social_posts', 'post_comments_post_id_fkey'], author_id: ['profiles', 'post_comments_author_id_fkey'] },
    // char_length counts characters (code points), not UTF-16 units
    checks: [['post_comments_body_check', (row) => [...row.body].length >= 1 && [...row.body].length <= 320]] },
  post_bookmarks: { owner: 'user_id', key: ['user_id', 'post_id'], privateRead: true, update: false, remove: true,
    refs: { user_id: ['profiles', 'post_bookmarks_user_id_fkey'], post_id: ['social_posts', 'post_bookmarks_post_id_fkey'] } },
  user_follows: { owner: 'follower_id', key: ['follower_id', 'following_id'], update: false, remove: true,
    refs: { follower_id: ['profiles', 'user_follows_follower_id_fkey'], following_id: ['profiles', 'user_follows_following_id_fkey'] },
    checks: [['user_follows_check', (row) => row.follower_id !== row.following_id]] },
};

// Columns of each table as the hosted schema has them: its type, "?" when it may be null.
const COLUMNS = {
  profiles: { id: 'uuid', username: 'text?', display_name: 'text', avatar_url: 'text', banner_url: 'text',
    banner_color: 'text', bio: 'text', favorite_game: 'text', auth_provider: 'text', discord_handle: 'text',
    connections: 'jsonb', presence_state: 'text', status_text: 'text', status_emoji: 'text',
    status_expires_at: 'timestamptz?', onboarding_completed: 'boolean', created_at: 'timestamptz', updated_at: 'timestamptz' },
  social_posts: { id: 'uuid', author_id: 'uuid', title: 'text', caption: 'text', game_tag: 'text', video_url: 'text',
    duration_secs: 'integer', resolution_label: 'text', views_count: 'integer', created_at: 'timestamptz' },
  post_likes: { post_id: 'uuid', user_id: 'uuid', created_at: 'timestamptz' },
  post_comments: { id: 'uuid', post_id: 'uuid', author_id: 'uuid', body: 'text', created_at: 'timestamptz' },
  post_bookmarks: { user_id: 'uuid', post_id: 'uuid', created_at: 'timestamptz' },
  user_follows: { follower_id: 'uuid', following_id: 'uuid', created_at: 'timestamptz' },
};
const hasColumn = (table, column) => Object.hasOwn(COLUMNS[table], column);
// The foreign keys that point at each table, as [referring table, column, constraint]: every one
// deletes its rows with the row they name (on delete cascade).
const REFERRERS = Object.fromEntries(Object.keys(TABLES).map((table) => [table,
  Object.entries(TABLES).flatMap(([from, spec]) => Object.entries(spec.refs || {})
    .filter(([, [to]]) => to === table).map(([column, [, constraint]]) => [from, column, constraint]))]));

const now = () => new Date().toISOString();
const PROFILE_DEFAULTS = () => ({
  username: null, display_name: '', avatar_url: '', banner_url: '', banner_color: '#8b5cf6', bio: '',
  favorite_game: 'VALORANT', auth_provider: 'email', discord_handle: '', connections: {},
  presence_state: 'online', status_text: '', status_emoji: '🎮', status_expires_at: null,
  onboarding_completed: true, created_at: now(), updated_at: now(),
});
const ROW_DEFAULTS = {
  profiles: PROFILE_DEFAULTS,
  social_posts: () => ({ id: crypto.randomUUID(), title: '', caption: '', game_tag: '', video_url: '',
    duration_secs: 0, resolution_label: '', views_count: 0, created_at: now() }),
  post_likes: () => ({ created_at: now() }),
  post_comments: () => ({ id: crypto.randomUUID(), created_at: now() }),
  post_bookmarks: () => ({ created_at: now() }),
  user_follows: () => ({ created_at: now() }),
};

// A row's primary key as one text, the key the store files it under.
const rowKey = (table, row) => JSON.stringify(TABLES[table].key.map((column) => row[column] ?? null));

module.exports = { TABLES, COLUMNS, REFERRERS, PROFILE_DEFAULTS, ROW_DEFAULTS, hasColumn, rowKey };
