/*
 * Runs a small Node.js server under another user's ids and follows it through a log file in a
 * temporary directory. The child's output goes to that file, and each query reads the whole file
 * again. Its first line tells how binding went, so wait_listening() comes before any reading of
 * received().
 */
#include "foreign_listener.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "wait_until.h"

namespace pelko::testing {
namespace {

// Run by the other user: listens, says so, and notes what arrives.
constexpr const char* kListenerScript = R"(
const net = require('node:net');
const [host, port, ipv6Only] = process.argv.slice(1);
const server = net.createServer((socket) => {
  console.log('connection');
  socket.on('data', (data) => console.log(`data ${data.length} bytes`));
  socket.on('error', () => {});
});
server.on('error', (error) => { console.log(`failed ${error.code}`); process.exit(1); });
server.listen({ host, port: Number(port), ipv6Only: ipv6Only === '1' }, () => console.log('listening'));
)";

// The command run as the user nobody (setpriv runs it in its own place, with that user's ids and
// no other groups).
std::vector<std::string> as_nobody(std::vector<std::string> command) {
  command.insert(command.begin(), {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"});
  return command;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

std::string ForeignListener::unavailable() {
  if (::geteuid() != 0) return "needs root to run a listener as another user (nobody)";
  int code = -1;
  // A trivial program takes the same setpriv route as the real listener, so a failure of either
  // command shows here.
  run_capture(as_nobody({"node", "-e", "0"}), &code);
  if (code != 0) return "Node.js does not run as the user nobody here (exit code " + std::to_string(code) + ")";
  return {};
}

ForeignListener::ForeignListener(const std::string& host, std::uint16_t port, bool ipv6_only) {
  // Opened with this process's rights and handed over as a descriptor, so the other user needs no
  // access to the path.
  const int out = ::open((dir_ / "log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // With -e, process.argv holds no script path: host is argv[1], which the script's slice(1)
  // relies on.
  process_ = ChildProcess(
      as_nobody({"node", "-e", kListenerScript, "--", host, std::to_string(port), ipv6_only ? "1" : "0"}), {}, out);
  ::close(out);
}

bool ForeignListener::wait_listening(int timeout_ms) const {
  // Any output ends the wait, so a failed bind returns false without using up the timeout.
  wait_until([&] { return !log().empty(); }, timeout_ms);
  return log().starts_with("listening\n");
}

std::string ForeignListener::received() const {
  const std::string text = log();
  // "listening\n" is 10 characters: "listening\nconnection\n" gives "connection\n".
  return text.starts_with("listening\n") ? text.substr(10) : text;
}

std::string ForeignListener::log() const { return read_file(dir_ / "log"); }

}  // namespace pelko::testing
