/*
 * Writes a file through one owned descriptor. create_new insists on a new file, while
 * open_existing continues a regular one at its end. append writes at the file position and
 * write_at patches bytes elsewhere without moving it, so the two can be mixed. truncate moves the
 * position to the new end, where the next append continues. After close, the writing calls throw
 * FileError.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <limits.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/file.h"

namespace pelko::platform {
namespace {

[[noreturn]] void fail_with_errno(int err) {
  if (err == 0) err = EIO;
  throw FileError(std::generic_category().message(err), err);
}

}  // namespace

OutputFile OutputFile::create_new(const std::filesystem::path& path) {
  // O_EXCL makes a taken name fail with EEXIST, which PendingFile::create relies on to try the
  // next name.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) fail_with_errno(errno);
  return OutputFile(fd);
}

OutputFile OutputFile::open_existing(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) fail_with_errno(errno);
  OutputFile file(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) fail_with_errno(errno);
  if (!S_ISREG(st.st_mode)) fail_with_errno(EINVAL);
  // A fresh descriptor stands at byte 0, so without this the first append would overwrite the
  // start of the file.
  if (::lseek(fd, 0, SEEK_END) < 0) fail_with_errno(errno);
  return file;
}

OutputFile::OutputFile(OutputFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

OutputFile::~OutputFile() {
  if (fd_ >= 0) ::close(fd_);
}

void OutputFile::append(std::span<const std::span<const std::uint8_t>> pieces) {
  if (fd_ < 0) throw FileError("file is closed");
  std::vector<iovec> pending;
  pending.reserve(pieces.size());
  for (const auto& piece : pieces) {
    // writev only reads from the pieces, but iovec has no const pointer, hence the cast. Empty
    // pieces are left out so that a result of 0 below can only mean that nothing could be written.
    if (!piece.empty()) pending.push_back({const_cast<std::uint8_t*>(piece.data()), piece.size()});
  }
  // A write may stop short; what is left is sent again, at most IOV_MAX pieces a call.
  std::size_t next = 0;
  while (next < pending.size()) {
    const int count = static_cast<int>(std::min<std::size_t>(pending.size() - next, IOV_MAX));
    const ssize_t written = ::writev(fd_, pending.data() + next, count);
    if (written < 0) {
      if (errno == EINTR) continue;
      fail_with_errno(errno);
    }
    if (written == 0) fail_with_errno(EIO);
    // Passes over the pieces written in full and shortens the one that was cut. With pieces of
    // 100, 50 and 200 bytes and 120 written, the first is done, left becomes 20, and the second
    // continues with its last 30 bytes.
    auto left = static_cast<std::size_t>(written);
    while (next < pending.size() && left >= pending[next].iov_len) left -= pending[next++].iov_len;
    // writev cannot report more than it was given, so a remainder means that next still points at
    // a piece.
    if (left > 0) {
      pending[next].iov_base = static_cast<std::uint8_t*>(pending[next].iov_base) + left;
      pending[next].iov_len -= left;
    }
  }
}

void OutputFile::write_at(std::uint64_t offset, std::span<const std::uint8_t> data) {
  if (fd_ < 0) throw FileError("file is closed");
  while (!data.empty()) {
    const ssize_t written = ::pwrite(fd_, data.data(), data.size(), static_cast<off_t>(offset));
    if (written < 0) {
      if (errno == EINTR) continue;
      fail_with_errno(errno);
    }
    if (written == 0) fail_with_errno(EIO);
    data = data.subspan(static_cast<std::size_t>(written));
    offset += static_cast<std::uint64_t>(written);
  }
}

void OutputFile::truncate(std::uint64_t size) {
  if (fd_ < 0) throw FileError("file is closed");
  while (::ftruncate(fd_, static_cast<off_t>(size)) != 0) {
    if (errno != EINTR) fail_with_errno(errno);
  }
  // ftruncate does not move the position. After a cut it would lie beyond the new end, and the
  // next append would leave a gap of zeros.
  if (::lseek(fd_, static_cast<off_t>(size), SEEK_SET) < 0) fail_with_errno(errno);
}

void OutputFile::sync_data() {
  if (fd_ < 0) throw FileError("file is closed");
  while (::fdatasync(fd_) != 0) {
    if (errno != EINTR) fail_with_errno(errno);
  }
}

void OutputFile::drop_cache(std::uint64_t offset, std::uint64_t length) const {
  // The kernel keeps pages that are not yet on disk, so this works best on a range already written
  // out by sync_data.
  if (fd_ >= 0) ::posix_fadvise(fd_, static_cast<off_t>(offset), static_cast<off_t>(length), POSIX_FADV_DONTNEED);
}

bool OutputFile::linked() const {
  struct stat st {};
  // The link count falls to 0 once the last name of the file is deleted, although the descriptor
  // can still be written. A closed file or a failed fstat also gives false.
  return fd_ >= 0 && ::fstat(fd_, &st) == 0 && st.st_nlink > 0;
}

void OutputFile::close() {
  if (fd_ < 0) return;
  // fd_ is already -1 when the result is looked at, so a second close does nothing, even after an
  // error.
  const int rc = ::close(std::exchange(fd_, -1));
  if (rc != 0 && errno != EINTR) fail_with_errno(errno);
}

}  // namespace pelko::platform
