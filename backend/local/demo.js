// The demo's creators, posts, likes, comments and follows.
'use strict';

// A few creators with posts, likes, comments and follows for a fresh local backend (`--seed demo`).
function demoSeed(now = Date.now()) {
  const at = (minutesAgo) => new Date(now - minutesAgo * 60000).toISOString();
  const ids = ['nova', 'rift', 'kairo', 'lumen'].map((name, i) => [name, `00000000-0000-4000-8000-00000000000${i + 1}`]);
  const id = Object.fromEntries(ids);
  const games = { nova: 'VALORANT', rift: 'Counter-Strike 2', kairo: 'Roblox', lumen: 'Apex Legends' };
  return {
    profiles: ids.map(([name, uid], i) => ({
      id: uid, username: name, display_name: name[0].toUpperCase() + name.slice(1), favorite_game: games[name],
      bio: `Clipping ${games[name]} on Pelko.`, banner_color: ['#8b5cf6', '#ff4655', '#38bdf8', '#22d3a0'][i],
      presence_state: ['online', 'idle', 'dnd', 'online'][i], created_at: at(100000 - i),
      connections: i === 0 ? { twitch: name, discord: `${name}#0001` } : {},
    })),
    social_posts: [
      { id: '10000000-0000-4000-8000-000000000001', author_id: id.nova, title: 'Ascent A-Site 1v4 Retake', caption: 'Comms off, crosshair on.',
        game_tag: 'VALORANT', duration_secs: 30, resolution_label: '1440p • 120 FPS • NVENC', views_count: 412, created_at: at(90) },
      { id: '10000000-0000-4000-8000-000000000002', author_id: id.rift, title: 'Mirage smoke one-way', caption: '',
        game_tag: 'Counter-Strike 2', duration_secs: 30, resolution_label: '1080p • 60 FPS • NVENC', views_count: 88, created_at: at(60) },
      { id: '10000000-0000-4000-8000-000000000003', author_id: id.kairo, title: 'Obby speedrun PB', caption: 'New route!',
        game_tag: 'Roblox', duration_secs: 30, resolution_label: '1080p • 60 FPS • NVENC', views_count: 23, created_at: at(30) },
    ],
    post_likes: [
      { post_id: '10000000-0000-4000-8000-000000000001', user_id: id.rift, created_at: at(80) },
      { post_id: '10000000-0000-4000-8000-000000000001', user_id: id.kairo, created_at: at(70) },
    ],
    post_comments: [
      { post_id: '10000000-0000-4000-8000-000000000001', author_id: id.lumen, body: 'that flick 😳', created_at: at(75) },
      { post_id: '10000000-0000-4000-8000-000000000002', author_id: id.nova, body: 'saving this lineup', created_at: at(50) },
    ],
    user_follows: [
      { follower_id: id.rift, following_id: id.nova, created_at: at(200) },
      { follower_id: id.lumen, following_id: id.nova, created_at: at(150) },
    ],
  };
}

module.exports = { demoSeed };
