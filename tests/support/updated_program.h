#pragma once
// A program updated while it runs: a copy of a system program, started under another name from
// a folder of its own, whose file is then replaced by a new one as a package update does.
// The system then shows the running program's file with " (deleted)" added to its name.
#include <cstdint>
#include <filesystem>
#include <string>

#include "child_process.h"
#include "temp_dir.h"

namespace pelko::testing {

class UpdatedProgram {
 public:
  // Runs a copy of `program` (one that waits a long while when given "600", such as sleep) named
  // `name`, and replaces its file once the copy runs. Throws when a step does not happen.
  UpdatedProgram(const std::filesystem::path& program, const std::string& name);

  std::uint32_t pid() const { return static_cast<std::uint32_t>(child_.pid()); }
  // Where the copy was started from; another file is there now.
  const std::filesystem::path& file() const { return file_; }

 private:
  TempDir dir_;
  std::filesystem::path file_;
  ChildProcess child_;
};

}  // namespace pelko::testing
