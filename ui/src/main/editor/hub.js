// The projects hub and the ways into the workspace.
import { standIn } from '../stand-in.js';

export const openClipInEditorWorkspace = standIn('openClipInEditorWorkspace');
