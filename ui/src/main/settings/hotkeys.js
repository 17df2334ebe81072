// Settings: hotkeys, clip slots and the clip chime.
import { standIn } from '../stand-in.js';

export const wireHotkeySettings = standIn('wireHotkeySettings');

// The bind button waiting for a chord, or null; the stage's editing keys stay off meanwhile.
export let activeHotkeyBindTarget = null;
