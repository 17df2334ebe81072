// The sign-in gate in front of the whole main window, the account chrome (top-bar pill, rail dot,
// Profile pill, "Your Clip" avatar), the sign-in and onboarding forms of the gate and of the
// social tab's account view, the gate's view of a backend the program keeps stopped, and the
// social side's start-up with its minute timer.
import { $, showToast } from '../helpers.js';
import { state } from '../prefs.js';
import { clearPollStatusTimer } from '../neighbours/engine.js';
import { switchTab } from '../neighbours/shell.js';
import { bootUnlockedWorkspace } from '../neighbours/workspace.js';
import {
  checkProgramBackend, displayNameForUser, fetchOrCreateProfile, handleForUser, renderAvatarEl, restartProgramBackend,
  restoreSbSession, safeNetworkUrl, socialBackend, socialState, watchBackendStop,
} from './client.js';
import { refreshPelkoSocial } from './feed.js';
import {
  getViewedProfile, openFullPageProfile, profileDrafts, refreshDesktopProfileLivePreview, renderFullPageProfileContent,
  resetProfileDrafts,
} from './profile.js';
import { renderRightRailWidgets } from './rail.js';
import {
  handleEmailAuthSubmit, handleOnboardingSubmit, performSignOut, signInWithDiscordToSupabase,
  signInWithGoogleToSupabase,
} from './sign-in.js';
import { switchSocialSubView } from './tab.js';
import { wireSocialViews } from './views.js';

export const SOCIAL_WIDGET_INTERVAL_MS = 60000;
export const AUTH_PREFIXES = ['gate', 'soc'];

// What differs between the gate's forms and the social tab's.
const FORM_TEXTS = {
  gate: {
    discordId: 'btn-gate-discord', googleId: 'btn-gate-google', loginTitle: 'Welcome to Pelko',
    onboardTitle: 'Set up your Pelko profile',
    onboardText: 'Choose your Display Name, @username, and crop your profile photo to enter Pelko.',
    onboardSubmit: 'Continue to Pelko →', signOutFooter: true,
  },
  soc: {
    discordId: 'btn-auth-discord', googleId: 'btn-auth-google', loginTitle: 'Welcome back',
    onboardTitle: 'Welcome to Pelko',
    onboardText: 'Pick your Display Name, @username, and crop your profile photo to get started.',
    onboardSubmit: 'Continue to Profile →', signOutFooter: false,
  },
};

const MODE_TEXTS = {
  signup: {
    title: () => 'Create your Pelko account',
    sub: 'Join Pelko to clip gameplay, customize your profile, and connect with friends.',
    submit: 'Create Account', prompt: 'Already have an account?', switchText: 'Sign in',
  },
  login: {
    title: (prefix) => FORM_TEXTS[prefix].loginTitle,
    sub: 'Sign in to clip gameplay, customize your profile, and connect with friends.',
    submit: 'Sign In', prompt: "Don't have an account?", switchText: 'Register now',
  },
};

// Our own markup only: the ids come from the fixed prefixes above.
function signInViewMarkup(prefix) {
  const t = FORM_TEXTS[prefix];
  return `
  <div class="auth-head">
    <span class="auth-icon"><img src="pelko-icon.svg" alt=""></span>
    <h2 class="auth-title" id="${prefix}-auth-title"></h2>
    <p class="auth-sub" id="${prefix}-auth-sub"></p>
  </div>
  <form class="auth-form" id="${prefix}-auth-form">
    <div class="auth-signup-fields" id="${prefix}-signup-fields" hidden>
      <input class="auth-input" id="${prefix}-in-dname" type="text" maxlength="40" placeholder="Display Name" autocomplete="nickname">
      <input class="auth-input" id="${prefix}-in-uname" type="text" maxlength="28" placeholder="Username (@handle)" autocomplete="username">
    </div>
    <input class="auth-input" id="${prefix}-in-email" type="email" required placeholder="Email" autocomplete="email">
    <input class="auth-input" id="${prefix}-in-password" type="password" minlength="6" required placeholder="Password" autocomplete="current-password">
    <div class="auth-feedback" id="${prefix}-auth-feedback" hidden></div>
    <button class="auth-submit" id="btn-${prefix}-email-submit" type="submit"></button>
  </form>
  <div class="auth-divider"><span>OR CONTINUE WITH</span></div>
  <div class="auth-providers">
    <button class="auth-provider discord" id="${t.discordId}" type="button">Discord</button>
    <button class="auth-provider google" id="${t.googleId}" type="button">Google</button>
  </div>
  <div class="auth-footer">
    <span id="${prefix}-auth-switch-prompt"></span>
    <button class="auth-link" id="btn-${prefix}-auth-switch" type="button"></button>
  </div>`;
}

function onboardViewMarkup(prefix) {
  const t = FORM_TEXTS[prefix];
  const footer = t.signOutFooter
    ? `<div class="auth-footer"><button class="auth-link" id="btn-gate-onb-logout" type="button">Sign out and use a different account</button></div>`
    : '';
  return `
  <div class="onb-avatar-picker" title="Click to upload &amp; crop profile picture">
    <div class="onb-avatar" id="${prefix}-onb-av"></div>
    <span class="onb-avatar-edit" aria-hidden="true">✎</span>
    <input id="${prefix}-onb-av-file" type="file" accept="image/png,image/jpeg,image/webp,image/gif" hidden>
  </div>
  <h2 class="auth-title">${t.onboardTitle}</h2>
  <p class="auth-sub">${t.onboardText}</p>
  <form class="auth-form" id="${prefix}-onboard-form">
    <input class="auth-input" id="${prefix}-onb-dname" type="text" maxlength="40" required placeholder="Display Name">
    <input class="auth-input" id="${prefix}-onb-uname" type="text" maxlength="28" required placeholder="Username (@handle)">
    <div class="auth-feedback" id="${prefix}-onb-feedback" hidden></div>
    <button class="auth-submit" id="btn-${prefix}-onb-submit" type="submit">${t.onboardSubmit}</button>
  </form>${footer}`;
}

// The program's own backend, stopped until the user asks for another start: what it said, where
// its files are (both filled in as text), and the button that asks.
const STOPPED_VIEW_MARKUP = `
  <div class="auth-head">
    <span class="auth-icon"><img src="pelko-icon.svg" alt=""></span>
    <h2 class="auth-title">Pelko's account service stopped</h2>
    <p class="auth-sub">Pelko runs your account service on this computer, and it stopped with this error:</p>
  </div>
  <p class="gate-backend-cause" id="gate-backend-cause"></p>
  <p class="auth-sub">Nothing was deleted. Its files are in <span class="gate-backend-folder" id="gate-backend-folder"></span>
    — put right what the error names, then try again.</p>
  <div class="auth-feedback" id="gate-backend-feedback" hidden></div>
  <button class="auth-submit" id="btn-gate-backend-retry" type="button">Try again</button>`;

const VIEW_HOSTS = {
  gate: { signIn: 'gate-login-view', onboard: 'gate-onboard-view' },
  soc: { signIn: 'soc-auth-guest-view', onboard: 'soc-onboard-view' },
};

function renderAuthForms() {
  for (const prefix of AUTH_PREFIXES) {
    const signIn = $(VIEW_HOSTS[prefix].signIn);
    const onboard = $(VIEW_HOSTS[prefix].onboard);
    if (signIn) signIn.innerHTML = signInViewMarkup(prefix);
    if (onboard) onboard.innerHTML = onboardViewMarkup(prefix);
  }
  const stopped = $('gate-backend-view');
  if (stopped) stopped.innerHTML = STOPPED_VIEW_MARKUP;
}

// ---- lock rule, gate and chrome ------------------------------------------------------------

const isSignedIn = () => Boolean(socialState.session?.user?.id && socialState.profile);
const needsOnboarding = () => isSignedIn() && socialState.profile.onboarding_completed === false;

export function isAuthLocked() {
  return socialState.authChecking || !isSignedIn() || socialState.profile.onboarding_completed === false;
}

function setShown(id, shown) {
  const el = $(id);
  if (el) el.hidden = !shown;
}

// Fills an empty, unfocused field; what the user is typing stays.
function fillIfEmpty(id, value) {
  const field = $(id);
  if (field && !field.value && document.activeElement !== field) field.value = value ?? '';
}

// A row that came without a name or handle (a provider's sign-up, a handle another user took
// first) is offered the ones its sign-in suggests.
function prepareOnboarding(prefix) {
  const profile = socialState.profile;
  const user = socialState.session?.user;
  profileDrafts.avatarUrl = profile?.avatar_url || '';
  renderAvatarEl($(`${prefix}-onb-av`), profile);
  fillIfEmpty(`${prefix}-onb-dname`, profile?.display_name || displayNameForUser(user));
  fillIfEmpty(`${prefix}-onb-uname`, profile?.username || handleForUser(user));
}

function clearFields(ids) {
  for (const id of ids) {
    const field = $(id);
    if (field) field.value = '';
  }
}

export function syncAuthGate() {
  const locked = isAuthLocked();
  document.body.classList.toggle('auth-locked', locked);
  setShown('auth-gate-screen', locked);
  if (!locked) {
    forgetFormsOutOfUse(false, false);
    bootUnlockedWorkspace();
    return;
  }
  clearPollStatusTimer();
  const checking = socialState.authChecking;
  const stopped = !checking && socialBackend.stopped;
  const onboarding = !checking && !stopped && needsOnboarding();
  const signingIn = !checking && !stopped && !onboarding;
  setShown('gate-checking-view', checking);
  setShown('gate-backend-view', Boolean(stopped));
  setShown('gate-onboard-view', onboarding);
  setShown('gate-login-view', signingIn);
  if (stopped) {
    $('gate-backend-cause').textContent = stopped.cause;
    $('gate-backend-folder').textContent = stopped.dataFolder;
  }
  if (onboarding) prepareOnboarding('gate');
  forgetFormsOutOfUse(signingIn, onboarding);
}

// "Try again" on a stopped backend: once it serves, the start-up's session check runs again (a
// stored session signs in), without Pelko being started again.
async function startBackendAgain() {
  const button = $('btn-gate-backend-retry');
  button.disabled = true;
  button.textContent = 'Starting…';
  setFeedback('gate-backend-feedback', '');
  await restartProgramBackend();
  button.disabled = false;
  button.textContent = 'Try again';
  if (socialBackend.stopped) {
    setFeedback('gate-backend-feedback', 'It stopped again.');
    syncAuthGate();
    return;
  }
  socialState.authChecking = true;
  syncAuthGate();
  await restoreSocialSession();
  await finishSessionCheck();
}

// A typed password stays only while its sign-in view is up, and onboarding's fields only while
// onboarding lasts, so nothing of one account waits in the forms for the next person.
function forgetFormsOutOfUse(signingIn, onboarding) {
  if (!signingIn) clearFields(AUTH_PREFIXES.map((prefix) => `${prefix}-in-password`));
  if (!onboarding) clearFields(AUTH_PREFIXES.flatMap((prefix) => [`${prefix}-onb-dname`, `${prefix}-onb-uname`]));
}


export function syncAccountUI() {
  syncAuthGate();
  const profile = socialState.profile;
  const signedIn = isSignedIn();
  const onboarding = needsOnboarding();
  const viewed = getViewedProfile() ?? null;
  const viewingVisitor = Boolean(viewed && (!profile || viewed.id !== profile.id));
  const showFullProfile = Boolean(viewed && (viewingVisitor || (signedIn && !onboarding)));

  $('top-account-btn')?.classList.toggle('signed-in', signedIn);
  const label = $('top-acct-label');
  if (label) label.textContent = signedIn ? `@${profile.username ?? ''}` : 'Sign In';
  const avatar = $('top-acct-avatar');
  if (avatar) {
    const url = signedIn ? safeNetworkUrl(profile.avatar_url) : '';
    const show = Boolean(url);
    if (show) avatar.setAttribute('src', url);
    else avatar.removeAttribute('src');
    avatar.hidden = !show;
  }
  setShown('rail-social-dot', signedIn);
  const pill = $('soc-nav-acct-pill');
  if (pill) pill.textContent = signedIn ? `@${profile.username ?? ''}` : 'Sign In';
  renderAvatarEl($('story-my-av'), profile);

  $('tab-social')?.classList.toggle('full-profile-mode', socialState.subView === 'account' && showFullProfile);
  const onboardingHere = onboarding && !viewingVisitor;
  setShown('soc-auth-guest-view', !showFullProfile && !onboarding);
  setShown('soc-onboard-view', onboardingHere);
  setShown('soc-auth-user-view', showFullProfile);
  if (onboardingHere) prepareOnboarding('soc');
  else if (showFullProfile) renderFullPageProfileContent(viewed, !viewingVisitor);
  else if (!isAuthLocked()) resetProfileDrafts(profile);
  renderRightRailWidgets();
}

export function showAuthFeedback(message, ok = false) {
  for (const prefix of AUTH_PREFIXES) setFeedback(`${prefix}-auth-feedback`, message, ok);
}

// A feedback box: hidden when empty, red by default, green with "ok".
export function setFeedback(id, message, ok = false) {
  const box = $(id);
  if (!box) return;
  box.textContent = message ? String(message) : '';
  box.classList.toggle('ok', Boolean(ok));
  box.hidden = !message;
}

export function setDesktopAuthMode(mode) {
  socialState.authMode = mode === 'signup' ? 'signup' : 'login';
  const texts = MODE_TEXTS[socialState.authMode];
  for (const prefix of AUTH_PREFIXES) {
    setShown(`${prefix}-signup-fields`, socialState.authMode === 'signup');
    const set = (id, text) => {
      const el = $(id);
      if (el) el.textContent = text;
    };
    set(`${prefix}-auth-title`, texts.title(prefix));
    set(`${prefix}-auth-sub`, texts.sub);
    set(`btn-${prefix}-email-submit`, texts.submit);
    set(`${prefix}-auth-switch-prompt`, texts.prompt);
    set(`btn-${prefix}-auth-switch`, texts.switchText);
  }
  showAuthFeedback('');
}

export function requireSocialAuth() {
  if (!isAuthLocked()) return true;
  syncAuthGate();
  showToast('Sign in to use Pelko');
  return false;
}

// The own profile row into the state (kept as it was when reading or creating it fails), then
// every account view follows.
export async function loadMyProfile() {
  const user = socialState.session?.user;
  if (!user?.id) {
    socialState.profile = null;
  } else {
    try {
      const row = await fetchOrCreateProfile(user);
      if (row) socialState.profile = row;
    } catch {
      // the gate stays locked until a later sign-in or load succeeds
    }
  }
  syncAccountUI();
}

// ---- start-up ---------------------------------------------------------------------------------

// The stored session at start, with the own profile when a session remains. Never rejects. The
// program's own backend is asked first, even without a session: one it keeps stopped is shown.
export async function restoreSocialSession() {
  try {
    await checkProgramBackend();
    if (await restoreSbSession()) await loadMyProfile();
  } catch {
    // a start without storage is a signed-out start
  }
}

// The end of the start-up session check, whatever its outcome.
export async function finishSessionCheck() {
  socialState.authChecking = false;
  syncAccountUI();
  if (!isAuthLocked()) await refreshSocialQuietly();
}

export async function refreshSocialQuietly() {
  try {
    await refreshPelkoSocial();
  } catch {
    // background loads fail silently
  }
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

function onClick(id, handler) {
  $(id)?.addEventListener('click', handler);
}

export function wireSocial() {
  renderAuthForms();
  wireSocialViews();
  for (const prefix of AUTH_PREFIXES) {
    $(`${prefix}-auth-form`)?.addEventListener('submit', (event) => handleEmailAuthSubmit(prefix, event));
    $(`${prefix}-onboard-form`)?.addEventListener('submit', (event) => handleOnboardingSubmit(prefix, event));
    onClick(`btn-${prefix}-auth-switch`, () => setDesktopAuthMode(socialState.authMode === 'signup' ? 'login' : 'signup'));
    onClick(FORM_TEXTS[prefix].discordId, () => signInWithDiscordToSupabase());
    onClick(FORM_TEXTS[prefix].googleId, () => signInWithGoogleToSupabase());
    onClick(`${prefix}-onb-av`, () => $(`${prefix}-onb-av-file`)?.click());
  }
  onClick('btn-gate-onb-logout', () => performSignOut());
  onClick('btn-gate-backend-retry', () => startBackendAgain());
  // A backend that stops (or comes back) while the gate is up changes its view.
  watchBackendStop(() => {
    if (isAuthLocked()) syncAuthGate();
  });
  onClick('btn-soc-logout', () => performSignOut());
  onClick('top-account-btn', () => {
    const profile = socialState.profile;
    if (isSignedIn() && profile.onboarding_completed !== false) {
      openFullPageProfile(profile.id, 'clips');
      return;
    }
    switchTab('social');
    switchSocialSubView('account');
    setDesktopAuthMode('login');
  });
}
