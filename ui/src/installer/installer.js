// The installer page's start (the only module with top-level effects): window buttons, the
// installer's facts, its progress events and the install button.
import { applyInstallerInfo } from './info.js';
import { runInstall } from './install.js';
import { applyInstallerProgress } from './progress.js';

window.addEventListener('DOMContentLoaded', async () => {
  const $ = (id) => document.getElementById(id);
  const shell = window.__pelkoShell;
  const invoke = shell && shell.commands && shell.commands.invoke;
  const listen = shell && shell.events && shell.events.listen;
  const appWindow = shell && shell.window && shell.window.current;
  const dom = {
    versionPill: $('inst-ver-pill'), headline: $('inst-headline'), dirText: $('inst-dir-text'),
    buttonLabel: $('btn-install-label'), readyView: $('view-ready'), progressView: $('view-progress'),
    error: $('inst-error'), steps: $('step-list'), title: $('prog-title'), detail: $('prog-detail'),
    barFill: $('prog-bar-fill'), percent: $('prog-pct'), emblem: $('prog-emblem-wrap'),
    optDesktop: $('opt-desktop'), optStartMenu: $('opt-startmenu'), optAutostart: $('opt-autostart'),
    updateNote: $('inst-foot'),
  };

  $('inst-min').addEventListener('click', () => appWindow && appWindow.minimize().catch(() => {}));
  $('inst-close').addEventListener('click', () => appWindow && appWindow.close().catch(() => {}));
  let started = false;
  $('btn-install-now').addEventListener('click', () => {
    if (started) return;
    started = invoke !== undefined;
    runInstall(invoke, dom);
  });

  if (typeof invoke !== 'function') return;
  try {
    applyInstallerInfo(dom, await invoke('get_installer_info'));
  } catch (_) {
    // the static texts stay
  }
  if (typeof listen === 'function') {
    await listen('installer://progress', (event) => applyInstallerProgress(dom, event && event.payload)).catch(() => {});
  }
});
