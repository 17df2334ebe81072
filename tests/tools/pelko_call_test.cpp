/*
 * Runs pelko-call as a child process and checks its printed lines and exit code: 1 after failed
 * commands, 2 for a refused command line.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "child_process.h"

namespace {

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> pelko_call(std::vector<std::string> args, int* code) {
  args.insert(args.begin(), PELKO_CALL_PATH);
  return lines_of(pelko::testing::run_capture(args, code));
}

TEST(PelkoCall, PrintsOneLinePerReplyAndEvent) {
  int code = 0;
  // The second name differs from the first only in its capital O, so matching minds case; the wait
  // prints no line.
  auto lines = pelko_call({"open_external_url", R"({"url":"  file:///etc/passwd "})", "--wait",
                           "0.05", "Open_external_url", "{}"},
                          &code);
  ASSERT_EQ(lines.size(), 2U);
  EXPECT_EQ(lines[0], R"({"error":"Unsupported URL scheme"})");
  EXPECT_EQ(lines[1], R"({"error":"Command Open_external_url not found"})");
  EXPECT_EQ(code, 1);
}

TEST(PelkoCall, RefusesABadCommandLine) {
  // The third list has a command before the bad wait; empty output shows it never ran, as even an
  // unknown name prints an error line.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {}, {"--wait"}, {"x", "--wait", "-1"}, {"--no-such-flag", "x"}}) {
    int code = 0;
    EXPECT_TRUE(pelko_call(args, &code).empty());
    EXPECT_EQ(code, 2);
  }
}

}  // namespace
