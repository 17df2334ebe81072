/*
 * Collects writes as an ordered list of spans and appends them to the file as one batch. Copied
 * data goes into the buffer and borrowed data stays with the caller, but both pass through
 * make_room first and add_piece after, so they reach the file in call order. A flush empties the
 * list and makes the buffer reusable.
 */
#include "media/mp4/buffered_file.h"

#include <cstring>

namespace pelko::media::mp4 {

BufferedFile BufferedFile::create_new(const std::filesystem::path& path, std::size_t buffer_bytes) {
  return BufferedFile(platform::OutputFile::create_new(path), buffer_bytes);
}

BufferedFile BufferedFile::wrap(platform::OutputFile file, std::size_t buffer_bytes) {
  return BufferedFile(std::move(file), buffer_bytes);
}

BufferedFile::BufferedFile(platform::OutputFile file, std::size_t buffer_bytes)
    : file_(std::move(file)), buffer_(new std::uint8_t[buffer_bytes]), capacity_(buffer_bytes) {
  pieces_.reserve(kMaxPieces);
}

BufferedFile::~BufferedFile() = default;

void BufferedFile::make_room(std::size_t size) {
  if (!file_.is_open()) throw FileError("file is closed");
  // Borrowed bytes count towards the capacity too. As used_ never exceeds pending_bytes_, a piece
  // that fits the batch also fits the buffer.
  if (pending_bytes_ + size > capacity_ || pieces_.size() >= kMaxPieces) flush();
}

void BufferedFile::add_piece(std::span<const std::uint8_t> piece) {
  // Successive copies adjoin in the buffer, so many small writes grow one piece instead of using
  // up kMaxPieces.
  const bool continues_last = !pieces_.empty() && pieces_.back().data() + pieces_.back().size() == piece.data();
  if (continues_last) {
    pieces_.back() = {pieces_.back().data(), pieces_.back().size() + piece.size()};
  } else {
    pieces_.push_back(piece);
  }
  pending_bytes_ += piece.size();
}

void BufferedFile::flush() {
  if (pieces_.empty()) return;
  file_.append(pieces_);
  flushed_ += pending_bytes_;
  pieces_.clear();
  pending_bytes_ = 0;
  used_ = 0;
}

void BufferedFile::write(std::span<const std::uint8_t> data) {
  if (data.empty()) return;
  make_room(data.size());
  // make_room has just flushed, since this size alone exceeds the capacity, so appending directly
  // keeps the order.
  if (data.size() > capacity_) {
    const std::span<const std::uint8_t> whole[] = {data};
    file_.append(whole);
    flushed_ += data.size();
    return;
  }
  std::memcpy(buffer_.get() + used_, data.data(), data.size());
  add_piece({buffer_.get() + used_, data.size()});
  used_ += data.size();
}

void BufferedFile::write_borrowed(std::span<const std::uint8_t> data) {
  if (data.empty()) return;
  make_room(data.size());
  add_piece(data);
}

void BufferedFile::write_at(std::uint64_t offset, std::span<const std::uint8_t> data) {
  if (!file_.is_open()) throw FileError("file is closed");
  if (offset + data.size() > position()) throw FileError("patch beyond the end of the file");
  flush();  // the bytes to patch may still be the caller's
  file_.write_at(offset, data);
}

void BufferedFile::close() {
  if (!file_.is_open()) return;
  flush();
  file_.close();
}

}  // namespace pelko::media::mp4
