// The page's working record `state`, the stored preferences it is built from, and their save
// functions. Building is pure (buildState) so that the load rules can be tested without a page;
// boot fills the one exported `state` object through initState, from the stored texts as the
// start-up settled them (setup-restore.js). Every save also asks for Pelko's copy (setup-copy.js).
import { showToast } from './helpers.js';
import { scheduleSetupCopy } from './setup-copy.js';
import { AUDIO_SOURCE_TYPES, SOURCE_TYPES } from './source-types.js';

export const PREFS_KEY = 'replay_prefs_v3';
export const FAVS_KEY = 'replay_favs_v2';
export const LINKS_KEY = 'replay_shared_links_v1';
// The keys of the user's setup, in the order they are restored and copied.
export const SETUP_KEYS = [PREFS_KEY, FAVS_KEY, LINKS_KEY];

export const RES_META = {
  Native: { label: 'Native', dims: 'Source Native (no scaling)' },
  P720: { label: '720p', dims: '1280 × 720' },
  P1080: { label: '1080p', dims: '1920 × 1080' },
  P1440: { label: '1440p', dims: '2560 × 1440' },
  P4K: { label: '4K', dims: '3840 × 2160' },
};

export const FPS_META = {
  Fps30: { num: 30, label: '30 FPS' },
  Fps60: { num: 60, label: '60 FPS' },
  Fps120: { num: 120, label: '120 FPS' },
};

export const DEFAULT_HOTKEYS = {
  clip_bindings: [
    { chord: { alt: true, ctrl: false, shift: false, code: 'F10' }, duration_secs: 30 },
    { chord: { alt: false, ctrl: false, shift: true, code: 'KeyM' }, duration_secs: 120 },
  ],
  toggle_recording: { alt: true, ctrl: false, shift: false, code: 'F9' },
  toggle_overlay: { alt: false, ctrl: false, shift: true, code: 'Backquote' },
};

export const DEFAULT_OVERLAY_CONFIG = { enabled: true, auto_arm_buffer: true, corner: 'TopRight', toast_duration_secs: 6 };

const CAPTURE_MODES = ['active_game', 'entire_screen', 'specific_window'];
const AUDIO_BITRATES = [128, 160, 192];
const AUDIO_VOLUME_KEYS = ['desktop_volume', 'mic_volume', 'discord_volume', 'game_volume'];

// A JSON object (not null, not an array): the only shape a stored record may have.
export function isRecord(value) {
  return value !== null && typeof value === 'object' && !Array.isArray(value);
}

// The first "set" value of a fallback chain: present and not null, false, 0, '' or NaN.
function firstSet(...values) {
  return values.find((v) => v);
}

const deepCopy = (value) => JSON.parse(JSON.stringify(value));

export function normalizeHotkeys(hk) {
  // A slot that is not a record cannot be shown or sent; such a slot reads as absent.
  const slots = isRecord(hk) && Array.isArray(hk.clip_bindings) ? hk.clip_bindings.filter(isRecord) : [];
  if (!slots.length) return deepCopy(DEFAULT_HOTKEYS);
  return {
    clip_bindings: slots.slice(0, 3),
    toggle_recording: isRecord(hk.toggle_recording) ? hk.toggle_recording : deepCopy(DEFAULT_HOTKEYS.toggle_recording),
    toggle_overlay: isRecord(hk.toggle_overlay) ? hk.toggle_overlay : deepCopy(DEFAULT_HOTKEYS.toggle_overlay),
  };
}

export function defaultAudioConfig() {
  return {
    desktop_enabled: true,
    desktop_device_id: 'default',
    desktop_volume: 1.0,
    mic_enabled: true,
    mic_device_id: 'default',
    mic_volume: 1.0,
    discord_enabled: false,
    discord_process: 'auto',
    discord_volume: 1.0,
    game_enabled: false,
    game_process: 'auto',
    game_volume: 1.0,
    bitrate_kbps: 192,
  };
}

export function normalizeAudioConfig(raw) {
  if (!isRecord(raw)) return defaultAudioConfig();
  const audio = { ...defaultAudioConfig(), ...raw };
  for (const key of AUDIO_VOLUME_KEYS) audio[key] = typeof raw[key] === 'number' ? raw[key] : 1.0;
  const kbps = Number(raw.bitrate_kbps);
  audio.bitrate_kbps = AUDIO_BITRATES.includes(kbps) ? kbps : 192;
  return audio;
}

export function defaultCaptureTargetConfig() {
  return { captureMode: 'entire_screen', monitorIndex: -1, windowTitle: '', windowLabel: '' };
}

export function normalizeCaptureTargetConfig(raw, legacyTarget = null) {
  if (isRecord(raw) && CAPTURE_MODES.includes(raw.captureMode)) {
    return {
      captureMode: raw.captureMode,
      monitorIndex: typeof raw.monitorIndex === 'number' ? raw.monitorIndex : -1,
      windowTitle: typeof raw.windowTitle === 'string' ? raw.windowTitle : '',
      windowLabel: typeof raw.windowLabel === 'string' ? raw.windowLabel : '',
    };
  }
  const config = defaultCaptureTargetConfig();
  if (isRecord(legacyTarget)) {
    const { type, value } = legacyTarget;
    if (type === 'ActiveGame') {
      config.captureMode = 'active_game';
    } else if (type === 'MonitorByIndex' && typeof value === 'number') {
      config.monitorIndex = value;
    } else if (type === 'WindowByTitle' && value) {
      config.captureMode = 'specific_window';
      config.windowTitle = String(value);
      config.windowLabel = String(value);
    }
  }
  return config;
}

export function normalizeDiscordConfig(raw) {
  const r = isRecord(raw) ? raw : {};
  return {
    enabled: r.enabled !== false,
    client_id: typeof r.client_id === 'string' ? r.client_id : '',
    access_token: typeof r.access_token === 'string' ? r.access_token : '',
    oauth_user: isRecord(r.oauth_user) ? r.oauth_user : null,
    rpc_enabled: r.rpc_enabled !== false,
    rpc_show_game: r.rpc_show_game !== false,
    rpc_show_specs: r.rpc_show_specs !== false,
    rpc_show_elapsed: r.rpc_show_elapsed !== false,
    rpc_show_idle: r.rpc_show_idle !== false,
    squad: [],
  };
}

export function defaultSceneSources() {
  const device = (deviceName) => ({ deviceId: 'default', deviceName, volume: 100, muted: false });
  return [
    { id: 'src_default_audio_in', type: 'audio_input', name: 'Mic / Aux', visible: true, locked: false,
      config: device('Default Microphone') },
    { id: 'src_default_audio_out', type: 'desktop_audio', name: 'Desktop Audio', visible: true, locked: false,
      config: device('Default Output') },
    { id: 'src_default_game', type: 'game_capture', name: 'Game Capture', visible: false, locked: false,
      config: { gameTitle: '' } },
    { id: 'src_default_display', type: 'display_capture', name: 'Display Capture', visible: true, locked: false,
      config: { monitorMode: 'primary', monitorIndex: 0 } },
  ];
}

function repairSceneSource(stored) {
  const source = { ...stored };
  source.type = Object.hasOwn(SOURCE_TYPES, stored.type) ? stored.type : 'display_capture';
  source.config = isRecord(stored.config) ? { ...stored.config } : { monitorMode: 'primary', monitorIndex: 0 };
  if (AUDIO_SOURCE_TYPES.includes(source.type)) {
    if (typeof source.config.volume !== 'number') source.config.volume = 100;
    if (typeof source.config.muted !== 'boolean') source.config.muted = false;
  }
  source.visible = stored.visible !== false;
  source.locked = Boolean(stored.locked);
  return source;
}

function loadSceneSources(stored) {
  // Entries that are not records cannot be repaired and read as absent.
  const entries = Array.isArray(stored) ? stored.filter(isRecord) : [];
  return entries.length ? entries.map(repairSceneSource) : defaultSceneSources();
}

// Parses one stored text; text that does not parse reads as absent (undefined).
export function parseStored(text) {
  if (typeof text !== 'string') return undefined;
  try {
    return JSON.parse(text);
  } catch {
    return undefined;
  }
}

// The one shape each setup key's value may have: the preferences and the links are records,
// the favourites a list.
export function hasSetupShape(key, value) {
  return key === FAVS_KEY ? Array.isArray(value) : isRecord(value);
}

// What one stored setup text is: 'missing' (no text), 'readable', or 'unreadable' (text that does
// not parse, or parses to the wrong shape: cut short, overwritten, damaged).
export function storedKind(key, text) {
  if (text === null || text === undefined) return 'missing';
  return hasSetupShape(key, parseStored(text)) ? 'readable' : 'unreadable';
}

const textOr = (value, fallback) => (typeof value === 'string' && value ? value : fallback);

function buildClipProfile(p) {
  const cp = isRecord(p.clipProfile) ? p.clipProfile : {};
  const topResolution = p.userChoseRes ? p.resolution : undefined;
  return {
    ...normalizeCaptureTargetConfig(cp, p.target),
    resolution: firstSet(cp.resolution, topResolution) || 'Native',
    framerate: firstSet(cp.framerate, p.framerate) || 'Fps60',
    bitrateMbps: firstSet(cp.bitrateMbps, p.bitrateMbps) || 20,
    bufferSecs: firstSet(cp.bufferSecs, p.bufferSecs) || 120,
    encoder: firstSet(cp.encoder, p.encoder) || 'AutoHardware',
    audio: normalizeAudioConfig(cp.audio),
  };
}

function buildRecordProfile(p) {
  const cp = isRecord(p.clipProfile) ? p.clipProfile : {};
  const hasRecord = isRecord(p.recordProfile);
  const rp = hasRecord ? p.recordProfile : {};
  const topResolution = p.userChoseRes ? p.resolution : undefined;
  return {
    ...normalizeCaptureTargetConfig(hasRecord ? rp : cp, p.target),
    resolution: firstSet(rp.resolution, cp.resolution, topResolution) || 'Native',
    framerate: firstSet(rp.framerate, p.framerate) || 'Fps60',
    bitrateMbps: firstSet(rp.bitrateMbps, p.bitrateMbps) || 25,
    encoder: firstSet(rp.encoder, p.encoder) || 'AutoHardware',
    audio: normalizeAudioConfig(isRecord(rp.audio) ? rp.audio : cp.audio),
  };
}

// Builds every field of `state`, in its fixed order, from the three stored texts (each may be
// null for an absent key). Pure: reads nothing else.
export function buildState(prefsText = null, favsText = null, linksText = null) {
  const stored = parseStored(prefsText);
  const p = isRecord(stored) ? stored : {};
  const favs = parseStored(favsText);
  const links = parseStored(linksText);
  return {
    activeTab: 'social',
    running: false,
    recordingActive: false,
    recordingElapsed: 0,
    recordingError: null,
    activeEncoder: null,
    activeCaptureLabel: null,
    qualityMode: 'clips',
    audioChannelFilter: 'all',

    clipProfile: buildClipProfile(p),
    recordProfile: buildRecordProfile(p),
    userChoseRes: Boolean(p.userChoseRes),
    target: isRecord(p.target) ? p.target : { type: 'PrimaryMonitor' },
    targetLabel: textOr(p.targetLabel, 'Primary Monitor'),
    outputDir: textOr(p.outputDir, ''),
    soundEnabled: p.soundEnabled !== false,
    hotkeys: normalizeHotkeys(p.hotkeys),
    overlayCfg: isRecord(p.overlayCfg) ? p.overlayCfg : { ...DEFAULT_OVERLAY_CONFIG },
    discordCfg: normalizeDiscordConfig(p.discordCfg),
    discordStatus: null,
    discordLoginBusy: false,

    clips: [],
    totalDiskBytes: 0,
    folderPath: '',
    libCategory: 'all',
    libResFilter: 'all',
    libSearch: '',
    favorites: new Set(Array.isArray(favs) ? favs.filter((f) => typeof f === 'string') : []),
    sharedLinks: isRecord(links) ? Object.fromEntries(Object.entries(links).filter(([, v]) => typeof v === 'string')) : {},
    uploadingPaths: new Set(),
    modalClip: null,
    pendingDeleteClip: null,
    pendingDeleteSourceId: null,
    pendingDeleteProject: null,
    skipDeleteClipConfirm: Boolean(p.skipDeleteClipConfirm),
    skipDeleteSourceConfirm: Boolean(p.skipDeleteSourceConfirm),
    skipDeleteProjectConfirm: Boolean(p.skipDeleteProjectConfirm),

    sources: { monitors: [], windows: [] },
    audioSources: { outputs: [], inputs: [], apps: [] },
    customFonts: [],
    sceneSources: loadSceneSources(p.sceneSources),
    selectedSourceId: textOr(p.selectedSourceId, 'src_default_display'),

    editorView: 'hub',
    editorProjects: [],
    edProject: null,
    edClip: null,
    edDuration: 0,
    edZoom: 1,
    edSelectedTextId: null,
    edSelectedCutTime: null,
    edActiveAssetTab: 'media',
    edActiveTransSlot: 'in',
    edActiveAnimCat: 'in',
    edLocalMedia: [],
  };
}

// The page's single working record; filled once at load by initState.
export const state = {};
// The record parsed from replay_prefs_v3 at load (empty when absent or unreadable).
export let savedPrefs = {};

export function pageStorage() {
  try {
    return globalThis.localStorage ?? null;
  } catch {
    return null;  // storage disabled for this origin
  }
}

export function readStorage(storage, key) {
  try {
    return storage ? storage.getItem(key) : null;
  } catch {
    return null;
  }
}

// Where the three keys live: the page's local storage, or a stand-in given by a test.
let store = null;
// Keys whose unreadable text could be kept nowhere else: nothing writes over it this page's life.
const heldKeys = new Set();

export function holdStoredKey(key) {
  heldKeys.add(key);
}

// Builds `state` from the stored texts (texts: {[key]: text or null}, as the start-up settled them;
// by default what `storage` holds).
export function initState(storage = pageStorage(), texts = null) {
  store = storage;
  const textOf = (key) => (texts ? texts[key] ?? null : readStorage(storage, key));
  const prefsText = textOf(PREFS_KEY);
  const parsed = parseStored(prefsText);
  savedPrefs = isRecord(parsed) ? parsed : {};
  Object.assign(state, buildState(prefsText, textOf(FAVS_KEY), textOf(LINKS_KEY)));
  return state;
}

// The twenty keys of replay_prefs_v3, in their stored order.
export function storedPrefsOf(s) {
  return {
    clipProfile: s.clipProfile,
    recordProfile: s.recordProfile,
    resolution: s.clipProfile.resolution,
    userChoseRes: s.userChoseRes,
    framerate: s.clipProfile.framerate,
    bitrateMbps: s.clipProfile.bitrateMbps,
    bufferSecs: s.clipProfile.bufferSecs,
    encoder: s.clipProfile.encoder,
    target: s.target,
    targetLabel: s.targetLabel,
    outputDir: s.outputDir,
    soundEnabled: s.soundEnabled,
    hotkeys: s.hotkeys,
    overlayCfg: s.overlayCfg,
    discordCfg: s.discordCfg,
    sceneSources: s.sceneSources,
    selectedSourceId: s.selectedSourceId,
    skipDeleteClipConfirm: s.skipDeleteClipConfirm,
    skipDeleteSourceConfirm: s.skipDeleteSourceConfirm,
    skipDeleteProjectConfirm: s.skipDeleteProjectConfirm,
  };
}

// The setup as Pelko keeps its own copy of it: the three keys' values, without the Discord
// access token (an earlier version's record may still carry one) and never the social sign-in.
export function setupCopyOf(s) {
  const prefs = storedPrefsOf(s);
  return {
    [PREFS_KEY]: { ...prefs, discordCfg: { ...prefs.discordCfg, access_token: '' } },
    [FAVS_KEY]: [...s.favorites],
    [LINKS_KEY]: s.sharedLinks,
  };
}

// Pelko's copy follows every change, written from `state` as it is when the write goes out.
export function copySetup() {
  scheduleSetupCopy(() => JSON.stringify(setupCopyOf(state)));
}

// A refused write (storage full, storage disabled) shows one error toast; the caller goes on
// and `state` keeps the change.
function writeStored(key, text) {
  try {
    if (!store) throw new Error('local storage is not available');
    if (!heldKeys.has(key)) store.setItem(key, text);
  } catch (error) {
    showToast(`Settings could not be saved: ${error?.message || error}`, true);
  }
  copySetup();
}

export function savePrefs() {
  writeStored(PREFS_KEY, JSON.stringify(storedPrefsOf(state)));
}

export function saveFavs() {
  writeStored(FAVS_KEY, JSON.stringify([...state.favorites]));
}

export function saveSharedLinks() {
  writeStored(LINKS_KEY, JSON.stringify(state.sharedLinks));
}
