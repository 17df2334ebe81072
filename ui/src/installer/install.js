// The install button: run the installer, then start the installed copy.
import { markSteps } from './steps.js';

// The pause between a finished installation and the request to start the installed copy.
export const LAUNCH_DELAY_MS = 650;

const wait = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

export function installOptions(dom) {
  return {
    desktop_shortcut: dom.optDesktop.checked,
    start_menu_shortcut: dom.optStartMenu.checked,
    auto_start: dom.optAutostart.checked,
  };
}

function showError(dom, text) {
  dom.error.textContent = text;
  dom.error.hidden = false;
}

export async function runInstall(invoke, dom) {
  if (typeof invoke !== 'function') return;
  dom.readyView.hidden = true;
  dom.progressView.hidden = false;
  dom.error.hidden = true;
  markSteps(dom.steps, 1, false);
  try {
    await invoke('run_pelko_installer', { options: installOptions(dom) });
  } catch (error) {
    showError(dom, String(error));
    return;
  }
  await wait(LAUNCH_DELAY_MS);
  try {
    await invoke('launch_installed_and_exit');
  } catch (error) {
    showError(dom, `Installed, but failed to launch: ${String(error)}`);
  }
}
