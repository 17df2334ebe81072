/*
 * Wraps another loader to script failures and missing exports. Each library that loads is returned
 * inside a FilteredLibrary, which answers for hidden names itself, forwards the rest and keeps the
 * shared count of live libraries.
 */
#include "platform/fake/dynamic_library/fake_dynamic_library.h"

namespace pelko::platform {
namespace {

class FilteredLibrary final : public LoadedLibrary {
 public:
  // The counter is shared, so a library may outlive the loader and still count itself out.
  FilteredLibrary(std::unique_ptr<LoadedLibrary> inner, std::set<std::string> hidden, std::shared_ptr<int> alive)
      : inner_(std::move(inner)), hidden_(std::move(hidden)), alive_(std::move(alive)) {
    ++*alive_;
  }
  ~FilteredLibrary() override { --*alive_; }

  void* symbol(const std::string& name, std::string* error) const override {
    if (hidden_.count(name) != 0) {
      if (error != nullptr) *error = "undefined symbol: " + name;
      return nullptr;
    }
    return inner_->symbol(name, error);
  }

 private:
  std::unique_ptr<LoadedLibrary> inner_;
  std::set<std::string> hidden_;
  std::shared_ptr<int> alive_;
};

}  // namespace

void FakeLibraryLoader::fail(const std::string& file_name, const std::string& error) { failures_[file_name] = error; }

void FakeLibraryLoader::hide_exports(const std::string& file_name, std::set<std::string> names) {
  hidden_[file_name] = std::move(names);
}

LoadResult FakeLibraryLoader::load(const std::string& file_name) {
  // Checked before the inner loader is called, so a scripted failure needs no real file and wins
  // over hidden exports.
  if (auto failure = failures_.find(file_name); failure != failures_.end()) return {nullptr, failure->second};
  auto result = inner_.load(file_name);
  if (!result.library) return result;
  auto hidden = hidden_.find(file_name);
  // Wrapped even with nothing hidden, so that it is counted. The set is copied, so later
  // hide_exports() calls affect only later loads.
  return {std::make_unique<FilteredLibrary>(std::move(result.library),
                                            hidden == hidden_.end() ? std::set<std::string>{} : hidden->second, alive_),
          {}};
}

}  // namespace pelko::platform
