// The glass dropdown in Chromium: keyboard moves over enabled items, the single bubbling
// "change", Escape kept from window handlers, placement near the bottom edge, and selects added
// after load.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { launchBrowser, openPage } from '../support/harness.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(() => browser?.close());

// Adds a glass select to the body with options a..f (c and e disabled) and counts its events.
function addSelect(p, { selected = 0, bottom = false } = {}) {
  return p.page.evaluate(({ selected: s, bottom: b }) => {
    const sel = document.createElement('select');
    sel.id = 'probe';
    sel.className = 'glass-select';
    sel.style.cssText = `position: fixed; left: 40px; width: 200px; ${b ? 'bottom: 6px' : 'top: 120px'}; z-index: 5`;
    for (const [v, off] of [['a'], ['b'], ['c', 1], ['d'], ['e', 1], ['f']]) {
      const o = document.createElement('option');
      o.value = v; o.textContent = `Option <${v}>`; o.disabled = Boolean(off);
      sel.append(o);
    }
    sel.selectedIndex = s;
    window.__events = [];
    sel.addEventListener('input', () => window.__events.push(['input']));
    if (!window.__probeListeners) {
      window.__probeListeners = true;
      document.body.addEventListener('change', (e) => window.__events.push(['change', e.target.id, e.target.value]));
      window.addEventListener('keydown', (e) => window.__events.push(['window-key', e.key]));
    }
    document.body.append(sel);
  }, { selected, bottom });
}

const menuState = (p) => p.page.evaluate(() => {
  const m = document.getElementById('glass-dropdown-menu');
  return {
    open: !m.hidden,
    focused: [...m.querySelectorAll('.focused')].map((el) => el.dataset.optIndex),
    above: m.classList.contains('open-above'),
    top: m.getBoundingClientRect().top,
  };
});
const events = (p) => p.page.evaluate(() => window.__events.filter((e) => e[0] !== 'window-key' || e[1] === 'Escape'));

describe('glass dropdown', () => {
  test('keyboard table: start, wrap over disabled items, Enter on the current option', async () => {
    const p = await openPage(browser);
    await p.boot();
    // [selected index, keys, focused option index after, value after]
    const cases = [
      [1, ['ArrowDown'], '3', 'b'],
      [1, ['ArrowDown', 'ArrowDown', 'ArrowDown'], '0', 'b'],            // d, f, wrap to a
      [1, ['ArrowUp', 'ArrowUp'], '5', 'b'],                             // a, wrap to f
      [-1, ['ArrowDown'], '0', ''],                                      // from -1: the first
      [-1, ['ArrowUp'], '3', ''],                                        // from -1: -2 wrapped, second-to-last
      [2, ['ArrowDown'], '1', 'c'],                                      // disabled selection starts at 0
    ];
    for (const [selected, keys, focused, value] of cases) {
      await addSelect(p, { selected });
      await p.page.focus('#probe');
      await p.page.keyboard.press('Space');
      for (const k of keys) await p.page.keyboard.press(k);
      const st = await menuState(p);
      assert.equal(st.open, true);
      assert.deepEqual(st.focused, [focused], `${selected} ${keys}`);
      await p.page.keyboard.press('Escape');
      assert.equal(await p.page.inputValue('#probe'), value);
      await p.page.evaluate(() => document.getElementById('probe').remove());
    }

    // Enter at once re-chooses the current option: closed, no "change".
    await addSelect(p, { selected: 1 });
    await p.page.focus('#probe');
    await p.page.keyboard.press('Enter');
    await p.page.keyboard.press('Enter');
    assert.equal((await menuState(p)).open, false);
    assert.deepEqual(await events(p), []);
    // -1: Enter does nothing and the list stays open
    await p.page.evaluate(() => { document.getElementById('probe').selectedIndex = -1; });
    await p.page.keyboard.press('ArrowDown');
    await p.page.keyboard.press('Enter');
    assert.equal((await menuState(p)).open, true);
    // ArrowDown, Enter: one bubbling change after the list closed, focus back on the select, no input
    await p.page.keyboard.press('ArrowDown');
    await p.page.keyboard.press('Enter');
    assert.deepEqual(await events(p), [['change', 'probe', 'a']]);
    assert.equal(await p.page.evaluate(() => document.activeElement.id), 'probe');
    assert.deepEqual(p.errors, []);
    await p.close();
  });

  test('mouse: a press toggles, an item press commits once; Escape never reaches window handlers', async () => {
    const p = await openPage(browser);
    await p.boot();
    await addSelect(p, { selected: 0 });
    await p.page.click('#probe');
    assert.equal((await menuState(p)).open, true);
    assert.equal(await p.page.textContent('.glass-dropdown-item[data-opt-index="3"] .glass-dropdown-item-label'), 'Option <d>');
    await p.page.click('.glass-dropdown-item[data-opt-index="3"]');
    assert.equal((await menuState(p)).open, false);
    assert.deepEqual(await events(p), [['change', 'probe', 'd']]);
    await p.page.click('#probe');
    await p.page.click('#probe');
    assert.equal((await menuState(p)).open, false, 'a second press closes');
    await p.page.click('#probe');
    await p.page.keyboard.press('Escape');
    assert.equal((await menuState(p)).open, false);
    assert.deepEqual(await events(p), [['change', 'probe', 'd']], 'no window-level Escape');
    // an outside press, a page scroll and a resize close it
    await p.page.click('#probe');
    await p.page.mouse.click(900, 500);
    assert.equal((await menuState(p)).open, false);
    await p.page.click('#probe');
    await p.page.evaluate(() => document.body.dispatchEvent(new Event('scroll')));
    assert.equal((await menuState(p)).open, false);
    await p.page.click('#probe');
    await p.page.evaluate(() => document.getElementById('glass-dropdown-menu').dispatchEvent(new Event('scroll')));
    assert.equal((await menuState(p)).open, true, 'scrolling the list keeps it');
    await p.page.setViewportSize({ width: 1300, height: 860 });
    await p.until(() => document.getElementById('glass-dropdown-menu').hidden);
    assert.deepEqual(p.errors, []);
    await p.close();
  });

  test('near the bottom edge the list opens above; the markup select opens too', async () => {
    const p = await openPage(browser);
    await p.boot();
    await addSelect(p, { bottom: true });
    await p.page.click('#probe');
    const st = await menuState(p);
    assert.equal(st.above, true);
    const selTop = await p.page.evaluate(() => document.getElementById('probe').getBoundingClientRect().top);
    assert.ok(st.top < selTop, `${st.top} < ${selTop}`);
    await p.screenshot('pages-main-dropdown-above');
    await p.page.keyboard.press('Escape');

    await p.page.click('.rail-btn[data-tab="recorder"]');
    await p.page.click('#recorder-clip-target-quick');
    assert.equal(await p.page.evaluate(() => document.querySelectorAll('.glass-dropdown-item').length), 3);
    assert.equal((await menuState(p)).above, false);
    await p.screenshot('pages-main-dropdown');
    await p.close();
  });
});
