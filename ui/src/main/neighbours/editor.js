// The editor tab's page code, as the rest of the page calls it.
import { wireEditor as wireEditorHub } from '../editor/hub.js';
import { wireEditorExport } from '../editor/export.js';
import { wireEditorInspector } from '../editor/inspector.js';
import { wireEditorStage } from '../editor/stage.js';
import { wireEditorStudio } from '../editor/studio.js';
import { wireEditorTimeline } from '../editor/timeline.js';

export { renderEditorBin as refreshEditorMediaBin } from '../editor/studio.js';
export { loadEditorProjects, undoEditorAction } from '../editor/project.js';
// The workspace's keys, which the page's one window key handler sends here.
export { editorKeysActive, toggleEditorPlayback } from '../editor/stage.js';
export { deleteSelectedEditorItem, splitEditorAtPlayhead } from '../editor/timeline.js';
export {
  openClipInEditorWorkspace, renderEditorProjectsHub as renderEditorHub, renderEditorProjectsHub, showEditorHub,
  showEditorWorkspace,
} from '../editor/hub.js';

export function wireEditor() {
  wireEditorHub();
  wireEditorStage();
  wireEditorTimeline();
  wireEditorStudio();
  wireEditorInspector();
  wireEditorExport();
}
