#pragma once
// A file opened for reading. Its kind, size and real location are taken from the open file
// itself, so what a caller checks is what it then reads, even when the name is changed meanwhile.
#include <cstdint>
#include <filesystem>
#include <string>
#include <variant>
#include <vector>

namespace pelko::platform {

class InputFile {
 public:
  struct Failure {
    int code = 0;      // the system's error number
    std::string text;  // the system's message
  };

  // Opens `path` (links followed) for reading. Folders open too; is_regular() tells them apart.
  static std::variant<InputFile, Failure> open(const std::filesystem::path& path);

  InputFile(InputFile&& other) noexcept;
  InputFile& operator=(InputFile&& other) noexcept;
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  ~InputFile();

  bool is_regular() const { return regular_; }
  std::uint64_t size() const { return size_; }
  // The absolute path, links resolved, of the file that is open; empty when the system cannot tell.
  std::filesystem::path location() const;
  // Everything from the start to the end of the file as it is now.
  std::variant<std::vector<std::uint8_t>, Failure> read_all();

 private:
  InputFile(int fd, bool regular, std::uint64_t size) : fd_(fd), regular_(regular), size_(size) {}
  int fd_ = -1;
  bool regular_ = false;
  std::uint64_t size_ = 0;
};

}  // namespace pelko::platform
