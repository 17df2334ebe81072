// Presence, timed custom status and linked accounts: how a profile's status is read, the expiry a
// choice gives, the chips of linked accounts, and the quick status dialog.
import { $, showToast } from '../helpers.js';
import { escHtml, safeNetworkUrl, sbFetch, socialState } from './client.js';
import { refreshPelkoSocial } from './feed.js';
import { requireSocialAuth } from './gate.js';

export const PRESENCE_LABELS = { online: 'Online', idle: 'Idle', dnd: 'Do Not Disturb', invisible: 'Invisible' };
export const STATUS_EMOJIS = ['🎮', '🔥', '🏆', '🎯', '🎧', '⚡', '🎬', '💤'];
export const DEFAULT_STATUS_EMOJI = '🎮';

const TTL_MINUTES = { '30m': 30, '1h': 60, '4h': 240, '24h': 1440 };

export function normalizePresence(value) {
  return Object.hasOwn(PRESENCE_LABELS, value) ? value : 'online';
}

export function presenceLabel(value) {
  return PRESENCE_LABELS[normalizePresence(value)];
}

// The expiry of a "Clear After" choice as ISO text in UTC, or null for none.
export function computeStatusExpiryIso(choice, now = new Date()) {
  if (Object.hasOwn(TTL_MINUTES, choice)) return new Date(now.getTime() + TTL_MINUTES[choice] * 60000).toISOString();
  if (choice === 'today') {
    const end = new Date(now.getTime());
    end.setHours(23, 59, 59, 999);
    return end.toISOString();
  }
  return null;
}

function expiryMs(iso) {
  if (!iso) return null;
  const ms = new Date(iso).getTime();
  return Number.isFinite(ms) ? ms : null;
}

export function formatTimeLeft(iso, now = Date.now()) {
  const at = expiryMs(iso);
  if (at === null || at <= now) return '';
  const minutes = Math.ceil((at - now) / 60000);
  if (minutes < 60) return `${minutes}m left`;
  const hours = Math.floor(minutes / 60);
  const rest = minutes % 60;
  if (hours < 24) return rest ? `${hours}h ${rest}m left` : `${hours}h left`;
  return `${Math.ceil(hours / 24)}d left`;
}

export function getActiveStatusInfo(profile, now = Date.now()) {
  if (!profile) return { active: false, text: '', emoji: DEFAULT_STATUS_EMOJI, remaining: '', presence: 'online' };
  const presence = normalizePresence(profile.presence_state);
  const text = String(profile.status_text ?? '').trim();
  const emoji = profile.status_emoji || DEFAULT_STATUS_EMOJI;
  const at = expiryMs(profile.status_expires_at);
  if (at !== null && at <= now) return { active: false, text: '', emoji, remaining: '', presence };
  return { active: Boolean(text), text, emoji, remaining: formatTimeLeft(profile.status_expires_at, now), presence };
}

// "{emoji} {text}" with " • {remaining}" when the status has a time left; empty when inactive.
export function statusLineText(info) {
  if (!info.active) return '';
  return `${info.emoji} ${info.text}${info.remaining ? ` • ${info.remaining}` : ''}`;
}

// Linked-account platforms in chip order; `link` builds the profile address from the handle.
const encodeHandle = (value) => encodeURIComponent(String(value).replace(/^@/, ''));
export const DESKTOP_CONN_PLATFORMS = [
  { key: 'discord', label: 'Discord', link: null },
  {
    key: 'steam',
    label: 'Steam',
    link: (v) => (v.startsWith('http') ? v : `https://steamcommunity.com/id/${encodeHandle(v)}`),
  },
  { key: 'tiktok', label: 'TikTok', link: (v) => `https://www.tiktok.com/@${encodeHandle(v)}` },
  { key: 'youtube', label: 'YouTube', link: (v) => `https://www.youtube.com/@${encodeHandle(v)}` },
  { key: 'twitch', label: 'Twitch', link: (v) => `https://www.twitch.tv/${encodeHandle(v)}` },
  { key: 'x', label: 'X', link: (v) => `https://x.com/${encodeHandle(v)}` },
  { key: 'riot', label: 'Riot', link: null },
];

// The chips of the filled platforms, in table order, at most `limit`. A link that is not a
// safe network address (a Steam value "http://…" or "javascript:…") makes a plain chip.
export function connChips(connections, limit = 7) {
  if (!connections || typeof connections !== 'object' || Array.isArray(connections)) return [];
  const chips = [];
  for (const platform of DESKTOP_CONN_PLATFORMS) {
    const value = String(connections[platform.key] ?? '').trim();
    if (!value) continue;
    const link = platform.link ? safeNetworkUrl(platform.link(value)) : '';
    chips.push({ key: platform.key, label: platform.label, value, link });
    if (chips.length >= limit) break;
  }
  return chips;
}

export function renderDesktopConnChipsHtml(connections, limit = 7) {
  return connChips(connections, limit).map((c) => (c.link
    ? `<button type="button" class="soc-conn-chip clickable ${c.key}" data-soc-ext-url="${escHtml(c.link)}">`
      + `<span class="soc-conn-label">${escHtml(c.label)}</span><span class="soc-conn-value">${escHtml(c.value)} ↗</span></button>`
    : `<span class="soc-conn-chip ${c.key}"><span class="soc-conn-label">${escHtml(c.label)}</span>`
      + `<span class="soc-conn-value">${escHtml(c.value)}</span></span>`)).join('');
}

export function readDesktopConnInputs() {
  const out = {};
  for (const { key } of DESKTOP_CONN_PLATFORMS) {
    const value = String($(`soc-conn-${key}`)?.value ?? '').trim();
    if (value) out[key] = value;
  }
  return out;
}

// PATCHes the own profile row; the returned row becomes the profile.
export async function patchOwnProfile(changes) {
  const profile = socialState.profile;
  const rows = await sbFetch(`/rest/v1/profiles?id=eq.${encodeURIComponent(profile.id)}`, {
    method: 'PATCH', headers: { Prefer: 'return=representation' }, body: changes,
  });
  const row = Array.isArray(rows) ? rows[0] : rows;
  if (row && typeof row === 'object') socialState.profile = row;
  return row;
}

// ---- The status dialog ----

export const statusModalState = { presence: 'online', emoji: DEFAULT_STATUS_EMOJI, ttl: '4h' };

function markActive(attr, value) {
  for (const button of document.querySelectorAll(`#status-modal [data-${attr}]`)) {
    button.classList.toggle('active', button.dataset[attr] === value);
  }
}

function highlightSelection() {
  markActive('pres', statusModalState.presence);
  markActive('em', statusModalState.emoji);
  markActive('ttl', statusModalState.ttl);
}

export function openStatusModal() {
  const profile = socialState.profile;
  if (!profile) {
    requireSocialAuth();
    return;
  }
  const info = getActiveStatusInfo(profile);
  Object.assign(statusModalState, { presence: info.presence, emoji: info.emoji, ttl: '4h' });
  highlightSelection();
  const field = $('status-modal-text');
  field.value = info.active ? info.text : '';
  $('status-modal').hidden = false;
  field.focus();
}

function closeStatusModal() {
  $('status-modal').hidden = true;
}

async function saveStatus(changes, toast) {
  try {
    await patchOwnProfile({ ...changes, updated_at: new Date().toISOString() });
  } catch (error) {
    showToast(error?.message ?? String(error), true);
    return;
  }
  closeStatusModal();
  refreshPelkoSocial();
  showToast(toast);
}

export function wireStatusModal() {
  const modal = $('status-modal');
  if (!modal) return;
  modal.addEventListener('click', (event) => {
    const button = event.target.closest('button');
    if (!button || !modal.contains(button)) return;
    if (button.dataset.pres !== undefined) statusModalState.presence = button.dataset.pres || 'online';
    else if (button.dataset.em !== undefined) statusModalState.emoji = button.dataset.em || DEFAULT_STATUS_EMOJI;
    else if (button.dataset.ttl !== undefined) statusModalState.ttl = button.dataset.ttl || '4h';
    else return;
    highlightSelection();
  });
  $('status-modal-close').addEventListener('click', closeStatusModal);
  $('status-modal-cancel').addEventListener('click', closeStatusModal);
  $('status-modal-clear').addEventListener('click', () => {
    if (!socialState.profile) return;
    saveStatus({ presence_state: statusModalState.presence, status_text: '', status_expires_at: null },
      'Custom status cleared');
  });
  $('status-modal-save').addEventListener('click', () => {
    if (!socialState.profile) return;
    const message = $('status-modal-text').value.trim();
    const { presence, emoji, ttl } = statusModalState;
    saveStatus({
      presence_state: presence, status_emoji: emoji, status_text: message,
      status_expires_at: message ? computeStatusExpiryIso(ttl) : null,
    }, message ? `Status set: ${emoji} ${message}` : `Presence set to ${presenceLabel(presence)}`);
  });
}
