// Which feature answers each seam of neighbours/. Boot fills every seam first, before any other
// step, so that a call a feature makes through a seam always reaches the function of that name,
// and a name left without its function stops the load at once.
import { applyQualitySettings, clearPollStatusTimer, pollStatus, saveInstantClip, stageTagText } from './engine.js';
import { switchTab } from './shell.js';
import { closeAddSourceModal } from './recorder/add-source.js';
import { renderStageOverlays } from './recorder/compositor.js';
import { formatWindowProcessOptions } from './recorder/layout.js';
import { getAllAudioProgramChoices, loadAudioSources, startAudioMeterLoop } from './recorder/mixer.js';
import { startRecorderPreviewLoop } from './recorder/preview.js';
import { renderSceneSources } from './recorder/source-list.js';
import { closeSourcePropsModal, loadCaptureSources } from './recorder/source-props.js';
import { executeDeleteSource } from './recorder/stage-edit.js';
import { syncAudioSettingsUI } from './settings/audio.js';
import { renderCaptureLiveBadge, syncCaptureTargetUI, syncSettingsUI } from './settings/capture.js';
import {
  pushDiscordConfig, refreshDiscordStatus, renderConnectionsUI, signInToDiscord, updateRpcElapsedClock,
} from './settings/connections.js';
import { isBindingHotkey } from './settings/hotkeys.js';
import { engineSeam } from './neighbours/engine.js';
import { recorderSeam } from './neighbours/recorder.js';
import { settingsSeam } from './neighbours/settings.js';
import { shellSeam } from './neighbours/shell.js';

export function fillSeams() {
  engineSeam.fill({ applyQualitySettings, clearPollStatusTimer, pollStatus, saveInstantClip, stageTagText });
  shellSeam.fill({ switchTab });
  recorderSeam.fill({
    closeAddSourceModal, closeSourcePropsModal, executeDeleteSource, formatWindowProcessOptions,
    getAllAudioProgramChoices, loadAudioSources, loadCaptureSources, renderSceneSources, renderStageOverlays,
    startAudioMeterLoop, startRecorderPreviewLoop,
  });
  settingsSeam.fill({
    isBindingHotkey, pushDiscordConfig, refreshDiscordStatus, renderCaptureLiveBadge, renderConnectionsUI,
    signInToDiscord, syncAudioSettingsUI, syncCaptureTargetUI, syncSettingsUI, updateRpcElapsedClock,
  });
}
