// The export's own filter against Chromium's: Chromium applies the 2D context's `filter`, so its
// pixels are the reference for what the export draws where the web view ignores it.
import assert from 'node:assert/strict';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, test } from 'node:test';
import { build } from 'esbuild';

import { launchBrowser } from '../support/harness.mjs';

const uiDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
let browser;
let page;

before(async () => {
  const bundle = await build({
    entryPoints: [path.join(uiDir, 'src/main/editor/canvas-filter.js')], bundle: true, format: 'iife',
    globalName: 'canvasFilter', write: false,
  });
  browser = await launchBrowser();
  page = await browser.newPage();
  await page.setContent('<!doctype html><body></body>');
  await page.addScriptTag({ content: bundle.outputFiles[0].text });
});
after(async () => {
  await browser?.close();
});

// Draws a test picture (hues across, light to dark down, a white and a black bar) into a frame
// of black with both filters, and returns how far apart each channel of each pixel came out.
const compare = (filter) => page.evaluate((text) => {
  const W = 200, H = 130, X = 20, Y = 20, w = 160, h = 90;
  const source = document.createElement('canvas');
  source.width = w;
  source.height = h;
  const s = source.getContext('2d');
  for (let y = 0; y < h; y++) {
    for (let x = 0; x < w; x++) {
      s.fillStyle = y < 8 ? '#fff' : y > h - 8 ? '#000' : `hsl(${(x / w) * 360} ${30 + (x % 40) * 1.75}% ${90 - (y / h) * 80}%)`;
      s.fillRect(x, y, 1, 1);
    }
  }
  const frame = (draw) => {
    const c = document.createElement('canvas');
    c.width = W;
    c.height = H;
    const ctx = c.getContext('2d');
    ctx.fillStyle = '#000';
    ctx.fillRect(0, 0, W, H);
    ctx.save();
    draw(ctx);
    ctx.restore();
    return ctx.getImageData(0, 0, W, H).data;
  };
  const theirs = frame((ctx) => {
    ctx.filter = text;
    ctx.drawImage(source, X, Y, w, h);
  });
  const ours = frame((ctx) => canvasFilter.drawFilteredImage(ctx, source, X, Y, w, h, canvasFilter.compileCanvasFilter(text)));
  const plain = frame((ctx) => ctx.drawImage(source, X, Y, w, h));
  const apart = (a, b) => {
    let max = 0, sum = 0, n = 0;
    for (let i = 0; i < a.length; i += 4) {
      for (let c = 0; c < 3; c++) {
        const d = Math.abs(a[i + c] - b[i + c]);
        max = Math.max(max, d);
        sum += d;
        n++;
      }
    }
    return { max, mean: sum / n };
  };
  // the reference must differ from the unfiltered picture, or there is nothing to compare
  return { ...apart(ours, theirs), filtered: apart(theirs, plain).max > 20 };
}, filter);

// [filter list, largest difference of a channel, mean difference]: a long chain of steps comes out
// a few levels apart, as Chromium rounds to 8 bits between its steps; box blurs a few levels off
// a Gaussian. Without a blur, a blur(1.5px) is 70 levels off (mean 2.2).
const CASES = [
  ['contrast(1.16) saturate(0.88) sepia(0.14)', 3, 0.6],
  ['grayscale(1) contrast(1.28) brightness(0.96)', 3, 0.6],
  ['saturate(0.75) hue-rotate(14deg) contrast(1.1)', 3, 0.6],
  ['sepia(0.28) saturate(1.25) brightness(1.04)', 3, 0.6],
  ['contrast(0.88) brightness(0.95) saturate(0.82)', 3, 0.6],
  ['hue-rotate(-22.0deg) brightness(1.25) contrast(1.13)', 3, 0.6],
  ['brightness(1.150) contrast(1.300) saturate(1.400) sepia(0.300) hue-rotate(11.0deg) saturate(1.42) contrast(1.12)', 8, 0.7],
  ['blur(1.5px)', 12, 1.2],
  ['blur(4.0px)', 12, 1.2],
  ['blur(14px)', 12, 1.8],
  ['contrast(1.16) saturate(0.88) sepia(0.14) blur(9.0px)', 12, 1.2],
];

test("the export's filter gives Chromium's pixels for the looks, a grade and blurs", async () => {
  for (const [filter, maxAllowed, meanAllowed] of CASES) {
    const { max, mean, filtered } = await compare(filter);
    assert.ok(filtered, `Chromium did not apply ${filter}`);
    assert.ok(max <= maxAllowed && mean <= meanAllowed, `${filter}: max ${max}, mean ${mean.toFixed(2)}`);
  }
});
