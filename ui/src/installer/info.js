// The version, the install folder and an existing installation, as "get_installer_info" tells them.
export function applyInstallerInfo(dom, info) {
  if (!info || typeof info !== 'object') return;
  if (typeof info.version === 'string' && info.version) dom.versionPill.textContent = `v${info.version}`;
  if (typeof info.install_dir === 'string' && info.install_dir) dom.dirText.textContent = info.install_dir;
  if (info.already_installed === true) {
    dom.headline.textContent = 'Update / Reinstall Pelko';
    dom.buttonLabel.textContent = 'Update Pelko';
  }
}
