/*
 * Installs the running program in five reported steps: prepare the folder, copy the executable and
 * its companions, create shortcuts, register the program, announce completion. run_installer
 * drives the order and takes the source path and the pauses from its environment argument. An
 * unknown source, a folder that cannot be created or a failed copy of the executable ends the run
 * with an error text. Companions, backend script, icon, shortcuts and registration are done as far
 * as possible, and their failures do not stop it.
 */
#include "updater/installer.h"

#include <fstream>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "core/json_read.h"
#include "platform/durable_file.h"
#include "platform/process.h"
#include "platform/process_control.h"
#include "social/backend_script.h"
#include "updater/install_location.h"
#include "updater/shell_entries.h"
#include "updater/update_endpoint.h"
#include "updater/version.h"

namespace pelko::updater {
namespace {

using std::chrono::milliseconds;
namespace fs = std::filesystem;

constexpr auto kExecutableMode = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec;
// How long running copies get to end before they are killed.
constexpr milliseconds kEndGrace{2000};

// Copies source to target through "<target>.tmp": written whole, made executable and flushed
// before one rename puts it in place, so target is never missing or half written.
std::optional<std::string> install_executable(const fs::path& source, const fs::path& target) {
  // The temporary file sits in the target's own folder, which keeps the rename within one file
  // system.
  const fs::path temp = target.string() + ".tmp";
  try {
    std::ifstream in(source, std::ios::binary);
    if (!in) throw platform::FileError("cannot open " + source.string());
    auto out = platform::DurableFile::create_or_truncate(temp, kExecutableMode);
    std::vector<std::uint8_t> buffer(1 << 20);
    // A short last read sets the stream's fail state but still delivers bytes, so gcount decides
    // what is written. A file of 2.5 MiB gives reads of 1, 1 and 0.5 MiB; one of exactly 2 MiB
    // ends with a read of 0 bytes, which is skipped.
    while (in) {
      in.read(reinterpret_cast<char*>(buffer.data()), static_cast<std::streamsize>(buffer.size()));
      const auto count = static_cast<std::size_t>(in.gcount());
      if (count > 0) out.write_all({buffer.data(), count});
    }
    // The loop ends both at the end of the file and on a read error; bad() singles out the error,
    // so a partly read source is not put in place.
    if (in.bad()) throw platform::FileError("cannot read " + source.string());
    // Set again on the open file, since the mode given at creation can be narrowed by the
    // process's umask or be without effect on a file that already existed.
    out.set_permissions(kExecutableMode);
    // The data must be on disk before the rename; otherwise a power cut could leave the final name
    // on incomplete contents.
    out.sync();
    out.close();
  } catch (const platform::FileError& e) {
    return std::string("Failed copying Pelko.exe: ") + e.what();
  }
  std::error_code error;
  fs::rename(temp, target, error);
  if (error) return "Failed finalizing Pelko.exe: " + error.message();
  // Flushing the folder makes the rename itself durable. The new file is already in place by now,
  // so a failure here does not fail the install.
  try {
    platform::sync_folder(target.parent_path());
  } catch (const platform::FileError&) {
  }
  return std::nullopt;
}

// What the executable loads from its own folder goes along; failures are not fatal.
void copy_companions(const fs::path& source_folder, const fs::path& install_folder) {
  for (const auto name : kCompanionFiles) {
    std::error_code error;
    const fs::path from = source_folder / name;
    if (!fs::exists(from, error)) continue;
    const fs::path to = install_folder / name;
    if (fs::is_directory(from, error)) {
      // Files of the same name are replaced, while files that exist just in the destination stay
      // there.
      fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::overwrite_existing, error);
    } else {
      fs::copy_file(from, to, fs::copy_options::overwrite_existing, error);
    }
  }
}

}  // namespace

void from_json(const nlohmann::json& json, InstallOptions& options) {
  if (!json.is_object()) core::fail_invalid_type(json, "struct InstallOptions");
  const auto read = [&json](std::string_view key, bool& field) {
    if (auto it = json.find(key); it != json.end()) field = core::read_bool(*it);
  };
  read("desktop_shortcut", options.desktop_shortcut);
  read("start_menu_shortcut", options.start_menu_shortcut);
  read("auto_start", options.auto_start);
}

std::string to_json_text(const InstallProgress& progress) {
  nlohmann::ordered_json json;
  json["step"] = progress.step;
  json["percent"] = progress.percent;
  json["message"] = progress.message;
  json["detail"] = progress.detail;
  json["done"] = progress.done;
  // The detail can hold a path that is not valid UTF-8. The replace handler puts U+FFFD for such
  // bytes, where the default handler would throw.
  return json.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

bool emit_installer_progress(const platform::AppHandle& app, const InstallProgress& progress) {
  // An empty handle gives false and sends nothing, so the installer can run without a window.
  return app && app.emit(kInstallerProgressEvent, to_json_text(progress));
}

InstallerEnvironment this_process_installer_environment() {
  return {platform::current_executable(), [](milliseconds pause) { std::this_thread::sleep_for(pause); }};
}

// environment.pause must hold a callable, as it is called without a test. Work runs on the calling
// thread, and an error is told through the outcome alone: no event with done set goes out for it.
InstallOutcome run_installer(const platform::AppHandle& app, const InstallOptions& options,
                             const InstallerEnvironment& environment) {
  const fs::path folder = install_dir();
  const fs::path installed = folder / kExecutableName;
  if (!environment.source) return {std::nullopt, "Unable to locate setup executable: the running executable's path cannot be read"};
  const fs::path& source = *environment.source;
  const auto report = [&app](std::uint8_t step, std::uint8_t percent, std::string message, std::string detail) {
    (void)emit_installer_progress(app, {step, percent, std::move(message), std::move(detail), step == 5});
  };

  report(1, 14, "Preparing install folder…", folder.string());
  // Decided before anything is changed. When the installed copy itself is running, also through a
  // link, ending processes and copying are skipped, since source and target are one file; the
  // later steps still run and so renew the entries.
  const bool from_installed = same_file(source, installed);
  if (!from_installed) {
    // Only copies running the installed file are ended; this process never is.
    platform::end_processes_running(installed, kEndGrace);
    // This pause belongs to runs from another copy. The others add up to 240 + 220 + 260 = 720 ms,
    // and these 260 bring the total to 980.
    environment.pause(milliseconds(260));
  }
  std::error_code error;
  // A folder that already exists is no error, so the error code is tested and not the returned
  // bool.
  fs::create_directories(folder, error);
  if (error) return {std::nullopt, "Failed creating " + folder.string() + ": " + error.message()};

  report(2, 46, "Installing Pelko Studio…", "Copying self-contained binary (v" + std::string(kCurrentVersion) + ")");
  if (!from_installed) {
    if (auto failure = install_executable(source, installed)) return {std::nullopt, *failure};
    copy_companions(source.parent_path(), folder);
  }
  // The social backend the program runs comes from the program itself (it writes it again at
  // start when they differ, so an update brings its own).
  (void)social::write_backend_script(folder);
  (void)write_icon(folder);
  environment.pause(milliseconds(240));

  report(3, 74, "Creating desktop & menu entries…", "Desktop & applications menu");
  const auto shortcuts = shortcut_paths();
  // An entry needs both the user's choice and a known path for it.
  if (options.desktop_shortcut && shortcuts.desktop) (void)create_shortcut(*shortcuts.desktop, installed, folder, false);
  if (options.start_menu_shortcut && shortcuts.applications) {
    (void)create_shortcut(*shortcuts.applications, installed, folder, true);
  }
  environment.pause(milliseconds(220));

  // Updates are claimed only by a build that has an update server.
  const bool updates = !update_endpoint().manifest_url.empty();
  // The hint follows the chosen option: without a menu entry, it names the command line that
  // uninstalls.
  std::string uninstalling = options.start_menu_shortcut ? "Uninstall from the applications menu"
                                                         : "Uninstall with " + installed.string() + " --uninstall";
  report(4, 92, updates ? "Registering app & auto-updater…" : "Registering app…",
         updates ? uninstalling + " • Automatic updates enabled" : uninstalling);
  (void)register_uninstall_entry(installed, kCurrentVersion);
  (void)apply_auto_start(options.auto_start, installed);
  environment.pause(milliseconds(260));

  report(5, 100, "Pelko Installed!", "Launching Pelko Studio…");
  return {installed.string(), {}};
}

}  // namespace pelko::updater
