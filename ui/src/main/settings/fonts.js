// Custom fonts: listing, import, removal and the fonts folder.
import { standIn } from '../stand-in.js';

export const loadCustomFonts = standIn('loadCustomFonts');
export const wireCustomFonts = standIn('wireCustomFonts');

// The built-in choices arrive with the font settings; until then the text style's default face.
export const TEXT_FONT_OPTIONS = [{ label: 'Inter / System UI', value: '"Inter", "Segoe UI", system-ui, sans-serif' }];

// The font choices of text: imported fonts join the built-in ones when the font settings arrive.
export function getAvailableTextFontOptions() {
  return [...TEXT_FONT_OPTIONS];
}
