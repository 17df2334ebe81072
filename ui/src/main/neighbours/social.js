// The social tab's page code and its sign-in gate, as the rest of the page calls them. Until the
// social platform arrives, the session check is a stand-in that finds a local session and opens
// the gate. A test may set `__pelkoStubGate` before the page loads: "locked" keeps the gate
// up (its sign-in view shows), { delayMs } lets the check take that long.
import { $, showToast } from '../helpers.js';
import { state } from '../prefs.js';
import { clearPollStatusTimer } from '../engine.js';
import { switchTab } from '../shell.js';
import { bootUnlockedWorkspace } from '../workspace.js';
import {
  SB_SESSION_STORAGE_KEY, fetchOrCreateProfile, renderAvatarEl, restoreSbSession as restoreStoredSession, sessionState,
} from '../social/client.js';
import { openSocialComposer } from '../social/composer.js';
import { refreshPelkoSocial } from '../social/feed.js';
import {
  getViewedProfile, openFullPageProfile, refreshDesktopProfileLivePreview, renderFullPageProfileContent,
  resetProfileDrafts,
} from '../social/profile.js';
import { renderRightRailWidgets } from '../social/rail.js';
import { switchSocialSubView } from '../social/tab.js';
import { wireSocialViews } from '../social/views.js';

export const socialState = {
  authChecking: true,
  user: null,
  profile: null,
  authMode: 'login',
  subView: 'feed',
  gameFilter: 'all',
  searchQuery: '',
  viewedProfileId: null,
  profileTab: 'clips',
  posts: [],
  creators: [],
  follows: [],
  bookmarks: new Set(),
  openCommentPosts: new Set(),
};

export {
  getViewedProfile, openFullPageProfile, openSocialComposer, refreshDesktopProfileLivePreview, refreshPelkoSocial,
  renderFullPageProfileContent, renderRightRailWidgets, switchSocialSubView,
};
export { profileDrafts } from '../social/profile.js';

export const SOCIAL_WIDGET_INTERVAL_MS = 60000;

export function wireSocial() {
  wireSocialViews();
  $('btn-soc-logout')?.addEventListener('click', performSignOut);
  $('top-account-btn')?.addEventListener('click', () => {
    const profile = socialState.profile;
    if (socialState.user && profile && profile.onboarding_completed !== false) {
      openFullPageProfile(profile.id, 'clips');
      return;
    }
    switchTab('social');
    switchSocialSubView('account');
    setDesktopAuthMode('login');
  });
}

// The social tab's right rail and profile preview refresh once a minute, only while the tab is
// shown, the gate is open and the window is visible and focused.
export function startSocialWidgetTimer() {
  setInterval(() => {
    if (state.activeTab !== 'social' || isAuthLocked() || document.hidden || !document.hasFocus()) return;
    renderRightRailWidgets();
    refreshDesktopProfileLivePreview();
  }, SOCIAL_WIDGET_INTERVAL_MS);
}

export function isAuthLocked() {
  return socialState.authChecking || !socialState.user || !socialState.profile
    || socialState.profile.onboarding_completed === false;
}

export function syncAuthGate() {
  const locked = isAuthLocked();
  document.body.classList.toggle('auth-locked', locked);
  const gate = $('auth-gate');
  if (gate) gate.hidden = !locked;
  if (locked) {
    clearPollStatusTimer();
    const checking = $('gate-checking-view');
    const login = $('gate-login-view');
    if (checking) checking.hidden = !socialState.authChecking;
    if (login) login.hidden = socialState.authChecking;
    return;
  }
  bootUnlockedWorkspace();
}

// Every action that needs an account asks first: signed in and onboarded, else the gate.
export function requireSocialAuth() {
  if (socialState.user && socialState.profile && socialState.profile.onboarding_completed !== false) return true;
  syncAuthGate();
  showToast('Sign in to use Pelko');
  return false;
}

export function syncAccountUI() {
  syncAuthGate();
  const signedIn = Boolean(socialState.user && socialState.profile);
  const name = socialState.profile?.username;
  $('top-account-btn')?.classList.toggle('signed-in', signedIn);
  const label = $('top-acct-label');
  if (label) label.textContent = signedIn && name ? `@${name}` : 'Sign In';
  const dot = $('rail-social-dot');
  if (dot) dot.hidden = !signedIn;
  const pill = $('soc-nav-acct-pill');
  if (pill) pill.textContent = signedIn && name ? `@${name}` : 'Sign In';
  renderAvatarEl($('story-my-av'), socialState.profile);
  // The account view: the full-page profile of the viewed user, else the guest view.
  const viewed = getViewedProfile();
  const visitor = Boolean(viewed) && viewed.id !== socialState.profile?.id;
  const showFullProfile = Boolean(viewed) && (visitor || !isAuthLocked());
  $('tab-social')?.classList.toggle('full-profile-mode', socialState.subView === 'account' && showFullProfile);
  const guest = $('soc-auth-guest-view');
  if (guest) guest.hidden = showFullProfile;
  const full = $('soc-auth-user-view');
  if (full) full.hidden = !showFullProfile;
  if (showFullProfile) renderFullPageProfileContent(viewed, !visitor);
  else if (!isAuthLocked()) resetProfileDrafts(socialState.profile);
  renderRightRailWidgets();
}

export function setDesktopAuthMode(mode) {
  socialState.authMode = mode === 'signup' ? 'signup' : 'login';
}

function stubGateSwitch() {
  const value = globalThis.__pelkoStubGate;
  if (value === 'locked' || value?.locked) return { locked: true, delayMs: 0 };
  return { locked: false, delayMs: Number(value?.delayMs) || 0 };
}

// The stand-in session check: a stored session of the social backend is restored with its
// profile row; else a local session with an onboarded profile. Never rejects.
export async function restoreSbSession() {
  const { locked, delayMs } = stubGateSwitch();
  await new Promise((resolve) => setTimeout(resolve, delayMs));
  if (locked) return;
  if (localStorage.getItem(SB_SESSION_STORAGE_KEY)) {
    try {
      if (await restoreStoredSession()) {
        socialState.user = sessionState.session.user;
        socialState.profile = await fetchOrCreateProfile(sessionState.session.user);
      }
    } catch {
      // signed out
    }
    return;
  }
  socialState.user = { id: 'local' };
  socialState.profile = { id: 'local', username: '', onboarding_completed: true };
}

// The end of the start-up session check, whatever its outcome.
export async function finishSessionCheck() {
  socialState.authChecking = false;
  syncAccountUI();
  if (!isAuthLocked()) {
    try {
      await refreshPelkoSocial();
    } catch {
      // feed failures are only logged by the social tab
    }
  }
}

export function performSignOut() {
  clearPollStatusTimer();
  sessionState.session = null;
  socialState.user = null;
  socialState.profile = null;
  syncAccountUI();
  showToast('Signed out of Pelko');
}
