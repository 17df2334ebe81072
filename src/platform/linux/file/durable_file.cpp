/*
 * Writes a file whose content the caller can force to disk, with failures thrown as FileError.
 * create_or_truncate opens it, write_all may be called repeatedly, and sync has to come before
 * close, which gives up the descriptor. sync_folder does the same for a folder, whose entries are
 * not covered by syncing the file.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "platform/durable_file.h"

namespace pelko::platform {
namespace {

[[noreturn]] void fail_with_errno(int err) {
  throw FileError(std::generic_category().message(err != 0 ? err : EIO));
}

}  // namespace

DurableFile DurableFile::create_or_truncate(const std::filesystem::path& path, std::filesystem::perms mode) {
  // The mode counts only when the file is created here, and the umask narrows it; set_permissions
  // also changes a file that already existed.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) fail_with_errno(errno);
  return DurableFile(fd);
}

DurableFile::DurableFile(DurableFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

DurableFile& DurableFile::operator=(DurableFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

DurableFile::~DurableFile() {
  // An error from this close is lost; call close first to learn of one.
  if (fd_ >= 0) ::close(fd_);
}

void DurableFile::write_all(std::span<const std::uint8_t> data) {
  if (fd_ < 0) throw FileError("file is closed");
  while (!data.empty()) {
    const ssize_t written = ::write(fd_, data.data(), data.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      fail_with_errno(errno);
    }
    if (written == 0) fail_with_errno(EIO);
    // A write may take only a part: after 4096 of 10000 bytes the loop goes on with the other
    // 5904.
    data = data.subspan(static_cast<std::size_t>(written));
  }
}

void DurableFile::set_permissions(std::filesystem::perms mode) {
  if (fd_ < 0) throw FileError("file is closed");
  if (::fchmod(fd_, static_cast<mode_t>(mode)) != 0) fail_with_errno(errno);
}

void DurableFile::sync() {
  if (fd_ < 0) throw FileError("file is closed");
  if (::fsync(fd_) != 0) fail_with_errno(errno);
}

void DurableFile::close() {
  if (fd_ < 0) return;
  // fd_ is given up before the call, so the destructor cannot close the same number again after a
  // failure. On Linux the descriptor is gone even when EINTR is reported.
  const int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0 && errno != EINTR) fail_with_errno(errno);
}

void sync_folder(const std::filesystem::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) fail_with_errno(errno);
  const int result = ::fsync(fd);
  // Kept because the close that follows may change errno.
  const int err = errno;
  ::close(fd);
  if (result != 0) fail_with_errno(err);
}

}  // namespace pelko::platform
