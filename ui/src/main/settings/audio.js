// Settings: audio channels of the two capture profiles.
import { standIn } from '../stand-in.js';

export const wireAudioSettings = standIn('wireAudioSettings');
