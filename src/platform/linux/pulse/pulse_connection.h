#pragma once
// One connection to the PulseAudio server (a threaded main loop and a context), shared by
// every stream and query of the process. A connection whose server went away is replaced by
// a fresh one on the next acquire(); objects built on the old one keep it alive and see their
// streams failed.
#include <pulse/pulseaudio.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace pelko::platform::pulse {

struct ServerInfo {
  std::string default_sink;
  std::string default_source;
};

struct SinkInfo {
  std::uint32_t index = PA_INVALID_INDEX;
  std::string name;
  std::string description;
  pa_sample_spec spec{};
  std::uint32_t monitor_source = PA_INVALID_INDEX;
  std::string monitor_source_name;
};

struct SourceInfo {
  std::uint32_t index = PA_INVALID_INDEX;
  std::string name;
  std::string description;
  pa_sample_spec spec{};
  bool is_monitor = false;
};

struct SinkInputInfo {
  std::uint32_t index = PA_INVALID_INDEX;
  std::uint32_t sink = PA_INVALID_INDEX;
  std::optional<std::uint32_t> pid;  // application.process.id
};

struct SourceOutputInfo {
  std::uint32_t index = PA_INVALID_INDEX;
  std::uint32_t source = PA_INVALID_INDEX;
};

class Connection {
 public:
  // The live connection, connecting (or reconnecting) when needed; null when the server
  // cannot be reached.
  static std::shared_ptr<Connection> acquire();

  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Holds the main loop's lock; every pa_* call outside main-loop callbacks needs it.
  class Lock {
   public:
    explicit Lock(Connection& c) : loop_(c.loop_) { pa_threaded_mainloop_lock(loop_); }
    ~Lock() { pa_threaded_mainloop_unlock(loop_); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    pa_threaded_mainloop* loop_;
  };

  pa_context* context() const { return context_; }
  pa_threaded_mainloop* loop() const { return loop_; }
  bool healthy() const;  // with the lock held
  // Waits (lock held) for op to finish, then releases it. False when op is null or was cancelled.
  bool wait(pa_operation* op);
  void wait_for_event() { pa_threaded_mainloop_wait(loop_); }
  void signal() { pa_threaded_mainloop_signal(loop_, 0); }
  std::string last_error() const;  // with the lock held

  // Queries, with the lock held. Each returns nullopt when the server did not answer.
  std::optional<ServerInfo> server_info();
  std::optional<std::vector<SinkInfo>> sinks();
  std::optional<std::vector<SourceInfo>> sources();
  std::optional<std::vector<SinkInputInfo>> sink_inputs();
  std::optional<std::vector<SourceOutputInfo>> source_outputs();

 private:
  Connection() = default;
  bool connect();

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
};

}  // namespace pelko::platform::pulse
