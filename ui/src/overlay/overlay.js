// The in-game overlay card: renders the overlay's state snapshot, keeps it current by the
// "overlay-state" event and by polling while the overlay is visible, and turns clicks into
// commands. Without the shell's bridge it shows its initial markup and calls nothing.
import { chordKeycaps } from './keycaps.js';
import { activityText, discordTag, durationText, gameTexts, initial, pillState, presenceClass } from './format.js';
import { recordingConfig } from './recording.js';

const POLL_MS = 1500;
const REFRESH_AFTER_MS = 1200;
const MAX_CLIP_BUTTONS = 3;
const MAX_FRIENDS = 5;

const CONTROLLER_ICON = '<svg viewBox="0 0 24 24" width="12" height="12" aria-hidden="true"><path fill="none" '
  + 'stroke="currentColor" stroke-width="1.8" stroke-linecap="round" d="M7 9h10a4 4 0 0 1 4 4v1a3 3 0 0 1-5.4 '
  + '1.8L14.5 14h-5l-1.1 1.8A3 3 0 0 1 3 14v-1a4 4 0 0 1 4-4zM8 11.5v3M6.5 13h3M15.5 12.5h.01M17.5 14h.01"/></svg>';
const PLANE_ICON = '<svg viewBox="0 0 24 24" width="14" height="14" aria-hidden="true"><path fill="none" '
  + 'stroke="currentColor" stroke-width="1.8" stroke-linejoin="round" d="M21 3 3 10.5l7 2.5 2.5 7L21 3zM10 13l4.5-4.5"/></svg>';

const shell = globalThis.__pelkoShell;
const invoke = typeof shell?.commands?.invoke === 'function' ? shell.commands.invoke : null;
const listen = typeof shell?.events?.listen === 'function' ? shell.events.listen : null;

let overlayPollTimer = null;
let isOverlayVisible = false;

const $ = (id) => document.getElementById(id);

function renderKeycaps(element, chord) {
  element.replaceChildren(...chordKeycaps(chord).map((text) => {
    const cap = document.createElement('span');
    cap.className = 'keycap';
    cap.textContent = text;
    return cap;
  }));
}

function clipButton(slot) {
  const button = document.createElement('button');
  button.type = 'button';
  button.className = 'bind-row';
  const label = document.createElement('span');
  label.className = 'bind-action';
  label.textContent = `Save last ${durationText(slot?.duration_secs)}`;
  const keys = document.createElement('span');
  keys.className = 'key-group';
  renderKeycaps(keys, slot?.chord);
  button.append(label, keys);
  button.addEventListener('click', () => saveClip(label, slot?.duration_secs));
  return button;
}

function friendRow(friend) {
  const row = document.createElement('div');
  row.className = 'friend-row';
  const avatar = document.createElement('div');
  avatar.className = 'friend-avatar';
  avatar.textContent = initial(friend?.display_name);
  const dot = document.createElement('span');
  dot.className = `presence-dot ${presenceClass(friend?.status)}`;
  avatar.append(dot);
  const info = document.createElement('div');
  info.className = 'friend-info';
  const name = document.createElement('div');
  name.className = 'friend-name';
  name.textContent = friend?.display_name ?? '';
  const activity = document.createElement('div');
  activity.className = 'friend-activity';
  activity.innerHTML = CONTROLLER_ICON;  // our own markup; the text goes in below as text
  const activityLabel = document.createElement('span');
  activityLabel.textContent = activityText(friend);
  activity.append(activityLabel);
  info.append(name, activity);
  const invite = document.createElement('button');
  invite.type = 'button';
  invite.className = 'invite-pill';
  invite.title = 'Invite via Discord';
  invite.innerHTML = PLANE_ICON;
  invite.addEventListener('click', () => inviteFriend(invite, friend?.user_id));
  row.append(avatar, info, invite);
  return row;
}

export function renderOverlay(state) {
  if (!state) return;
  const interactive = state.interactive === true;
  $('ov-close-btn').hidden = !interactive;
  $('ov-mode-hint').textContent = interactive ? 'to hide' : 'to interact';

  const { game, headline } = gameTexts(state.detected_game);
  $('ov-game-name').textContent = game;
  $('ov-headline').textContent = headline;

  renderKeycaps($('ov-toggle-keys'), state.hotkeys?.toggle_overlay);
  renderKeycaps($('ov-rec-keys'), state.hotkeys?.toggle_recording);

  const pill = pillState(state.replay_status || {});
  $('ov-state-text').textContent = pill.text;
  for (const cls of ['ready', 'rec']) {
    $('ov-state-pill').classList.toggle(cls, pill.cls === cls);
    $('ov-state-dot').classList.toggle(cls, pill.cls === cls);
  }
  $('ov-rec-label').textContent = pill.recLabel;

  const slots = Array.isArray(state.hotkeys?.clip_bindings) ? state.hotkeys.clip_bindings : [];
  $('ov-clip-binds').replaceChildren(...slots.slice(0, MAX_CLIP_BUTTONS).map(clipButton));

  const discord = state.discord || {};
  const friends = Array.isArray(discord.friends) ? discord.friends : [];
  $('ov-discord-divider').hidden = friends.length === 0;
  $('ov-discord-section').hidden = friends.length === 0;
  $('ov-discord-tag').textContent = discordTag(discord);
  $('ov-friends-list').replaceChildren(...friends.slice(0, MAX_FRIENDS).map(friendRow));
}

function syncOverlayTimer(visible) {
  isOverlayVisible = visible === true;
  if (isOverlayVisible && overlayPollTimer === null) {
    overlayPollTimer = setInterval(refreshOverlay, POLL_MS);
  } else if (!isOverlayVisible && overlayPollTimer !== null) {
    clearInterval(overlayPollTimer);
    overlayPollTimer = null;
  }
}

export async function refreshOverlay() {
  if (!invoke) return;
  try {
    const state = await invoke('get_overlay_state', {});
    syncOverlayTimer(state?.visible);
    if (state?.visible === true) renderOverlay(state);
  } catch {
    // the next poll or event tries again
  }
}

function refreshLater() {
  setTimeout(refreshOverlay, REFRESH_AFTER_MS);
}

async function saveClip(label, durationSecs) {
  if (!invoke) return;
  label.textContent = 'Saving clip...';
  try {
    await invoke('save_instant_replay', { durationSecs });
    label.textContent = `Saved ${durationText(durationSecs)} clip ✓`;
  } catch {
    label.textContent = 'Buffer not armed';
  }
  refreshLater();
}

async function inviteFriend(button, userId) {
  if (invoke) {
    try {
      await invoke('invite_discord_friend', { userId: userId ? userId : null });
    } catch {
      return;
    }
  }
  button.textContent = '✓';
  refreshLater();
}

async function toggleRecording() {
  if (!invoke) return;
  try {
    const status = await invoke('get_replay_status', {});
    if (status?.recording_active) {
      await invoke('stop_direct_recording', {});
    } else {
      const hotkeys = await invoke('get_hotkey_settings', {});
      await invoke('start_direct_recording', { config: recordingConfig(hotkeys) });
    }
    await refreshOverlay();
  } catch {
    // a failed recording action ends quietly
  }
}

function onOverlayState(event) {
  const state = event?.payload;
  if (!state) return;
  syncOverlayTimer(state.visible);
  if (state.visible === true) renderOverlay(state);
}

function boot() {
  $('ov-close-btn').addEventListener('click', () => {
    if (invoke) Promise.resolve(invoke('dismiss_overlay', {})).catch(() => {});
  });
  $('ov-rec-btn').addEventListener('click', toggleRecording);
  if (listen) {
    listen('overlay-state', onOverlayState);
    listen('replay-saved', () => {
      if (isOverlayVisible) refreshOverlay();
    });
  }
  refreshOverlay();
}

boot();
