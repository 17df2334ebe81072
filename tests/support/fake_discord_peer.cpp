/*
 * Serves a scripted IPC peer on a Unix socket from one background thread. The thread accepts a
 * client, reads frames of an 8-byte header and a JSON body, records each one and then answers
 * according to the current mode. Clients are served one after another, so a second one waits until
 * the first connection ends. The test thread shares the records and relationships under the mutex,
 * while the mode and the stop flag are atomics that the serving thread checks as it goes.
 */
#include "fake_discord_peer.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace pelko::testing {

namespace {

bool wait_readable(int fd, const std::atomic<bool>& stop) {
  while (!stop) {
    pollfd entry{fd, POLLIN, 0};
    // The 20 ms limit is how soon a stop is noticed. A hang-up also counts as readable, and the
    // following recv then reports the end.
    const int ready = ::poll(&entry, 1, 20);
    if (ready > 0) return true;
  }
  return false;
}

// Reads exactly n bytes; false when the connection ended or the peer is stopping.
bool read_exact(int fd, std::uint8_t* out, std::size_t n, const std::atomic<bool>& stop) {
  // A stream may deliver a frame in pieces, so this loops until n is used up. With n at 0, as for
  // an empty body, it succeeds without reading.
  while (n > 0) {
    if (!wait_readable(fd, stop)) return false;
    const ssize_t got = ::recv(fd, out, n, 0);
    if (got <= 0) return false;
    out += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

void write_frame(int fd, std::uint32_t opcode, const nlohmann::json& body) {
  const std::string text = body.dump();
  std::vector<std::uint8_t> bytes(8 + text.size());
  const auto length = static_cast<std::uint32_t>(text.size());
  // Both numbers go out lowest byte first: opcode 1 with a length of 300 becomes 01 00 00 00 2C 01
  // 00 00.
  for (int i = 0; i < 4; ++i) {
    bytes[i] = static_cast<std::uint8_t>(opcode >> (8 * i));
    bytes[4 + i] = static_cast<std::uint8_t>(length >> (8 * i));
  }
  std::memcpy(bytes.data() + 8, text.data(), text.size());
  (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
}

}  // namespace

FakeDiscordPeer::FakeDiscordPeer(const std::filesystem::path& folder, Mode mode, int index)
    : path_(folder / ("discord-ipc-" + std::to_string(index))), mode_(mode) {
  std::filesystem::create_directories(folder);
  listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path_.c_str(), sizeof(address.sun_path) - 1);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(listen_fd_, 4) != 0) {
    throw std::runtime_error("fake Discord peer cannot listen on " + path_.string());
  }
  // Started last, when the socket already listens, so a client can connect as soon as the
  // constructor returns.
  thread_ = std::thread([this] { serve(); });
}

FakeDiscordPeer::~FakeDiscordPeer() {
  stop_ = true;
  // The thread must end before the socket is closed, or it could poll a descriptor that is closed
  // or reused. The path is removed because a leftover socket file would make a later bind there
  // fail.
  thread_.join();
  ::close(listen_fd_);
  std::filesystem::remove(path_);
}

void FakeDiscordPeer::set_relationships(nlohmann::json relationships) {
  std::lock_guard lock(mutex_);
  relationships_ = std::move(relationships);
}

std::vector<FakeDiscordPeer::Record> FakeDiscordPeer::records() const {
  std::lock_guard lock(mutex_);
  return records_;
}

std::vector<FakeDiscordPeer::Record> FakeDiscordPeer::frames(const std::string& cmd) const {
  std::vector<Record> out;
  for (auto& entry : records()) {
    if (entry.kind != "frame") continue;
    if (!cmd.empty() && entry.body.value("cmd", "") != cmd) continue;
    out.push_back(entry);
  }
  return out;
}

bool FakeDiscordPeer::wait_for(const std::function<bool(const std::vector<Record>&)>& done,
                               std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    // The predicate gets a copy and runs without the lock, so it may itself call records() or
    // frames().
    if (done(records())) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One last look catches a record that arrived during the final sleep, and gives a timeout of
  // zero a single check.
  return done(records());
}

void FakeDiscordPeer::record(Record entry) {
  std::lock_guard lock(mutex_);
  records_.push_back(std::move(entry));
}

void FakeDiscordPeer::serve() {
  while (wait_readable(listen_fd_, stop_)) {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    record({"connect", 0, {}, nullptr});
    serve_connection(fd);
    ::close(fd);
    record({"close", 0, {}, nullptr});
  }
}

void FakeDiscordPeer::serve_connection(int fd) {
  for (;;) {
    std::vector<std::uint8_t> header(8);
    if (!read_exact(fd, header.data(), 8, stop_)) return;
    std::uint32_t opcode = 0;
    std::uint32_t length = 0;
    for (int i = 0; i < 4; ++i) {
      opcode |= static_cast<std::uint32_t>(header[i]) << (8 * i);
      length |= static_cast<std::uint32_t>(header[4 + i]) << (8 * i);
    }
    std::string body(length, '\0');
    if (!read_exact(fd, reinterpret_cast<std::uint8_t*>(body.data()), length, stop_)) return;
    // Without exceptions, text that is not JSON yields a discarded value, which is still recorded.
    auto json = nlohmann::json::parse(body, nullptr, false);
    record({"frame", opcode, header, json});

    // Read once per frame, so set_mode() takes effect from the next frame, even on an open
    // connection.
    const Mode mode = mode_;
    if (mode == Mode::Silent) continue;
    if (opcode == 0) {
      if (mode == Mode::RefuseHandshake) {
        write_frame(fd, 2, {{"code", 4000}, {"message", "Invalid Client ID"}});
        // The refusal leaves the connection open; closing it is up to the client.
        continue;
      }
      write_frame(fd, 1,
                  {{"cmd", "DISPATCH"},
                   {"evt", "READY"},
                   {"data",
                    {{"v", 1},
                     {"user", {{"id", "4242"}, {"username", "clientuser"}, {"global_name", "Client User"}}}}}});
      continue;
    }
    const std::string cmd = json.is_object() ? json.value("cmd", "") : "";
    nlohmann::json reply = {{"cmd", cmd}, {"evt", nullptr}, {"nonce", json.value("nonce", "")}};
    if (cmd == "AUTHENTICATE" && mode == Mode::RefuseAuthenticate) {
      reply["evt"] = "ERROR";
      reply["data"] = {{"code", 4009}, {"message", "Invalid OAuth2 access token"}};
    } else if (cmd == "GET_RELATIONSHIPS") {
      // The lock covers only the copy of the relationships and is released before the reply is
      // sent.
      std::lock_guard lock(mutex_);
      reply["data"] = {{"relationships", relationships_}};
    } else if (cmd == "SET_ACTIVITY") {
      // A missing activity becomes null here, so it counts as clearing and is answered normally
      // even in CloseOnActivity. The recorded frame is a separate copy and stays as received.
      const auto& activity = json["args"]["activity"];
      if (mode == Mode::CloseOnActivity && !activity.is_null()) {
        // These four bytes are opcode 1 without its length. Returning then makes serve() close the
        // socket and record "close".
        const std::uint8_t half[4] = {1, 0, 0, 0};
        (void)::send(fd, half, sizeof(half), MSG_NOSIGNAL);
        return;
      }
      reply["data"] = activity;
    } else {
      reply["data"] = nlohmann::json::object();
    }
    write_frame(fd, 1, reply);
  }
}

}  // namespace pelko::testing
