// Colour maths of the picker: cleaning colour texts and the HSV round trip over every 24-bit colour.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { hexToHsv, hsvToHex, normalizeHex6 } from '../../src/main/widgets/colorpicker.js';

describe('colour maths', () => {
  test('normalizeHex6', () => {
    for (const [input, expected] of [
      ['#abc', '#aabbcc'], ['#ABC', '#aabbcc'], ['a1b2c3', '#a1b2c3'], ['#A1B2C3', '#a1b2c3'], [' #a1-b2 c3 ', '#a1b2c3'],
      ['#a1b2c', '#f4f4f5'], ['zzz', '#f4f4f5'], ['', '#f4f4f5'], [null, '#f4f4f5'], [undefined, '#f4f4f5'],
      ['#1234567', '#f4f4f5'], [0xabc, '#f4f4f5'],
    ]) assert.equal(normalizeHex6(input), expected, JSON.stringify(input));
    assert.equal(normalizeHex6('nope', '#000000'), '#000000');
  });

  test('known conversions', () => {
    const grey = hexToHsv('#f4f4f5');
    assert.equal(grey.h, 240);
    assert.ok(Math.abs(grey.s - 0.0041) < 0.0001 && Math.abs(grey.v - 0.9608) < 0.0001);
    assert.deepEqual(hexToHsv('#808080'), { h: 0, s: 0, v: 128 / 255 });
    assert.deepEqual(hexToHsv('#000000'), { h: 0, s: 0, v: 0 });
    assert.equal(hexToHsv('#ff00ff').h, 300);
    assert.equal(hsvToHex(359.9, 1, 1), '#ff0000');
    assert.equal(hsvToHex(-120, 1, 1), '#0000ff');
    assert.equal(hsvToHex(480, 1, 1), '#00ff00');
    assert.equal(hsvToHex(200, 0, 0.5), '#808080');
  });

  test('hsvToHex(hexToHsv(c)) is c for every 24-bit colour', () => {
    let bad = null;
    for (let n = 0; n < 0x1000000 && !bad; n++) {
      const hex = `#${n.toString(16).padStart(6, '0')}`;
      const { h, s, v } = hexToHsv(hex);
      if (hsvToHex(h, s, v) !== hex) bad = hex;
    }
    assert.equal(bad, null);
  });
});
