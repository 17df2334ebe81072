#pragma once
// Showing files and folders to the user in the desktop's file manager. Nothing waits for the
// file manager: a call returns once the request is handed over.
#include <filesystem>
#include <optional>
#include <string>

namespace pelko::platform {

class FileManager {
 public:
  virtual ~FileManager() = default;
  // Opens the folder that holds `file` with the file selected; when no file manager takes such
  // requests, opens the folder. Returns the failure text when nothing could be started.
  virtual std::optional<std::string> show_file(const std::filesystem::path& file) = 0;
  // Opens the folder. Returns the failure text when nothing could be started.
  virtual std::optional<std::string> open_folder(const std::filesystem::path& folder) = 0;
};

// The session's file manager: ShowItems of org.freedesktop.FileManager1 on the session bus for
// files, and the desktop's opener ("xdg-open") for folders, both given "file://" URIs (never a
// raw path, which an opener could read as an option).
FileManager& system_file_manager();

// "file://" and the absolute path, each byte outside the unreserved set and "/" percent-encoded.
std::string file_uri(const std::filesystem::path& path);

}  // namespace pelko::platform
