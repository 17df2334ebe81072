// Recorder studio layout and scene source model: the studio's markup roles and browser-source
// messages from framed pages.
import { standIn } from '../stand-in.js';

export const wireBrowserSourceMessages = standIn('wireBrowserSourceMessages');
