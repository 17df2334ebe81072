#include <dirent.h>

#include <cerrno>
#include <cstring>

#include "platform/file.h"

namespace pelko::platform {
namespace {

// A failure of readdir() ends nothing by itself: the next call goes on with the next entry.
// A folder that fails this often in a row is not going to deliver more.
constexpr int kFailuresInARow = 64;

}  // namespace

std::vector<std::string> folder_entry_names(const std::filesystem::path& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) {
    const int err = errno;
    throw FileError(os_error_text(err), err);
  }
  std::vector<std::string> names;
  for (int failures = 0; failures < kFailuresInARow;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (!entry) {
      if (errno == 0) break;  // the end
      ++failures;
      continue;
    }
    failures = 0;
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    names.emplace_back(entry->d_name);
  }
  ::closedir(dir);
  return names;
}

}  // namespace pelko::platform
