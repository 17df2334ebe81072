/*
 * Writes, creates, reads and removes files kept for the current user, and finds the program's
 * settings folder. Both writers go through write_beside, which puts the full bytes into a flushed
 * temporary file next to the target. write_private_file then renames that file over the target,
 * while create_private_file links it to the target's name and fails if the name is taken. A reader
 * thus sees the old content or the complete new one. The writers and the remover return an error
 * text on failure and nullopt on success, whereas for read_private_file nullopt means failure.
 */
#include "platform/private_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <random>
#include <system_error>

#include "platform/environment.h"

namespace pelko::platform {

namespace {

std::string error_text(int code) {
  return std::generic_category().message(code) + " (os error " + std::to_string(code) + ")";
}

// `bytes` written and flushed to a new file of mode 0600 beside `path`, in a folder only the user
// can enter: the file's name, or the system's text.
struct TempFile {
  std::string name;
  std::optional<std::string> error;
};

TempFile write_beside(const std::filesystem::path& path, std::string_view bytes) {
  const auto failed = [](int code) { return TempFile{{}, error_text(code)}; };
  const auto folder = path.parent_path();
  if (::mkdir(folder.c_str(), 0700) != 0) {
    if (errno != EEXIST) {
      // This error is dropped on purpose: if the parents could not be made, the second mkdir fails
      // too and its errno is the one reported.
      std::error_code error;
      std::filesystem::create_directories(folder.parent_path(), error);
      if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return failed(errno);
    }
  }
  // An existing folder of ours may have been made wider by hand; the token must not be.
  struct stat info {};
  // Group and other bits count as too wide: 0755 & 077 is 055, so the folder goes back to 0700. A
  // folder owned by another user is left as it is.
  if (::stat(folder.c_str(), &info) == 0 && info.st_uid == ::getuid() && (info.st_mode & 077) != 0) {
    ::chmod(folder.c_str(), 0700);
  }

  std::random_device random;
  // The same folder means the same file system, which rename and link both need. The random suffix
  // keeps concurrent writers apart.
  const auto temp = path.string() + ".tmp-" + std::to_string(random());
  // O_EXCL refuses a name that already exists, so the bytes go into a file created here with mode
  // 0600.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return failed(errno);
  const char* data = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const ssize_t written = ::write(fd, data, left);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      // A write that returns 0 sets no errno, so EIO stands in. The code is saved before close and
      // unlink can change errno.
      const int code = written < 0 ? errno : EIO;
      ::close(fd);
      ::unlink(temp.c_str());
      return failed(code);
    }
    data += written;
    left -= static_cast<std::size_t>(written);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    const int code = errno;
    ::unlink(temp.c_str());
    return failed(code);
  }
  return TempFile{temp, std::nullopt};
}

}  // namespace

std::optional<std::filesystem::path> program_config_folder() {
  // A variable that is set but empty counts as unset and falls through to the next choice.
  if (auto config = environment_variable("XDG_CONFIG_HOME"); config && !config->empty()) {
    return std::filesystem::path(*config) / "Pelko";
  }
  if (auto home = environment_variable("HOME"); home && !home->empty()) {
    return std::filesystem::path(*home) / ".config" / "Pelko";
  }
  return std::nullopt;
}

std::optional<std::string> write_private_file(const std::filesystem::path& path, std::string_view bytes) {
  const auto temp = write_beside(path, bytes);
  if (temp.error) return temp.error;
  if (::rename(temp.name.c_str(), path.c_str()) != 0) {
    const int code = errno;
    ::unlink(temp.name.c_str());
    return error_text(code);
  }
  return std::nullopt;
}

std::optional<std::string> create_private_file(const std::filesystem::path& path, std::string_view bytes) {
  const auto temp = write_beside(path, bytes);
  if (temp.error) return temp.error;
  // A second name for the complete file; the system refuses it when the name is taken.
  const int linked = ::link(temp.name.c_str(), path.c_str());
  // Saved before unlink can overwrite it. The temporary name goes in either case; after a
  // successful link the file lives on under `path`.
  const int code = errno;
  ::unlink(temp.name.c_str());
  if (linked != 0) return error_text(code);
  return std::nullopt;
}

std::optional<std::string> read_private_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Reaching the end of the file does not set bad(), so an empty file yields an empty string, not
  // nullopt.
  if (in.bad()) return std::nullopt;
  return text;
}

std::optional<std::string> remove_private_file(const std::filesystem::path& path) {
  // A file that is already missing counts as removed.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return error_text(errno);
  return std::nullopt;
}

}  // namespace pelko::platform
