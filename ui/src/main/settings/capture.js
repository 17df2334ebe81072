// Settings: navigation, capture, quality and storage; syncSettingsUI redraws every settings
// control and the top bar's clip chips and key caps.
import { standIn } from '../stand-in.js';
import { syncAudioSettingsUI } from './audio.js';
import { syncOverlaySettingsUI } from './connections.js';

export const wireSettingsNav = standIn('wireSettingsNav');
export const wireCaptureSettings = standIn('wireCaptureSettings');

// Until the capture, hotkey and storage sections arrive: the overlay and Discord step and the
// audio step of the settings refresh.
export function syncSettingsUI() {
  syncOverlaySettingsUI();
  syncAudioSettingsUI();
}
