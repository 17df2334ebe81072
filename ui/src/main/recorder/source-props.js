// Source properties dialog, and the capture-source list it offers.
import { standIn } from '../stand-in.js';

export const loadCaptureSources = standIn('loadCaptureSources');
export const wireSourceProps = standIn('wireSourceProps');
export const openSourcePropsModal = standIn('openSourcePropsModal');
export const closeSourcePropsModal = standIn('closeSourcePropsModal');
