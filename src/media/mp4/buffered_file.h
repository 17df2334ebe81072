#pragma once
// A file written through one large buffer, with earlier bytes patchable in place. Every
// failure throws FileError carrying the system's text.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <span>
#include <stdexcept>

namespace pelko::media::mp4 {

struct FileError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class BufferedFile {
 public:
  static constexpr std::size_t kDefaultBuffer = 8 * 1024 * 1024;

  // Creates the file; it must not exist yet (two writers never share a file).
  static BufferedFile create_new(const std::filesystem::path& path, std::size_t buffer_bytes = kDefaultBuffer);

  BufferedFile(BufferedFile&&) noexcept = default;
  BufferedFile& operator=(BufferedFile&&) noexcept = default;
  ~BufferedFile();  // closes without reporting; call close() to learn of errors

  void write(std::span<const std::uint8_t> data);
  // Overwrites bytes written earlier; the end of the file stays where it was.
  void write_at(std::uint64_t offset, std::span<const std::uint8_t> data);
  std::uint64_t position() const { return flushed_ + used_; }
  // Writes out the buffer and closes the file; an error here means the file is incomplete.
  void close();

 private:
  struct Closer {
    void operator()(std::FILE* f) const { std::fclose(f); }
  };
  BufferedFile(std::unique_ptr<std::FILE, Closer> file, std::size_t buffer_bytes);
  void flush();
  void write_through(std::span<const std::uint8_t> data);

  std::unique_ptr<std::FILE, Closer> file_;
  std::unique_ptr<std::uint8_t[]> buffer_;
  std::size_t capacity_ = 0;
  std::size_t used_ = 0;
  std::uint64_t flushed_ = 0;  // bytes already in the file
};

}  // namespace pelko::media::mp4
