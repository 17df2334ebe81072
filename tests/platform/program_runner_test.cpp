#include "platform/program_runner.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>

namespace pelko::platform {
namespace {

ProgramResult sh(const std::string& script, const RunOptions& options = {}) {
  return system_program_runner().run("sh", {"-c", script}, options);
}

TEST(ProgramRunner, DrainsBothOutputsPastPipeBuffersAndReportsTheExitCode) {
  // Each stream is far larger than a pipe holds: a runner that read one after the other would
  // stall the child for ever.
  const auto r = sh("head -c 400000 /dev/zero | tr '\\0' o; head -c 300000 /dev/zero | tr '\\0' e >&2;"
                    "printf O; printf E >&2; exit 3");
  ASSERT_TRUE(r.started());
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_FALSE(r.succeeded());
  EXPECT_EQ(r.output, std::string(400000, 'o') + "O");
  EXPECT_EQ(r.errors, std::string(300000, 'e') + "E");
}

TEST(ProgramRunner, StandardInputIsTheNullDeviceOrTheGivenBytes) {
  EXPECT_EQ(system_program_runner().run("cat", {}).output, "");
  std::string big(3'000'000, 'x');
  big.back() = 'y';
  const auto echoed = system_program_runner().run("cat", {}, {.input = big});
  EXPECT_TRUE(echoed.succeeded());
  EXPECT_EQ(echoed.output, big);
  // A child that ends without reading its input must not take the caller down with it.
  const auto ignored = system_program_runner().run("true", {}, {.input = std::string(20'000'000, 'z')});
  EXPECT_TRUE(ignored.succeeded());
}

TEST(ProgramRunner, ArgumentsReachTheChildUnchangedWithoutAShell) {
  const std::vector<std::string> args = {"-c", "printf '%s|' \"$@\"", "sh", "a b", "$(id)", ";rm -rf x", "", "\"q\""};
  const auto r = system_program_runner().run("sh", args);
  EXPECT_EQ(r.output, "a b|$(id)|;rm -rf x||\"q\"|");
}

TEST(ProgramRunner, ChildInheritsNoDescriptorBeyondTheStandardThree) {
  const int stray = ::open("/dev/null", O_RDONLY);  // deliberately without close-on-exec
  ASSERT_GE(stray, 3);
  const auto r = system_program_runner().run("ls", {"/proc/self/fd"});
  ::close(stray);
  std::istringstream lines(r.output);
  std::vector<std::string> fds;
  for (std::string line; std::getline(lines, line);) fds.push_back(line);
  // ls itself holds the listed folder open as the lowest free number.
  EXPECT_EQ(fds, (std::vector<std::string>{"0", "1", "2", "3"}));
}

TEST(ProgramRunner, MissingProgramIsAStartFailure) {
  const auto r = system_program_runner().run("pelko-no-such-program", {"x"});
  ASSERT_FALSE(r.started());
  EXPECT_EQ(r.start_failure->error_number, ENOENT);
  EXPECT_FALSE(r.start_failure->text.empty());
}

TEST(ProgramRunner, TimeOutKillsTheChildAndKeepsWhatItPrinted) {
  const auto r = sh("echo before; exec sleep 30", {.timeout = std::chrono::milliseconds(300)});
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.signal, 9);
  EXPECT_EQ(r.output, "before\n");
  EXPECT_FALSE(r.succeeded());
}

}  // namespace
}  // namespace pelko::platform
