// Overlay, Discord and Connections settings: the overlay switches of the settings tab, and the
// Connections tab with the Discord account, friends playing now and Rich Presence.
//
// The Discord token lives in the back end. The page stores and sends an empty token; "signed in"
// comes from the back end's snapshot or the stored profile. The one exception is a token left
// in storage by an older version: it rides along with the first push and is then dropped.
import { hasBridge, invoke } from '../bridge.js';
import { $, showToast } from '../helpers.js';
import { FPS_META, RES_META, isRecord, normalizeDiscordConfig, savePrefs, state } from '../prefs.js';
import { switchTab } from '../neighbours/shell.js';
import { syncSettingsUI } from './capture.js';

const errorText = (err) => (err instanceof Error ? err.message : String(err));
const textOf = (value) => (typeof value === 'string' ? value : '');

// ---- The facts every render derives, and the texts they give (pure) ---------------------------

export function discordFacts(snap, cfg) {
  const s = isRecord(snap) ? snap : {};
  const storedUser = isRecord(cfg?.oauth_user) ? cfg.oauth_user : null;
  const profile = (isRecord(s.user_profile) ? s.user_profile : null) ?? storedUser;
  const signedIn = s.oauth_connected === true || storedUser !== null;
  const live = s.rpc_active === true;
  return { s, profile, signedIn, live, linked: Boolean(profile) || signedIn || live };
}

export function navPills(facts, cfg) {
  const rpcOn = cfg?.rpc_enabled === true;
  return {
    discord: facts.signedIn ? 'Linked' : facts.live ? 'IPC' : 'Off',
    rpc: facts.live && rpcOn ? 'Live' : rpcOn ? 'Armed' : 'Off',
  };
}

export function statePill(facts) {
  if (facts.signedIn && facts.live) return { text: 'Logged In • Rich Presence Live', connected: true };
  if (facts.signedIn) return { text: 'Logged In with Discord', connected: true };
  if (facts.live) return { text: 'Connected via Desktop IPC', connected: true };
  return { text: 'Not Connected', connected: false };
}

export function authBadge(facts) {
  if (facts.signedIn && facts.live) return 'OAuth2 + RPC';
  return facts.signedIn ? 'OAuth2' : 'Desktop IPC';
}

export function profileDisplayName(profile) {
  return textOf(profile?.global_name) || textOf(profile?.username) || 'Discord User';
}

export function profileHandle(profile) {
  return `@${textOf(profile?.username) || 'user'} • ID ${textOf(profile?.id) || '—'}`;
}

// The compact line of the settings tab.
export function pipeStatusLine(facts) {
  if (facts.profile) {
    const name = textOf(facts.profile.global_name) || textOf(facts.profile.username);
    return facts.live ? `Connected • ${name} (Rich Presence Live)` : `Linked • ${name}`;
  }
  return facts.s.pipe_detected === true ? 'Discord Desktop Detected' : 'Discord Offline';
}

export function rpcLivePill(facts, cfg) {
  if (cfg?.rpc_enabled !== true) return { text: 'Paused', connected: false };
  if (facts.live) return { text: 'Live on Discord', connected: true };
  return { text: facts.s.pipe_detected === true ? 'Ready' : 'Waiting for Discord', connected: false };
}

export function rpcPreviewLines(facts, cfg, s = state) {
  if (cfg?.rpc_enabled !== true) {
    return { details: 'Rich Presence disabled', state: 'No activity shown on your Discord profile' };
  }
  let details = textOf(facts.s.rpc_details);
  if (!details) {
    details = s.recordingActive ? 'Recording Gameplay' : s.running ? 'Instant Replay Armed' : 'In Pelko Clip Studio';
  }
  let line = textOf(facts.s.rpc_state);
  if (!line) {
    if (s.running) {
      const res = RES_META[s.clipProfile?.resolution]?.label ?? 'Native';
      const fps = FPS_META[s.clipProfile?.framerate]?.label ?? '60 FPS';
      line = `${res} • ${fps}`;
    } else {
      line = 'Browsing Clips';
    }
  }
  return { details, state: line };
}

const pad2 = (n) => String(n).padStart(2, '0');

// "mm:ss elapsed", or "hh:mm:ss elapsed" from one hour on; a start in the future or none reads 0.
export function rpcElapsedText(startedAt, nowSecs) {
  const start = Number(startedAt);
  if (startedAt == null || !Number.isFinite(start)) return '00:00 elapsed';
  const d = Math.max(0, Math.floor(nowSecs - start));
  const h = Math.floor(d / 3600);
  const m = Math.floor((d % 3600) / 60);
  const parts = h > 0 ? [h, m, d % 60] : [m, d % 60];
  return `${parts.map(pad2).join(':')} elapsed`;
}

export const FRIENDS_SIGN_IN_CAPTION =
  'Sign in with Discord to automatically detect friends playing the same game in your in-game overlay.';
export const FRIENDS_NONE_CAPTION =
  'No Discord friends currently detected in a game — friends playing the same game will appear here and in your overlay automatically.';

export function friendLine(friend) {
  return `${textOf(friend?.game_name) || 'In Game'} • ${textOf(friend?.elapsed_label) || 'Playing now'}`;
}

// Remote pictures load only from https addresses.
export function httpsUrlOrNull(url) {
  if (typeof url !== 'string' || !url) return null;
  try {
    return new URL(url).protocol === 'https:' ? url : null;
  } catch {
    return null;
  }
}

// The toast of a push that is not quiet; null for none.
export function pushToastOf(snap) {
  const s = isRecord(snap) ? snap : {};
  if (s.last_error) return { text: String(s.last_error), err: true };
  if (s.rpc_active === true) {
    return { text: s.connected_user ? `Discord Rich Presence active (${s.connected_user})` : 'Discord Rich Presence active', err: false };
  }
  if (s.pipe_detected === false) {
    return { text: "Discord Desktop isn't running — Rich Presence will auto-connect when opened", err: false };
  }
  return null;
}

// ---- Rendering -------------------------------------------------------------------------------

function setPill(el, { text, connected }) {
  if (!el) return;
  el.textContent = text;
  el.classList.toggle('connected', connected);
}

function setText(id, text) {
  const el = $(id);
  if (el) el.textContent = text;
}

export function updateRpcElapsedClock() {
  const el = $('rpc-prev-elapsed');
  if (!el) return;
  const cfg = state.discordCfg;
  el.hidden = !(cfg.rpc_show_elapsed && cfg.rpc_enabled);
  if (el.hidden) return;
  el.textContent = rpcElapsedText(state.discordStatus?.rpc_started_at, Date.now() / 1000);
}

export function renderLiveDiscordFriends(friends, isLinked) {
  const list = $('conn-live-friends-list');
  if (!list) return;
  list.replaceChildren();
  const caption = (text) => {
    const el = document.createElement('div');
    el.className = 'storage-caption';
    el.textContent = text;
    list.appendChild(el);
  };
  if (!isLinked) {
    caption(FRIENDS_SIGN_IN_CAPTION);
    return;
  }
  if (!Array.isArray(friends) || !friends.length) {
    caption(FRIENDS_NONE_CAPTION);
    return;
  }
  for (const friend of friends) {
    const row = document.createElement('div');
    row.className = 'squad-item';
    const info = document.createElement('div');
    info.className = 'squad-item-info';
    const name = document.createElement('strong');
    name.textContent = textOf(friend?.display_name);
    const line = document.createElement('span');
    line.className = 'squad-item-line';
    line.textContent = friendLine(friend);
    info.append(name, line);
    const controls = document.createElement('div');
    controls.className = 'hk-controls';
    const invite = document.createElement('button');
    invite.className = 'btn-glass compact';
    invite.textContent = 'Invite ➤';
    invite.addEventListener('click', () => inviteFriend(friend));
    controls.appendChild(invite);
    row.append(info, controls);
    list.appendChild(row);
  }
}

export function renderConnectionsUI(snap) {
  const cfg = state.discordCfg;
  const facts = discordFacts(snap ?? state.discordStatus, cfg);
  const { profile, s } = facts;

  const dot = $('rail-conn-dot');
  if (dot) dot.hidden = !facts.linked;
  const pills = navPills(facts, cfg);
  setText('conn-nav-discord-pill', pills.discord);
  setText('conn-nav-rpc-pill', pills.rpc);
  setPill($('conn-pipe-pill'), s.pipe_detected === true
    ? { text: 'Discord Desktop Running', connected: true }
    : { text: 'Discord Desktop Not Running', connected: false });
  setPill($('conn-state-pill'), statePill(facts));

  const card = $('conn-discord-profile');
  if (card) card.hidden = !profile;
  if (profile) {
    setText('conn-discord-display-name', profileDisplayName(profile));
    setText('conn-discord-handle', profileHandle(profile));
    setText('conn-auth-badge', authBadge(facts));
    const avatar = $('conn-discord-avatar');
    const url = httpsUrlOrNull(profile.avatar_url);
    if (avatar && url && avatar.getAttribute('src') !== url) avatar.setAttribute('src', url);
  }

  const loginRow = $('conn-discord-login-row');
  if (loginRow) loginRow.hidden = facts.signedIn && Boolean(profile) && !state.discordLoginBusy;
  const loginBtn = $('btn-discord-oauth-login');
  if (loginBtn) loginBtn.disabled = state.discordLoginBusy;
  setText('btn-discord-oauth-label', state.discordLoginBusy ? 'Waiting for Discord in browser…' : 'Login with Discord');

  renderLiveDiscordFriends(Array.isArray(s.friends) ? s.friends : [], facts.linked);

  const banner = $('conn-discord-error');
  if (banner) {
    banner.hidden = !s.last_error;
    banner.textContent = s.last_error ? String(s.last_error) : '';
  }

  setText('discord-pipe-status', pipeStatusLine(facts));

  for (const [id, key] of RPC_SWITCHES) {
    const box = $(id);
    if (box) box.checked = cfg[key] === true;
  }
  setPill($('rpc-live-pill'), rpcLivePill(facts, cfg));
  const lines = rpcPreviewLines(facts, cfg);
  setText('rpc-prev-details', lines.details);
  setText('rpc-prev-state', lines.state);
  updateRpcElapsedClock();
}

// ---- Talking to the back end -----------------------------------------------------------------

export async function syncOverlayBackendConfig() {
  savePrefs();
  syncSettingsUI();
  if (!hasBridge()) return;
  try {
    await invoke('update_overlay_config', { config: state.overlayCfg });
  } catch {
    // the back end keeps what it had; the new value stays stored
  }
}

function previewOverlay() {
  if (hasBridge()) {
    try {
      Promise.resolve(invoke('trigger_overlay_preview', { gameName: null })).catch(() => {});
    } catch {
      // nothing is shown for a failed preview
    }
  }
  showToast('Showing in-game overlay');
}

function storeSnapshot(snap) {
  state.discordStatus = snap;
  renderConnectionsUI(snap);
}

export async function pushDiscordConfig(reconnect = false, quiet = true) {
  if (!hasBridge()) return;
  savePrefs();
  try {
    const config = { ...state.discordCfg };
    await invoke('update_discord_config', { config });
    if (config.access_token && state.discordCfg.access_token === config.access_token) {
      // An older version's token has reached the back end: the page forgets it.
      state.discordCfg.access_token = '';
      savePrefs();
    }
    const snap = await invoke(reconnect ? 'sync_discord_ipc' : 'get_discord_status');
    storeSnapshot(snap);
    const toast = quiet ? null : pushToastOf(snap);
    if (toast) showToast(toast.text, toast.err);
  } catch (err) {
    if (!quiet) showToast(errorText(err), true);
  }
}

export function syncDiscordStatus(quiet = false) {
  return pushDiscordConfig(true, quiet);
}

export async function refreshDiscordStatus() {
  if (!hasBridge()) return;
  try {
    storeSnapshot(await invoke('get_discord_status'));
  } catch {
    // the previous status stays
  }
}

// The back end's Discord sign-in (the browser's). The page keeps the status and the settings the
// back end answers with, so the next push of the settings keeps the user signed in. Resolves with
// the status; rejects with the sign-in's error text.
export async function signInToDiscord() {
  const snap = await invoke('login_with_discord');
  const cfg = await invoke('get_discord_config');
  // The back end keeps the token; whatever it answers for it, the page holds none.
  state.discordCfg = { ...normalizeDiscordConfig(cfg), access_token: '' };
  state.discordStatus = snap;
  savePrefs();
  renderConnectionsUI();
  return snap;
}

async function discordLogin() {
  if (!hasBridge() || state.discordLoginBusy) return;
  state.discordLoginBusy = true;
  renderConnectionsUI();
  showToast('Opening Discord login in your browser…');
  try {
    const snap = await signInToDiscord();
    const who = textOf(snap?.connected_user) || textOf(state.discordCfg.oauth_user?.username) || 'Discord';
    showToast(`Logged in with Discord as ${who}`);
  } catch (err) {
    const text = errorText(err);
    state.discordStatus = { ...(isRecord(state.discordStatus) ? state.discordStatus : {}), last_error: text };
    renderConnectionsUI();
    showToast(text, true);
  } finally {
    state.discordLoginBusy = false;
    renderConnectionsUI();
  }
}

async function discordLogout() {
  if (!hasBridge()) return;
  let snap;
  try {
    snap = await invoke('disconnect_discord');
  } catch (err) {
    showToast(errorText(err), true);
    return;
  }
  Object.assign(state.discordCfg, { enabled: false, access_token: '', oauth_user: null });
  state.discordStatus = snap;
  savePrefs();
  renderConnectionsUI();
  showToast('Disconnected Discord account & cleared Rich Presence');
}

async function inviteFriend(friend) {
  const name = textOf(friend?.display_name);
  if (hasBridge()) {
    try {
      await invoke('invite_discord_friend', { userId: textOf(friend?.user_id) || null });
    } catch {
      return;
    }
  }
  showToast(`Opened Discord invite for ${name}`);
}

export function switchConnSection(secId) {
  for (const button of document.querySelectorAll('#tab-connections .sub-nav-item')) {
    button.classList.toggle('active', button.dataset.connSec === secId);
  }
  for (const section of document.querySelectorAll('#tab-connections .conn-section')) {
    section.classList.toggle('active', section.id === `conn-sec-${secId}`);
  }
}

const RPC_SWITCHES = [
  ['rpc-enabled-chk', 'rpc_enabled'],
  ['rpc-show-game-chk', 'rpc_show_game'],
  ['rpc-show-specs-chk', 'rpc_show_specs'],
  ['rpc-show-elapsed-chk', 'rpc_show_elapsed'],
  ['rpc-show-idle-chk', 'rpc_show_idle'],
];

export function wireConnections() {
  $('ov-enabled-chk')?.addEventListener('change', (e) => {
    state.overlayCfg.enabled = e.target.checked;
    syncOverlayBackendConfig();
  });
  $('ov-autoarm-chk')?.addEventListener('change', (e) => {
    state.overlayCfg.auto_arm_buffer = e.target.checked;
    syncOverlayBackendConfig();
  });
  for (const button of document.querySelectorAll('#ov-corner-seg [data-corner]')) {
    button.addEventListener('click', () => {
      state.overlayCfg.corner = button.dataset.corner;
      syncOverlayBackendConfig();
    });
  }
  $('btn-preview-overlay')?.addEventListener('click', previewOverlay);
  $('btn-sync-discord')?.addEventListener('click', () => syncDiscordStatus(false));
  $('btn-conn-reconnect')?.addEventListener('click', () => syncDiscordStatus(false));
  $('btn-rpc-push-now')?.addEventListener('click', () => pushDiscordConfig(true, false));
  $('btn-goto-connections')?.addEventListener('click', () => {
    switchTab('connections');
    switchConnSection('discord');
  });
  for (const button of document.querySelectorAll('#tab-connections .sub-nav-item[data-conn-sec]')) {
    button.addEventListener('click', () => switchConnSection(button.dataset.connSec));
  }
  for (const [id, key] of RPC_SWITCHES) {
    $(id)?.addEventListener('change', (e) => {
      state.discordCfg[key] = e.target.checked;
      pushDiscordConfig(false, true);
    });
  }
  $('btn-discord-oauth-login')?.addEventListener('click', discordLogin);
  $('btn-conn-disconnect')?.addEventListener('click', discordLogout);
}
