// The flows behind the sign-in and onboarding forms: e-mail sign-in and sign-up, Discord and
// Google through the backend's browser sign-in and the back end's loopback, the Discord bridge
// account (when the backend offers no Discord provider), onboarding and sign-out.
import { discordBridgePassword, hasBridge, invoke } from '../bridge.js';
import { $, showToast } from '../helpers.js';
import { state } from '../prefs.js';
import { clearPollStatusTimer } from '../neighbours/engine.js';
import { pushDiscordConfig, signInToDiscord } from '../neighbours/settings.js';
import { cleanHandle, isHandleTaken, saveSbSession, sbFetch, socialBackend, socialState } from './client.js';
import {
  loadMyProfile, refreshSocialQuietly, setDesktopAuthMode, setFeedback, showAuthFeedback, syncAccountUI, syncAuthGate,
} from './gate.js';
import { profileDrafts } from './profile.js';
import { PROVIDER_UNAVAILABLE, backendProviders, programDiscordSignIn } from './providers.js';
import { switchSocialSubView } from './tab.js';

export const LOOPBACK_CALLBACK = 'http://127.0.0.1:28492/callback';
// Bridge accounts live under this domain: "discord_{id}@" + it.
export const BRIDGE_EMAIL_DOMAIN = 'discord.pelko.app';

const ONBOARDING_TOAST = 'Welcome! Choose your Display Name & @username.';
const NOT_COMPLETED = 'Discord authorization was not completed.';
// A bridge account opens only with the password of the installation that made it.
const BRIDGE_ELSEWHERE = 'This Discord account already has a Pelko account, made by Pelko on another computer or by '
  + 'an earlier installation. Only that installation can sign in to it with Discord: sign in there, or create an '
  + 'account with e-mail here.';
const PROVIDERS = {
  discord: { label: 'Discord', opening: 'Opening Discord authorization in your browser…' },
  google: { label: 'Google', opening: 'Opening Google sign-in in your browser…' },
};

// Rejections come as Error objects from requests and as plain texts from the bridge.
const messageOf = (error) => String(error?.message ?? error);

// Handles keep a-z, 0-9 and "_" only; typed ones are not shortened.
const typedHandle = (text) => cleanHandle(String(text ?? '').trim(), Infinity);
const takenText = (handle) => `The username @${handle} is already taken — try another one.`;

function passwordSignIn(email, password) {
  return sbFetch('/auth/v1/token?grant_type=password', { method: 'POST', body: { email, password } });
}

// A sign-up; without a session in its reply (e-mail confirmation), a password sign-in follows.
async function signUp(email, password, data) {
  const reply = await sbFetch('/auth/v1/signup', { method: 'POST', body: { email, password, data } });
  return reply?.access_token ? reply : passwordSignIn(email, password);
}

const needsOnboarding = () => socialState.profile?.onboarding_completed === false;

// After a sign-in that saved its session: the profile, then onboarding or the feed.
async function enterSignedIn(welcome) {
  socialState.authChecking = false;
  await loadMyProfile();
  showAuthFeedback('');
  if (needsOnboarding()) {
    syncAuthGate();
    showToast(ONBOARDING_TOAST);
    return;
  }
  await refreshSocialQuietly();
  switchSocialSubView('feed');
  showToast(welcome(socialState.profile?.username));
}

export async function handleEmailAuthSubmit(prefix, event) {
  event?.preventDefault();
  const value = (id) => String($(`${prefix}-${id}`)?.value ?? '');
  const email = value('in-email').trim().toLowerCase();
  const password = value('in-password');
  const displayName = value('in-dname').trim();
  const handle = typedHandle(value('in-uname'));
  if (!email || password.length < 6) {
    showAuthFeedback('Enter a valid email and a password of at least 6 characters.');
    return;
  }
  const signingUp = socialState.authMode === 'signup';
  const button = $(`btn-${prefix}-email-submit`);
  if (button) button.disabled = true;
  showAuthFeedback(signingUp ? 'Creating your Pelko account…' : 'Signing in…', true);
  try {
    if (signingUp) {
      const username = handle || typedHandle(email.split('@')[0]) || 'player';
      // A taken handle is refused before any account exists.
      if (await isHandleTaken(username)) {
        showAuthFeedback(takenText(username));
        return;
      }
      const reply = await signUp(email, password, {
        username, display_name: displayName || username, auth_provider: 'email',
      });
      saveSbSession(reply);
      await enterSignedIn((name) => `Welcome to Pelko, @${name || username}!`);
    } else {
      saveSbSession(await passwordSignIn(email, password));
      await enterSignedIn((name) => `Signed in as @${name || email}`);
    }
  } catch (error) {
    showAuthFeedback(messageOf(error));
  } finally {
    if (button) button.disabled = false;
  }
}

// The backend's browser sign-in through the back end's loopback. Resolves with the returned text
// parsed as form parameters, or null when the backend does not offer the provider.
async function browserSignIn(provider) {
  // A backend that cannot be reached rejects here; any other failed settings request counts as
  // the provider being off.
  const enabled = (await backendProviders())[provider];
  if (!enabled || !hasBridge()) return null;
  const authUrl = `${socialBackend.url}/auth/v1/authorize?provider=${provider}&redirect_to=${encodeURIComponent(LOOPBACK_CALLBACK)}`;
  const text = await invoke('start_supabase_oauth_loopback', { authUrl });
  return new URLSearchParams(String(text ?? ''));
}

async function signInWithProvider(provider) {
  const { label, opening } = PROVIDERS[provider];
  showAuthFeedback(opening, true);
  try {
    const params = await browserSignIn(provider);
    const accessToken = params?.get('access_token');
    if (accessToken) {
      const user = await sbFetch('/auth/v1/user', { token: accessToken });
      saveSbSession({ access_token: accessToken, refresh_token: params.get('refresh_token') || '', user });
      await enterSignedIn((username) => `Signed in with ${label} as @${username}!`);
      return;
    }
    if (provider === 'discord' && await programDiscordSignIn()) {
      await signInWithDiscordBridge();
      return;
    }
    if (params) throw new Error(`${label} sign-in was cancelled.`);
    showAuthFeedback(PROVIDER_UNAVAILABLE[provider]);
  } catch (error) {
    showAuthFeedback(messageOf(error));
  }
}

export function signInWithDiscordToSupabase() {
  return signInWithProvider('discord');
}

export function signInWithGoogleToSupabase() {
  return signInWithProvider('google');
}

const matches = (credentials, user) => Boolean(credentials?.password) && String(credentials.discordId) === String(user?.id);

// The Discord user whose sign-in the back end checked, with the bridge account's password. While
// the back end holds the checked sign-in of a user the page knows (its status, or the settings
// kept from an earlier start), no new Discord sign-in is needed; otherwise the browser's runs.
async function checkedDiscordUser() {
  if (!discordBridgePassword) throw new Error(NOT_COMPLETED);
  const kept = await discordBridgePassword().catch(() => null);
  const known = [state.discordStatus?.user_profile, state.discordCfg?.oauth_user].find((user) => matches(kept, user));
  if (known) return { user: known, credentials: kept };
  if (!hasBridge()) throw new Error(NOT_COMPLETED);
  // The back end hears the stored Discord settings when the workspace opens; the sign-in needs
  // their application id now.
  await pushDiscordConfig();
  const user = (await signInToDiscord())?.user_profile;
  if (!user?.id) throw new Error(NOT_COMPLETED);
  const credentials = await discordBridgePassword();
  if (!matches(credentials, user)) throw new Error(NOT_COMPLETED);
  return { user, credentials };
}

// A backend account that stands in for the Discord sign-in. Its password comes from the back end,
// which gives it only for the Discord user whose sign-in it checked; the page never derives it.
async function signInWithDiscordBridge() {
  const { user, credentials } = await checkedDiscordUser();
  const id = String(user.id);
  const email = `discord_${id}@${BRIDGE_EMAIL_DOMAIN}`;
  const { password } = credentials;
  const handle = typedHandle(user.username || `discord_${id.slice(0, 6)}`);
  const displayName = user.global_name || user.username || 'Discord Player';
  const avatarUrl = user.avatar_url || '';
  const discordHandle = user.username || handle;

  let reply;
  let isNew = false;
  try {
    reply = await passwordSignIn(email, password);
  } catch {
    isNew = true;
    reply = await signUp(email, password, {
      username: handle, display_name: displayName, avatar_url: avatarUrl, auth_provider: 'discord',
      discord_handle: discordHandle,
    }).catch((error) => {
      throw /already registered/i.test(messageOf(error)) ? new Error(BRIDGE_ELSEWHERE) : error;
    });
  }
  saveSbSession(reply);
  socialState.authChecking = false;
  const uid = socialState.session?.user?.id;
  if (isNew && uid) {
    try {
      await sbFetch(`/rest/v1/profiles?id=eq.${encodeURIComponent(uid)}`, {
        method: 'PATCH',
        body: {
          display_name: displayName, avatar_url: avatarUrl, auth_provider: 'discord', discord_handle: discordHandle,
          onboarding_completed: false,
        },
      });
    } catch {
      // the onboarding flag is a nicety; the account works without it
    }
  }
  await enterSignedIn((username) => `Signed in with Discord as @${username || displayName}!`);
}

export async function handleOnboardingSubmit(prefix, event) {
  event?.preventDefault();
  const profile = socialState.profile;
  if (!profile) return;
  const feedback = `${prefix}-onb-feedback`;
  const displayName = String($(`${prefix}-onb-dname`)?.value ?? '').trim();
  const handle = typedHandle($(`${prefix}-onb-uname`)?.value);
  if (!displayName || handle.length < 3) {
    setFeedback(feedback, 'Enter a Display Name and a Username of at least 3 characters.');
    return;
  }
  const button = $(`btn-${prefix}-onb-submit`);
  if (button) button.disabled = true;
  setFeedback(feedback, 'Saving your Pelko profile…', true);
  try {
    const rows = await sbFetch(`/rest/v1/profiles?id=eq.${encodeURIComponent(profile.id)}`, {
      method: 'PATCH',
      headers: { Prefer: 'return=representation' },
      body: {
        display_name: displayName, username: handle,
        avatar_url: profileDrafts.avatarUrl || profile.avatar_url || '', onboarding_completed: true,
        updated_at: new Date().toISOString(),
      },
    });
    const row = Array.isArray(rows) ? rows[0] : rows;
    if (row) socialState.profile = row;
    setFeedback(feedback, '');
    socialState.viewedProfileId = null;
    switchSocialSubView('feed');
    await refreshSocialQuietly();
    showToast(`Welcome to Pelko, @${socialState.profile?.username || handle}!`);
  } catch (error) {
    const text = messageOf(error);
    const taken = /duplicate/i.test(text) || text.includes('23505');
    setFeedback(feedback, taken ? takenText(handle) : text);
  } finally {
    if (button) button.disabled = false;
  }
}

export async function performSignOut() {
  if (socialState.session?.access_token) {
    try {
      await sbFetch('/auth/v1/logout', { method: 'POST' });
    } catch {
      // signed out locally whatever the backend says
    }
  }
  clearPollStatusTimer();
  saveSbSession(null);
  socialState.authChecking = false;
  socialState.viewedProfileId = null;
  socialState.bookmarks.clear();
  setDesktopAuthMode('login');
  syncAccountUI();
  showToast('Signed out of Pelko');
}
