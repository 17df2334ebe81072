// The main page's client of the social backend: requests, the signed-in session and its copy in
// local storage, and the small helpers every social view shares.
import { programSocialBackend, restartProgramSocialBackend } from '../bridge.js';
import { SUPABASE_KEY, SUPABASE_URL } from './config.js';

export { SUPABASE_KEY, SUPABASE_URL };

export const SB_SESSION_STORAGE_KEY = 'vpgmi_nx_ehkeksl_h0';

// Where requests go: the build's backend (tests point it at their own server). A build that
// names none talks to the backend the program runs itself, as the program last handed it over;
// `stopped` is { cause, dataFolder } while the program keeps that backend stopped until the user
// asks for another start (it could not start, or kept ending), else null.
export const socialBackend = { url: SUPABASE_URL, key: SUPABASE_KEY, stopped: null };

// Called when the backend stops for good or comes back (the gate shows it).
const stopWatchers = [];
export function watchBackendStop(watcher) {
  stopWatchers.push(watcher);
}

// The program's answer: an address, a stopped backend, or nothing (a rejection) that leaves
// requests nowhere to go, so they report the backend unreachable.
function adoptAnswer(answer) {
  const handed = typeof answer?.url === 'string' && answer.url && typeof answer?.key === 'string' && answer.key;
  socialBackend.url = handed ? answer.url : '';
  socialBackend.key = handed ? answer.key : '';
  const was = socialBackend.stopped;
  socialBackend.stopped = !handed && typeof answer?.cause === 'string'
    ? { cause: answer.cause, dataFolder: String(answer.dataFolder ?? '') } : null;
  if (was?.cause !== socialBackend.stopped?.cause) for (const watcher of stopWatchers) watcher();
}

// Asked before every request: the back end hands over the address and key of the backend it runs
// only while the system confirms that a program of this user listens there (after another copy of
// Pelko ended, the backend may move to another port); without one (a backend that could not
// start, a port held by another user) requests go nowhere. Without the bridge (a plain browser)
// they stay as they are.
async function askProgram(operation) {
  if (SUPABASE_URL || !operation) return;
  let answer = null;
  try {
    answer = await operation();
  } catch {
    // no confirmed backend of the program's: requests say so
  }
  adoptAnswer(answer);
}
const adoptProgramBackend = () => askProgram(programSocialBackend);

// Whether the program's backend serves, is stopped (socialBackend.stopped) or out of reach, as
// the program tells it now: at start, before any request.
export const checkProgramBackend = adoptProgramBackend;

// The user's "Try again" on a stopped backend: the program starts it again and tells how that went.
export const restartProgramBackend = () => askProgram(restartProgramSocialBackend);

// What a user reads when the backend cannot be reached: what failed and what to do.
export const UNREACHABLE_TEXTS = {
  program: "Pelko can't reach its account service on this computer — quit Pelko and start it again.",
  hosted: "Pelko can't reach its account server — check your internet connection and try again.",
  stopped: ({ cause, dataFolder }) => `Pelko's account service on this computer stopped (${cause}). Nothing was `
    + `deleted: its files are in ${dataFolder}.`,
};
export function unreachableText() {
  if (SUPABASE_URL) return UNREACHABLE_TEXTS.hosted;
  return socialBackend.stopped ? UNREACHABLE_TEXTS.stopped(socialBackend.stopped) : UNREACHABLE_TEXTS.program;
}

// The one state object of the social tab and the sign-in gate. The session lives here.
export const socialState = {
  authChecking: true,
  session: null,
  profile: null,
  subView: 'feed',
  gameFilter: 'all',
  searchQuery: '',
  authMode: 'login',
  viewedProfileId: null,
  profileTab: 'clips',
  posts: [],
  creators: [],
  // set by the first load of the social data: an empty `creators` then means there are none
  creatorsLoaded: false,
  follows: [],
  bookmarks: new Set(),
  openCommentPosts: new Set(),
};
export const sessionState = socialState;

export function escHtml(value) {
  return String(value ?? '').replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;');
}

export function relTime(iso, now = Date.now()) {
  if (!iso) return 'just now';
  const secs = Math.max(1, Math.floor((now - new Date(iso).getTime()) / 1000) || 1);
  if (secs < 60) return `${secs}s ago`;
  if (secs < 3600) return `${Math.floor(secs / 60)}m ago`;
  if (secs < 86400) return `${Math.floor(secs / 3600)}h ago`;
  return `${Math.floor(secs / 86400)}d ago`;
}

export function providerLabel(provider) {
  if (provider === 'discord') return 'Discord';
  if (provider === 'google') return 'Google';
  return 'Pelko Account';
}

// A URL from the network that may become an image, video or link address: https anywhere, or
// the configured backend's own public storage (which may be plain http on the local backend).
// Anything else (javascript:, data:, http elsewhere, text that is no URL) gives empty text.
export function safeNetworkUrl(value) {
  const text = String(value ?? '').trim();
  if (!text) return '';
  let url;
  try {
    url = new URL(text);
  } catch {
    return '';
  }
  if (url.protocol === 'https:') return url.href;
  let backend;
  try {
    backend = new URL(socialBackend.url);
  } catch {
    return '';
  }
  const storage = url.origin === backend.origin && url.pathname.startsWith('/storage/v1/object/public/');
  return storage && !url.username && !url.password ? url.href : '';
}

// One image of the avatar URL, else the first letter of the display name or handle.
export function renderAvatarEl(element, profile) {
  if (!element) return;
  const url = safeNetworkUrl(profile?.avatar_url);
  element.textContent = '';
  if (url) {
    const img = element.ownerDocument.createElement('img');
    img.setAttribute('src', url);
    img.setAttribute('alt', '');
    element.appendChild(img);
    return;
  }
  const name = String(profile?.display_name || profile?.username || 'P');
  element.textContent = [...name][0].toUpperCase();
}

// A handle: lower-case a-z, 0-9 and "_" only, at most 20 characters.
export function cleanHandle(text, limit = 20) {
  return String(text ?? '').toLowerCase().replace(/[^a-z0-9_]/g, '').slice(0, limit);
}

// The name a sign-in provider (Discord, Google) gave the user, as the backend keeps it.
const providerName = (meta) => meta.user_name || meta.preferred_username || meta.name || meta.full_name || '';

// The handle a new profile row gets from the sign-in's user object, and the one onboarding offers
// a row without a handle: the sign-up's handle, else the provider's name, else the address.
export function handleForUser(user) {
  const meta = user?.user_metadata || {};
  const email = typeof user?.email === 'string' ? user.email : '';
  const source = meta.username || providerName(meta) || (email ? email.split('@')[0] : '') || 'player';
  return cleanHandle(source) || `pelko_${String(user?.id ?? '').slice(0, 6)}`;
}

// The display name a new row gets, and onboarding offers a row without one.
export function displayNameForUser(user) {
  const meta = user?.user_metadata || {};
  return meta.display_name || meta.full_name || meta.name || handleForUser(user);
}

// Whether an account holds the handle already (every profile row is public).
export async function isHandleTaken(handle) {
  const rows = await sbFetch(`/rest/v1/profiles?username=eq.${encodeURIComponent(handle)}&select=id`);
  return Array.isArray(rows) && rows.length > 0;
}

class SbError extends Error {}

// The request never reached the backend (no address, no connection).
class UnreachableError extends SbError {
  constructor() {
    super(unreachableText());
  }
}
export const isUnreachable = (error) => error instanceof UnreachableError;

function errorText(parsed, status) {
  if (parsed && typeof parsed === 'object') {
    for (const key of ['msg', 'error_description', 'message', 'error']) {
      if (parsed[key]) return String(parsed[key]);
    }
  }
  return `Supabase HTTP ${status}`;
}

function isRawBody(body) {
  return body instanceof ArrayBuffer || ArrayBuffer.isView(body) || (typeof Blob !== 'undefined' && body instanceof Blob);
}

async function send(path, { method = 'GET', body, token, headers = {} } = {}) {
  await adoptProgramBackend();
  // Read once, with no wait before the request starts: the address and key handed together.
  const { url, key } = socialBackend;
  const all = { apikey: key, ...headers };
  if (token) all.Authorization = `Bearer ${token}`;
  let payload = body;
  if (body !== undefined && body !== null && typeof body === 'object' && !isRawBody(body)) {
    payload = JSON.stringify(body);
    all['Content-Type'] = 'application/json';
  }
  if (!url) throw new UnreachableError();
  let res;
  try {
    res = await fetch(url + path, { method, headers: all, body: payload });
  } catch {
    // The web view's own text ("Load failed") tells a user nothing.
    throw new UnreachableError();
  }
  const text = await res.text();
  // The program answers in place of a backend it keeps stopped: ask it why.
  if (res.status === 503 && !SUPABASE_URL) await adoptProgramBackend();
  let parsed = null;
  if (text) {
    try {
      parsed = JSON.parse(text);
    } catch {
      parsed = text;
    }
  }
  return { res, parsed, text };
}

// One refresh at a time: requests that fail together with the same expired token share it.
let refreshing = null;
function refreshSession(expiredToken) {
  if (!refreshing) {
    const session = sessionState.session;
    refreshing = (async () => {
      if (!session?.refresh_token) return false;
      const { res, parsed } = await send('/auth/v1/token?grant_type=refresh_token', {
        method: 'POST', body: { refresh_token: session.refresh_token }, token: expiredToken,
      });
      if (!res.ok || !parsed?.access_token) return false;
      saveSbSession(parsed);
      return true;
    })().catch(() => false).finally(() => { refreshing = null; });
  }
  return refreshing;
}

// Every request to the backend. A request with the session's token that gets 401 refreshes the
// session once and is retried once; a refused refresh keeps the session and reports the original
// error. `rawFetch` is for uploads that send their own body and headers through the same rule.
async function sendWithRefresh(path, options) {
  const usesSession = !options.token;
  const token = options.token || sessionState.session?.access_token;
  let reply = await send(path, { ...options, token });
  if (reply.res.status === 401 && usesSession && token) {
    const current = sessionState.session?.access_token;
    const renewed = current && current !== token ? true : await refreshSession(token);
    if (renewed && sessionState.session?.access_token) {
      reply = await send(path, { ...options, token: sessionState.session.access_token });
    }
  }
  return reply;
}

export async function sbFetch(path, options = {}) {
  const { res, parsed } = await sendWithRefresh(path, options);
  if (!res.ok) throw new SbError(errorText(parsed, res.status));
  return parsed;
}

// An upload with its own body and headers under the same token rule as sbFetch; the caller reads
// the outcome: { ok, status, text } (the reply's body text).
export async function rawFetch(path, options = {}) {
  const { res, text } = await sendWithRefresh(path, options);
  return { ok: res.ok, status: res.status, text };
}

export function saveSbSession(reply) {
  if (!reply || !reply.access_token) {
    sessionState.session = null;
    socialState.profile = null;
    localStorage.removeItem(SB_SESSION_STORAGE_KEY);
    return;
  }
  sessionState.session = {
    access_token: reply.access_token,
    refresh_token: reply.refresh_token || '',
    user: reply.user ?? null,
  };
  localStorage.setItem(SB_SESSION_STORAGE_KEY, JSON.stringify(sessionState.session));
}

// A stored session that could not be checked because the backend was unreachable stays stored
// for the next start; this start is signed out.
function keepStoredSessionForLater() {
  sessionState.session = null;
  return false;
}

// The stored session at start: validated, refreshed once when needed, else removed. True when a
// session with a user remains.
export async function restoreSbSession() {
  const stored = localStorage.getItem(SB_SESSION_STORAGE_KEY);
  if (!stored) return false;
  let record;
  try {
    record = JSON.parse(stored);
  } catch {
    saveSbSession(null);
    return false;
  }
  if (!record || !record.access_token) return false;
  sessionState.session = record;
  try {
    const user = await sbFetch('/auth/v1/user', { token: record.access_token });
    if (user?.id) sessionState.session = { ...record, user };
    return Boolean(user?.id);
  } catch (error) {
    if (isUnreachable(error)) return keepStoredSessionForLater();
    // else fall through to the one refresh
  }
  if (!record.refresh_token) {
    saveSbSession(null);
    return false;
  }
  try {
    const reply = await sbFetch('/auth/v1/token?grant_type=refresh_token', {
      method: 'POST', body: { refresh_token: record.refresh_token }, token: record.access_token,
    });
    saveSbSession(reply?.access_token ? reply : null);
  } catch (error) {
    if (isUnreachable(error)) return keepStoredSessionForLater();
    saveSbSession(null);
  }
  return Boolean(sessionState.session);
}

// The user's own profile row, made from the user object when it has none. Null on any failure.
export async function fetchOrCreateProfile(user) {
  if (!user?.id) return null;
  const rows = await sbFetch(`/rest/v1/profiles?id=eq.${encodeURIComponent(user.id)}&select=*`);
  if (Array.isArray(rows) && rows.length) return rows[0];
  const meta = user.user_metadata || {};
  const handle = handleForUser(user);
  const made = await sbFetch('/rest/v1/profiles', {
    method: 'POST',
    headers: { Prefer: 'return=representation' },
    body: {
      id: user.id, username: handle, display_name: displayNameForUser(user), avatar_url: meta.avatar_url || '',
      auth_provider: meta.auth_provider || 'email', discord_handle: meta.discord_handle || '',
    },
  });
  return Array.isArray(made) ? made[0] ?? null : made;
}
