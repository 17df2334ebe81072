#pragma once
// The one gate through which pages call the native side: a name test against the command
// table, then the command's handler, inside the call (synchronous commands) or as a task on the
// runtime (asynchronous ones). Every handled call gets exactly one reply.
#include <array>
#include <chrono>
#include <span>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "platform/shell.h"

namespace pelko::core {

enum class Runs {
  Sync,        // a handler run inside the dispatch call
  SyncInline,  // synchronous, carried out by the dispatcher's own handlers
  Async,       // a task whose body is awaited
  Blocking,    // a task whose body runs on the blocking pool
};

using SyncHandler = void (*)(platform::CommandCall&);
// Asynchronous handlers get the call by reference: the task that owns it outlives the handler.
using AsyncHandler = asio::awaitable<void> (*)(platform::CommandCall&);

struct CommandSpec {
  std::string_view name;
  Runs runs;
  SyncHandler sync = nullptr;
  AsyncHandler async = nullptr;
};

constexpr CommandSpec sync_command(std::string_view name, SyncHandler handler, Runs runs = Runs::Sync) {
  return {name, runs, handler, nullptr};
}
constexpr CommandSpec async_command(std::string_view name, AsyncHandler handler, Runs runs = Runs::Async) {
  return {name, runs, nullptr, handler};
}

class Dispatcher {
 public:
  explicit Dispatcher(std::span<const CommandSpec> table);

  // True when the name is a command: the call has then been answered or handed to a task.
  // False for any other name; the call is left untouched and the shell rejects it.
  bool dispatch(platform::CommandCall&& call) const;

  const CommandSpec* find(std::string_view name) const;

 private:
  static constexpr std::size_t kMaxName = 64;
  std::array<std::vector<const CommandSpec*>, kMaxName> by_length_;
};

// Calls a command as a page would and waits for its reply (tools and tests). An unknown name
// answers with the shell's not-found failure; no reply within timeout answers with a failure.
platform::CommandReply invoke_command(const Dispatcher& dispatcher, const platform::AppHandle& app,
                                      std::string name, platform::CommandPayload payload,
                                      std::chrono::milliseconds timeout = std::chrono::seconds(60));

}  // namespace pelko::core
