// Which feature answers each seam of neighbours/. Boot fills every seam first, before any other
// step, so that a call a feature makes through a seam always reaches the function of that name,
// and a name left without its function stops the load at once.
import { applyQualitySettings, clearPollStatusTimer, pollStatus, saveInstantClip, stageTagText } from './engine.js';
import { switchTab } from './shell.js';
import { engineSeam } from './neighbours/engine.js';
import { shellSeam } from './neighbours/shell.js';

export function fillSeams() {
  engineSeam.fill({ applyQualitySettings, clearPollStatusTimer, pollStatus, saveInstantClip, stageTagText });
  shellSeam.fill({ switchTab });
}
