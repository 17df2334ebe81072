// Settings: navigation, capture, quality and storage; syncSettingsUI redraws every settings
// control and the top bar's clip chips and key caps.
import { standIn } from '../stand-in.js';

export const wireSettingsNav = standIn('wireSettingsNav');
export const wireCaptureSettings = standIn('wireCaptureSettings');
export const syncSettingsUI = standIn('syncSettingsUI');
export const syncCaptureTargetUI = standIn('syncCaptureTargetUI');
