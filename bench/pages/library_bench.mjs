// The Library tab with 1,000 clips in Chromium (stand-in bridge): time from the listing's reply to
// the first screen of cards painted (goal: p50 <= 300 ms). Each run is a fresh page that has booted;
// the listing is answered when the Library tab is entered.
//   node bench/pages/library_bench.mjs [runs]   (default 9; PELKO_PAGES_DIR to use built pages)
import { launchBrowser, openPage } from '../../ui/test/support/harness.mjs';

const CLIPS = 1000;
const GOAL_MS = 300;
const runs = Math.max(1, Number(process.argv[2]) || 9);

// A listing like a well-used clips folder: newest first, mixed names, sizes and formats.
const LISTING_FN = `(args, fake) => {
  const clips = [];
  for (let i = 0; i < ${CLIPS}; i += 1) {
    const kind = ['Clip_30s_', 'Recording_', 'Edited_'][i % 3];
    const ext = i % 7 === 0 ? 'webm' : 'mp4';
    const ms = 1765000000000 - i * 60000;
    clips.push({ file_name: kind + ms + '.' + ext, file_path: fake.clipsFolder + '/' + kind + ms + '.' + ext,
      size_bytes: 20000000 + i * 1000, modified_unix_ms: ms, duration_secs: ext === 'webm' ? 0 : 30,
      width: i % 5 ? 1920 : 2560, height: i % 5 ? 1080 : 1440, fps: i % 2 ? 60 : 30 });
  }
  window.__benchListingAt = performance.now();
  return { folder_path: fake.clipsFolder, total_bytes: clips.reduce((n, c) => n + c.size_bytes, 0), clips };
}`;

// Resolves, in the page, with the time the first cards were painted: the frame after the grid
// filled, once that frame's paint is over.
function firstScreenPainted() {
  return new Promise((resolve) => {
    const grid = document.getElementById('clip-grid');
    const observer = new MutationObserver(() => {
      if (!grid.querySelector('article.clip-card')) return;
      observer.disconnect();
      window.__benchBuiltAt = performance.now();
      requestAnimationFrame(() => setTimeout(() => {
        const visible = [...grid.querySelectorAll('article.clip-card')]
          .filter((card) => card.getBoundingClientRect().top < innerHeight).length;
        resolve({ paintedAt: performance.now(), visible, cards: grid.children.length });
      }, 0));
    });
    observer.observe(grid, { childList: true });
    document.querySelector('.rail-btn[data-tab="library"]').click();
  });
}

const browser = await launchBrowser();
const times = [];
const built = [];
try {
  for (let i = 0; i < runs; i += 1) {
    const p = await openPage(browser, { clock: false, standInLog: false, replies: { list_saved_clips: { fn: '(a, f) => ({ folder_path: f.clipsFolder, total_bytes: 0, clips: [] })' } } });
    await p.boot();
    await p.page.evaluate((fn) => window.__pelkoStandIn.handle('list_saved_clips', fn), LISTING_FN);
    const seen = await p.page.evaluate(firstScreenPainted);
    const listingAt = await p.page.evaluate(() => window.__benchListingAt);
    if (seen.cards !== CLIPS || seen.visible < 1) throw new Error(`run ${i}: ${JSON.stringify(seen)}`);
    times.push(seen.paintedAt - listingAt);
    built.push((await p.page.evaluate(() => window.__benchBuiltAt)) - listingAt);
    if (i === 0) console.log(`cards in the grid ${seen.cards}, on the first screen ${seen.visible}`);
    await p.close();
  }
} finally {
  await browser.close();
}
function report(what, ms, goal) {
  ms.sort((a, b) => a - b);
  const p50 = ms[Math.floor(ms.length / 2)];
  console.log(`${what.padEnd(48)} runs ${ms.length}  p50 ${p50.toFixed(1)} ms  min ${ms[0].toFixed(1)} ms  ` +
    `max ${ms.at(-1).toFixed(1)} ms${goal ? `  (goal <= ${goal} ms)` : ''}`);
}
report(`listing reply -> first screen of ${CLIPS} cards painted`, times, GOAL_MS);
report('  of it: listing reply -> grid filled', built, 0);
