// Scene source list of the recorder studio.
import { standIn } from '../stand-in.js';

export const renderSceneSources = standIn('renderSceneSources');
export const wireSourceListDrag = standIn('wireSourceListDrag');
