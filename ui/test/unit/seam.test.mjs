// Seams between the main page's features: a name reaches the feature's function once the seam is
// filled, and every way of getting the wiring wrong stops with the seam and the name.
import assert from 'node:assert/strict';
import { readdirSync } from 'node:fs';
import { test } from 'node:test';

import { assertSeamsFilled, createSeam } from '../../src/main/seam.js';

test('a filled seam passes the arguments and hands back the result, promise or not', async () => {
  const seam = createSeam('demo');
  const add = seam.fn('add');
  const later = seam.fn('later');
  assert.equal(add.name, 'add');
  assert.throws(() => add(1, 2), /^Error: seam demo: add was called before the seams were filled$/);
  seam.fill({ add: (a, b) => a + b, later: async (x) => x * 2 });
  assert.equal(add(1, 2), 3);
  assert.equal(await later(21), 42);
});

test('filling wrongly fails at once, naming the seam and the names', () => {
  const cases = [
    [{ open: () => {} }, /^Error: seam wrong: no function for close$/],
    [{ open: () => {}, close: 'close' }, /^Error: seam wrong: no function for close$/],
    [{ open: () => {}, close: () => {}, extra: () => {} }, /^Error: seam wrong: extra is not declared$/],
  ];
  for (const [functions, error] of cases) {
    const seam = createSeam('wrong');
    seam.fn('open');
    seam.fn('close');
    assert.throws(() => seam.fill(functions), error, Object.keys(functions).join());
  }
  const twice = createSeam('twice');
  twice.fn('x');
  assert.throws(() => twice.fn('x'), /^Error: seam twice: x is declared twice$/);
  twice.fill({ x: () => {} });
  assert.throws(() => twice.fill({ x: () => {} }), /^Error: seam twice is filled twice$/);
});

test('the page\'s wiring fills every seam of neighbours/; a seam left out stops the load by name', async () => {
  const { fillSeams } = await import('../../src/main/wiring.js');
  createSeam('forgotten').fn('something');
  assert.throws(() => fillSeams(), /^Error: seams left unfilled: (.*, )?forgotten$/);
  const folder = new URL('../../src/main/neighbours/', import.meta.url);
  const files = readdirSync(folder).filter((name) => name.endsWith('.js'));
  assert.ok(files.length >= 8, files.join());
  for (const file of files) {
    const seams = Object.values(await import(new URL(file, folder))).filter((value) => typeof value?.fill === 'function');
    assert.equal(seams.length, 1, `${file} declares one seam`);
    assert.ok(seams[0].filled, `${file} is filled by the wiring`);
  }
});
