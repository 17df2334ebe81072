#pragma once
// A loader for tests: libraries that fail to load with a chosen text, and libraries that
// come from another loader with some exports hidden. It counts the libraries it has loaded
// that are still alive, so tests can check that a failed open unloads its runtime.
#include <map>
#include <memory>
#include <set>
#include <string>

#include "platform/dynamic_library.h"

namespace pelko::platform {

class FakeLibraryLoader final : public LibraryLoader {
 public:
  explicit FakeLibraryLoader(LibraryLoader& inner) : inner_(inner) {}

  // Loading file_name fails with this text.
  void fail(const std::string& file_name, const std::string& error);
  // Loading file_name goes to the inner loader; these exports are then reported missing.
  void hide_exports(const std::string& file_name, std::set<std::string> names);

  LoadResult load(const std::string& file_name) override;
  int alive() const { return *alive_; }

 private:
  LibraryLoader& inner_;
  std::map<std::string, std::string> failures_;
  std::map<std::string, std::set<std::string>> hidden_;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace pelko::platform
