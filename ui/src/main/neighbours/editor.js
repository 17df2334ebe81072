// The editor tab's page code, as the rest of the page calls it.
import { standIn } from '../stand-in.js';

export const wireEditor = standIn('wireEditor');
export const showEditorHub = standIn('showEditorHub');
export const showEditorWorkspace = standIn('showEditorWorkspace');
export const loadEditorProjects = standIn('loadEditorProjects');
export const refreshEditorMediaBin = standIn('refreshEditorMediaBin');
export const renderEditorHub = standIn('renderEditorHub');
