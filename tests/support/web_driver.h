#pragma once
// WebKitWebDriver on a free loopback port, which starts the real program with the test
// automation switch and runs scripts in its "main" page; requests go through curl.
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "child_process.h"

namespace pelko::testing {

class WebDriver {
 public:
  // env: extra environment entries for the driver and the programs it starts.
  explicit WebDriver(std::vector<std::string> env);

  bool ready() const { return ready_; }

  nlohmann::json request(const char* method, const std::string& path, const std::string& body = "");

  // Starts the program with args; returns the session id, empty on failure.
  std::string start_session(const std::filesystem::path& binary, const std::vector<std::string>& args);

  // Runs a function body in the page and returns its result.
  nlohmann::json run_script(const std::string& session, const std::string& script);

  // Calls a page command as the pages do and waits for its reply: {"ok": value} or {"error": text}.
  nlohmann::json invoke(const std::string& session, const std::string& command, const nlohmann::json& args);

 private:
  std::string base_;
  ChildProcess driver_;
  bool ready_ = false;
};

}  // namespace pelko::testing
