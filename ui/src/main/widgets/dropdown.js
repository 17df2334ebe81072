// The glass dropdown: every select with the class `glass-select` or `props-select`, in the markup
// or added later, opens one shared popover (`glass-dropdown-menu`) instead of the web view's light
// native list. The select keeps the value; a choice is written back and announced with one
// bubbling "change", as a native select would.
import { $ } from '../helpers.js';

const SELECT_CLASSES = ['glass-select', 'props-select'];
const MAX_WIDTH = 480;
const MAX_HEIGHT = 260;
const EDGE = 8;
const GAP = 5;
const CHECK_ICON = '<svg viewBox="0 0 16 16" width="13" height="13" aria-hidden="true">'
  + '<polyline points="3.5,8.5 6.5,11.5 12.5,4.5" fill="none" stroke="currentColor" stroke-width="2"'
  + ' stroke-linecap="round" stroke-linejoin="round"/></svg>';

export let _activeGlassSelect = null;
export let _focusedDropdownIdx = -1;

const menu = () => $('glass-dropdown-menu');
const isGlassSelect = (el) => el?.tagName === 'SELECT' && SELECT_CLASSES.some((c) => el.classList.contains(c));
const openable = (sel) => !sel.disabled && sel.options.length > 0;
const enabledItems = () => [...(menu()?.querySelectorAll('.glass-dropdown-item:not(:disabled)') ?? [])];

function buildItem(sel, opt, index) {
  const item = document.createElement('button');
  item.type = 'button';
  item.setAttribute('role', 'option');
  item.className = 'glass-dropdown-item';
  if (index === sel.selectedIndex) item.classList.add('selected');
  item.dataset.optIndex = String(index);
  item.disabled = opt.disabled;
  const text = opt.textContent ?? '';
  item.title = text;
  const label = document.createElement('span');
  label.className = 'glass-dropdown-item-label';
  label.textContent = text;
  const check = document.createElement('span');
  check.className = 'glass-dropdown-item-check';
  check.innerHTML = CHECK_ICON;
  item.append(label, check);
  return item;
}

function place(sel, pop) {
  const box = sel.getBoundingClientRect();
  const vw = window.innerWidth;
  const vh = window.innerHeight;
  const w = Math.min(MAX_WIDTH, vw - 16);
  pop.style.minWidth = `${Math.min(Math.max(box.width, 170), w)}px`;
  pop.style.maxWidth = `${w}px`;
  pop.style.left = '0px';
  pop.style.top = '0px';
  pop.hidden = false;
  const h = pop.offsetHeight;
  const wm = pop.offsetWidth;
  const below = vh - box.bottom - 10;
  const above = box.top - 10;
  const openAbove = below < Math.min(h, MAX_HEIGHT) && above > below;
  pop.classList.toggle('open-above', openAbove);
  let top = openAbove ? box.top - h - GAP : box.bottom + GAP;
  top = Math.max(EDGE, Math.min(top, vh - h - EDGE));
  let left = box.left;
  if (left + wm > vw - EDGE) left = Math.max(EDGE, vw - wm - EDGE);
  pop.style.left = `${Math.round(left)}px`;
  pop.style.top = `${Math.round(top)}px`;
}

export function openGlassDropdown(sel) {
  const pop = menu();
  if (!pop || !sel || !openable(sel)) return;
  if (_activeGlassSelect === sel) {
    closeGlassDropdown(false);
    return;
  }
  closeGlassDropdown(false);
  _activeGlassSelect = sel;
  sel.classList.add('dropdown-open');
  sel.focus();
  pop.replaceChildren(...[...sel.options].map((opt, i) => buildItem(sel, opt, i)));
  place(sel, pop);
  const selected = pop.querySelector('.glass-dropdown-item.selected');
  if (selected) {
    _focusedDropdownIdx = Math.max(0, enabledItems().indexOf(selected));
    selected.scrollIntoView({ block: 'nearest' });
  }
}

export function closeGlassDropdown(restoreFocus = false) {
  const sel = _activeGlassSelect;
  sel?.classList.remove('dropdown-open');
  _activeGlassSelect = null;
  _focusedDropdownIdx = -1;
  const pop = menu();
  if (pop) {
    pop.hidden = true;
    pop.classList.remove('open-above');
    pop.replaceChildren();
  }
  if (restoreFocus && sel?.isConnected) sel.focus();
}

function markFocused(idx) {
  enabledItems().forEach((item, i) => item.classList.toggle('focused', i === idx));
}

export function setDropdownFocusedIndex(idx) {
  const items = enabledItems();
  const n = items.length;
  if (!n) return;
  _focusedDropdownIdx = ((idx % n) + n) % n;
  markFocused(_focusedDropdownIdx);
  items[_focusedDropdownIdx].scrollIntoView({ block: 'nearest' });
}

export function commitGlassDropdownOption(sel, optionIdx) {
  if (!sel || !(optionIdx >= 0 && optionIdx < sel.options.length)) return;
  const changed = sel.selectedIndex !== optionIdx;
  sel.selectedIndex = optionIdx;
  closeGlassDropdown(true);
  if (changed) sel.dispatchEvent(new Event('change', { bubbles: true }));
}

function onMouseDown(e) {
  const sel = e.target instanceof Element ? e.target.closest('select') : null;
  if (isGlassSelect(sel) && e.button === 0) {
    if (!openable(sel)) return;
    e.preventDefault();
    e.stopPropagation();
    openGlassDropdown(sel);
    return;
  }
  if (_activeGlassSelect && !menu()?.contains(e.target)) closeGlassDropdown(false);
}

function onKeyDown(e) {
  const isSpace = e.key === ' ' || e.key === 'Spacebar';
  if (!_activeGlassSelect) {
    const el = document.activeElement;
    if (isGlassSelect(el) && (isSpace || ['Enter', 'ArrowDown', 'ArrowUp'].includes(e.key))) {
      e.preventDefault();
      openGlassDropdown(el);
    }
    return;
  }
  if (e.key === 'Escape') {
    e.preventDefault();
    e.stopPropagation();
    closeGlassDropdown(true);
  } else if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
    e.preventDefault();
    setDropdownFocusedIndex(_focusedDropdownIdx + (e.key === 'ArrowDown' ? 1 : -1));
  } else if (e.key === 'Enter' || isSpace) {
    e.preventDefault();
    const item = enabledItems()[_focusedDropdownIdx];
    if (item) commitGlassDropdownOption(_activeGlassSelect, Number(item.dataset.optIndex));
  } else if (e.key === 'Tab') {
    closeGlassDropdown(false);
  }
}

export function initGlassDropdowns() {
  const pop = menu();
  document.addEventListener('mousedown', onMouseDown, true);
  document.addEventListener('keydown', onKeyDown);
  document.addEventListener('scroll', (e) => {
    if (_activeGlassSelect && !(pop && (e.target === pop || pop.contains(e.target)))) closeGlassDropdown(false);
  }, true);
  window.addEventListener('resize', () => _activeGlassSelect && closeGlassDropdown(false));
  window.addEventListener('blur', () => _activeGlassSelect && closeGlassDropdown(false));
  pop?.addEventListener('mouseover', (e) => {
    const item = e.target instanceof Element ? e.target.closest('.glass-dropdown-item') : null;
    if (!item || item.disabled) return;
    _focusedDropdownIdx = enabledItems().indexOf(item);
    markFocused(_focusedDropdownIdx);
  });
  pop?.addEventListener('mousedown', (e) => {
    const item = e.target instanceof Element ? e.target.closest('.glass-dropdown-item') : null;
    if (!item) return;
    e.preventDefault();
    e.stopPropagation();
    if (!item.disabled && _activeGlassSelect) commitGlassDropdownOption(_activeGlassSelect, Number(item.dataset.optIndex));
  });
}
