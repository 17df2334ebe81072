// The main page's start-up, in order. This is the one module with top-level effects: every
// other module only declares, so the order below is the whole story of a load.
import { takeBridgeHandles } from './bridge.js';
import { wireEngine } from './engine.js';
import { copySetup, initState, pageStorage } from './prefs.js';
import { loadStoredSetup } from './setup-restore.js';
import { wireShell } from './shell.js';
import { wireEditorExport } from './editor/export.js';
import { wireEditorHub } from './editor/hub.js';
import { wireEditorInspector } from './editor/inspector.js';
import { wireEditorStage } from './editor/stage.js';
import { wireEditorStudio } from './editor/studio.js';
import { wireEditorTimeline } from './editor/timeline.js';
import { wireLibrary, wirePlayerAndDeleteDialogs } from './library/library-page.js';
import { wireAddSourceDialog } from './recorder/add-source.js';
import { wireBrowserSourceMessages } from './recorder/layout.js';
import { wireMixer } from './recorder/mixer.js';
import { renderSceneSources, wireSourceListDrag } from './recorder/source-list.js';
import { wireSourceProps } from './recorder/source-props.js';
import { wireStageEditing } from './recorder/stage-edit.js';
import { syncSettingsUI, wireCaptureSettings, wireSettingsNav } from './settings/capture.js';
import { wireAudioSettings } from './settings/audio.js';
import { wireConnections } from './settings/connections.js';
import { wireCustomFonts } from './settings/fonts.js';
import { wireHotkeySettings } from './settings/hotkeys.js';
import { checkStoredClipsFolder } from './settings/storage.js';
import {
  finishSessionCheck, restoreSocialSession, setDesktopAuthMode, startSocialWidgetTimer, syncAuthGate, wireSocial,
} from './social/gate.js';
import { initGlassColorPicker } from './widgets/colorpicker.js';
import { initGlassDropdowns } from './widgets/dropdown.js';
import { showStartNotice, wireStartNotice } from './widgets/start-notice.js';
import { fillSeams } from './wiring.js';
import { pushSettingsAtLoad, subscribeEngineEvents, wireFocusRules } from './workspace.js';

// 0. the seams between the features, before anything can call through them
fillSeams();
// 1. the bridge handles; 2. the stored setup: a record that cannot be read is kept aside and a
// lost or unreadable one brought back from Pelko's own copy, which waits for the back end;
// then `state` (3. `$` is a plain helper)
takeBridgeHandles();
const storage = pageStorage();
// A start-up that cannot sort the setup out still starts, on what the storage holds.
loadStoredSetup(storage).catch(() => ({ texts: null, notes: [], copyNow: false })).then(startPage);

function startPage(setup) {
  initState(storage, setup.texts);
  if (setup.copyNow) copySetup();
  // 4. shell: window buttons of the top bar and the gate, rail
  wireShell();
  // 5. engine controls
  wireEngine();
  // 6. library
  wireLibrary();
  // 7. recorder
  wireMixer();
  wireBrowserSourceMessages();
  wireSourceListDrag();
  wireAddSourceDialog();
  wireSourceProps();
  wireStageEditing();
  // 8. editor: the hub, the stage, the timeline, the studio tools, the inspector, the export
  wireEditorHub();
  wireEditorStage();
  wireEditorTimeline();
  wireEditorStudio();
  wireEditorInspector();
  wireEditorExport();
  // 9. settings and connections
  wireSettingsNav();
  wireHotkeySettings();
  wireConnections();
  wireCaptureSettings();
  wireAudioSettings();
  // 10. player and delete-confirmation dialogs
  wirePlayerAndDeleteDialogs();
  // 11. fonts (the dropdown and colour-picker globals are declarations of their modules)
  wireCustomFonts();
  // 12. engine events, window focus and document visibility
  subscribeEngineEvents();
  wireFocusRules();
  // 13. first render
  initGlassDropdowns();
  initGlassColorPicker();
  renderSceneSources();
  syncSettingsUI();
  // 14. the settings the back end holds only in memory; a clips folder stored relative is settled;
  // what the start found wrong with the stored setup is said
  pushSettingsAtLoad();
  checkStoredClipsFolder();
  wireStartNotice();
  showStartNotice(setup.notes);
  // 15. the workspace boot flag starts unset (workspace.js); 16. social platform
  wireSocial();
  // 17. gate start: locked while the stored session is checked
  setDesktopAuthMode('login');
  syncAuthGate();
  // 18. session check
  const sessionCheck = restoreSocialSession();
  // 19. the social tab's one-minute timer
  startSocialWidgetTimer();
  performance.mark('pelko:boot-script-end');
  // 20, 21. when the check ends: the gate follows it, and an open gate boots the workspace
  sessionCheck.then(finishSessionCheck).finally(() => performance.mark('pelko:boot-done'));
}
