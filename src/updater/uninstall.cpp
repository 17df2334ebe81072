#include "updater/uninstall.h"

#include <algorithm>
#include <chrono>
#include <system_error>

#include "platform/process_control.h"
#include "updater/install_location.h"
#include "updater/shell_entries.h"

namespace pelko::updater {
namespace {

// How long running copies get to end before they are killed (as for the installer).
constexpr std::chrono::milliseconds kEndGrace{2000};

std::string note(const std::vector<KeptPlace>& kept) {
  std::string text = "Pelko was uninstalled: the program, its desktop and menu entries and its autostart entry are gone.\n";
  std::string places;
  for (const auto& place : kept) {
    std::error_code error;
    if (std::filesystem::exists(place.where, error)) places += "  " + place.what + ": " + place.where.string() + "\n";
  }
  if (!places.empty()) text += "Kept for you (delete them yourself if you no longer want them):\n" + places;
  return text;
}

}  // namespace

std::string uninstall_self(const std::vector<KeptPlace>& kept, const RescueUserData& rescue) {
  namespace fs = std::filesystem;
  std::error_code ignored;
  // A copy still running from the folder would go on writing into deleted files.
  platform::end_processes_running(installed_executable(), kEndGrace);
  const std::vector<fs::path> stuck = rescue ? rescue() : std::vector<fs::path>{};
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
  if (fs::is_directory(status) && stuck.empty()) {
    fs::remove_all(folder, ignored);
  } else if (fs::is_directory(status)) {
    for (const auto& entry : fs::directory_iterator(folder, ignored)) {
      if (std::find(stuck.begin(), stuck.end(), entry.path()) == stuck.end()) fs::remove_all(entry.path(), ignored);
    }
  } else if (fs::is_symlink(status)) {
    fs::remove(folder, ignored);
  }
  std::vector<KeptPlace> places = kept;
  for (const auto& file : stuck) places.push_back({"Data that could not be moved out of the program's folder", file});
  return note(places);
}

}  // namespace pelko::updater
