// Builds the pages of the four windows into one folder that the program embeds:
//   node build.mjs --out DIR [--maps DIR] [--social-config FILE]
// Each page is one classic script bundled from its ES modules, one style sheet concatenated
// from its partials and one HTML file assembled from its partials, all in file-name order.
// The main page carries its style sheet and script inside its HTML: one response instead of
// three, which the web view would otherwise fetch in 8 KiB pieces before the script can start.
// The output folder ends up holding exactly the page files (see PAGE_FILES); source maps go
// to the maps folder, never beside the pages. The social backend's address and key come from the
// build's configuration (FILE, which CMake generates); without it, from src/main/social/config.js.
import { existsSync } from 'node:fs';
import { mkdir, readFile, readdir, rm, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const src = path.join(here, 'src');

export const PAGE_FILES = [
  'index.html',
  'updater.html', 'updater.js', 'updater.css',
  'installer.html', 'installer.js', 'installer.css',
  'overlay.html', 'overlay.js', 'overlay.css',
  'pelko-icon.svg',
];

// page folder under src/ -> names of its three output files (inline: the style sheet and the
// script go inside the HTML, in place of the tags that name them)
const PAGES = {
  main: { html: 'index.html', js: 'main.js', css: 'styles.css', entry: 'boot.js', inline: true },
  updater: { html: 'updater.html', js: 'updater.js', css: 'updater.css', entry: 'updater.js' },
  installer: { html: 'installer.html', js: 'installer.js', css: 'installer.css', entry: 'installer.js' },
  overlay: { html: 'overlay.html', js: 'overlay.js', css: 'overlay.css', entry: 'overlay.js' },
};

// The first statement of the main page's script: the start mark for the boot bench.
const MAIN_BANNER = 'performance.mark("pelko:script-start");';

function parseArgs(argv) {
  const args = {};
  for (let i = 0; i < argv.length; i += 2) args[argv[i].replace(/^--/, '')] = argv[i + 1];
  if (!args.out) throw new Error('usage: node build.mjs --out DIR [--maps DIR] [--social-config FILE]');
  return args;
}

// Partials of a page: files of one folder with the given extension, in name order.
async function partials(folder, ext) {
  if (!existsSync(folder)) return [];
  const names = (await readdir(folder)).filter((n) => n.endsWith(ext)).sort();
  return Promise.all(names.map((n) => readFile(path.join(folder, n), 'utf8')));
}

// A page's HTML and CSS: a single file beside the entry, or a folder of partials (html/, css/).
async function pageText(dir, ext, single) {
  const parts = await partials(path.join(dir, ext.slice(1)), ext);
  if (parts.length) return parts.join('');
  return readFile(path.join(dir, single), 'utf8');
}

// The page's HTML with its style sheet and script written into it. The texts must not be able
// to end their element early (or open a comment the script's parser would honour).
export function inlinePage(html, spec, css, js) {
  const swap = (text, tag, content) => {
    if (text.split(tag).length !== 2) throw new Error(`${spec.html} must name ${tag} once`);
    return text.replace(tag, () => content);
  };
  if (/<\/style/i.test(css)) throw new Error(`${spec.css} cannot be inlined: it holds "</style"`);
  if (/<\/script|<!--/i.test(js)) throw new Error(`${spec.js} cannot be inlined: it holds "</script" or "<!--"`);
  const withStyle = swap(html, `<link rel="stylesheet" href="${spec.css}">`, `<style>\n${css}</style>`);
  return swap(withStyle, `<script src="${spec.js}"></script>`, `<script>\n${js}//# sourceURL=${spec.js}\n</script>`);
}

const SOCIAL_CONFIG = path.join(src, 'main', 'social', 'config.js');

// Points the page's import of the social configuration at the given module.
function socialConfigPlugin(file) {
  return {
    name: 'social-config',
    setup(build) {
      build.onResolve({ filter: /\/config\.js$/ }, (args) => {
        const resolved = path.resolve(args.resolveDir, args.path);
        return resolved === SOCIAL_CONFIG ? { path: file } : undefined;
      });
    },
  };
}

async function bundle(esbuild, page, spec, socialConfig) {
  const result = await esbuild.build({
    plugins: socialConfig ? [socialConfigPlugin(socialConfig)] : [],
    entryPoints: [path.join(src, page, spec.entry)],
    bundle: true,
    format: 'iife',
    target: 'es2020',
    keepNames: true,
    minify: false,
    sourcemap: 'external',
    sourceRoot: '',
    charset: 'utf8',
    legalComments: 'none',
    banner: page === 'main' ? { js: MAIN_BANNER } : undefined,
    outfile: spec.js,
    write: false,
    logLevel: 'warning',
  });
  const js = result.outputFiles.find((f) => f.path.endsWith('.js'));
  const map = result.outputFiles.find((f) => f.path.endsWith('.map'));
  return { js: js.text, map: map?.text };
}

export async function buildPages(outDir, mapsDir, socialConfig) {
  if (socialConfig && !existsSync(socialConfig)) throw new Error(`social configuration ${socialConfig} is missing`);
  const esbuild = await import('esbuild');
  const files = new Map();
  const maps = new Map();
  for (const [page, spec] of Object.entries(PAGES)) {
    const dir = path.join(src, page);
    const { js, map } = await bundle(esbuild, page, spec, socialConfig && path.resolve(socialConfig));
    if (map) maps.set(spec.js + '.map', map);
    const css = await pageText(dir, '.css', spec.css);
    const html = await pageText(dir, '.html', spec.html);
    if (spec.inline) {
      files.set(spec.html, inlinePage(html, spec, css, js));
    } else {
      files.set(spec.js, js);
      files.set(spec.css, css);
      files.set(spec.html, html);
    }
  }
  files.set('pelko-icon.svg', await readFile(path.join(src, 'assets', 'pelko-icon.svg'), 'utf8'));

  const names = [...files.keys()].sort();
  if (names.join() !== [...PAGE_FILES].sort().join()) throw new Error(`unexpected page files: ${names.join(', ')}`);

  // Clear the folder so that it holds exactly the page files: the embedder takes all it finds.
  await rm(outDir, { recursive: true, force: true });
  await mkdir(outDir, { recursive: true });
  for (const [name, text] of files) await writeFile(path.join(outDir, name), text);
  if (mapsDir) {
    await mkdir(mapsDir, { recursive: true });
    for (const [name, text] of maps) await writeFile(path.join(mapsDir, name), text);
  }
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  if (!existsSync(path.join(here, 'node_modules', 'esbuild'))) {
    console.error('ui/node_modules is missing: run `make deps`');
    process.exit(1);
  }
  const args = parseArgs(process.argv.slice(2));
  buildPages(path.resolve(args.out), args.maps && path.resolve(args.maps), args['social-config']).catch((error) => {
    console.error(`page build failed: ${error.message}`);
    process.exit(1);
  });
}
