// The Library as the rest of the page calls it: the clips listing and its dialogs. Filled at boot
// from library/ (wiring.js).
import { createSeam } from '../seam.js';

export const librarySeam = createSeam('library');

export const closeDeleteConfirm = librarySeam.fn('closeDeleteConfirm');
export const closeModal = librarySeam.fn('closeModal');
export const executeDeleteClip = librarySeam.fn('executeDeleteClip');
export const loadClips = librarySeam.fn('loadClips');
export const requestDeleteClip = librarySeam.fn('requestDeleteClip');
export const showDeleteConfirm = librarySeam.fn('showDeleteConfirm');
