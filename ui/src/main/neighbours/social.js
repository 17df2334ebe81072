// The social tab's page code, as the rest of the page calls it. The gate, the account chrome and
// the sign-in flows live in ../social/; the feed, composer, profiles and right rail are stand-ins
// until their modules arrive.
import { standIn } from '../stand-in.js';
import { socialState } from '../social/client.js';
import { syncAccountUI } from '../social/gate.js';

export { socialState };
export {
  SOCIAL_WIDGET_INTERVAL_MS, finishSessionCheck, isAuthLocked, loadMyProfile, requireSocialAuth,
  restoreSocialSession, setDesktopAuthMode, showAuthFeedback, startSocialWidgetTimer, syncAccountUI, syncAuthGate,
  wireSocial,
} from '../social/gate.js';
export {
  handleEmailAuthSubmit, handleOnboardingSubmit, performSignOut, signInWithDiscordToSupabase,
  signInWithGoogleToSupabase,
} from '../social/sign-in.js';

export const refreshPelkoSocial = standIn('refreshPelkoSocial');
export const openSocialComposer = standIn('openSocialComposer');
export const openFullPageProfile = standIn('openFullPageProfile');
export const renderRightRailWidgets = standIn('renderRightRailWidgets');
export const refreshDesktopProfileLivePreview = standIn('refreshDesktopProfileLivePreview');
export const renderFullPageProfileContent = standIn('renderFullPageProfileContent');

// The own profile's pending pictures: the onboarding photo upload sets the avatar, onboarding
// and the profile save write it.
export const profileDrafts = { avatarUrl: '' };

// The profile the account view shows: another creator's when one is chosen, else the own.
export function getViewedProfile() {
  const id = socialState.viewedProfileId;
  const own = socialState.profile;
  if (id && id !== own?.id) return socialState.creators.find((c) => c.id === id) ?? null;
  return own ?? null;
}

export function switchSocialSubView(view) {
  socialState.subView = view;
  if (view !== 'account') socialState.viewedProfileId = null;
  for (const pane of document.querySelectorAll('#tab-social .soc-pane')) {
    pane.hidden = pane.id !== (view === 'account' ? 'soc-pane-account' : 'soc-pane-feed');
  }
  syncAccountUI();
}
