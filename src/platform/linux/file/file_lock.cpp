/*
 * Holds an exclusive lock on a file for as long as a FileLock lives. try_acquire does not wait for
 * another holder: it returns the lock, Busy or an error text. The holder can then leave a text in
 * the file with write_text.
 */
#include "platform/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

namespace pelko::platform {
namespace {

std::string system_text(int error) { return std::generic_category().message(error); }

}  // namespace

std::variant<FileLock, FileLock::Busy, std::string> FileLock::try_acquire(const std::filesystem::path& path) {
  // Opened without O_TRUNC, so a caller that ends up Busy leaves the holder's text in place.
  // O_NOFOLLOW makes a symbolic link as the last part of the path an error.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return system_text(errno);
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    const int error = errno;
    ::close(fd);
    if (error == EWOULDBLOCK) return Busy{};
    return system_text(error);
  }
  return FileLock(fd);
}

FileLock::FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

FileLock::~FileLock() {
  // Closing is what releases the lock; the file itself stays.
  if (fd_ >= 0) ::close(fd_);
}

std::optional<std::string> FileLock::write_text(std::string_view text) {
  if (::ftruncate(fd_, 0) != 0) return system_text(errno);
  std::size_t done = 0;
  while (done < text.size()) {
    // The explicit offset makes a second write_text start at byte 0 again, wherever the previous
    // one ended.
    const ssize_t wrote = ::pwrite(fd_, text.data() + done, text.size() - done, static_cast<off_t>(done));
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return system_text(errno);
    done += static_cast<std::size_t>(wrote);
  }
  return std::nullopt;
}

}  // namespace pelko::platform
