#pragma once
// A stand-in for the Discord desktop client's local IPC socket: it listens on
// {folder}/discord-ipc-{index}, records every frame it receives with its raw header, and answers
// as a scripted client would. Misbehaviours are chosen by mode.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace pelko::testing {

class FakeDiscordPeer {
 public:
  enum class Mode {
    Normal,
    RefuseHandshake,   // opcode 2 with {"code":4000,"message":"Invalid Client ID"}
    RefuseAuthenticate,  // AUTHENTICATE answered with evt "ERROR"
    CloseOnActivity,   // a SET_ACTIVITY with an activity gets half a header, then the connection closes
    Silent,            // reads and records, never answers
  };

  struct Record {
    std::string kind;  // "connect", "frame" or "close"
    std::uint32_t opcode = 0;
    std::vector<std::uint8_t> header;  // the 8 header bytes as received
    nlohmann::json body;
  };

  explicit FakeDiscordPeer(const std::filesystem::path& folder, Mode mode = Mode::Normal, int index = 0);
  ~FakeDiscordPeer();
  FakeDiscordPeer(const FakeDiscordPeer&) = delete;
  FakeDiscordPeer& operator=(const FakeDiscordPeer&) = delete;

  void set_mode(Mode mode) { mode_ = mode; }
  // The "relationships" array of GET_RELATIONSHIPS replies.
  void set_relationships(nlohmann::json relationships);

  std::vector<Record> records() const;
  // Frames only, optionally only those whose "cmd" is `cmd`.
  std::vector<Record> frames(const std::string& cmd = "") const;
  // Waits until `done` holds for the records; false when the time ran out.
  bool wait_for(const std::function<bool(const std::vector<Record>&)>& done,
                std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  const std::filesystem::path& path() const { return path_; }

 private:
  void serve();
  void serve_connection(int fd);
  void record(Record entry);

  std::filesystem::path path_;
  std::atomic<Mode> mode_;
  int listen_fd_ = -1;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<Record> records_;
  nlohmann::json relationships_ = nlohmann::json::array();
  std::thread thread_;
};

}  // namespace pelko::testing
