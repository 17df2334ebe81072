// The window's frame as the rest of the page calls it: the tab switch. Filled at boot from
// shell.js (wiring.js).
import { createSeam } from '../seam.js';

export const shellSeam = createSeam('shell');

export const switchTab = shellSeam.fn('switchTab');
