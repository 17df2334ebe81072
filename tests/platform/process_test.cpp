/*
 * Tests starting programs, reading the running program's own command line and path, and turning
 * start failures into ShellExecute codes. The starter tests launch real programs, whose effects
 * appear some time after start() returns, so they poll for a file or for the end of the children
 * instead of checking once. The executable's path is checked by running copies of a helper that
 * changes its own file before it reports. The ShellExecute test starts nothing: a recording
 * starter supplies the error and keeps the calls.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/fake/process/recording_process_starter.h"
#include "child_process.h"
#include "platform/shell_execute.h"
#include "temp_dir.h"

namespace pelko::platform {
namespace {

using namespace std::chrono_literals;

// Polls `done` for up to five seconds.
template <class Predicate>
bool eventually(Predicate done) {
  for (auto waited = 0ms; waited < 5s; waited += 10ms) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One last look after the final sleep, so a condition met during it still counts.
  return done();
}

// With WNOHANG, waitid also returns 0 while children are still running, so this is true for live
// and ended children alike.
bool has_children() {
  siginfo_t info{};
  // WNOWAIT leaves any ended child for its own reaper; ECHILD means none is left at all.
  return waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == 0;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(SystemProcessStarter, PassesArgumentsWithoutAShell) {
  const testing::TempDir dir;
  // A shell would split this name at the space and the semicolon, run the substitution and expand
  // the star; one single entry in the folder shows that none of it happened.
  const auto name = dir / "a b;$(echo c)*";
  ASSERT_FALSE(system_process_starter().start("touch", {name.string()}));
  EXPECT_TRUE(eventually([&] { return std::filesystem::exists(name); }));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(SystemProcessStarter, ReportsAMissingProgram) {
  const auto failure = system_process_starter().start("pelko-no-such-program", {});
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->error_number, ENOENT);
  EXPECT_EQ(failure->text, "No such file or directory");
}

TEST(SystemProcessStarter, LeavesNoZombiesAndNoInheritedDescriptors) {
  const testing::TempDir dir;
  const int leaked = ::open(dir.path().c_str(), O_RDONLY);  // deliberately not close-on-exec
  // Descriptors 0 to 2 are the standard streams, which a child may rightly have, so the leaked one
  // must lie above them.
  ASSERT_GE(leaked, 3);
  const auto listing = dir / "fds";
  // The script gets the listing's path as $0 and lists the shell's own descriptors through $$.
  // Writing to a .tmp file and renaming it means that once the listing exists it is complete.
  ASSERT_FALSE(system_process_starter().start(
      "sh", {"-c", "ls /proc/$$/fd > \"$0.tmp\" && mv \"$0.tmp\" \"$0\"", listing.string()}));
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(system_process_starter().start("true", {}));
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(listing); }));
  ::close(leaked);

  std::istringstream fds(read_file(listing));
  for (std::string fd; fds >> fd;) EXPECT_NE(fd, std::to_string(leaked));
  EXPECT_TRUE(eventually([] { return !has_children(); }));
}

TEST(ProcessInfo, ReadsTheCommandLineAndTheExecutable) {
  const auto args = command_line();
  ASSERT_FALSE(args.empty());
  const auto executable = current_executable();
  ASSERT_TRUE(executable);
  EXPECT_EQ(executable->filename(), "test_platform_process");
  EXPECT_EQ(std::filesystem::path(args[0]).filename(), "test_platform_process");

  // A copy of a small program reports its own name whatever became of its file meanwhile.
  const testing::TempDir dir;
  const struct {
    const char* action;
    const char* name;
  } cases[] = {
      {"keep", "Pelko"},
      {"replace", "Pelko"},  // an update put a new file in its place
      {"delete", "Pelko"},
      {"keep", "Pelko (deleted)"},  // a name that really ends so
      {"replace", "Pelko (deleted)"},
  };
  for (const auto& c : cases) {
    const auto copy = dir / c.name;
    // Every row needs a fresh copy: after "replace" the file under that name is plain text, and
    // after "delete" it is gone.
    std::filesystem::copy_file(PELKO_PRINT_EXECUTABLE, copy, std::filesystem::copy_options::overwrite_existing);
    int code = -1;
    EXPECT_EQ(testing::run_capture({copy.string(), c.action}, &code), copy.string()) << c.action << " " << c.name;
    EXPECT_EQ(code, 0);
  }
}

TEST(ShellExecute, OpensWithXdgOpenAndMapsStartFailures) {
  // An error number of 0 is the row where the start succeeds.
  const struct {
    int error_number;
    int code;
  } cases[] = {{0, kShellExecuteSuccess},
               {ENOENT, 2},
               {EACCES, 5},
               {EPERM, 5},
               {ENOMEM, 8},
               {EAGAIN, 8},
               {EINVAL, 31}};
  for (const auto& c : cases) {
    fake::RecordingProcessStarter starter;
    starter.fail_with(c.error_number);
    EXPECT_EQ(shell_execute_open("https://example.org/a b", starter), c.code) << c.error_number;
    // The address stays one argument with its space untouched, and exactly one start is recorded
    // even when it fails.
    const std::vector<fake::RecordingProcessStarter::Start> expected = {
        {"xdg-open", {"https://example.org/a b"}}};
    EXPECT_EQ(starter.starts(), expected);
  }
  // ShellExecute callers take any value above 32 as success, so the constant must stay clear of
  // the error codes.
  EXPECT_GT(kShellExecuteSuccess, 32);
}

}  // namespace
}  // namespace pelko::platform
