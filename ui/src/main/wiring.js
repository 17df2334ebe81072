// Which feature answers each seam of neighbours/. Boot fills every seam first, before any other
// step, so that a call a feature makes through a seam always reaches the function of that name,
// and a name left without its function stops the load at once.
import {
  applyQualitySettings, clearPollStatusTimer, pollStatus, saveInstantClip, schedulePollStatus, stageTagText,
} from './engine.js';
import { switchTab } from './shell.js';
import { assertSeamsFilled } from './seam.js';
import { bootUnlockedWorkspace } from './workspace.js';
import {
  executeDeleteEditorProject, openClipInEditorWorkspace, renderEditorProjectsHub, showEditorHub, showEditorWorkspace,
} from './editor/hub.js';
import { loadEditorProjects, undoEditorAction } from './editor/project.js';
import { editorKeysActive, stopEditorPreview, toggleEditorPlayback } from './editor/stage.js';
import { renderEditorBin } from './editor/studio.js';
import { deleteSelectedEditorItem, splitEditorAtPlayhead } from './editor/timeline.js';
import { loadClips } from './library/clips.js';
import {
  closeDeleteConfirm, closeModal, executeDeleteClip, requestDeleteClip, showDeleteConfirm,
} from './library/library-page.js';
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
  pushDiscordConfig, refreshDiscordStatus, renderConnectionsUI, signInToDiscord, syncDiscordStatus,
  updateRpcElapsedClock,
} from './settings/connections.js';
import { loadCustomFonts } from './settings/fonts.js';
import { isBindingHotkey } from './settings/hotkeys.js';
import { openSocialComposer } from './social/composer.js';
import { refreshPelkoSocial } from './social/feed.js';
import { isAuthLocked } from './social/gate.js';
import { editorSeam } from './neighbours/editor.js';
import { engineSeam } from './neighbours/engine.js';
import { librarySeam } from './neighbours/library.js';
import { recorderSeam } from './neighbours/recorder.js';
import { settingsSeam } from './neighbours/settings.js';
import { shellSeam } from './neighbours/shell.js';
import { socialSeam } from './neighbours/social.js';
import { workspaceSeam } from './neighbours/workspace.js';

export function fillSeams() {
  engineSeam.fill({
    applyQualitySettings, clearPollStatusTimer, pollStatus, saveInstantClip, schedulePollStatus, stageTagText,
  });
  shellSeam.fill({ switchTab });
  recorderSeam.fill({
    closeAddSourceModal, closeSourcePropsModal, executeDeleteSource, formatWindowProcessOptions,
    getAllAudioProgramChoices, loadAudioSources, loadCaptureSources, renderSceneSources, renderStageOverlays,
    startAudioMeterLoop, startRecorderPreviewLoop,
  });
  settingsSeam.fill({
    isBindingHotkey, loadCustomFonts, pushDiscordConfig, refreshDiscordStatus, renderCaptureLiveBadge,
    renderConnectionsUI, signInToDiscord, syncAudioSettingsUI, syncCaptureTargetUI, syncDiscordStatus, syncSettingsUI,
    updateRpcElapsedClock,
  });
  librarySeam.fill({ closeDeleteConfirm, closeModal, executeDeleteClip, loadClips, requestDeleteClip, showDeleteConfirm });
  editorSeam.fill({
    deleteSelectedEditorItem, editorKeysActive, executeDeleteEditorProject, loadEditorProjects, openClipInEditorWorkspace,
    pauseEditorPreview: () => stopEditorPreview(),
    refreshEditorMediaBin: renderEditorBin, renderEditorHub: renderEditorProjectsHub, showEditorHub,
    showEditorWorkspace, splitEditorAtPlayhead, toggleEditorPlayback, undoEditorAction,
  });
  socialSeam.fill({ isAuthLocked, openSocialComposer, refreshPelkoSocial });
  workspaceSeam.fill({ bootUnlockedWorkspace });
  assertSeamsFilled();
}
