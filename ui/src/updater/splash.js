// The splash's run: show the version, follow the check's events, ask for the check, and unless
// an update was applied, hand over to the main window after the minimum display time.
import { applyUpdaterProgress } from './progress.js';

// The splash stays at least this long after the check began, and this long after it ended.
export const MIN_FROM_CHECK_MS = 880;
export const MIN_AFTER_REPLY_MS = 220;

export function handOverDelay(elapsedMs) {
  return Math.max(MIN_AFTER_REPLY_MS, MIN_FROM_CHECK_MS - elapsedMs);
}

const wait = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

export async function runSplash(shell, dom) {
  const invoke = shell && shell.commands && shell.commands.invoke;
  if (typeof invoke !== 'function') return;
  try {
    const version = await invoke('updater_get_version');
    if (typeof version === 'string' && version) dom.version.textContent = `v${version}`;
  } catch (_) {
    // the label keeps its first text
  }
  const listen = shell.events && shell.events.listen;
  // Awaited so the check's first event reaches the page; a failed subscription ends the start.
  if (typeof listen === 'function') await listen('updater://progress', (event) => applyUpdaterProgress(dom, event && event.payload));

  const started = performance.now();
  let result = null;
  try {
    result = await invoke('updater_check_and_run');
  } catch (_) {
    // a failed check goes on as if no update was found
  }
  // The new program is already running; this process ends by itself.
  if (result && result.updated === true) return;
  await wait(handOverDelay(performance.now() - started));
  try {
    await invoke('updater_finish_and_show_main');
  } catch (_) {
    // the splash stays
  }
}
