// The background scene as drawn (each glow only inside its own box, the dot matrix's opacity in
// its dots) against the scene as the look states it (glows over the whole window, the dots at
// opacity 0.55): the same picture at several window sizes.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { launchBrowser, openPage } from '../support/harness.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(() => browser?.close());

// The scene's background and dot matrix as the look states them.
const AS_STATED = `.pelko-bg-scene { background:
  radial-gradient(62% 52% at 14% 0%, rgba(139, 92, 246, 0.22), transparent 66%),
  radial-gradient(54% 46% at 88% 6%, rgba(56, 189, 248, 0.16), transparent 64%),
  radial-gradient(50% 42% at 50% 100%, rgba(168, 85, 247, 0.12), transparent 68%),
  linear-gradient(165deg, #070510 0%, #090714 52%, #06050d 100%) !important; }
  .pbg-grid { opacity: 0.55 !important;
    background-image: radial-gradient(circle, rgba(196, 181, 253, 0.14) 1px, transparent 1px) !important; }`;
// Only the scene's own background and its dots show.
const SCENE_ONLY = '.pelko-bg-scene > :not(.pbg-grid), body > :not(.pelko-bg-scene) { display: none !important; }';

// The largest difference of any channel of any pixel between two PNGs, and how many pixels
// differ by more than one level, read back in the page.
async function difference(page, a, b) {
  return page.evaluate(async ([first, second]) => {
    const pixels = async (base64) => {
      const img = new Image();
      img.src = `data:image/png;base64,${base64}`;
      await img.decode();
      const canvas = new OffscreenCanvas(img.width, img.height);
      const ctx = canvas.getContext('2d');
      ctx.drawImage(img, 0, 0);
      return ctx.getImageData(0, 0, img.width, img.height).data;
    };
    const [x, y] = [await pixels(first), await pixels(second)];
    let max = 0;
    let over = 0;
    for (let i = 0; i < x.length; i += 4) {
      const d = Math.max(Math.abs(x[i] - y[i]), Math.abs(x[i + 1] - y[i + 1]), Math.abs(x[i + 2] - y[i + 2]));
      max = Math.max(max, d);
      if (d > 1) over += 1;
    }
    return { max, over, length: x.length };
  }, [a.toString('base64'), b.toString('base64')]);
}

test('the background scene as drawn is the scene as the look states it', async () => {
  for (const viewport of [{ width: 1360, height: 860 }, { width: 1020, height: 660 }, { width: 1920, height: 1040 }]) {
    const p = await openPage(browser, { gate: 'locked', viewport });
    await p.page.addStyleTag({ content: SCENE_ONLY });
    const drawn = await p.page.screenshot();
    await p.page.addStyleTag({ content: AS_STATED });
    const stated = await p.page.screenshot();
    const { max, over, length } = await difference(p.page, drawn, stated);
    assert.equal(length, viewport.width * viewport.height * 4);
    // Rounding alone: the dots' alpha is rounded once instead of twice.
    assert.ok(max <= 2 && over <= 10, `${viewport.width}x${viewport.height}: max ${max}, ${over} pixels over one level`);
    await p.close();
  }
});
