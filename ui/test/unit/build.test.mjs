// The page build's output: exactly the embedded files, one classic script per page, the main
// page's markup and style sheet in the order the look depends on, both inside its one HTML file.
import assert from 'node:assert/strict';
import { mkdtempSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { before, test } from 'node:test';

import { PAGE_FILES, buildPages, inlinePage } from '../../build.mjs';

let out;
let maps;
const read = (name) => readFileSync(path.join(out, name), 'utf8');
// The main page's inline style sheet and script, as the web view reads them.
const inlineText = (tag) => {
  const html = read('index.html');
  const start = html.indexOf(`<${tag}>\n`) + tag.length + 3;
  return html.slice(start, html.indexOf(`</${tag}>`, start));
};
const scripts = () => ({ 'main.js': inlineText('script'), 'updater.js': read('updater.js'),
  'installer.js': read('installer.js'), 'overlay.js': read('overlay.js') });

before(async () => {
  const dir = mkdtempSync(path.join(tmpdir(), 'pelko-build-test-'));
  out = path.join(dir, 'pages');
  maps = path.join(dir, 'maps');
  await buildPages(out, maps);
});

test('the output holds exactly the eleven page files; source maps lie elsewhere', () => {
  assert.deepEqual(readdirSync(out).sort(), [...PAGE_FILES].sort());
  assert.equal(PAGE_FILES.length, 11);
  assert.ok(readdirSync(maps).includes('main.js.map'));
  for (const [name, text] of Object.entries(scripts())) assert.doesNotMatch(text, /sourceMappingURL/, name);
});

test('each script is a classic script: no module syntax at its top level', () => {
  for (const [name, text] of Object.entries(scripts())) {
    assert.doesNotMatch(text, /^(import|export)\s/m, name);
    assert.doesNotThrow(() => new Function(text), name);  // parses as a plain script
  }
  assert.ok(scripts()['main.js'].startsWith('performance.mark("pelko:script-start");'));
  assert.ok(scripts()['main.js'].endsWith('//# sourceURL=main.js\n'));
});

test('the main page: style sheet in its head, scene first in the body, gate, shell, toast area last before the script', () => {
  const html = read('index.html');
  const head = html.slice(0, html.indexOf('<body'));
  assert.match(head, /<style>\n\/\* Design tokens[\s\S]*<\/style>\s*<\/head>/);
  assert.doesNotMatch(html, /<link rel="stylesheet"|<script src=/);
  assert.equal(html.split('<script').length, 2, 'one script');
  const body = html.slice(html.indexOf('<body'));
  assert.match(body, /^<body class="auth-locked">\s*<div class="pelko-bg-scene"/);
  assert.match(body, /<div id="toast-area" class="toast-area"><\/div>\s*<script>\nperformance\.mark\("pelko:script-start"\);[\s\S]*<\/script>\s*<\/body>\s*<\/html>\s*$/);
  const order = ['class="pelko-bg-scene"', 'id="auth-gate-screen"', 'class="app-shell"', 'id="tab-library"', 'id="tab-recorder"',
    'id="tab-editor"', 'id="tab-social"', 'id="tab-connections"', 'id="tab-settings"', 'id="toast-area"'];
  const at = order.map((s) => body.indexOf(s));
  assert.ok(at.every((i) => i > 0), JSON.stringify(at));
  assert.deepEqual([...at].sort((a, b) => a - b), at);
  for (const id of ['win-min', 'win-max', 'win-close', 'top-buffer-toggle', 'top-rec-toggle', 'top-preview-overlay',
    'gate-win-min', 'gate-win-max', 'gate-win-close', 'gate-checking-view', 'rail-social-dot', 'top-acct-dot',
    'top-acct-avatar', 'top-acct-label', 'lib-buffer-bar', 'player-modal']) {
    assert.equal(html.split(`id="${id}"`).length, 2, `one element with id ${id}`);
  }
  for (const cls of ['topbar', 'topbar-left', 'app-mark']) {
    assert.match(html, new RegExp(`<[a-z]+ class="${cls}" data-shell-drag-region>`), cls);
  }
});

test('the style sheet: tokens first, accent layer last, no backdrop filter', () => {
  const css = inlineText('style');
  const partials = readdirSync(new URL('../../src/main/css/', import.meta.url)).sort();
  const headers = partials.map((name) => readFileSync(new URL(`../../src/main/css/${name}`, import.meta.url), 'utf8').split('\n')[0]);
  const at = headers.map((h) => css.indexOf(h));
  assert.deepEqual([...at].sort((a, b) => a - b), at, 'partials in name order');
  assert.ok(headers[0].startsWith('/* Design tokens'));
  assert.ok(headers.at(-1).startsWith('/* The accent layer'));
  assert.doesNotMatch(css, /backdrop-filter/);
});

test('the small pages keep their markup, style and script apart', () => {
  for (const page of ['updater', 'installer', 'overlay']) {
    const html = read(`${page}.html`);
    assert.match(html, new RegExp(`<link rel="stylesheet" href="${page}.css">`));
    assert.match(html, new RegExp(`<script src="${page}.js"></script>\\s*</body>`));
    assert.doesNotMatch(html, /<style>|<script>/);
  }
});

test('the social backend comes from the configuration the build is given', async () => {
  const dir = mkdtempSync(path.join(tmpdir(), 'pelko-build-social-'));
  const config = path.join(dir, 'social_config.js');
  writeFileSync(config, "export const SUPABASE_URL = 'https://project.example.co';\nexport const SUPABASE_KEY = 'sb_publishable_elsewhere';\n");
  await buildPages(path.join(dir, 'pages'), null, config);
  const js = readFileSync(path.join(dir, 'pages', 'index.html'), 'utf8');
  assert.match(js, /SUPABASE_URL = "https:\/\/project\.example\.co"/);
  assert.match(js, /sb_publishable_elsewhere/);
  // Without one: the source's default, the backend the program runs itself, whose key is each
  // user's own and comes from the program: the page carries none.
  assert.match(read('index.html'), /SUPABASE_URL = ""/);
  assert.match(read('index.html'), /SUPABASE_KEY = ""/);
  assert.doesNotMatch(read('index.html'), /sb_publishable_/);
  await assert.rejects(buildPages(path.join(dir, 'x'), null, path.join(dir, 'missing.js')), /missing/);
});

test('an inlined text that could end its element early stops the build', () => {
  const spec = { html: 'index.html', css: 'styles.css', js: 'main.js' };
  const html = '<head><link rel="stylesheet" href="styles.css"></head><body><script src="main.js"></script></body>';
  assert.equal(inlinePage(html, spec, 'a{}', 'f("$&");'),
    '<head><style>\na{}</style></head><body><script>\nf("$&");//# sourceURL=main.js\n</script></body>');
  for (const [css, js] of [['a{}</STYLE>', ''], ['', 'x = "</script>"'], ['', 'x = "<!--"']]) {
    assert.throws(() => inlinePage(html, spec, css, js), /cannot be inlined/, css + js);
  }
  assert.throws(() => inlinePage('<body></body>', spec, '', ''), /must name/);
});
