#pragma once
// A file opened for writing, written from many buffers at once so large outputs need neither
// a copy into one buffer nor a system call per piece. Failures throw FileError with the
// system's text.
#include <cstdint>
#include <filesystem>
#include <span>
#include <stdexcept>

namespace pelko::platform {

struct FileError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class OutputFile {
 public:
  // Creates the file; it must not exist yet.
  static OutputFile create_new(const std::filesystem::path& path);

  OutputFile(OutputFile&& other) noexcept;
  OutputFile& operator=(OutputFile&& other) noexcept;
  ~OutputFile();  // closes without reporting; call close() to learn of errors

  // Appends the pieces in order, all of them, at the end of what was appended before.
  void append(std::span<const std::span<const std::uint8_t>> pieces);
  // Overwrites bytes at offset without moving the end where append() continues.
  void write_at(std::uint64_t offset, std::span<const std::uint8_t> data);
  void close();
  bool is_open() const { return fd_ >= 0; }

 private:
  explicit OutputFile(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace pelko::platform
