// The handles on the shell bridge, taken once at load (takeBridgeHandles) and never looked
// up again. Without the bridge (a plain browser) `invoke` and `listen` stay undefined,
// `appWindow` null and `convertFileSrc` maps a path to itself: callers skip their commands.
export let invoke;
export let convertFileSrc = (path) => path;
export let listen;
export let appWindow = null;
// The main window's social bridge account password (see BRIDGE.md), or null.
export let discordBridgePassword = null;
// The address of the social backend the program runs itself (see BRIDGE.md), or null; and the
// user's request to start it again once the program keeps it stopped.
export let programSocialBackend = null;
export let restartProgramSocialBackend = null;

export function takeBridgeHandles(scope = globalThis) {
  const shell = scope.__pelkoShell;
  invoke = shell?.commands?.invoke;
  convertFileSrc = shell?.commands?.convertFileSrc ?? ((path) => path);
  listen = shell?.events?.listen;
  appWindow = shell?.window?.current ?? null;
  const social = shell?.social;
  discordBridgePassword = typeof social?.discordBridgePassword === 'function' ? () => social.discordBridgePassword() : null;
  programSocialBackend = typeof social?.backend === 'function' ? () => social.backend() : null;
  restartProgramSocialBackend = typeof social?.restartBackend === 'function' ? () => social.restartBackend() : null;
}

export function hasBridge() {
  return typeof invoke === 'function';
}

// A background call whose result and failure do not matter (pushes at load, presence context).
export function invokeQuietly(name, args = {}) {
  if (!hasBridge()) return;
  try {
    Promise.resolve(invoke(name, args)).catch(() => {});
  } catch {
    // a bridge that throws instead of rejecting is ignored the same way
  }
}
