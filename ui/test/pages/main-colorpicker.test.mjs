// The colour picker popover in Chromium: its own markup and styles with the widgets bundled on
// their own (the page's callers arrive later), opened at a test trigger.
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, describe, test } from 'node:test';

import esbuild from 'esbuild';

import { artifactsDir, launchBrowser } from '../support/harness.mjs';

const main = path.join(path.dirname(fileURLToPath(import.meta.url)), '../../src/main');
let browser;
let html;
before(async () => {
  browser = await launchBrowser();
  const entry = `import * as cp from './widgets/colorpicker.js';
    import { initGlassDropdowns } from './widgets/dropdown.js';
    initGlassDropdowns(); cp.initGlassColorPicker(); window.cp = cp;`;
  const js = (await esbuild.build({ stdin: { contents: entry, resolveDir: main }, bundle: true, format: 'iife', write: false }))
    .outputFiles[0].text;
  const css = (await Promise.all(['00-tokens.css', '10-base.css', '70-glass-dropdown.css', '71-glass-color-picker.css']
    .map((f) => readFile(path.join(main, 'css', f), 'utf8')))).join('\n');
  const markup = await readFile(path.join(main, 'html/70-glass-popovers.html'), 'utf8');
  html = `<!doctype html><html><head><style>${css}</style></head><body style="height:800px">
    <button id="trig" style="position:absolute;left:40px;top:40px">colour</button>
    <button id="trig2" style="position:absolute;left:300px;top:40px">other</button>
    <select class="glass-select" id="sel" style="position:absolute;left:40px;top:500px"><option>a</option><option>b</option></select>
    ${markup}<script>${js}</script></body></html>`;
});
after(() => browser?.close());

async function openFixture() {
  const page = await browser.newPage({ viewport: { width: 900, height: 700 } });
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  await page.setContent(html);
  await page.evaluate(() => {
    window.reported = [];
    window.openAt = (id, hex) => window.cp.openGlassColorPicker(document.getElementById(id), hex, (c) => window.reported.push(c));
  });
  const state = () => page.evaluate(() => ({
    open: !document.getElementById('glass-color-popover').hidden,
    field: document.getElementById('gcp-hex-input').value,
    reported: window.reported,
    triggers: [...document.querySelectorAll('.picker-open')].map((el) => el.id),
  }));
  return { page, errors, state };
}

describe('colour picker', () => {
  test('opening shows the colour and reports nothing; typing reports at the sixth digit; swatches report their value', async () => {
    const { page, errors, state } = await openFixture();
    await page.evaluate(() => window.openAt('trig', '#abc'));
    assert.deepEqual(await state(), { open: true, field: '#AABBCC', reported: [], triggers: ['trig'] });
    await page.evaluate(() => window.openAt('trig2', 'junk'));
    assert.deepEqual(await state(), { open: true, field: '#F4F4F5', reported: [], triggers: ['trig2'] });
    await page.screenshot({ path: path.join(artifactsDir(), 'pages-main-colorpicker.png') });

    await page.fill('#gcp-hex-input', '');
    await page.type('#gcp-hex-input', 'a1b2c');
    assert.deepEqual((await state()).reported, []);
    await page.type('#gcp-hex-input', '3');
    assert.deepEqual((await state()).reported, ['#a1b2c3']);
    await page.fill('#gcp-hex-input', '#12');
    await page.click('.gcp-swatch-btn[data-color="#22c55e"]');
    const st = await state();
    assert.deepEqual(st.reported, ['#a1b2c3', '#22c55e']);
    assert.equal(st.field, '#22C55E', 'leaving the field shows the current colour again');
    assert.equal(st.open, true);
    assert.deepEqual(errors, []);
    await page.close();
  });

  test('an outside press, Escape and a resize close it; a scroll and a press inside do not; the trigger toggles', async () => {
    const { page, state } = await openFixture();
    await page.evaluate(() => {
      window.escapes = 0;
      window.addEventListener('keydown', (e) => { if (e.key === 'Escape') window.escapes += 1; });
    });
    await page.evaluate(() => window.openAt('trig', '#336699'));
    await page.mouse.click(600, 600);
    assert.equal((await state()).open, false);
    assert.deepEqual((await state()).triggers, []);

    await page.evaluate(() => window.openAt('trig', '#336699'));
    await page.keyboard.press('Escape');
    assert.equal((await state()).open, false);
    assert.equal(await page.evaluate(() => window.escapes), 0, 'Escape kept from window handlers');

    await page.evaluate(() => window.openAt('trig', '#336699'));
    await page.mouse.wheel(0, 200);
    await page.evaluate(() => document.body.dispatchEvent(new Event('scroll')));
    await page.click('#gcp-sv-box', { position: { x: 1, y: 1 } });
    const st = await state();
    assert.equal(st.open, true);
    assert.match(st.reported.at(-1), /^#f[a-f0-9]{5}$/, 'top-left of the plane is near white');
    await page.evaluate(() => window.openAt('trig', '#336699'));
    assert.equal((await state()).open, false, 'a second open on the same trigger closes');

    await page.evaluate(() => window.openAt('trig', '#336699'));
    await page.setViewportSize({ width: 880, height: 700 });
    await page.waitForFunction(() => document.getElementById('glass-color-popover').hidden);

    // opening closes a glass list; a press on a glass select closes the picker
    await page.click('#sel');
    assert.equal(await page.isVisible('#glass-dropdown-menu'), true);
    await page.evaluate(() => window.openAt('trig', '#336699'));
    assert.equal(await page.isVisible('#glass-dropdown-menu'), false);
    await page.click('#sel');
    assert.equal((await state()).open, false);
    await page.close();
  });

  test('dragging the hue strip past its ends clamps to 359.9 and 0; grey stays grey', async () => {
    const { page, state } = await openFixture();
    await page.evaluate(() => window.openAt('trig', '#ff0000'));
    const bar = await page.locator('#gcp-hue-bar').boundingBox();
    await page.mouse.move(bar.x + bar.width / 3, bar.y + 5);
    await page.mouse.down();
    await page.mouse.move(bar.x + bar.width + 200, bar.y + 5);
    await page.mouse.up();
    assert.equal((await state()).reported.at(-1), '#ff0000');
    assert.equal(await page.evaluate(() => window.cp._gcpH), 359.9);
    await page.evaluate(() => window.openAt('trig2', '#808080'));
    const bar2 = await page.locator('#gcp-hue-bar').boundingBox();
    await page.mouse.move(bar2.x + bar.width / 2, bar.y + 5);
    await page.mouse.down();
    await page.mouse.move(bar2.x - 100, bar.y + 5);
    await page.mouse.up();
    assert.deepEqual([...new Set((await state()).reported.slice(-2))], ['#808080']);
    assert.equal(await page.evaluate(() => window.cp._gcpH), 0);
    await page.close();
  });
});
