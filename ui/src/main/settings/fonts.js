// Custom fonts: import (file picker or drop), listing, removal and the fonts folder. Every
// imported font is registered as a document font face under the family name the back end
// derives from its file name, and offered first in every font choice.
import { convertFileSrc, hasBridge, invoke } from '../bridge.js';
import { $, showToast } from '../helpers.js';
import { state } from '../prefs.js';
import { getAvailableTextFontOptions, importedFontStack } from '../text-fonts.js';
import { renderStageOverlays } from '../neighbours/recorder.js';

// Keys "{file_name}:{size_bytes}" of the faces registered during this page's life; only grows.
export const _loadedCustomFontFiles = new Set();

const errorText = (err) => (err instanceof Error ? err.message : String(err));

export function fmtFontSizeBytes(bytes) {
  const n = Number(bytes);
  if (!Number.isFinite(n) || n <= 0) return '0 KB';
  if (n >= 1048576) return `${(n / 1048576).toFixed(2)} MB`;
  return `${Math.max(1, Math.round(n / 1024))} KB`;
}

// Registers one imported font as a document font face; failures are dropped (text falls back
// along its stack). With the file's bytes the face is rebuilt even when its key is known, so a
// re-imported file takes effect at once.
export async function registerCustomFontFace(font, bytes = null) {
  if (!font || typeof font.family_name !== 'string' || !font.family_name) return;
  const key = `${font.file_name}:${font.size_bytes}`;
  if (!bytes && _loadedCustomFontFiles.has(key)) return;
  try {
    const source = bytes ?? `url("${convertFileSrc(font.file_path)}")`;
    const face = new FontFace(font.family_name, source);
    await face.load();
    document.fonts.add(face);
    _loadedCustomFontFiles.add(key);
  } catch {
    // an unreadable file or data that is not a font: no face, no key, no message
  }
}

export function renderCustomFontsSettings() {
  const list = $('custom-fonts-list');
  if (!list) return;
  list.replaceChildren();
  if (!state.customFonts.length) {
    const empty = document.createElement('div');
    empty.className = 'font-empty-msg';
    empty.textContent = 'No custom fonts imported yet. Import a .ttf, .otf, .woff, or .woff2 file above.';
    list.appendChild(empty);
    return;
  }
  for (const font of state.customFonts) {
    const row = document.createElement('div');
    row.className = 'font-item-row';
    const info = document.createElement('div');
    info.className = 'font-item-info';
    const head = document.createElement('div');
    head.className = 'font-item-head';
    const name = document.createElement('span');
    name.className = 'font-item-name';
    name.textContent = font.family_name;
    const meta = document.createElement('span');
    meta.className = 'font-item-meta';
    meta.textContent = `${font.file_name} • ${fmtFontSizeBytes(font.size_bytes)}`;
    head.append(name, meta);
    const sample = document.createElement('div');
    sample.className = 'font-item-sample';
    sample.style.fontFamily = importedFontStack(font.family_name);
    sample.textContent = 'The quick brown fox • 0123456789';
    info.append(head, sample);
    const remove = document.createElement('button');
    remove.type = 'button';
    remove.className = 'btn-glass compact danger font-del-btn';
    remove.textContent = 'Remove';
    remove.addEventListener('click', () => removeCustomFont(font));
    row.append(info, remove);
    list.appendChild(row);
  }
}

export async function loadCustomFonts() {
  if (!hasBridge()) return;
  try {
    const list = await invoke('list_custom_fonts');
    state.customFonts = Array.isArray(list) ? list : [];
    await Promise.all(state.customFonts.map((font) => registerCustomFontFace(font)));
    renderCustomFontsSettings();
    renderStageOverlays();
  } catch {
    // the previous list stays
  }
}

export async function importCustomFontFiles(files) {
  const chosen = [...(files ?? [])];
  if (!hasBridge() || !chosen.length) return;
  let imported = 0;
  let lastName = '';
  for (const file of chosen) {
    try {
      const bytes = new Uint8Array(await file.arrayBuffer());
      const font = await invoke('import_custom_font', { fileName: file.name, bytes });
      await registerCustomFontFace(font, bytes);
      imported += 1;
      lastName = font?.family_name ?? '';
    } catch (err) {
      showToast(`${file.name}: ${errorText(err)}`, true);
    }
  }
  if (!imported) return;
  await loadCustomFonts();
  showToast(imported === 1 ? `Imported font: ${lastName}` : `Imported ${imported} fonts`);
}

async function removeCustomFont(font) {
  if (!hasBridge()) return;
  try {
    await invoke('delete_custom_font', { fileName: font.file_name });
  } catch (err) {
    showToast(errorText(err), true);
    return;
  }
  showToast(`Removed font: ${font.family_name}`);
  await loadCustomFonts();
}

async function openFontsFolder() {
  if (!hasBridge()) return;
  try {
    await invoke('open_custom_fonts_folder');
  } catch (err) {
    showToast(errorText(err), true);
  }
}

export function wireCustomFonts() {
  const input = $('font-file-input');
  const zone = $('fonts-dropzone');
  $('btn-import-font')?.addEventListener('click', () => input?.click());
  $('btn-open-fonts-dir')?.addEventListener('click', openFontsFolder);
  input?.addEventListener('click', (e) => e.stopPropagation());  // inside the zone: no second picker
  input?.addEventListener('change', async () => {
    const files = [...(input.files ?? [])];
    input.value = '';  // the same file can be chosen again
    await importCustomFontFiles(files);
  });
  if (!zone) return;
  zone.addEventListener('click', () => input?.click());
  zone.addEventListener('dragover', (e) => {
    e.preventDefault();
    zone.classList.add('drag-over');
  });
  zone.addEventListener('dragleave', () => zone.classList.remove('drag-over'));
  zone.addEventListener('drop', (e) => {
    e.preventDefault();
    zone.classList.remove('drag-over');
    const files = e.dataTransfer?.files;
    if (files?.length) importCustomFontFiles(files);
  });
}
