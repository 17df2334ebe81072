// Pelko's own copy of the user's setup, in its data folder (the back end's "write_setup_copy"):
// the web view's storage can lose or damage its records, and the copy brings them back at the
// next start. It follows every change without slowing the page: a burst of changes makes one
// write, SETUP_COPY_DELAY_MS after its first change; one write is in flight at a time, and a
// change made meanwhile is written right after it, so the last change always lands.
import { hasBridge, invoke } from './bridge.js';
import { errorText, showToast } from './helpers.js';

export const SETUP_COPY_DELAY_MS = 250;

let buildText = null;  // the copy's text from the state of the moment the write goes out
let timer = null;
let inFlight = null;
let failureShown = false;

function armTimer() {
  if (!timer && !inFlight) timer = setTimeout(writeNow, SETUP_COPY_DELAY_MS);
}

function writeNow() {
  clearTimeout(timer);
  timer = null;
  const build = buildText;
  buildText = null;
  if (!build) return Promise.resolve();
  inFlight = Promise.resolve()
    .then(() => invoke('write_setup_copy', { text: build() }))
    .then(() => {
      failureShown = false;
    }, (err) => {
      // Said once until a write succeeds again: the setup itself is still in the window's storage.
      if (!failureShown) showToast(`Pelko's copy of your setup could not be saved: ${errorText(err)}`, true);
      failureShown = true;
    })
    .finally(() => {
      inFlight = null;
      if (buildText) armTimer();
    });
  return inFlight;
}

// Asks for a write of the copy that `build` makes (a function returning its text).
export function scheduleSetupCopy(build) {
  if (!hasBridge()) return;
  buildText = build;
  armTimer();
}

// Writes what is waiting at once, after the write in flight: for the window about to close.
export async function flushSetupCopy() {
  if (inFlight) await inFlight;
  if (buildText) await writeNow();
}
