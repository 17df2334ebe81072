#pragma once
// A lock file that tells processes of the same user which one of them owns something: held
// until it is released or the holder ends, however it ends.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace pelko::platform {

class FileLock {
 public:
  // Someone else holds the lock.
  struct Busy {};

  // Creates the file when missing (mode 0600) and takes its lock without waiting. Busy when
  // another holder has it; the system's text when the file cannot be opened.
  static std::variant<FileLock, Busy, std::string> try_acquire(const std::filesystem::path& path);

  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();  // releases

  // Replaces the file's text, which other processes may read while the lock is held (with
  // read_private_file, for example). None on success, else the system's text.
  std::optional<std::string> write_text(std::string_view text);

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace pelko::platform
