// Social feed bench: drawing a feed of 50 posts with likes and comments in chromium (p50 must
// stay within 100 ms), and a whole reload against the local backend holding 10,000 follow rows.
//   node bench/pages/social_feed_bench.mjs [runs]   (default 25; PELKO_PAGES_DIR to use built pages)
// Exits 1 when the drawing's p50 is over the bound.
import { launchBrowser, openPage } from '../../ui/test/support/harness.mjs';
import { SB_SESSION_STORAGE_KEY, startSocialBackend } from '../../ui/test/support/social-backend.mjs';

const RUNS = Number(process.argv[2]) || 25;
const RENDER_P50_BOUND_MS = 100;

const id = (prefix, n) => `${prefix}-0000-4000-8000-${String(n).padStart(12, '0')}`;
const now = Date.now();
const at = (minutesAgo) => new Date(now - minutesAgo * 60000).toISOString();

function seedRows() {
  const profiles = Array.from({ length: 60 }, (_, i) => ({ id: id('00000000', i), username: `creator${i}`,
    display_name: `Creator ${i}`, favorite_game: 'VALORANT', bio: 'Clipping every night.', created_at: at(100000 - i),
    connections: { twitch: `creator${i}`, steam: `creator${i}` }, status_text: i % 3 ? '' : 'ranked grind', status_expires_at: at(-90) }));
  const posts = Array.from({ length: 50 }, (_, i) => ({ id: id('10000000', i), author_id: profiles[i % 60].id,
    title: `Clutch round ${i}`, caption: 'Comms and settings in the comments.', game_tag: ['VALORANT', 'Roblox', 'Counter-Strike 2'][i % 3],
    duration_secs: 30, resolution_label: '1080p • 60 FPS • NVENC', views_count: i * 13, created_at: at(i) }));
  const likes = posts.flatMap((p, i) => Array.from({ length: 12 }, (_, k) => ({ post_id: p.id, user_id: profiles[(i + k + 1) % 60].id, created_at: at(i) })));
  const comments = posts.flatMap((p, i) => Array.from({ length: 6 }, (_, k) => ({ id: id('20000000', i * 10 + k), post_id: p.id,
    author_id: profiles[(i + k + 7) % 60].id, body: `nice one #${k}`, created_at: at(i) })));
  const follows = Array.from({ length: 10000 }, (_, n) => ({ follower_id: id('30000000', Math.floor(n / 100)),
    following_id: n % 100 < 60 ? profiles[n % 100].id : id('40000000', n % 100), created_at: at(n % 500) }));
  return { profiles, social_posts: posts, post_likes: likes, post_comments: comments, user_follows: follows };
}

const percentile = (values, q) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
};

const sb = await startSocialBackend();
sb.backend.seed(seedRows());
const browser = await launchBrowser();
let failed = false;
try {
  const p = await openPage(browser, { clock: false, social: sb,
    storage: { [SB_SESSION_STORAGE_KEY]: JSON.stringify(sb.session) } });
  await p.boot();
  await p.until(() => document.querySelectorAll('#soc-feed-list .soc-post').length === 50, null, 60000);
  const render = [];
  const reload = [];
  for (let i = 0; i < RUNS; i += 1) {
    const run = await p.page.evaluate(() => new Promise((resolve) => {
      performance.clearMeasures('pelko:social-render');
      const t0 = performance.now();
      document.getElementById('btn-soc-refresh').click();
      const tick = () => {
        const m = performance.getEntriesByName('pelko:social-render')[0];
        if (m) resolve({ render: m.duration, reload: m.startTime + m.duration - t0 });
        else setTimeout(tick, 2);
      };
      tick();
    }));
    render.push(run.render);
    reload.push(run.reload);
  }
  const cards = await p.page.evaluate(() => document.querySelectorAll('#soc-feed-list .soc-post').length);
  const fmt = (v) => v.toFixed(1);
  console.log(`social feed: ${cards} posts, 600 likes, 300 comments, 10000 follow rows, ${RUNS} runs`);
  console.log(`  drawing   p50 ${fmt(percentile(render, 0.5))} ms  p95 ${fmt(percentile(render, 0.95))} ms  (bound p50 <= ${RENDER_P50_BOUND_MS} ms)`);
  console.log(`  reload    p50 ${fmt(percentile(reload, 0.5))} ms  p95 ${fmt(percentile(reload, 0.95))} ms  (requests to the local backend and drawing)`);
  failed = percentile(render, 0.5) > RENDER_P50_BOUND_MS || cards !== 50;
  await p.close();
} finally {
  await browser.close();
  await sb.close();
}
process.exit(failed ? 1 : 0);
