#include "updater/uninstall.h"

#include <filesystem>
#include <system_error>

#include "updater/install_location.h"
#include "updater/shell_entries.h"

namespace pelko::updater {

void uninstall_self() {
  namespace fs = std::filesystem;
  std::error_code ignored;
  const auto shortcuts = shortcut_paths();
  for (const auto& entry : {shortcuts.desktop, shortcuts.applications, autostart_entry_path()}) {
    if (entry) fs::remove(*entry, ignored);
  }
  if (const auto record = uninstall_record_path()) {
    fs::remove(*record, ignored);
    fs::remove(record->parent_path(), ignored);  // only when nothing else is in it
  }
  // The folder itself when it is one; a link in its place is removed, not followed.
  const fs::path folder = install_dir();
  const auto status = fs::symlink_status(folder, ignored);
  if (fs::is_directory(status)) {
    fs::remove_all(folder, ignored);
  } else if (fs::is_symlink(status)) {
    fs::remove(folder, ignored);
  }
}

}  // namespace pelko::updater
