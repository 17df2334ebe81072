// Audio mixer and level meters of the recorder studio.
import { standIn } from '../stand-in.js';

export const loadAudioSources = standIn('loadAudioSources');
export const startAudioMeterLoop = standIn('startAudioMeterLoop');
export const wireMixer = standIn('wireMixer');
