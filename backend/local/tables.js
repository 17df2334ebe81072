// The tables of the hosted schema (schema.sql) as the local backend keeps them: their columns,
// keys, owners and the defaults a new row takes.
'use strict';
const crypto = require('node:crypto');

// owner: the column that must equal the caller's id for writes; privateRead: reads see own rows only.
const TABLES = {
  profiles: { owner: 'id', key: ['id'], unique: [['username', 'profiles_username_key']] },
  social_posts: { owner: 'author_id', key: ['id'], refs: { author_id: 'social_posts_author_id_fkey' } },
  post_likes: { owner: 'user_id', key: ['post_id', 'user_id'] },
  post_comments: { owner: 'author_id', key: ['id'], refs: { author_id: 'post_comments_author_id_fkey' } },
  post_bookmarks: { owner: 'user_id', key: ['user_id', 'post_id'], privateRead: true },
  user_follows: { owner: 'follower_id', key: ['follower_id', 'following_id'] },
};

// Columns of each table as the hosted schema has them.
const COLUMNS = {
  profiles: ['id', 'username', 'display_name', 'avatar_url', 'banner_url', 'banner_color', 'bio', 'favorite_game',
    'auth_provider', 'discord_handle', 'connections', 'presence_state', 'status_text', 'status_emoji',
    'status_expires_at', 'onboarding_completed', 'created_at', 'updated_at'],
  social_posts: ['id', 'author_id', 'title', 'caption', 'game_tag', 'video_url', 'duration_secs', 'resolution_label',
    'views_count', 'created_at'],
  post_likes: ['post_id', 'user_id', 'created_at'],
  post_comments: ['id', 'post_id', 'author_id', 'body', 'created_at'],
  post_bookmarks: ['user_id', 'post_id', 'created_at'],
  user_follows: ['follower_id', 'following_id', 'created_at'],
};
const CHILDREN = { social_posts: ['post_likes', 'post_comments', 'post_bookmarks'] };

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

module.exports = { TABLES, COLUMNS, CHILDREN, PROFILE_DEFAULTS, ROW_DEFAULTS, rowKey };
