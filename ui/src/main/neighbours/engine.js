// The engine controls as the rest of the page calls them: the status poll and the quality
// settings. Filled at boot from engine.js (wiring.js).
import { createSeam } from '../seam.js';

export const engineSeam = createSeam('engine');

export const applyQualitySettings = engineSeam.fn('applyQualitySettings');
export const clearPollStatusTimer = engineSeam.fn('clearPollStatusTimer');
export const pollStatus = engineSeam.fn('pollStatus');
export const saveInstantClip = engineSeam.fn('saveInstantClip');
export const schedulePollStatus = engineSeam.fn('schedulePollStatus');
export const stageTagText = engineSeam.fn('stageTagText');
