// Stage editing: transforms, undo and the source context menu.
import { standIn } from '../stand-in.js';

export const wireStageEditing = standIn('wireStageEditing');
export const onStageCanvasMouseDown = standIn('onStageCanvasMouseDown');
export const openSourceContextMenu = standIn('openSourceContextMenu');
export const pushSceneUndo = standIn('pushSceneUndo');
