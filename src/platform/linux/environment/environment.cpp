/*
 * Answers questions put in Windows terms, and questions about the user's videos and desktop
 * folders, from the Linux environment. environment_variable maps USERPROFILE and LOCALAPPDATA to
 * the home and data folders and looks up other names unchanged. The two folder functions share
 * user_folder, which tries the user-dirs.dirs file, then an environment variable named like the
 * key, then a default name under HOME.
 */
#include "platform/environment.h"

#include <cstdlib>
#include <fstream>

namespace pelko::platform {

namespace {

std::optional<std::string> getenv_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// A set, non-empty variable: the XDG variables count as unset when empty.
std::optional<std::string> getenv_nonempty(const char* name) {
  auto value = getenv_text(name);
  if (value && value->empty()) return std::nullopt;
  return value;
}

// The value of `key` in a user-dirs.dirs file: a shell-style line KEY="$HOME/Videos" or
// KEY="/absolute". "$HOME/" alone means the folder is turned off.
std::optional<std::filesystem::path> read_user_dir(const std::filesystem::path& file,
                                                   std::string_view key,
                                                   const std::filesystem::path& home) {
  std::ifstream in(file);
  std::string line;
  // A later line for the same key replaces what an earlier one set, including with nothing.
  std::optional<std::filesystem::path> found;
  while (std::getline(in, line)) {
    const auto start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line[start] == '#') continue;
    std::string_view rest(line);
    rest.remove_prefix(start);
    // The equals sign and the quote must follow the key directly, so a line with spaces around the
    // sign is skipped, and so is a longer name that merely begins with the key.
    if (!rest.starts_with(key) || rest.substr(key.size()).substr(0, 2) != "=\"") continue;
    rest.remove_prefix(key.size() + 2);
    std::string value;
    bool closed = false;
    for (std::size_t i = 0; i < rest.size(); ++i) {
      // A backslash makes the next character plain text, so an escaped quote does not end the
      // value.
      if (rest[i] == '\\' && i + 1 < rest.size()) {
        value += rest[++i];
      } else if (rest[i] == '"') {
        closed = true;
        break;
      } else {
        value += rest[i];
      }
    }
    if (!closed) continue;
    // With a home of /home/user, "$HOME/Videos" becomes /home/user/Videos. A value that is neither
    // under $HOME/ nor absolute leaves found as it was.
    if (value.starts_with("$HOME/")) {
      const auto relative = value.substr(6);
      found = relative.empty() ? std::nullopt : std::optional(home / relative);
    } else if (value.starts_with("/")) {
      found = std::filesystem::path(value);
    }
  }
  return found;
}

}  // namespace

std::optional<std::string> environment_variable(std::string_view windows_name) {
  if (windows_name == "USERPROFILE") {
    // A USERPROFILE that is set wins over HOME, even when it is empty.
    if (auto profile = getenv_text("USERPROFILE")) return profile;
    return getenv_text("HOME");
  }
  if (windows_name == "LOCALAPPDATA") {
    if (auto data = getenv_nonempty("XDG_DATA_HOME")) return data;
    if (auto home = getenv_text("HOME")) return *home + "/.local/share";
    return std::nullopt;
  }
  // getenv needs a terminated string, which a string_view does not promise, hence the copy.
  return getenv_text(std::string(windows_name).c_str());
}

namespace {

std::optional<std::filesystem::path> user_folder(std::string_view key, std::string_view fallback) {
  // Without HOME there is no answer, even if the file or the variable could name an absolute
  // folder.
  const auto home = getenv_nonempty("HOME");
  if (!home) return std::nullopt;
  const std::filesystem::path config =
      getenv_nonempty("XDG_CONFIG_HOME").value_or(*home + "/.config");
  if (auto folder = read_user_dir(config / "user-dirs.dirs", key, *home)) return folder;
  // As xdg-user-dir does: a variable of that name counts when the file names no folder.
  if (auto value = getenv_nonempty(std::string(key).c_str()); value && value->starts_with("/")) {
    return std::filesystem::path(*value);
  }
  return std::filesystem::path(*home) / fallback;
}

}  // namespace

std::optional<std::filesystem::path> user_videos_folder() { return user_folder("XDG_VIDEOS_DIR", "Videos"); }

std::optional<std::filesystem::path> user_desktop_folder() { return user_folder("XDG_DESKTOP_DIR", "Desktop"); }

}  // namespace pelko::platform
