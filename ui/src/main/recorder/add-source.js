// Add-source dialog of the recorder studio: the first of the two steps that add a scene source.
// Choosing a type hands over to the properties dialog, where the source is created.
import { $ } from '../helpers.js';
import { SOURCE_TYPES } from './layout.js';
import { openSourcePropsModal } from './source-props.js';

export let _pendingSourceType = null;

const tiles = () => [...document.querySelectorAll('#add-source-modal .src-tile')];
const categories = () => [...document.querySelectorAll('#add-source-modal .src-cat')];

// A tile shows under "all", or when its data-cat names the category.
export function tileShownInCategory(tileCats, category) {
  return category === 'all' || (typeof tileCats === 'string' && tileCats.includes(category));
}

function filterTiles(category) {
  for (const tile of tiles()) {
    tile.style.display = tileShownInCategory(tile.dataset.cat, category) ? '' : 'none';
  }
}

function showCategory(category) {
  for (const b of categories()) b.classList.toggle('active', b.dataset.cat === category);
  filterTiles(category);
}

export function openAddSourceModal(initialCategory = 'all') {
  _pendingSourceType = null;
  for (const tile of tiles()) tile.classList.remove('selected');
  const confirm = $('add-src-confirm');
  if (confirm) confirm.disabled = true;
  const visible = $('add-src-visible-chk');
  if (visible) visible.checked = true;
  showCategory(typeof initialCategory === 'string' ? initialCategory : 'all');
  const modal = $('add-source-modal');
  if (modal) modal.hidden = false;
}

export function closeAddSourceModal() {
  const modal = $('add-source-modal');
  if (modal) modal.hidden = true;
  _pendingSourceType = null;
}

function confirmType(type) {
  const chk = $('add-src-visible-chk');
  const visible = chk ? chk.checked : true;
  closeAddSourceModal();
  openSourcePropsModal(type, null, visible);
}

export function wireAddSourceDialog() {
  for (const tile of tiles()) {
    const icon = tile.querySelector('.src-tile-icon');
    if (icon) icon.innerHTML = SOURCE_TYPES[tile.dataset.type]?.icon ?? '';
    tile.addEventListener('click', () => {
      for (const t of tiles()) t.classList.toggle('selected', t === tile);
      _pendingSourceType = tile.dataset.type ?? null;
      $('add-src-confirm').disabled = false;
    });
    tile.addEventListener('dblclick', () => {
      if (tile.dataset.type) confirmType(tile.dataset.type);
    });
  }
  for (const b of categories()) b.addEventListener('click', () => showCategory(b.dataset.cat));
  $('add-src-confirm')?.addEventListener('click', () => {
    if (_pendingSourceType) confirmType(_pendingSourceType);
  });
  $('add-src-close')?.addEventListener('click', closeAddSourceModal);
  $('add-src-cancel')?.addEventListener('click', closeAddSourceModal);
  $('add-source-modal')?.addEventListener('click', (e) => {
    if (e.target === e.currentTarget) closeAddSourceModal();
  });
  $('recorder-add-source-btn')?.addEventListener('click', () => openAddSourceModal('all'));
}
