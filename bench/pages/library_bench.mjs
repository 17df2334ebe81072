// The Library tab with 1,000 clips in Chromium (stand-in bridge): time from the listing's reply to
// the first screen of cards painted (goal: p50 <= 300 ms). Each run is a fresh page that has booted;
// the listing is answered when the Library tab is entered.
//   node bench/pages/library_bench.mjs [runs]   (default 9; PELKO_PAGES_DIR to use built pages)
import { loadavg } from 'node:os';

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

// Resolves, in the page, with the time the first cards were painted: the paint time Chromium
// reports (element timing) for the last title of the first screen, marked before its first frame.
function firstScreenPainted() {
  return new Promise((resolve) => {
    const grid = document.getElementById('clip-grid');
    const observer = new MutationObserver(() => {
      if (!grid.querySelector('article.clip-card')) return;
      observer.disconnect();
      window.__benchBuiltAt = performance.now();
      const box = grid.getBoundingClientRect();
      const onScreen = [...grid.querySelectorAll('article.clip-card')].filter((card) => card.getBoundingClientRect().top < box.bottom);
      onScreen.at(-1).querySelector('.clip-title').setAttribute('elementtiming', 'first-screen');
      new PerformanceObserver((list, self) => {
        const entry = list.getEntries().find((e) => e.identifier === 'first-screen');
        if (!entry) return;
        self.disconnect();
        resolve({ paintedAt: entry.renderTime || entry.loadTime, visible: onScreen.length, cards: grid.children.length });
      }).observe({ type: 'element', buffered: true });
    });
    observer.observe(grid, { childList: true });
    document.querySelector('.rail-btn[data-tab="library"]').click();
  });
}

// The machine's load beside the figures: on a busy machine the wall times stretch.
const load = () => loadavg().map((n) => n.toFixed(1)).join(' ');
const loadBefore = load();
const browser = await launchBrowser();
const times = [];
const built = [];
const cpu = [];
// CPU time of the browser's renderer and GPU processes, in ms: on a loaded machine the wall
// times stretch, this much less.
const systemInfo = await browser.newBrowserCDPSession();
async function pageCpuMs() {
  const { processInfo } = await systemInfo.send('SystemInfo.getProcessInfo');
  return processInfo.filter((p) => p.type === 'renderer' || p.type === 'GPU').reduce((n, p) => n + p.cpuTime * 1000, 0);
}
try {
  for (let i = 0; i < runs; i += 1) {
    const p = await openPage(browser, { clock: false, standInLog: false, replies: { list_saved_clips: { fn: '(a, f) => ({ folder_path: f.clipsFolder, total_bytes: 0, clips: [] })' } } });
    await p.boot();
    await p.page.evaluate((fn) => window.__pelkoStandIn.handle('list_saved_clips', fn), LISTING_FN);
    const cpuBefore = await pageCpuMs();
    const seen = await p.page.evaluate(firstScreenPainted);
    cpu.push(await pageCpuMs() - cpuBefore);
    const listingAt = await p.page.evaluate(() => window.__benchListingAt);
    if (seen.visible < 8) throw new Error(`run ${i}: no first screen of cards: ${JSON.stringify(seen)}`);
    await p.until((n) => document.querySelectorAll('#clip-grid article.clip-card').length === n, CLIPS, 60000);
    times.push(seen.paintedAt - listingAt);
    built.push((await p.page.evaluate(() => window.__benchBuiltAt)) - listingAt);
    if (i === 0) console.log(`when the first screen showed: cards in the grid ${seen.cards}, on the first screen ${seen.visible}`);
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
console.log(`load average (1, 5, 15 min): ${loadBefore} before the runs, ${load()} after`);
report(`listing reply -> first screen of ${CLIPS} cards painted`, times, GOAL_MS);
report('  of it: listing reply -> grid filled', built, 0);
report('renderer + GPU CPU time from the click until the paint is reported', cpu, 0);
