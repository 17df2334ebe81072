#pragma once
// Files that must be complete on disk before they take another file's place: written whole,
// flushed to the device, and their folder flushed after a rename. Failures throw FileError
// (platform/file.h) with the system's text.
#include <cstdint>
#include <filesystem>
#include <span>

#include "platform/file.h"

namespace pelko::platform {

class DurableFile {
 public:
  // Creates the file, or empties it when it exists, with the given permission bits.
  static DurableFile create_or_truncate(const std::filesystem::path& path, std::filesystem::perms mode);

  DurableFile(DurableFile&& other) noexcept;
  DurableFile& operator=(DurableFile&& other) noexcept;
  ~DurableFile();  // closes without reporting

  // Writes every byte: short writes continue, interrupted ones are retried.
  void write_all(std::span<const std::uint8_t> data);
  // Sets the permission bits exactly (the creation mode passes through the umask).
  void set_permissions(std::filesystem::perms mode);
  // Flushes the contents to the device.
  void sync();
  void close();

 private:
  explicit DurableFile(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Flushes a folder's entries (names created, renamed or removed in it) to the device.
void sync_folder(const std::filesystem::path& folder);

}  // namespace pelko::platform
