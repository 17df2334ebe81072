// Scene source list of the recorder studio, and the scene's derived display target.
import { savePrefs, state } from '../prefs.js';
import { syncSettingsUI } from '../settings/capture.js';
import { standIn } from '../stand-in.js';
import {
  CAPTURE_SOURCE_TYPES, VISUAL_SOURCE_TYPES, captureTargetFromSceneSource, describeSourceTarget,
} from './layout.js';

// The target and label of the top-most visible capture source, with the count of the further
// visible layers; null when no capture source is visible.
export function sceneDisplayTarget(sources = state.sceneSources) {
  const primary = sources.findLast((s) => s.visible && CAPTURE_SOURCE_TYPES.includes(s.type));
  if (!primary) return null;
  const n = sources.filter((s) => s.visible && VISUAL_SOURCE_TYPES.includes(s.type)).length;
  const more = n - 1;
  const label = describeSourceTarget(primary) + (more >= 1 ? ` + ${more} Layer${more >= 2 ? 's' : ''}` : '');
  return { target: captureTargetFromSceneSource(primary), label };
}

export async function updateLiveCaptureFromSources() {
  const derived = sceneDisplayTarget();
  if (!derived) return;
  if (JSON.stringify(derived.target) === JSON.stringify(state.target) && derived.label === state.targetLabel) return;
  state.target = derived.target;
  state.targetLabel = derived.label;
  savePrefs();
  syncSettingsUI();
}

export const renderSceneSources = standIn('renderSceneSources');
export const wireSourceListDrag = standIn('wireSourceListDrag');
