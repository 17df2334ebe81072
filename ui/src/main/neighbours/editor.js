// The editor tab's page code, as the rest of the page calls it.
import { standIn } from '../stand-in.js';

export const refreshEditorMediaBin = standIn('refreshEditorMediaBin');
export { loadEditorProjects } from '../editor/project.js';
export {
  openClipInEditorWorkspace, renderEditorProjectsHub as renderEditorHub, renderEditorProjectsHub, showEditorHub,
  showEditorWorkspace, wireEditor,
} from '../editor/hub.js';
