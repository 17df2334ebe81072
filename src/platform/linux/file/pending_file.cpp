/*
 * Keeps a file under a temporary name until the caller publishes it. create opens that file in the
 * folder it will be published in, so publishing is a rename and not a copy. publish_new looks for
 * a free name, while publish_replacing takes the given name even if a file has it. An object
 * destroyed before either succeeded deletes its temporary file.
 */
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "platform/file.h"

namespace pelko::platform {
namespace fs = std::filesystem;
namespace {

constexpr int kMaxAttempts = 1000;

}  // namespace

PendingFile::PendingFile(fs::path folder, fs::path temporary, OutputFile file)
    : folder_(std::move(folder)), temporary_(std::move(temporary)), file_(std::move(file)) {}

// The source is marked as published, so its destructor does not delete the file that now belongs
// to the new object.
PendingFile::PendingFile(PendingFile&& other) noexcept
    : folder_(std::move(other.folder_)),
      temporary_(std::move(other.temporary_)),
      file_(std::move(other.file_)),
      published_(std::exchange(other.published_, true)) {}

PendingFile::~PendingFile() {
  if (published_) return;
  ::unlink(temporary_.c_str());
}

PendingFile PendingFile::create(const fs::path& folder, const std::string& name) {
  for (int attempt = 1;; ++attempt) {
    // For "a.mp4" the names tried are ".a.mp4.partial", ".a.mp4.2.partial", ".a.mp4.3.partial" and
    // so on.
    fs::path temporary = folder / ("." + name + (attempt > 1 ? "." + std::to_string(attempt) : "") + ".partial");
    try {
      return PendingFile(folder, temporary, OutputFile::create_new(temporary));
    } catch (const FileError& e) {
      // Only a taken name leads to another try; a different error, or a taken name on attempt
      // 1000, goes to the caller.
      if (e.error_number != EEXIST || attempt >= kMaxAttempts) throw;
    }
  }
}

fs::path rename_to_free_name(const fs::path& from, const fs::path& folder,
                             const std::function<std::string(int attempt)>& name_for) {
  // name_for receives 1, 2, 3 and so on and should answer each with a different name, or the same
  // taken name is tried until the attempts run out.
  for (int attempt = 1; attempt <= kMaxAttempts; ++attempt) {
    const fs::path target = folder / name_for(attempt);
    // The exchange-free rename fails when the name is taken, so nothing is ever replaced.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return target;
    const int err = errno;
    if (err == EEXIST) continue;
    if (err == EINVAL || err == ENOSYS) {
      // A file system without that rename: a hard link fails on a taken name just the same.
      if (::link(from.c_str(), target.c_str()) == 0) {
        ::unlink(from.c_str());
        return target;
      }
      if (errno == EEXIST) continue;
      throw FileError(os_error_text(errno), errno);
    }
    throw FileError(os_error_text(err), err);
  }
  throw FileError(os_error_text(EEXIST), EEXIST);
}

fs::path PendingFile::publish_new(const std::function<std::string(int attempt)>& name_for) {
  fs::path target = rename_to_free_name(temporary_, folder_, name_for);
  // Reached only when the rename succeeded. After an exception the object still owns the temporary
  // file, so publishing can be tried again.
  published_ = true;
  return target;
}

fs::path PendingFile::publish_replacing(const std::string& name) {
  const fs::path target = folder_ / name;
  // The rename replaces an existing file in one step, so a reader opening the name finds either
  // the old file or the new one.
  if (::rename(temporary_.c_str(), target.c_str()) != 0) throw FileError(os_error_text(errno), errno);
  published_ = true;
  return target;
}

}  // namespace pelko::platform
