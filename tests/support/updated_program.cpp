/*
 * Starts a copy of a program, then renames another file over it, leaving a live process whose
 * executable no longer has a name. Each step is checked through the process's /proc link before
 * the constructor returns.
 */
#include "updated_program.h"

#include <fstream>
#include <stdexcept>
#include <system_error>

#include "wait_until.h"

namespace pelko::testing {
namespace {

std::string program_link(pid_t pid) {
  // A link that cannot be read gives an empty string instead of a throw, so polling simply goes
  // on.
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string();
}

}  // namespace

UpdatedProgram::UpdatedProgram(const std::filesystem::path& program, const std::string& name) : file_(dir_ / name) {
  std::filesystem::copy_file(program, file_);
  child_ = ChildProcess({file_.string(), "600"});
  // Until the child has started the copy, /proc shows the test's own program.
  if (!wait_until([&] { return program_link(child_.pid()) == file_.string(); })) {
    throw std::runtime_error("the copy " + file_.string() + " did not start; its process runs " +
                             program_link(child_.pid()));
  }
  // The rename gives the name to a new file while the process keeps the old one; writing into a
  // running executable would be refused.
  const auto next = dir_ / (name + ".next");
  std::ofstream(next) << "the next version";
  std::filesystem::rename(next, file_);
  if (const auto shown = program_link(child_.pid()); shown != file_.string() + " (deleted)") {
    throw std::runtime_error("after the update the copy's process runs '" + shown + "'");
  }
}

}  // namespace pelko::testing
