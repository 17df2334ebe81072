// The social tab's page code, as the rest of the page calls it: the gate, the account chrome and
// the sign-in flows, the feed, composer, profiles, presence and right rail, all in ../social/.
export { socialState } from '../social/client.js';
export {
  SOCIAL_WIDGET_INTERVAL_MS, finishSessionCheck, isAuthLocked, loadMyProfile, requireSocialAuth,
  restoreSocialSession, setDesktopAuthMode, showAuthFeedback, startSocialWidgetTimer, syncAccountUI, syncAuthGate,
  wireSocial,
} from '../social/gate.js';
export {
  handleEmailAuthSubmit, handleOnboardingSubmit, performSignOut, signInWithDiscordToSupabase,
  signInWithGoogleToSupabase,
} from '../social/sign-in.js';
export { openSocialComposer } from '../social/composer.js';
export { refreshPelkoSocial } from '../social/feed.js';
export {
  getViewedProfile, openFullPageProfile, profileDrafts, refreshDesktopProfileLivePreview, renderFullPageProfileContent,
  resetProfileDrafts,
} from '../social/profile.js';
export { renderRightRailWidgets } from '../social/rail.js';
export { switchSocialSubView } from '../social/tab.js';
export { wireSocialViews } from '../social/views.js';
