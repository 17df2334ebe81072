// Custom font helpers: size texts, the imported-font stack and the order of font choices.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { fmtFontSizeBytes } from '../../src/main/settings/fonts.js';
import { getAvailableTextFontOptions, importedFontStack, TEXT_FONT_OPTIONS } from '../../src/main/text-fonts.js';

describe('font sizes', () => {
  for (const [bytes, text] of [
    [500, '1 KB'], [1, '1 KB'], [1536, '2 KB'], [1048575, '1024 KB'], [1048576, '1.00 MB'], [26214400, '25.00 MB'],
    [0, '0 KB'], [-3, '0 KB'], [undefined, '0 KB'], [null, '0 KB'], ['x', '0 KB'],
  ]) test(`${bytes} → ${text}`, () => assert.equal(fmtFontSizeBytes(bytes), text));
});

describe('font choices', () => {
  test('an imported family is quoted without its own double quotes', () => {
    assert.equal(importedFontStack('Foo Bar'), '"Foo Bar", "Segoe UI", sans-serif');
    assert.equal(importedFontStack('Say "Hi"'), '"Say Hi", "Segoe UI", sans-serif');
  });

  test('imported fonts first, in list order, then the ten built-in stacks', () => {
    const options = getAvailableTextFontOptions([{ family_name: 'Zeta' }, { family_name: 'Alpha' }]);
    assert.deepEqual(options.slice(0, 2), [
      { label: 'Zeta (Imported)', value: '"Zeta", "Segoe UI", sans-serif' },
      { label: 'Alpha (Imported)', value: '"Alpha", "Segoe UI", sans-serif' },
    ]);
    assert.deepEqual(options.slice(2), TEXT_FONT_OPTIONS);
    assert.equal(TEXT_FONT_OPTIONS.length, 10);
    assert.equal(TEXT_FONT_OPTIONS[0].value, '"Inter", "Segoe UI", system-ui, sans-serif');
    assert.deepEqual(getAvailableTextFontOptions([]), TEXT_FONT_OPTIONS);
  });
});
