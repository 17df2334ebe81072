// The version, the install folder, an existing installation and, from a build with an update
// server, its note on updates, as "get_installer_info" tells them.
export function applyInstallerInfo(dom, info) {
  if (!info || typeof info !== 'object') return;
  if (typeof info.version === 'string' && info.version) dom.versionPill.textContent = `v${info.version}`;
  if (typeof info.install_dir === 'string' && info.install_dir) dom.dirText.textContent = info.install_dir;
  if (typeof info.update_note === 'string' && info.update_note) {
    dom.updateNote.textContent = info.update_note;
    dom.updateNote.hidden = false;
  }
  if (info.already_installed === true) {
    dom.headline.textContent = 'Update / Reinstall Pelko';
    dom.buttonLabel.textContent = 'Update Pelko';
  }
}
