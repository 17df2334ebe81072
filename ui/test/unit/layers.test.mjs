// The main page's imports point down: the ground imports only the ground; a seam (neighbours/)
// only the ground; a feature the ground, its own files and other features' seams; the top
// anything, though only boot.js and wiring.js reach into a feature's files. The graph comes from
// esbuild's metafile of the page as the build bundles it, so no import the page follows is missed.
import assert from 'node:assert/strict';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { before, test } from 'node:test';

const ui = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const MAIN = 'src/main/';

// The ground: no knowledge of any tab.
const GROUND = [
  'bridge.js', 'helpers.js', 'prefs.js', 'profiles.js', 'setup-copy.js', 'setup-restore.js', 'source-types.js',
  'text-fonts.js', 'seam.js', 'widgets/',
];
// The features: a tab's folder, or a single module.
const FEATURES = ['engine.js', 'shell.js', 'recorder/', 'settings/', 'library/', 'editor/', 'social/'];
// The top: start-up and the wiring of seams to features; only the first two import features' files.
const WIRES = ['boot.js', 'wiring.js'];
const TOP = [...WIRES, 'workspace.js'];
const SEAMS = 'neighbours/';

const inUnit = (file, unit) => (unit.endsWith('/') ? file.startsWith(unit) : file === unit);

// A module's place: its layer and, for the ground, a seam or a feature, the unit it belongs to.
function placeOf(file) {
  const ground = GROUND.find((u) => inUnit(file, u));
  if (ground) return { layer: 'ground', unit: ground };
  if (file.startsWith(SEAMS)) return { layer: 'seam', unit: file, feature: path.basename(file, '.js') };
  const feature = FEATURES.find((u) => inUnit(file, u));
  if (feature) return { layer: 'feature', unit: feature, feature: feature.replace(/(\.js|\/)$/, '') };
  if (TOP.includes(file)) return { layer: 'top', unit: file };
  return null;
}

// Why an import breaks the layers, or null when it is allowed.
function importFault(from, to) {
  const a = placeOf(from);
  const b = placeOf(to);
  if (!a) return `${from} belongs to no layer (add it to the ground, a feature or the top)`;
  if (!b) return `${to} belongs to no layer (add it to the ground, a feature or the top)`;
  if (b.layer === 'ground') return null;
  if (a.layer === 'top') {
    if (b.layer !== 'feature' || WIRES.includes(from)) return null;
    return `only ${WIRES.join(' and ')} import a feature's files (use ${SEAMS}${b.feature}.js)`;
  }
  if (b.layer === 'top') return `a ${a.layer} imports the top`;
  if (a.layer === 'ground') return `the ground imports a ${b.layer}`;
  if (a.layer === 'seam') return 'a seam imports more than the ground';
  if (b.layer === 'seam') return b.feature === a.feature ? 'a feature calls itself through its own seam' : null;
  return a.unit === b.unit ? null : `a feature imports inside another feature (use ${SEAMS}${b.feature}.js)`;
}

// Strongly connected components with more than one module (Tarjan), each sorted, largest first.
function circles(graph) {
  const index = new Map();
  const low = new Map();
  const stack = [];
  const onStack = new Set();
  const found = [];
  let next = 0;
  const visit = (v) => {
    index.set(v, next);
    low.set(v, next++);
    stack.push(v);
    onStack.add(v);
    for (const w of graph.get(v) ?? []) {
      if (!index.has(w)) {
        visit(w);
        low.set(v, Math.min(low.get(v), low.get(w)));
      } else if (onStack.has(w)) {
        low.set(v, Math.min(low.get(v), index.get(w)));
      }
    }
    if (low.get(v) !== index.get(v)) return;
    const component = [];
    let w;
    do {
      w = stack.pop();
      onStack.delete(w);
      component.push(w);
    } while (w !== v);
    if (component.length > 1) found.push(component.sort());
  };
  for (const v of graph.keys()) if (!index.has(v)) visit(v);
  return found.sort((x, y) => y.length - x.length);
}

let graph;

before(async () => {
  const esbuild = await import('esbuild');
  const result = await esbuild.build({
    absWorkingDir: ui,
    entryPoints: [`${MAIN}boot.js`],
    bundle: true,
    format: 'iife',
    write: false,
    metafile: true,
    outfile: 'main.js',
    logLevel: 'silent',
  });
  graph = new Map();
  for (const [file, input] of Object.entries(result.metafile.inputs)) {
    if (!file.startsWith(MAIN)) continue;
    const to = input.imports.map((i) => i.path).filter((p) => p.startsWith(MAIN)).map((p) => p.slice(MAIN.length));
    graph.set(file.slice(MAIN.length), [...new Set(to)].sort());
  }
});

test('every import of the main page points down the layers', () => {
  assert.ok(graph.size > 50, `the graph holds the page's modules (${graph.size})`);
  const faults = [];
  for (const [from, targets] of graph) {
    for (const to of targets) {
      const fault = importFault(from, to);
      if (fault) faults.push(`${from} -> ${to}: ${fault}`);
    }
  }
  if (faults.length) assert.fail(`imports against the layers (${faults.length}):\n  ${faults.sort().join('\n  ')}`);
});

test('no circle of imports crosses a unit of the page (a feature, a seam or a ground module)', (t) => {
  const found = circles(graph);
  t.diagnostic(found.length ? `circles of imports: ${found.length}` : 'no circles of imports');
  for (const c of found) t.diagnostic(`  ${c.length} modules: ${c.join(', ')}`);
  const crossing = found.filter((c) => new Set(c.map((f) => placeOf(f)?.unit ?? f)).size > 1);
  if (crossing.length) assert.fail(`circles across units (${crossing.length}):\n  ${crossing.map((c) => c.join(', ')).join('\n  ')}`);
});
