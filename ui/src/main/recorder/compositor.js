// Stage compositor: draws the scene's visible sources as stage layers.
import { standIn } from '../stand-in.js';

export const renderStageLayers = standIn('renderStageLayers');
