// The social tab's views wired in one step: tab shell, post actions, composer, status dialog,
// image pickers, full-page profile and right rail. Runs once at start, after the sign-in forms
// (whose onboarding photo inputs the pickers listen to) are in the page.
import { wireComposer } from './composer.js';
import { wireImagePickers } from './cropper.js';
import { wireSocialActions } from './feed.js';
import { wireStatusModal } from './presence.js';
import { wireFullPageProfile } from './profile.js';
import { wireRightRail } from './rail.js';
import { wireSocialTab } from './tab.js';

export function wireSocialViews() {
  wireSocialTab();
  wireSocialActions();
  wireComposer();
  wireStatusModal();
  wireImagePickers();
  wireFullPageProfile();
  wireRightRail();
}
