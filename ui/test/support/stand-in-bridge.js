// The stand-in shell bridge for page tests: the same global shape as the shell's own bridge
// (window.__pelkoShell, window.__pelkoDispatch, the drag-region rule), answering commands from
// scripted replies, with default answers that behave like the back end's commands. Installed
// with page.addInitScript(installStandInBridge, options) before any page script runs;
// harness.mjs wraps it. The test side talks to it through window.__pelkoStandIn.
//
// options: {
//   noBridge: true          -> install nothing (the page runs as in a plain browser)
//   label: 'main'           -> the window label of appWindow
//   fileUrlBase: 'http://…/' -> convertFileSrc's prefix instead of the shell's pelko-file URL
//   replies: { name: spec } -> per-command answers, where spec is one of
//       { result: value } | { error: 'text' } | { bytes: [0..255] } | { fn: 'source of (args, fake) => value' }
//     and may carry delayMs; a function's thrown text rejects, its returned promise is awaited
//     (shell operations take { result } or { error }; "app.social_bridge_password" answers
//     { discordId, password } once scripted, else "Sign in with Discord first."; "app.social_backend"
//     and "app.social_backend_restart" answer the local backend's old fixed address, which the
//     harness sends to the test's backend, with socialKey)
//   socialKey: 'key'        -> the key of the test's backend, as the program hands over its backend's
//   setupCopy: 'text'       -> what Pelko's own copy of the setup holds at load (default: no copy)
// }
export function installStandInBridge(options = {}) {
  if (options.noBridge) return;

  const calls = [];  // { name, args, time } of every command
  const ops = [];    // { name, args, time } of every shell operation (window.*, event.listen)
  const replies = new Map(Object.entries(options.replies || {}));
  const listeners = new Map();
  const now = () => Date.now();
  const copy = (value) => (value === undefined ? undefined : JSON.parse(JSON.stringify(value)));
  // Byte arguments are logged in the JSON form the back end takes from any caller, { $bytes: base64 }
  // (the shell's bridge sends them raw beside the call's text; see BRIDGE.md).
  const toBase64 = (bytes) => {
    let binary = '';
    for (let i = 0; i < bytes.length; i += 0x8000) binary += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
    return btoa(binary);
  };
  const wireForm = (key, value) => {
    if (value instanceof ArrayBuffer) value = new Uint8Array(value);
    return value instanceof Uint8Array ? { $bytes: toBase64(value) } : value;
  };
  const copyArgs = (value) => JSON.parse(JSON.stringify(value, wireForm));
  // The bytes of a byte argument in either form: a number array or the tagged base64.
  const bytesOf = (value) => {
    if (Array.isArray(value)) return value;
    if (value && typeof value.$bytes === 'string') return Array.from(atob(value.$bytes), (c) => c.charCodeAt(0));
    return null;
  };

  // ---- a small stand-in of the back end, so that pages work without scripting every command
  const fake = {
    running: false,
    recording: false,
    recordingStartedAt: 0,
    startedAt: 0,
    lastSavedPath: null,
    soundEnabled: true,
    clipsFolder: '/home/pelko/Videos/InstantReplays',
    projectsFolder: '/home/pelko/.local/share/Skorvix/projects',
    clips: [],
    hotkeys: {
      clip_bindings: [
        { chord: { alt: true, ctrl: false, shift: false, code: 'F10' }, duration_secs: 30 },
        { chord: { alt: false, ctrl: false, shift: true, code: 'KeyM' }, duration_secs: 120 },
      ],
      toggle_recording: { alt: true, ctrl: false, shift: false, code: 'F9' },
      toggle_overlay: { alt: false, ctrl: false, shift: true, code: 'Backquote' },
    },
    overlayConfig: { enabled: true, auto_arm_buffer: true, corner: 'TopRight', toast_duration_secs: 6 },
    profiles: null,
    discordConfig: {
      enabled: true, client_id: '', access_token: '', oauth_user: null, rpc_enabled: true, rpc_show_game: true,
      rpc_show_specs: true, rpc_show_elapsed: true, rpc_show_idle: true, squad: [],
    },
    activityContext: { mode: 'idle', editorProject: null },
    customFonts: [],
    editorProjects: [],
    dataFolder: '/home/pelko/.local/share/Skorvix',
    setupCopy: options.setupCopy ?? null,  // the text of Pelko's copy of the setup, null for none
    setAside: [],                          // { key, text, file } kept aside, in order
  };

  const storedProjectId = (item) => {
    try {
      return JSON.parse(item).id;
    } catch {
      return undefined;
    }
  };
  // The clips folder a text names, as the back end settles it: "~" is the home folder, any other
  // relative folder is refused.
  function clipsFolderOf(path) {
    const text = String(path ?? '').trim();
    if (!text) return fake.clipsFolder;
    const folder = text === '~' || text.startsWith('~/') ? `/home/pelko${text.slice(1)}` : text;
    if (!folder.startsWith('/')) {
      throw `"${text}" is not a full folder path. Start it with / (or with ~/ for a folder in your home folder).`;
    }
    return folder.replace(/\/+/g, '/').replace(/(.)\/$/, '$1');
  }
  const missing = (key, command) => `invalid args \`${key}\` for command \`${command}\`: missing field \`${key}\``;
  function checkConfig(command, config) {
    if (!config || typeof config !== 'object') throw missing('config', command);
    for (const key of ['resolution', 'framerate', 'bitrate_mbps', 'buffer_duration_secs', 'preferred_encoder', 'target']) {
      if (!(key in config)) throw `invalid args \`config\` for command \`${command}\`: missing field \`${key}\``;
    }
    const mbps = config.bitrate_mbps;
    if (!(mbps >= 5 && mbps <= 50)) throw `Invalid bitrate ${mbps} Mbps: must be between 5 and 50 Mbps`;
    const secs = config.buffer_duration_secs;
    if (!(secs >= 30 && secs <= 180)) throw `Invalid buffer duration ${secs}s: must be between 30 and 180 seconds`;
    if (config.target?.type === 'WindowByTitle' && !String(config.target.value ?? '').trim()) {
      throw 'Capture target not found: Window title cannot be empty';
    }
  }
  function status() {
    const t = now();
    const buffered = fake.running ? Math.min(120, (t - fake.startedAt) / 1000) : 0;
    return {
      running: fake.running,
      recording_active: fake.recording,
      recording_elapsed_secs: fake.recording ? (t - fake.recordingStartedAt) / 1000 : 0,
      active_encoder: fake.running ? 'NVIDIA NVENC (H.264)' : null,
      buffered_duration_secs: buffered,
      buffered_bytes: fake.running ? Math.round(buffered * 2500000) : 0,
      gop_count: fake.running ? Math.floor(buffered) : 0,
      encoded_frames: fake.running ? Math.round(buffered * 60) : 0,
      dropped_frames: 0,
      last_saved_path: fake.lastSavedPath,
      active_capture_label: fake.running ? 'Primary Monitor (1920x1080)' : null,
      recording_error: null,
    };
  }
  function discordStatus() {
    const user = fake.discordConfig.oauth_user || null;
    return {
      pipe_detected: false, connected_user: user ? (user.global_name || user.username) : null, user_profile: user,
      oauth_connected: Boolean(user && fake.discordConfig.access_token), rpc_active: false,
      rpc_enabled: fake.discordConfig.enabled && fake.discordConfig.rpc_enabled, rpc_details: null, rpc_state: null,
      rpc_started_at: null, redirect_uri: 'http://127.0.0.1:28491/callback', last_error: null, friends: [],
    };
  }
  function saveClip(label) {
    const path = `${fake.clipsFolder}/${label}_${now()}.mp4`;
    fake.lastSavedPath = path;
    fake.clips.unshift({
      file_name: path.slice(fake.clipsFolder.length + 1), file_path: path, size_bytes: 52428800,
      modified_unix_ms: now(), duration_secs: 30, width: 1920, height: 1080, fps: 60,
    });
    return path;
  }
  // A BMP of 640 x 360 pixels, 32 bits, bottom-up: what get_preview_frame answers.
  function previewBmp() {
    const width = 640, height = 360, size = 54 + width * height * 4;
    const bytes = new Uint8Array(size);
    const view = new DataView(bytes.buffer);
    bytes[0] = 0x42; bytes[1] = 0x4d;
    view.setUint32(2, size, true); view.setUint32(10, 54, true); view.setUint32(14, 40, true);
    view.setInt32(18, width, true); view.setInt32(22, height, true);
    view.setUint16(26, 1, true); view.setUint16(28, 32, true);
    for (let i = 54; i < size; i += 4) { bytes[i] = 0x60; bytes[i + 1] = 0x30; bytes[i + 2] = 0x20; bytes[i + 3] = 0xff; }
    return bytes.buffer;
  }

  const defaults = {
    // replay engine
    start_replay_buffer({ config }) {
      checkConfig('start_replay_buffer', config);
      if (fake.running) throw 'Replay engine is already running';
      fake.running = true; fake.startedAt = now();
      return null;
    },
    stop_replay_buffer() {
      if (!fake.running) throw 'Replay engine is not running';
      fake.running = false; fake.recording = false;
      return null;
    },
    save_instant_replay({ durationSecs = null } = {}) {
      if (!fake.running) throw 'Replay engine is not running';
      const path = saveClip(typeof durationSecs === 'number' ? `Clip_${durationSecs}s` : 'Replay');
      Promise.resolve().then(() => emit('replay-saved', path));
      return path;
    },
    start_direct_recording({ config }) {
      checkConfig('start_direct_recording', config);
      if (!fake.running) { fake.running = true; fake.startedAt = now(); }
      fake.recording = true; fake.recordingStartedAt = now();
      return null;
    },
    stop_direct_recording() {
      if (!fake.recording) throw 'Replay engine is not running';
      fake.recording = false;
      return saveClip('Recording');
    },
    update_replay_config({ config }) {
      checkConfig('update_replay_config', config);
      if (!fake.running) throw 'Replay engine is not running';
      return null;
    },
    update_profile_configs({ clipConfig, recordConfig }) {
      fake.profiles = { clipConfig, recordConfig };
      return null;
    },
    get_replay_status: () => status(),
    update_hotkey_settings({ settings }) {
      if (!settings || !Array.isArray(settings.clip_bindings) || !settings.toggle_recording || !settings.toggle_overlay) {
        throw missing('settings', 'update_hotkey_settings');
      }
      const slots = settings.clip_bindings.slice(0, 3)
        .map((s) => ({ ...s, duration_secs: Math.min(180, Math.max(10, s.duration_secs)) }));
      if (!slots.length) slots.push({ chord: { alt: true, ctrl: false, shift: false, code: 'F10' }, duration_secs: 30 });
      fake.hotkeys = { ...settings, clip_bindings: slots };
      return null;
    },
    get_hotkey_settings: () => fake.hotkeys,
    set_clip_sound_enabled({ enabled }) {
      if (typeof enabled !== 'boolean') throw missing('enabled', 'set_clip_sound_enabled');
      fake.soundEnabled = enabled;
      return null;
    },
    test_clip_sound: () => null,
    // capture and audio
    list_capture_sources: () => ({
      monitors: [{ index: 0, name: 'Primary Display', gpu: 'GPU Display', width: 1920, height: 1080, refresh_hz: 60, is_primary: true }],
      windows: [{ title: 'Game Window', process_name: 'game.exe', width: 1280, height: 720 }],
    }),
    get_preview_frame: () => previewBmp(),
    list_audio_sources: () => ({
      outputs: [{ id: 'out-1', name: 'Speakers', is_default: true }],
      inputs: [{ id: 'in-1', name: 'Microphone', is_default: true }],
      apps: [{ pid: 4242, process_name: 'game.exe', display_name: 'Game' }],
    }),
    get_audio_levels: () => ({
      default_output: 0.4, default_input: 0.2, devices: { 'out-1': 0.4, 'in-1': 0.2 }, apps: { 'game.exe': 0.3 },
    }),
    // clips, editor and fonts
    list_saved_clips: ({ directory = null } = {}) => {
      const folder = directory || fake.clipsFolder;
      const clips = folder === fake.clipsFolder ? fake.clips : [];
      return { folder_path: folder, total_bytes: clips.reduce((n, c) => n + c.size_bytes, 0), clips };
    },
    reveal_in_explorer: () => null,
    resolve_clips_folder: ({ path = null } = {}) => clipsFolderOf(path),
    prepare_clips_folder: ({ path = null } = {}) => clipsFolderOf(path),
    // Pelko's own copy of the setup, and the texts kept aside
    read_setup_copy: () => ({ file: `${fake.dataFolder}/setup.json`, text: fake.setupCopy }),
    write_setup_copy({ text }) {
      let value;
      try {
        value = JSON.parse(text);
      } catch {
        value = null;
      }
      if (!value || typeof value !== 'object' || Array.isArray(value)) {
        throw 'The copy of the setup is not a JSON object; the earlier copy stays';
      }
      fake.setupCopy = text;
      return null;
    },
    set_aside_setup_text({ key, text }) {
      const file = `${fake.dataFolder}/unreadable-setup/${key}-${now()}.txt`;
      fake.setAside.push({ key, text, file });
      return file;
    },
    delete_saved_clip({ path }) {
      fake.clips = fake.clips.filter((c) => c.file_path !== path);
      return null;
    },
    // the project store keeps each text under its id, like one file per project; a test may also
    // hold an entry as the store lists a file with it: {file, text} or {file, error}
    list_editor_projects: ({ withFiles = false } = {}) => {
      const entries = fake.editorProjects.map((item) => (typeof item === 'string'
        ? { file: `${fake.projectsFolder}/${storedProjectId(item) ?? 'project'}.json`, text: item } : item));
      return withFiles ? entries : entries.filter((e) => typeof e.text === 'string').map((e) => e.text);
    },
    save_editor_project({ projectId, jsonData }) {
      if (!/^[A-Za-z0-9_-]+$/.test(String(projectId))) throw 'Invalid project ID';
      const others = fake.editorProjects.filter((item) => storedProjectId(item) !== projectId);
      fake.editorProjects = [...others, String(jsonData)];
      return null;
    },
    delete_editor_project({ projectId }) {
      fake.editorProjects = fake.editorProjects.filter((item) => storedProjectId(item) !== projectId);
      return null;
    },
    list_custom_fonts: () => fake.customFonts,
    import_custom_font({ fileName, bytes: wire }) {
      const bytes = bytesOf(wire);
      if (!bytes || !bytes.length) throw 'Font file is empty';
      if (bytes.length > 26214400) throw 'Font file exceeds 25 MB limit';
      const file = String(fileName).split('/').pop().replace(/[^A-Za-z0-9 ._-]/g, '_');
      if (!/\.(ttf|otf|woff2?)$/i.test(file)) throw 'Unsupported font format. Use .ttf, .otf, .woff, or .woff2';
      const stem = file.replace(/\.[^.]*$/, '').replace(/[-_]/g, ' ').trim().split(/\s+/).join(' ');
      const font = { family_name: stem || 'Custom Font', file_name: file, file_path: `/home/pelko/.local/share/Skorvix/fonts/${file}`, size_bytes: bytes.length };
      fake.customFonts = [...fake.customFonts.filter((f) => f.file_name !== file), font]
        .sort((a, b) => (a.family_name.toLowerCase() < b.family_name.toLowerCase() ? -1 : a.family_name.toLowerCase() > b.family_name.toLowerCase() ? 1 : 0));
      return font;
    },
    delete_custom_font({ fileName }) {
      fake.customFonts = fake.customFonts.filter((f) => f.file_name !== fileName);
      return null;
    },
    open_custom_fonts_folder: () => null,
    // Discord
    get_discord_status: () => discordStatus(),
    // The token stays on this side: it is never answered, and an empty one keeps the stored one.
    get_discord_config: () => ({ ...fake.discordConfig, access_token: '' }),
    update_discord_config({ config }) {
      const token = String(config?.access_token ?? '').trim() || fake.discordConfig.access_token;
      fake.discordConfig = { ...fake.discordConfig, ...config, access_token: token };
      return null;
    },
    sync_discord_ipc: () => discordStatus(),
    login_with_discord() {
      throw "Pelko's universal Discord Application ID isn't configured in this build yet. Set PELKO_DISCORD_CLIENT_ID once and rebuild.";
    },
    disconnect_discord() {
      fake.discordConfig = { ...fake.discordConfig, enabled: false, access_token: '', oauth_user: null };
      return discordStatus();
    },
    invite_discord_friend: () => null,
    set_discord_activity_context({ mode, editorProject = null }) {
      fake.activityContext = { mode, editorProject };
      return null;
    },
    // overlay
    update_overlay_config({ config }) {
      for (const key of ['enabled', 'auto_arm_buffer', 'corner', 'toast_duration_secs']) {
        if (!config || !(key in config)) throw `invalid args \`config\` for command \`update_overlay_config\`: missing field \`${key}\``;
      }
      fake.overlayConfig = { ...config, toast_duration_secs: Math.min(20, Math.max(3, config.toast_duration_secs)) };
      return null;
    },
    trigger_overlay_preview: () => null,
  };

  const wait = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

  async function answer(name, args) {
    const spec = replies.get(name);
    if (spec?.delayMs) await wait(spec.delayMs);
    if (spec && 'error' in spec) throw String(spec.error);
    if (spec && 'result' in spec) return copy(spec.result);
    if (spec && 'bytes' in spec) return new Uint8Array(spec.bytes).buffer;
    if (spec && 'fn' in spec) {
      // eslint-disable-next-line no-new-func
      const fn = typeof spec.fn === 'function' ? spec.fn : new Function(`return (${spec.fn});`)();
      return fn(args, fake);
    }
    const handler = defaults[name];
    if (!handler) throw `Command ${name} not found`;
    const result = handler(args);
    return result instanceof ArrayBuffer ? result : copy(result);
  }

  function invoke(name, args) {
    name = String(name);
    const a = copyArgs(args === undefined ? {} : args);
    calls.push({ name, args: a, time: now() });
    // Replies come later, as from the shell: never within the caller's own turn. They do not
    // wait for a timer, so a test's fake clock decides only what the page itself schedules.
    return Promise.resolve()
      .then(() => answer(name, a))
      .catch((error) => Promise.reject(typeof error === 'string' ? error : String(error?.message ?? error)));
  }

  function operation(name, args = {}) {
    ops.push({ name, args: copy(args), time: now() });
    const spec = replies.get(name);
    if (spec && 'error' in spec) return Promise.reject(String(spec.error));
    if (spec && 'result' in spec) return Promise.resolve(copy(spec.result));
    if (['app.social_bridge_password', 'app.social_backend', 'app.social_backend_restart'].includes(name)) {
      // As the shell: the main window only.
      if ((options.label || 'main') !== 'main') return Promise.reject(`Command ${name} not allowed by ACL`);
      // The password only after a Discord sign-in the back end verified.
      if (name === 'app.social_bridge_password') return Promise.reject('Sign in with Discord first.');
      return Promise.resolve({ url: 'http://127.0.0.1:54321', key: options.socialKey });
    }
    return Promise.resolve(null);
  }

  const HEX = '0123456789ABCDEF';
  // Tests that serve real files pass fileUrlBase (an address of the page's own origin); the
  // encoding of the path stays the shell's.
  function convertFileSrc(path) {
    let out = options.fileUrlBase || 'pelko-file://localhost/';
    for (const byte of new TextEncoder().encode(String(path))) {
      const unreserved = (byte >= 0x30 && byte <= 0x39) || (byte >= 0x41 && byte <= 0x5a) ||
        (byte >= 0x61 && byte <= 0x7a) || byte === 0x2d || byte === 0x2e || byte === 0x5f || byte === 0x7e;
      out += unreserved ? String.fromCharCode(byte) : '%' + HEX[byte >> 4] + HEX[byte & 15];
    }
    return out;
  }

  let nextListenerId = 1;
  async function listen(event, handler) {
    if (typeof handler !== 'function') throw 'listen needs a handler function';
    event = String(event);
    await operation('event.listen', { event });
    const id = nextListenerId++;
    if (!listeners.has(event)) listeners.set(event, new Map());
    listeners.get(event).set(id, handler);
    return () => listeners.get(event)?.delete(id);
  }

  function emit(event, payload) {
    const forEvent = listeners.get(event);
    if (!forEvent) return 0;
    const handlers = [...forEvent.values()];
    for (const handler of handlers) {
      try {
        handler({ event, payload });
      } catch (error) {
        console.error(error);
      }
    }
    return handlers.length;
  }

  const appWindow = Object.freeze({
    label: options.label || 'main',
    minimize: () => operation('window.minimize'),
    toggleMaximize: () => operation('window.toggle_maximize'),
    close: () => operation('window.close'),
    hide: () => operation('window.hide'),
    show: () => operation('window.show'),
    startDragging: () => operation('window.start_dragging'),
    setIgnoreCursorEvents: (ignore) => operation('window.set_ignore_cursor_events', { ignore: !!ignore }),
    restartPage: () => operation('window.restart_page'),
  });

  window.addEventListener('mousedown', (e) => {
    const target = e.target;
    if (e.button !== 0 || !(target instanceof Element)) return;
    if (target.getAttribute('data-shell-drag-region') !== '') return;
    e.preventDefault();
    (e.detail === 2 ? appWindow.toggleMaximize() : appWindow.startDragging()).catch(() => {});
  }, true);

  Object.defineProperty(window, '__pelkoDispatch', { value: emit, writable: false, configurable: false });
  Object.defineProperty(window, '__pelkoShell', {
    value: Object.freeze({
      commands: Object.freeze({ invoke, convertFileSrc }),
      events: Object.freeze({ listen }),
      window: Object.freeze({ current: appWindow }),
      social: Object.freeze({
        discordBridgePassword: () => operation('app.social_bridge_password'),
        backend: () => operation('app.social_backend'),
        restartBackend: () => operation('app.social_backend_restart'),
      }),
    }),
    writable: false,
    configurable: false,
  });

  // The test side's handle.
  window.__pelkoStandIn = {
    calls,
    ops,
    fake,
    emit,
    listenerCount: (event) => listeners.get(event)?.size ?? 0,
    reply: (name, result, delayMs = 0) => replies.set(name, { result, delayMs }),
    reject: (name, error, delayMs = 0) => replies.set(name, { error, delayMs }),
    replyBytes: (name, bytes, delayMs = 0) => replies.set(name, { bytes, delayMs }),
    handle: (name, fnSource, delayMs = 0) => replies.set(name, { fn: fnSource, delayMs }),
    clearReply: (name) => replies.delete(name),
  };
}
