#include "media/mp4/buffered_file.h"

#include <cerrno>
#include <cstring>
#include <system_error>

namespace pelko::media::mp4 {
namespace {

[[noreturn]] void fail_with_errno(int err) {
  throw FileError(std::generic_category().message(err != 0 ? err : EIO));
}

}  // namespace

BufferedFile BufferedFile::create_new(const std::filesystem::path& path, std::size_t buffer_bytes) {
  errno = 0;
  std::FILE* f = std::fopen(path.c_str(), "wbx");
  if (f == nullptr) fail_with_errno(errno);
  std::setvbuf(f, nullptr, _IONBF, 0);  // our own buffer does the batching
  return BufferedFile(std::unique_ptr<std::FILE, Closer>(f), buffer_bytes);
}

BufferedFile::BufferedFile(std::unique_ptr<std::FILE, Closer> file, std::size_t buffer_bytes)
    : file_(std::move(file)), buffer_(new std::uint8_t[buffer_bytes]), capacity_(buffer_bytes) {}

BufferedFile::~BufferedFile() = default;

void BufferedFile::write_through(std::span<const std::uint8_t> data) {
  if (data.empty()) return;
  errno = 0;
  if (std::fwrite(data.data(), 1, data.size(), file_.get()) != data.size()) fail_with_errno(errno);
  flushed_ += data.size();
}

void BufferedFile::flush() {
  const std::size_t n = used_;
  used_ = 0;
  write_through({buffer_.get(), n});
}

void BufferedFile::write(std::span<const std::uint8_t> data) {
  if (!file_) throw FileError("file is closed");
  if (data.size() > capacity_ - used_) {
    flush();
    if (data.size() >= capacity_) return write_through(data);
  }
  std::memcpy(buffer_.get() + used_, data.data(), data.size());
  used_ += data.size();
}

void BufferedFile::write_at(std::uint64_t offset, std::span<const std::uint8_t> data) {
  if (!file_) throw FileError("file is closed");
  if (offset + data.size() > position()) throw FileError("patch beyond the end of the file");
  if (offset >= flushed_) {
    std::memcpy(buffer_.get() + (offset - flushed_), data.data(), data.size());
    return;
  }
  flush();
  errno = 0;
  if (std::fseek(file_.get(), static_cast<long>(offset), SEEK_SET) != 0) fail_with_errno(errno);
  const std::uint64_t end = flushed_;
  flushed_ = offset;
  write_through(data);
  if (std::fseek(file_.get(), static_cast<long>(end), SEEK_SET) != 0) fail_with_errno(errno);
  flushed_ = end;
}

void BufferedFile::close() {
  if (!file_) return;
  flush();
  errno = 0;
  const int rc = std::fclose(file_.release());
  if (rc != 0) fail_with_errno(errno);
}

}  // namespace pelko::media::mp4
