/*
 * Runs one update check from manifest to restarted program. Flow::run fetches and judges the
 * manifest, and only a newer version with a URL and a well-formed digest reaches
 * download_and_swap. There the new file is staged beside the executable, verified, renamed over it
 * and started. Each outcome ends in a status text in UpdateCheckResult, with progress events sent
 * along the way. The order matters: nothing touches the executable's path before the digest
 * matches, and the previous file is kept until the new one has started.
 */
#include "updater/update_flow.h"

#include <spdlog/spdlog.h>

#include <system_error>

#include "core/text.h"
#include "platform/durable_file.h"
#include "updater/install_location.h"
#include "updater/launch.h"
#include "updater/manifest.h"
#include "updater/progress.h"
#include "updater/shell_entries.h"
#include "updater/update_endpoint.h"
#include "updater/version.h"

namespace pelko::updater {
namespace {

constexpr std::string_view kLogTarget = "skorvix_lib::updater";
// The four bytes that open every ELF file, compared with the first bytes of the download.
constexpr std::array<std::uint8_t, 4> kElfMagic = {0x7F, 'E', 'L', 'F'};
constexpr auto kExecutableMode = std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                 std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                 std::filesystem::perms::others_exec;

void log_warning(const std::string& text) { spdlog::warn("{}: {}", kLogTarget, text); }
void log_error(const std::string& text) { spdlog::error("{}: {}", kLogTarget, text); }

// Changes A to Z only and ignores the locale, so other bytes pass through untouched.
std::string ascii_lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

// Writes the bytes as decimal numbers for the log; an ELF file shows as [127, 69, 76, 70].
std::string magic_text(const DownloadSink& sink) {
  std::string text = "[";
  for (std::size_t i = 0; i < sink.first_bytes.size(); ++i) {
    if (i > 0) text += ", ";
    text += std::to_string(sink.first_bytes[i]);
  }
  return text + "]";
}

void remove_quietly(const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

void sync_folder_quietly(const std::filesystem::path& folder) {
  try {
    platform::sync_folder(folder);
  } catch (const platform::FileError&) {
    // The rename itself has happened; a folder that cannot be flushed changes nothing now.
  }
}

// Holds the state of a single check. Both versions start as the running one, and latest_ changes
// once a manifest has been read, so a result made earlier reports the running version twice. The
// endpoint is held by reference and has to outlive the object.
class Flow {
 public:
  Flow(const platform::AppHandle& app, const UpdateEndpoint& endpoint) : app_(app), endpoint_(endpoint) {}

  UpdateCheckResult result(std::string status, bool updated = false) const {
    return {updated, current_, latest_, std::move(status)};
  }
  void emit(std::string_view stage, std::string_view title, std::string_view detail,
            std::optional<std::uint8_t> percent) const {
    emit_updater_progress(app_, stage, title, detail, percent);
  }
  void emit_ready(std::string_view detail) const { emit("ready", "Starting Pelko…", detail, 100); }

  UpdateCheckResult run(const std::optional<std::filesystem::path>& executable, platform::ProcessStarter& starter) {
    // Comes before the first return, so it also happens in builds without an update server.
    if (executable) remove_update_leftovers(*executable);
    if (endpoint_.manifest_url.empty()) {
      // A build without an update server checks nothing and claims nothing: the version alone.
      emit("checking", "Starting Pelko…", "v" + current_, std::nullopt);
      spdlog::info("{}: no update server in this build, no update check", kLogTarget);
      emit_ready("v" + current_);
      return result("offline");
    }
    emit("checking", "Checking for updates…", "v" + current_ + " • " + endpoint_.host, std::nullopt);

    auto fetched = http_get_bytes(endpoint_.manifest_url, endpoint_.policy);
    // A failed fetch counts as being offline and not as an error: the program is told to start as
    // usual. An oversized body is a separate case, handled below as a bad manifest.
    if (auto* error = std::get_if<std::string>(&fetched)) {
      log_warning("Update check skipped (offline/unreachable): " + *error);
      emit_ready("v" + current_ + " • Offline mode");
      return result("offline");
    }
    if (std::holds_alternative<ManifestTooLarge>(fetched)) return manifest_error("larger than 64 KiB");
    auto read = read_update_manifest(std::get<std::vector<std::uint8_t>>(fetched));
    if (auto* error = std::get_if<std::string>(&read)) return manifest_error(*error);
    const auto& manifest = std::get<UpdateManifest>(read);
    // Set before the version is judged, so every later result names the manifest's version, even
    // when it is not newer.
    latest_ = manifest.version;

    if (!is_newer_than_current(manifest.version) || core::is_blank(manifest.exe_url)) {
      emit("uptodate", "Up to date", "Pelko v" + current_ + " • Starting Studio…", 100);
      return result("up_to_date");
    }
    // Trimmed and folded to one case because the digest is later compared as exact text.
    const std::string expected = ascii_lower(core::trim_white_space(manifest.exe_sha256));
    if (!is_sha256_hex(expected)) {
      // An offer that cannot be checked is never downloaded.
      log_error("Update integrity mismatch (magic=[], expected=" + expected +
                ", got=): the manifest names no SHA-256 digest");
      emit_ready("Integrity check failed • running v" + current_);
      return result("hash_mismatch");
    }
    // Asked only once there is something to install, so a check that finds no update works without
    // knowing the path.
    if (!executable) {
      log_warning("Cannot locate current_exe for self-update: the running executable's path cannot be read");
      return result("path_error");
    }
    return download_and_swap(manifest, expected, *executable, starter);
  }

 private:
  UpdateCheckResult manifest_error(const std::string& error) {
    log_warning("Invalid update manifest JSON: " + error);
    emit_ready("v" + current_);
    latest_ = current_;
    return result("manifest_error");
  }

  UpdateCheckResult download_and_swap(const UpdateManifest& manifest, const std::string& expected,
                                      const std::filesystem::path& executable, platform::ProcessStarter& starter) {
    // Both names lie in the executable's own folder, since neither a hard link nor a replacing
    // rename can cross file systems. For a program named app they are app.new and app.old.
    const std::filesystem::path staged = executable.string() + ".new";
    const std::filesystem::path previous = executable.string() + ".old";
    remove_quietly(staged);
    const std::string title = "Downloading Pelko v" + manifest.version + "…";
    // The percents only rise through the stages: 4 here, up to 92 while downloading, then 94, 98
    // and 100.
    emit("downloading", title, "Connecting to update server…", 4);

    // Declared outside the try block because the sink keeps a pointer to it during the download.
    std::optional<platform::DurableFile> file;
    try {
      file = platform::DurableFile::create_or_truncate(staged, kExecutableMode);
    } catch (const platform::FileError& e) {
      log_warning("Cannot write staged update next to exe: " + std::string(e.what()));
      return result("write_error");
    }
    DownloadSink sink;
    sink.file = &*file;
    sink.app = app_;
    sink.version = manifest.version;
    auto error = http_get_download(manifest.exe_url, sink, endpoint_.policy);
    if (!error) {
      // Complete on disk and executable before it can take the running file's place.
      try {
        file->set_permissions(kExecutableMode);
        file->sync();
        file->close();
      } catch (const platform::FileError& e) {
        error = "Disk write error: " + std::string(e.what());
      }
    }
    // Let go before the staged file is removed or started; Linux refuses to execute a file that is
    // still open for writing.
    file.reset();
    // Covers both a failed transfer and a failed flush to disk, as the block above stores its
    // error in the same variable. The staged file is dropped, so a later attempt starts from
    // nothing.
    if (error) {
      log_warning("Update download failed: " + *error);
      remove_quietly(staged);
      emit_ready("Update retry next launch • v" + current_);
      return result("download_error");
    }

    emit("verifying", "Verifying update…", "Checking SHA-256 integrity for v" + manifest.version, 94);
    const std::string got = sink.digest.finish_hex();
    // Both tests have to pass. A matching digest shows only that the file is the one the manifest
    // names, not that it is a program this system can run.
    if (sink.first_bytes != kElfMagic || expected != got) {
      log_error("Update integrity mismatch (magic=" + magic_text(sink) + ", expected=" + expected + ", got=" + got + ")");
      remove_quietly(staged);
      emit_ready("Integrity check failed • running v" + current_);
      return result("hash_mismatch");
    }

    emit("installing", "Installing Pelko v" + manifest.version + "…", "Applying update & restarting…", 98);
    // Creating a hard link fails when the name is already taken, so one left by an earlier update
    // has to go first.
    remove_quietly(previous);
    std::error_code fs_error;
    // The previous file is a second name of the running one, so the executable's path never
    // lacks a program: the rename below replaces it in one step.
    std::filesystem::create_hard_link(executable, previous, fs_error);
    if (fs_error) {
      log_error("Failed renaming running executable for update: " + fs_error.message());
      remove_quietly(staged);
      return result("rename_error");
    }
    // The running process keeps its old file, which stays reachable as the previous name, while
    // the executable's path now leads to the new one.
    std::filesystem::rename(staged, executable, fs_error);
    if (fs_error) {
      log_error("Failed moving new executable into place: " + fs_error.message());
      remove_quietly(previous);  // the executable's path still holds the running program
      remove_quietly(staged);
      return result("swap_error");
    }
    const auto folder = executable.parent_path();
    // Flushes the folder, so the new name is on disk before the successor is started.
    sync_folder_quietly(folder);

    // The previous file must still exist at this point, as it is the only way back. Renaming it
    // over the executable also discards the new program that would not start.
    if (auto failure = starter.start(executable.string(), {"--just-updated"})) {
      // A program that cannot start would leave nothing running: put the previous one back
      // and carry on with this process.
      std::filesystem::rename(previous, executable, fs_error);
      sync_folder_quietly(folder);
      log_error("Failed moving new executable into place: the new executable cannot start (" + failure->text +
                (fs_error ? "), and the previous one could not be restored: " + fs_error.message()
                          : "); the previous one is restored"));
      return result("swap_error");
    }
    // Done only after a successful start, so an update that was rolled back does not change the
    // recorded version. A copy running from any other folder leaves the record alone.
    if (executable.has_parent_path() && is_install_folder(folder)) {
      (void)register_uninstall_entry(executable, manifest.version);
    }
    emit("restarting", "Updated to v" + manifest.version + "!", "Relaunching Pelko Studio…", 100);
    return result("updated", true);
  }

  // Copied, unlike the endpoint below.
  platform::AppHandle app_;
  const UpdateEndpoint& endpoint_;
  std::string current_{kCurrentVersion};
  std::string latest_{kCurrentVersion};
};

}  // namespace

// The library finds this function by its name and argument type. Starting from an empty object
// drops whatever the target held, and the ordered type keeps the keys in the order of assignment.
void to_json(nlohmann::ordered_json& json, const UpdateCheckResult& result) {
  json = nlohmann::ordered_json::object();
  json["updated"] = result.updated;
  json["current_version"] = result.current_version;
  json["latest_version"] = result.latest_version;
  json["status"] = result.status;
}

// A SHA-256 digest has 32 bytes, hence 64 hexadecimal digits. White space around them is ignored
// and either case is accepted, so a caller that compares text has to normalise it first, as
// Flow::run does.
bool is_sha256_hex(std::string_view digest) {
  digest = core::trim_white_space(digest);
  if (digest.size() != 64) return false;
  for (const char c : digest) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

// An empty host leaves the manifest URL unset, which Flow::run takes as having no update server.
// The policy keeps its defaults here.
UpdateEndpoint release_endpoint(std::string_view host) {
  UpdateEndpoint endpoint;
  endpoint.host = std::string(host);
  if (!host.empty()) endpoint.manifest_url = "https://" + endpoint.host + "/updates/latest.json";
  return endpoint;
}

// The endpoint is used only during this call, as the Flow holding a reference to it ends with the
// statement.
UpdateCheckResult check_and_apply_update(const platform::AppHandle& app, const UpdateEndpoint& endpoint,
                                         const std::optional<std::filesystem::path>& executable,
                                         platform::ProcessStarter& starter) {
  return Flow(app, endpoint).run(executable, starter);
}

}  // namespace pelko::updater
