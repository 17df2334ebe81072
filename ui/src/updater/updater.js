const shell = window.__pelkoShell;
const invoke = shell && shell.commands.invoke;
const listen = shell && shell.events.listen;

function setProgress(percent) {
  const bar = document.getElementById('up-progress-bar');
  if (percent === null || percent === undefined) { bar.classList.add('indeterminate'); return; }
  bar.classList.remove('indeterminate');
  bar.style.width = Math.min(100, Math.max(0, Number(percent) || 0)) + '%';
}

// Check for an update, then hand over to the main window after a short minimum display time.
window.addEventListener('DOMContentLoaded', async () => {
  if (!invoke) return;
  try {
    const version = await invoke('updater_get_version');
    if (typeof version === 'string' && version) document.getElementById('up-ver-label').textContent = 'v' + version;
  } catch (_) {}
  if (listen) {
    await listen('updater://progress', ({ payload }) => {
      const p = payload || {};
      if (typeof p.title === 'string' && p.title) document.getElementById('up-status').textContent = p.title;
      if (typeof p.detail === 'string' && p.detail) document.getElementById('up-detail').textContent = p.detail;
      setProgress(p.percent);
    });
  }
  const started = performance.now();
  try {
    const result = await invoke('updater_check_and_run');
    if (result && result.updated) return;
  } catch (_) {}
  const elapsed = performance.now() - started;
  await new Promise((resolve) => setTimeout(resolve, Math.max(220, 880 - elapsed)));
  invoke('updater_finish_and_show_main').catch(() => {});
});
