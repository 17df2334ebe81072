/*
 * Reads regular files through a descriptor owned by InputFile. open turns away folders, pipes and
 * devices before an object reaches the caller, and read_at takes its own offset, so reads depend
 * on no shared position. Failures are thrown as FileError with the errno, whereas file_info
 * answers by path and gives no value on failure.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "platform/file.h"

namespace pelko::platform {
namespace {

// An errno of 0 is reported as EIO, so that an error does not read as success.
[[noreturn]] void fail(int err) { throw FileError(os_error_text(err != 0 ? err : EIO), err != 0 ? err : EIO); }

}  // namespace

std::string os_error_text(int error_number) {
  return std::generic_category().message(error_number) + " (os error " + std::to_string(error_number) + ")";
}

std::optional<FileInfo> file_info(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  FileInfo info;
  info.regular = S_ISREG(st.st_mode);
  info.directory = S_ISDIR(st.st_mode);
  info.size = static_cast<std::uint64_t>(st.st_size);
  // Seconds and nanoseconds become one number: 2 s and 5 ns give 2000000005.
  info.modified_unix_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  return info;
}

InputFile InputFile::open(const std::filesystem::path& path) {
  // Not blocking on the open is what keeps a pipe from holding the caller; reads of a regular
  // file are the same with or without it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) fail(errno);
  // The object owns the descriptor from here on, so the throws below close it.
  InputFile file(fd);
  struct stat info {};
  // Asks about the open descriptor rather than the path, so the file checked is the one that will
  // be read even if the path is replaced meanwhile.
  if (::fstat(fd, &info) != 0) fail(errno);
  if (S_ISDIR(info.st_mode)) throw NotAFileError(os_error_text(EISDIR), EISDIR);
  if (!S_ISREG(info.st_mode)) throw NotAFileError("Not a regular file", 0);
  return file;
}

InputFile::InputFile(InputFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

InputFile& InputFile::operator=(InputFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

InputFile::~InputFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::uint64_t InputFile::size() const {
  struct stat info {};
  if (::fstat(fd_, &info) != 0) fail(errno);
  return static_cast<std::uint64_t>(info.st_size);
}

std::size_t InputFile::read_at(std::uint64_t offset, std::span<std::uint8_t> data) const {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::pread(fd_, data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(errno);
    }
    // The file ended: the caller gets fewer bytes than it asked for, and 0 when the offset is at
    // or past the end.
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

std::filesystem::path InputFile::location() const {
  std::error_code ec;
  auto target = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd_), ec);
  if (ec || !target.is_absolute()) return {};
  return target;
}

// Offset 0 with length 0 covers the whole file. This is a hint to the kernel, so its result is
// ignored.
void InputFile::drop_cache() const { ::posix_fadvise(fd_, 0, 0, POSIX_FADV_DONTNEED); }

// The caller now owns the descriptor and has to close it; the destructor finds -1 and does
// nothing.
int InputFile::release() { return std::exchange(fd_, -1); }

}  // namespace pelko::platform
