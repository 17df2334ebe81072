// Text layer style and colour conversion.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { hexToRgba } from '../../src/main/helpers.js';
import { normalizeTextConfig, textOverlayStyle } from '../../src/main/recorder/compositor.js';
import { TEXT_FONT_OPTIONS } from '../../src/main/text-fonts.js';

describe('text style', () => {
  test('defaults', () => {
    assert.deepEqual(normalizeTextConfig(), {
      text: 'REC • 60 FPS', fontFamily: TEXT_FONT_OPTIONS[0].value, fontSize: 18, color: '#f4f4f5', bold: true,
      italic: false, uppercase: false, shadow: true, align: 'center', bgColor: '#09090b', bgOpacity: 72, bgRadius: 6,
      bgPadding: 8, position: 'bottom-left',
    });
    assert.equal(normalizeTextConfig({ text: '' }, 'My Label').text, 'My Label');
    assert.equal(normalizeTextConfig({ text: '  hi ' }).text, '  hi ');
  });

  test('clamps and the values that count', () => {
    const field = (cfg, key) => normalizeTextConfig(cfg)[key];
    const cases = [
      [{ fontSize: 0 }, 'fontSize', 18], [{ fontSize: 'big' }, 'fontSize', 18], [{ fontSize: 5 }, 'fontSize', 10],
      [{ fontSize: 300 }, 'fontSize', 96], [{ fontSize: 20.5 }, 'fontSize', 20.5], [{ fontSize: '24' }, 'fontSize', 24],
      [{ bgOpacity: '50' }, 'bgOpacity', 72], [{ bgOpacity: 150 }, 'bgOpacity', 100], [{ bgOpacity: 0 }, 'bgOpacity', 0],
      [{ bgRadius: 40 }, 'bgRadius', 28], [{ bgRadius: -1 }, 'bgRadius', 0], [{ bgPadding: 99 }, 'bgPadding', 32],
      [{ bold: 0 }, 'bold', true], [{ bold: false }, 'bold', false], [{ italic: 'yes' }, 'italic', true],
      [{ shadow: false }, 'shadow', false], [{ align: 'justify' }, 'align', 'center'], [{ align: 'right' }, 'align', 'right'],
    ];
    for (const [cfg, key, value] of cases) assert.equal(field(cfg, key), value, JSON.stringify(cfg));
  });

  test('background, border, blur and padding', () => {
    const style = (cfg) => textOverlayStyle(normalizeTextConfig(cfg));
    const pick = (s) => [s.background, s.border, s.backdropFilter];
    assert.deepEqual(pick(style({ bgOpacity: 0 })), ['transparent', 'none', 'none']);
    assert.deepEqual(pick(style({ bgOpacity: 10 })), ['rgba(9, 9, 11, 0.10)', 'none', 'blur(10px)']);
    assert.deepEqual(pick(style({ bgOpacity: 98 })),
      ['rgba(9, 9, 11, 0.98)', '1px solid rgba(255, 255, 255, 0.14)', 'none']);
    assert.deepEqual(pick(style({ bgOpacity: '50' })),
      ['rgba(9, 9, 11, 0.72)', '1px solid rgba(255, 255, 255, 0.14)', 'blur(10px)']);
    assert.equal(style({}).padding, '6px 11px');
    assert.equal(style({ bgPadding: 5 }).padding, '4px 7px');
    assert.equal(style({ bgPadding: 0 }).padding, '0px 0px');
    assert.deepEqual([style({ align: 'left' }).justifyContent, style({ align: 'right' }).justifyContent],
      ['flex-start', 'flex-end']);
    assert.deepEqual([style({}).fontWeight, style({ bold: false }).fontWeight], ['700', '400']);
  });

  test('hexToRgba', () => {
    for (const [hex, op, text] of [
      ['#abc', 50, 'rgba(170, 187, 204, 0.50)'], ['', 100, 'rgba(9, 9, 11, 1.00)'], [undefined, 72, 'rgba(9, 9, 11, 0.72)'],
      ['#12', 100, 'rgba(18, 0, 0, 1.00)'], ['#ff0000', 150, 'rgba(255, 0, 0, 1.00)'], ['#ff0000', 'x', 'rgba(255, 0, 0, 0.00)'],
      ['#ff0000', -3, 'rgba(255, 0, 0, 0.00)'], [' 00ff00 ', 100, 'rgba(0, 255, 0, 1.00)'],
      ['#1g2h3i', 100, 'rgba(1, 2, 3, 1.00)'], ['#g12345', 100, 'rgba(0, 35, 69, 1.00)'],
      ['#11223344', 100, 'rgba(17, 34, 51, 1.00)'],
    ]) assert.equal(hexToRgba(hex, op), text, `${hex} ${op}`);
  });
});
