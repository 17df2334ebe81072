// Settings: hotkeys, clip slots and the clip chime.
import { standIn } from '../stand-in.js';

export const wireHotkeySettings = standIn('wireHotkeySettings');
