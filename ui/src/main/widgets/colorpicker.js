// Colour picker popover for every colour field of the page.
import { standIn } from '../stand-in.js';

export const initGlassColorPicker = standIn('initGlassColorPicker');
