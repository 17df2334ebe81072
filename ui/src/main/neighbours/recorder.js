// The recorder studio as the rest of the page calls it: the scene, its sources and dialogs, the
// stage preview and the mixer. Filled at boot from recorder/ (wiring.js).
import { createSeam } from '../seam.js';

export const recorderSeam = createSeam('recorder');

export const closeAddSourceModal = recorderSeam.fn('closeAddSourceModal');
export const closeSourcePropsModal = recorderSeam.fn('closeSourcePropsModal');
export const executeDeleteSource = recorderSeam.fn('executeDeleteSource');
export const formatWindowProcessOptions = recorderSeam.fn('formatWindowProcessOptions');
export const getAllAudioProgramChoices = recorderSeam.fn('getAllAudioProgramChoices');
export const loadAudioSources = recorderSeam.fn('loadAudioSources');
export const loadCaptureSources = recorderSeam.fn('loadCaptureSources');
export const renderSceneSources = recorderSeam.fn('renderSceneSources');
export const renderStageOverlays = recorderSeam.fn('renderStageOverlays');
export const startAudioMeterLoop = recorderSeam.fn('startAudioMeterLoop');
export const startRecorderPreviewLoop = recorderSeam.fn('startRecorderPreviewLoop');
