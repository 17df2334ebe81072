// Custom fonts on the stand-in back end: import through the picker (several files, a refused
// one among them), the faces registered at once, the list, removal and the fonts folder.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { after, before, describe, test } from 'node:test';

import { launchBrowser, openPage } from '../support/harness.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(() => browser?.close());

const SANS = readFileSync('/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf');
const MONO = readFileSync('/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf');
const file = (name, buffer, mimeType = 'font/ttf') => ({ name, mimeType, buffer });
const toasts = (p) => p.page.$$eval('#toast-area .toast', (els) => els.map((el) => ({ text: el.textContent, err: el.classList.contains('err') })));
const callsOf = async (p, name) => (await p.calls()).filter((c) => c.name === name);
const rows = (p) => p.page.$$eval('#custom-fonts-list .font-item-row', (els) => els.map((el) => ({
  name: el.querySelector('.font-item-name').textContent, meta: el.querySelector('.font-item-meta').textContent,
  sample: el.querySelector('.font-item-sample').style.fontFamily })));
// check() alone is also true for a family with no face at all: a loaded face must exist too.
const fontReady = (p, family) => p.page.evaluate((f) => document.fonts.check(`16px "${f}"`)
  && [...document.fonts].some((face) => face.family.replaceAll('"', '') === f && face.status === 'loaded'), family);

async function settle(p) {
  await p.settle();
  await p.settle();
}

async function openFonts(p) {
  await p.page.click('.rail-btn[data-tab="settings"]');
  const nav = p.page.locator('#tab-settings .sub-nav-item[data-sec="fonts"]');
  if (await nav.count()) await nav.click();
  await p.clearLogs();
}

async function choose(p, files) {
  await p.page.setInputFiles('#font-file-input', files);
  await p.until((n) => document.querySelectorAll('#toast-area .toast').length >= n, 1);
  await settle(p);
}

describe('custom fonts', () => {
  test('two fonts and a text file: the refusal names its file, then "Imported 2 fonts"; faces at once', async () => {
    const p = await openPage(browser);
    await p.boot();
    await openFonts(p);
    assert.equal(await p.page.textContent('#custom-fonts-list'), 'No custom fonts imported yet. Import a .ttf, .otf, .woff, or .woff2 file above.');
    assert.equal(await fontReady(p, 'Foo Bar'), false);

    await p.page.setInputFiles('#font-file-input', [file('Foo-Bar.ttf', SANS), file('notes.txt', Buffer.from('hello'), 'text/plain'), file('Mono_Face.ttf', MONO)]);
    await p.until(() => [...document.querySelectorAll('#toast-area .toast')].some((el) => el.textContent.startsWith('Imported')));
    await settle(p);
    assert.deepEqual(await toasts(p), [
      { text: 'notes.txt: Unsupported font format. Use .ttf, .otf, .woff, or .woff2', err: true },
      { text: 'Imported 2 fonts', err: false },
    ]);
    const imports = await callsOf(p, 'import_custom_font');
    assert.deepEqual(imports.map((c) => c.args.fileName), ['Foo-Bar.ttf', 'notes.txt', 'Mono_Face.ttf']);
    // The page hands the bytes over as a Uint8Array (the stand-in logs it as tagged base64).
    assert.equal(Buffer.from(imports[0].args.bytes.$bytes, 'base64').equals(SANS), true);
    assert.equal(await fontReady(p, 'Foo Bar'), true);
    assert.equal(await fontReady(p, 'Mono Face'), true);
    assert.deepEqual(await rows(p), [
      { name: 'Foo Bar', meta: `Foo-Bar.ttf • ${Math.round(SANS.length / 1024)} KB`, sample: '"Foo Bar", "Segoe UI", sans-serif' },
      { name: 'Mono Face', meta: `Mono_Face.ttf • ${Math.round(MONO.length / 1024)} KB`, sample: '"Mono Face", "Segoe UI", sans-serif' },
    ]);
    assert.equal(await p.page.inputValue('#font-file-input'), '', 'the picker is cleared for the next choice');
    assert.deepEqual((await p.callNames()).filter((n) => n !== 'get_replay_status'),
      ['import_custom_font', 'import_custom_font', 'import_custom_font', 'list_custom_fonts']);
    console.log(`screenshot: ${await p.screenshot('pages-settings-fonts')}`);

    // "Remove": no confirmation; the row and the choice go, the face stays until a reload.
    await p.page.clock.runFor(3100);
    await p.clearLogs();
    await p.page.click('#custom-fonts-list .font-item-row:first-child .font-del-btn');
    await p.until(() => document.querySelectorAll('#custom-fonts-list .font-item-row').length === 1);
    await settle(p);
    assert.deepEqual((await callsOf(p, 'delete_custom_font')).map((c) => c.args), [{ fileName: 'Foo-Bar.ttf' }]);
    assert.deepEqual((await toasts(p)).map((t) => t.text), ['Removed font: Foo Bar']);
    assert.deepEqual((await rows(p)).map((r) => r.name), ['Mono Face']);
    assert.equal(await fontReady(p, 'Foo Bar'), true);
    assert.deepEqual(p.errors, []);
    await p.close();
  });

  test('one font: "Imported font: {family}"; the same file chosen twice imports twice; empty files are refused', async () => {
    const p = await openPage(browser);
    await p.boot();
    await openFonts(p);
    await choose(p, [file('My_Font.ttf', SANS)]);
    assert.deepEqual((await toasts(p)).map((t) => t.text), ['Imported font: My Font']);
    await p.page.clock.runFor(3100);
    await choose(p, [file('My_Font.ttf', SANS)]);
    assert.deepEqual((await toasts(p)).map((t) => t.text), ['Imported font: My Font']);
    assert.equal((await callsOf(p, 'import_custom_font')).length, 2);
    await p.page.clock.runFor(3100);
    await choose(p, [file('empty.ttf', Buffer.alloc(0))]);
    assert.deepEqual(await toasts(p), [{ text: 'empty.ttf: Font file is empty', err: true }]);
    assert.equal((await callsOf(p, 'list_custom_fonts')).length, 2, 'a refused import lists nothing');
    assert.deepEqual(p.errors, []);
    await p.close();
  });

  test('"Open Folder" asks the back end; its failure is an error toast', async () => {
    const p = await openPage(browser, { replies: { open_custom_fonts_folder: { error: 'No such file or directory' } } });
    await p.boot();
    await openFonts(p);
    await p.page.click('#btn-open-fonts-dir');
    await settle(p);
    assert.deepEqual((await p.callNames()).filter((n) => n !== 'get_replay_status'), ['open_custom_fonts_folder']);
    assert.deepEqual(await toasts(p), [{ text: 'No such file or directory', err: true }]);
    await p.close();
  });
});
