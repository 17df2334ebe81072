// Custom fonts: listing, import, removal and the fonts folder.
import { standIn } from '../stand-in.js';

export const loadCustomFonts = standIn('loadCustomFonts');
export const wireCustomFonts = standIn('wireCustomFonts');
