// The font choices of text layers, on the stage and in the editor: the faces the user imported
// (state.customFonts), then the built-in ones.
import { state } from './prefs.js';

// The built-in font choices, after the imported ones; the first is the default face of text.
export const TEXT_FONT_OPTIONS = [
  { label: 'Inter / System UI', value: '"Inter", "Segoe UI", system-ui, sans-serif' },
  { label: 'Segoe UI', value: '"Segoe UI", Tahoma, sans-serif' },
  { label: 'Bahnschrift', value: 'Bahnschrift, "Segoe UI", sans-serif' },
  { label: 'Impact', value: 'Impact, "Arial Black", sans-serif' },
  { label: 'Arial Black', value: '"Arial Black", Arial, sans-serif' },
  { label: 'Consolas (Mono)', value: 'Consolas, "Cascadia Mono", monospace' },
  { label: 'Cascadia Code', value: '"Cascadia Code", Consolas, monospace' },
  { label: 'Georgia (Serif)', value: 'Georgia, "Times New Roman", serif' },
  { label: 'Trebuchet MS', value: '"Trebuchet MS", sans-serif' },
  { label: 'Comic Sans MS', value: '"Comic Sans MS", cursive' },
];

// The font stack of an imported family: its name without double quotes, quoted, then fallbacks.
export function importedFontStack(familyName) {
  return `"${String(familyName ?? '').replaceAll('"', '')}", "Segoe UI", sans-serif`;
}

export function getAvailableTextFontOptions(customFonts = state.customFonts) {
  const imported = (Array.isArray(customFonts) ? customFonts : []).map((font) => ({
    label: `${font.family_name} (Imported)`,
    value: importedFontStack(font.family_name),
  }));
  return [...imported, ...TEXT_FONT_OPTIONS];
}
