// The settings screens as the rest of the page calls them: capture, audio, hotkeys, fonts and the
// Discord connection. Filled at boot from settings/ (wiring.js).
import { createSeam } from '../seam.js';

export const settingsSeam = createSeam('settings');

export const isBindingHotkey = settingsSeam.fn('isBindingHotkey');
export const loadCustomFonts = settingsSeam.fn('loadCustomFonts');
export const pushDiscordConfig = settingsSeam.fn('pushDiscordConfig');
export const refreshDiscordStatus = settingsSeam.fn('refreshDiscordStatus');
export const renderCaptureLiveBadge = settingsSeam.fn('renderCaptureLiveBadge');
export const renderConnectionsUI = settingsSeam.fn('renderConnectionsUI');
export const signInToDiscord = settingsSeam.fn('signInToDiscord');
export const syncAudioSettingsUI = settingsSeam.fn('syncAudioSettingsUI');
export const syncCaptureTargetUI = settingsSeam.fn('syncCaptureTargetUI');
export const syncDiscordStatus = settingsSeam.fn('syncDiscordStatus');
export const syncSettingsUI = settingsSeam.fn('syncSettingsUI');
export const updateRpcElapsedClock = settingsSeam.fn('updateRpcElapsedClock');
