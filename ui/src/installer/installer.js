const shell = window.__pelkoShell;
const invoke = shell && shell.commands.invoke;
const appWindow = shell ? shell.window.current : null;
const $ = (id) => document.getElementById(id);

$('inst-min').addEventListener('click', () => { if (appWindow) appWindow.minimize(); });
$('inst-close').addEventListener('click', () => { if (appWindow) appWindow.close(); });

if (invoke) {
  invoke('get_installer_info').then((info) => {
    if (info && info.version) $('inst-ver-pill').textContent = 'v' + info.version;
  }).catch(() => {});
}

$('btn-install-now').addEventListener('click', async () => {
  if (!invoke) return;
  const options = {
    desktop_shortcut: $('opt-desktop').checked,
    start_menu_shortcut: $('opt-startmenu').checked,
    auto_start: $('opt-autostart').checked,
  };
  $('btn-install-now').disabled = true;
  $('inst-error').hidden = true;
  try {
    await invoke('run_pelko_installer', { options });
    await invoke('launch_installed_and_exit');
  } catch (error) {
    $('inst-error').textContent = String(error);
    $('inst-error').hidden = false;
    $('btn-install-now').disabled = false;
  }
});
