// Add-source dialog of the recorder studio.
import { standIn } from '../stand-in.js';

export const wireAddSourceDialog = standIn('wireAddSourceDialog');
export const openAddSourceModal = standIn('openAddSourceModal');
export const closeAddSourceModal = standIn('closeAddSourceModal');
