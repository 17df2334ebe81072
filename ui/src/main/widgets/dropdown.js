// Glass dropdowns: the page's own popover for every glass-select and props-select.
import { standIn } from '../stand-in.js';

export const initGlassDropdowns = standIn('initGlassDropdowns');
