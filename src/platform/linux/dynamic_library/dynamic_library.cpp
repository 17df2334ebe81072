/*
 * Loads shared libraries by file name through dlopen. The one loader behind system_loader first
 * refuses names listed in PELKO_RUNTIME_HIDE, then looks in the folders of PELKO_RUNTIME_PATH and
 * in the executable's own folder, and otherwise leaves the search to the system. A successful load
 * returns a DlLibrary that owns the handle, so an address obtained from symbol must not be used
 * after that object is destroyed.
 */
#include "platform/dynamic_library.h"
#include "platform/process.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <vector>

namespace pelko::platform {
namespace {

std::vector<std::string> split(const char* text, char separator) {
  std::vector<std::string> parts;
  if (text == nullptr) return parts;
  std::stringstream stream(text);
  std::string part;
  while (std::getline(stream, part, separator)) {
    // Empty parts are dropped, so "/a::/b" gives two folders and an empty variable gives none.
    if (!part.empty()) parts.push_back(part);
  }
  return parts;
}

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

bool hidden(const std::string& file_name) {
  auto names = split(std::getenv("PELKO_RUNTIME_HIDE"), ',');
  return std::any_of(names.begin(), names.end(), [&](const std::string& n) { return lower(n) == lower(file_name); });
}

std::vector<std::filesystem::path> search_folders() {
  std::vector<std::filesystem::path> folders;
  for (auto& folder : split(std::getenv("PELKO_RUNTIME_PATH"), ':')) folders.emplace_back(folder);
  // Added last, so a library in a folder from the variable wins over one next to the executable.
  if (const auto exe = current_executable()) folders.push_back(exe->parent_path());
  return folders;
}

class DlLibrary final : public LoadedLibrary {
 public:
  explicit DlLibrary(void* handle) : handle_(handle) {}
  ~DlLibrary() override { dlclose(handle_); }

  void* symbol(const std::string& name, std::string* error) const override {
    // dlerror is per thread; clear it so a stale text is never reported.
    dlerror();
    void* address = dlsym(handle_, name.c_str());
    if (address == nullptr && error != nullptr) {
      const char* text = dlerror();
      *error = text != nullptr ? text : "undefined symbol: " + name;
    }
    return address;
  }

 private:
  void* handle_;
};

class DlLoader final : public LibraryLoader {
 public:
  LoadResult load(const std::string& file_name) override {
    if (hidden(file_name)) return {nullptr, file_name + ": cannot open shared object file: No such file or directory"};
    // When no folder holds the file, this plain name goes to dlopen, which then uses its own
    // search path.
    std::string target = file_name;
    for (const auto& folder : search_folders()) {
      // With an error code, a folder that cannot be read counts as not having the file instead of
      // throwing.
      std::error_code error;
      auto candidate = folder / file_name;
      if (std::filesystem::is_regular_file(candidate, error)) {
        target = candidate.string();
        break;
      }
    }
    dlerror();
    // RTLD_NOW reports unresolved functions here rather than at their first call, and RTLD_LOCAL
    // keeps the library's symbols from serving libraries loaded later.
    void* handle = dlopen(target.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      const char* text = dlerror();
      return {nullptr, text != nullptr ? text : file_name + ": cannot be loaded"};
    }
    return {std::make_unique<DlLibrary>(handle), {}};
  }
};

}  // namespace

LibraryLoader& system_loader() {
  static DlLoader loader;
  return loader;
}

}  // namespace pelko::platform
