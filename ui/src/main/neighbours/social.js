// The social side as the rest of the page calls it: whether the sign-in gate is shut, the social
// tab's refresh and the composer a clip is shared with. Filled at boot from social/ (wiring.js).
import { createSeam } from '../seam.js';

export const socialSeam = createSeam('social');

export const isAuthLocked = socialSeam.fn('isAuthLocked');
export const openSocialComposer = socialSeam.fn('openSocialComposer');
export const refreshPelkoSocial = socialSeam.fn('refreshPelkoSocial');
