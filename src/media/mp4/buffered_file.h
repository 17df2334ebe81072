#pragma once
// A file written in large batches, with earlier bytes patchable in place. Bytes the caller
// keeps alive are sent from where they are; other bytes are copied into one buffer. Every
// failure throws FileError carrying the system's text.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <vector>

#include "platform/file.h"

namespace pelko::media::mp4 {

using FileError = platform::FileError;

class BufferedFile {
 public:
  // Bytes sent to the file in one system call, at most.
  static constexpr std::size_t kDefaultBuffer = 8 * 1024 * 1024;

  // Creates the file; it must not exist yet (two writers never share a file).
  static BufferedFile create_new(const std::filesystem::path& path, std::size_t buffer_bytes = kDefaultBuffer);
  // Buffers a file the caller opened.
  static BufferedFile wrap(platform::OutputFile file, std::size_t buffer_bytes = kDefaultBuffer);

  BufferedFile(BufferedFile&&) noexcept = default;
  BufferedFile& operator=(BufferedFile&&) noexcept = default;
  ~BufferedFile();  // closes without reporting; call close() to learn of errors

  // Copies data into the buffer.
  void write(std::span<const std::uint8_t> data);
  // Sends data from where it is: it must stay alive and unchanged until the next write_at()
  // or close(), or until this file is destroyed.
  void write_borrowed(std::span<const std::uint8_t> data);
  // Overwrites bytes written earlier; the end of the file stays where it was.
  void write_at(std::uint64_t offset, std::span<const std::uint8_t> data);
  std::uint64_t position() const { return flushed_ + pending_bytes_; }
  // Writes out what is pending and closes the file; an error here means the file is incomplete.
  void close();

 private:
  // Pieces per system call (the usual limit of a gathered write).
  static constexpr std::size_t kMaxPieces = 1024;

  BufferedFile(platform::OutputFile file, std::size_t buffer_bytes);
  // Flushes unless a piece of this size still fits in the batch.
  void make_room(std::size_t size);
  void add_piece(std::span<const std::uint8_t> piece);
  void flush();

  platform::OutputFile file_;
  std::unique_ptr<std::uint8_t[]> buffer_;
  std::size_t capacity_ = 0;
  std::size_t used_ = 0;                               // bytes of buffer_ in pieces_
  std::vector<std::span<const std::uint8_t>> pieces_;  // not yet in the file, in order
  std::size_t pending_bytes_ = 0;
  std::uint64_t flushed_ = 0;  // bytes already in the file
};

}  // namespace pelko::media::mp4
