/*
 * Stands in front of the C library's readdir() and readdir64(): both fetch the real entry through
 * RTLD_NEXT and hand it to one shared check, which drops it if a failure is armed. The flag and
 * the recorded name are shared by all threads of the program.
 */
#include "failing_readdir.h"

#include <dirent.h>
#include <dlfcn.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

namespace {

std::atomic<bool> armed{false};
std::mutex name_mutex;
std::string failed_name;

template <class Entry>
Entry* maybe_fail(Entry* entry) {
  // The end of a folder and the dot entries pass without using up the failure.
  if (!entry || std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) return entry;
  // Testing and clearing in one step lets only one of several readers take the failure.
  if (!armed.exchange(false)) return entry;
  {
    std::lock_guard lock(name_mutex);
    failed_name = entry->d_name;
  }
  // Set last, because a null result with errno unchanged means the end of the folder.
  errno = EIO;
  return nullptr;
}

}  // namespace

// The program's own definitions come before the C library's; the real ones are the next.
extern "C" struct dirent* readdir(DIR* dir) {
  static auto real = reinterpret_cast<struct dirent* (*)(DIR*)>(dlsym(RTLD_NEXT, "readdir"));
  return maybe_fail(real(dir));
}

extern "C" struct dirent64* readdir64(DIR* dir) {
  static auto real = reinterpret_cast<struct dirent64* (*)(DIR*)>(dlsym(RTLD_NEXT, "readdir64"));
  return maybe_fail(real(dir));
}

namespace pelko::testing {

void fail_next_folder_entry() {
  {
    std::lock_guard lock(name_mutex);
    failed_name.clear();
  }
  // Armed after the name is cleared, so a new failure's name cannot be wiped.
  armed = true;
}

std::string failed_folder_entry() {
  std::lock_guard lock(name_mutex);
  return failed_name;
}

}  // namespace pelko::testing
