// Add-source dialog of the recorder studio.
import { standIn } from '../stand-in.js';

export const wireAddSourceDialog = standIn('wireAddSourceDialog');
