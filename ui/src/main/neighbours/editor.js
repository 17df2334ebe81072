// The editor tab's page code, as the rest of the page calls it.
import { standIn } from '../stand-in.js';

export const refreshEditorMediaBin = standIn('refreshEditorMediaBin');
// The workspace's keys (play and pause, split, delete); named here until the workspace arrives.
export const toggleEditorPlayback = standIn('toggleEditorPlayback');
export const splitEditorAtPlayhead = standIn('splitEditorAtPlayhead');
export const deleteSelectedEditorItem = standIn('deleteSelectedEditorItem');
export { loadEditorProjects, undoEditorAction } from '../editor/project.js';
export {
  openClipInEditorWorkspace, renderEditorProjectsHub as renderEditorHub, renderEditorProjectsHub, showEditorHub,
  showEditorWorkspace, wireEditor,
} from '../editor/hub.js';
