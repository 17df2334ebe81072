// The editor tab as the rest of the page calls it: its hub and workspace, the media bin, its
// preview (paused when the page leaves the tab), and the workspace's keys, which the page's one
// window key handler sends here. Filled at boot from editor/ (wiring.js).
import { createSeam } from '../seam.js';

export const editorSeam = createSeam('editor');

export const deleteSelectedEditorItem = editorSeam.fn('deleteSelectedEditorItem');
export const editorKeysActive = editorSeam.fn('editorKeysActive');
export const executeDeleteEditorProject = editorSeam.fn('executeDeleteEditorProject');
export const loadEditorProjects = editorSeam.fn('loadEditorProjects');
export const openClipInEditorWorkspace = editorSeam.fn('openClipInEditorWorkspace');
export const pauseEditorPreview = editorSeam.fn('pauseEditorPreview');
export const refreshEditorMediaBin = editorSeam.fn('refreshEditorMediaBin');
export const renderEditorHub = editorSeam.fn('renderEditorHub');
export const showEditorHub = editorSeam.fn('showEditorHub');
export const showEditorWorkspace = editorSeam.fn('showEditorWorkspace');
export const splitEditorAtPlayhead = editorSeam.fn('splitEditorAtPlayhead');
export const toggleEditorPlayback = editorSeam.fn('toggleEditorPlayback');
export const undoEditorAction = editorSeam.fn('undoEditorAction');
