// Stage editing: transforms, undo and the source context menu.
import { standIn } from '../stand-in.js';

export const wireStageEditing = standIn('wireStageEditing');
