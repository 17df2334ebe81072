#pragma once
// Runtime libraries loaded by file name at run time (the hardware encoder runtimes the
// graphics driver installs). A library stays loaded while its handle lives.
#include <memory>
#include <string>

namespace pelko::platform {

class LoadedLibrary {
 public:
  virtual ~LoadedLibrary() = default;
  // The address of an exported entry point, or null with *error set to the loader's text.
  virtual void* symbol(const std::string& name, std::string* error) const = 0;

  template <class Fn>
  Fn function(const std::string& name, std::string* error) const {
    return reinterpret_cast<Fn>(symbol(name, error));
  }
};

struct LoadResult {
  std::unique_ptr<LoadedLibrary> library;  // null on failure
  std::string error;                       // the loader's text when library is null
};

class LibraryLoader {
 public:
  virtual ~LibraryLoader() = default;
  // Loads a library by its file name (as the driver names it, e.g. "nvEncodeAPI64.dll").
  virtual LoadResult load(const std::string& file_name) = 0;
};

// The operating system's loader. Search order: every folder of PELKO_RUNTIME_PATH
// (colon separated), the executable's folder, then the system's library search. Names
// listed in PELKO_RUNTIME_HIDE (comma separated, case-insensitive) are never found, which
// stands for a machine whose driver lacks that runtime.
LibraryLoader& system_loader();

}  // namespace pelko::platform
