// A clips folder whose listing can be held at a chosen moment, which no real folder does on
// demand: loaded into the real program with LD_PRELOAD. Once the file "{gate}/arm" exists, the
// next listing of PELKO_TEST_HOLD_FOLDER that opens the clip named PELKO_TEST_HOLD_CLIP to read
// its facts (it has already counted the file) stops there: it takes "arm" away, creates
// "{gate}/held" and goes on when the FIFO "{gate}/release" has been opened for writing and
// closed. Every other call passes straight through.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using OpenFn = int (*)(const char*, int, ...);

const char* setting(const char* name) {
  const char* value = std::getenv(name);
  return value && *value ? value : nullptr;
}

// Set on the thread that lists the held folder while armed: the opens that follow on it are
// the listing's reads of its clips.
thread_local bool listing_held_folder = false;

bool armed() {
  const char* gate = setting("PELKO_TEST_HOLD_GATE");
  return gate && access((std::string(gate) + "/arm").c_str(), F_OK) == 0;
}

bool is_held_folder(DIR* dir) {
  const char* folder = setting("PELKO_TEST_HOLD_FOLDER");
  if (!folder || !dir) return false;
  char target[4096];
  const std::string link = "/proc/self/fd/" + std::to_string(dirfd(dir));
  const ssize_t n = readlink(link.c_str(), target, sizeof target);
  return n > 0 && std::string(target, static_cast<std::size_t>(n)) == folder;
}

int real_open(const char* symbol, const char* path, int flags, mode_t mode) {
  const auto next = reinterpret_cast<OpenFn>(dlsym(RTLD_NEXT, symbol));
  return next(path, flags, mode);
}

void hold_at(const char* path) {
  const char* clip = setting("PELKO_TEST_HOLD_CLIP");
  if (!listing_held_folder || !clip || !path) return;
  const char* slash = std::strrchr(path, '/');
  if (std::strcmp(slash ? slash + 1 : path, clip) != 0) return;
  listing_held_folder = false;
  const std::string gate = setting("PELKO_TEST_HOLD_GATE");
  if (unlink((gate + "/arm").c_str()) != 0) return;  // one hold per arming
  close(real_open("open", (gate + "/held").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  const int release = real_open("open", (gate + "/release").c_str(), O_RDONLY | O_CLOEXEC, 0);
  if (release < 0) return;
  char bytes[64];
  while (read(release, bytes, sizeof bytes) > 0) {
  }
  close(release);
}

mode_t mode_of(int flags, va_list args) {
  return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? static_cast<mode_t>(va_arg(args, unsigned)) : 0;
}

void note_listing(DIR* dir) {
  if (!listing_held_folder && setting("PELKO_TEST_HOLD_FOLDER") && armed() && is_held_folder(dir)) {
    listing_held_folder = true;
  }
}

}  // namespace

extern "C" dirent* readdir(DIR* dir) {
  static const auto next = reinterpret_cast<dirent* (*)(DIR*)>(dlsym(RTLD_NEXT, "readdir"));
  note_listing(dir);
  return next(dir);
}

extern "C" dirent64* readdir64(DIR* dir) {
  static const auto next = reinterpret_cast<dirent64* (*)(DIR*)>(dlsym(RTLD_NEXT, "readdir64"));
  note_listing(dir);
  return next(dir);
}

extern "C" int open(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_of(flags, args);
  va_end(args);
  hold_at(path);
  return real_open("open", path, flags, mode);
}

extern "C" int open64(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_of(flags, args);
  va_end(args);
  hold_at(path);
  return real_open("open64", path, flags, mode);
}
