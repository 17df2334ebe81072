// The social tab's page code and its sign-in gate, as the rest of the page calls them. Until the
// social platform arrives, the session check is a stand-in that finds a local session and opens
// the gate. A test may set `__pelkoStubGate` before the page loads: "locked" keeps the gate
// up (its sign-in view shows), { delayMs } lets the check take that long.
import { $, showToast } from '../helpers.js';
import { state } from '../prefs.js';
import { standIn } from '../stand-in.js';
import { clearPollStatusTimer } from '../engine.js';
import { switchTab } from '../shell.js';
import { bootUnlockedWorkspace } from '../workspace.js';

export const socialState = {
  authChecking: true,
  user: null,
  profile: null,
  authMode: 'login',
  subView: 'feed',
};

export const refreshPelkoSocial = standIn('refreshPelkoSocial');
export const openFullPageProfile = standIn('openFullPageProfile');
export const renderRightRailWidgets = standIn('renderRightRailWidgets');
export const refreshDesktopProfileLivePreview = standIn('refreshDesktopProfileLivePreview');

export const SOCIAL_WIDGET_INTERVAL_MS = 60000;

export function wireSocial() {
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

export function syncAccountUI() {
  syncAuthGate();
  const signedIn = Boolean(socialState.user && socialState.profile);
  const name = socialState.profile?.username;
  $('top-account-btn')?.classList.toggle('signed-in', signedIn);
  const label = $('top-acct-label');
  if (label) label.textContent = signedIn && name ? `@${name}` : 'Sign In';
  const dot = $('rail-social-dot');
  if (dot) dot.hidden = !signedIn;
}

export function setDesktopAuthMode(mode) {
  socialState.authMode = mode === 'signup' ? 'signup' : 'login';
}

export function switchSocialSubView(view) {
  socialState.subView = view;
  syncAccountUI();
}

function stubGateSwitch() {
  const value = globalThis.__pelkoStubGate;
  if (value === 'locked' || value?.locked) return { locked: true, delayMs: 0 };
  return { locked: false, delayMs: Number(value?.delayMs) || 0 };
}

// The stand-in session check: a local session with an onboarded profile. Never rejects.
export async function restoreSbSession() {
  const { locked, delayMs } = stubGateSwitch();
  await new Promise((resolve) => setTimeout(resolve, delayMs));
  if (locked) return;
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
  socialState.user = null;
  socialState.profile = null;
  syncAccountUI();
  showToast('Signed out of Pelko');
}
