/*
 * Finds a command by name and runs its handler, either inside the call or as a detached task that
 * owns the call. Exceptions from both kinds of handler end in reply_failure, which turns them into
 * error replies. invoke_command drives the same path from native code and blocks until the reply
 * or the timeout.
 */
#include "core/dispatch.h"

#include <future>
#include <spdlog/spdlog.h>

#include "platform/params.h"
#include "platform/runtime.h"

namespace pelko::core {
namespace {

using platform::CommandCall;

void reply_failure(CommandCall& call, std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    platform::reply_error(call, e.what());
  } catch (...) {
    platform::reply_error(call, "the command failed");
  }
}

// Both parameters are taken by value so that they live in the coroutine frame: the handler's
// reference to the call stays valid across suspensions.
asio::awaitable<void> run_command_task(AsyncHandler handler, CommandCall call) {
  std::exception_ptr error;
  try {
    co_await handler(call);
  } catch (...) {
    error = std::current_exception();
  }
  if (error) reply_failure(call, error);
}

}  // namespace

// Keeps pointers into the table, which must therefore outlive the dispatcher. Names of kMaxName
// characters or more are left out, matching the early return in find.
Dispatcher::Dispatcher(std::span<const CommandSpec> table) {
  for (const auto& spec : table) {
    if (spec.name.size() < kMaxName) by_length_[spec.name.size()].push_back(&spec);
  }
}

const CommandSpec* Dispatcher::find(std::string_view name) const {
  if (name.size() >= kMaxName) return nullptr;
  for (const CommandSpec* spec : by_length_[name.size()]) {
    if (spec->name == name) return spec;
  }
  return nullptr;
}

bool Dispatcher::dispatch(CommandCall&& call) const {
  const CommandSpec* spec = find(call.name);
  if (!spec) return false;
  // The handler pointer decides the path, not the `runs` field.
  if (spec->sync) {
    try {
      spec->sync(call);
    } catch (...) {
      reply_failure(call, std::current_exception());
    }
    // A synchronous handler that forgot to answer still answers before dispatch returns.
    if (call.reply.pending()) platform::reply_error(call, "the command ended without a reply");
  } else {
    platform::spawn_detached(run_command_task(spec->async, std::move(call)));
  }
  return true;
}

platform::CommandReply invoke_command(const Dispatcher& dispatcher, const platform::AppHandle& app, std::string name,
                                      platform::CommandPayload payload, std::chrono::milliseconds timeout) {
  // Shared with the reply callback, so a reply that comes after the timeout still has a promise to
  // fill.
  auto promise = std::make_shared<std::promise<platform::CommandReply>>();
  auto reply = promise->get_future();
  CommandCall call{name, std::move(payload), app,
                   platform::ReplyHandle([promise](platform::CommandReply r) { promise->set_value(std::move(r)); })};
  // The call is moved from only once a command is found, so its reply handle is still usable here.
  if (!dispatcher.dispatch(std::move(call))) {
    call.reply.send(platform::CommandReply::error(platform::unknown_command_text(name)));
  }
  if (reply.wait_for(timeout) != std::future_status::ready) {
    return platform::CommandReply::error("no reply from " + name + " within " + std::to_string(timeout.count()) + " ms");
  }
  return reply.get();
}

}  // namespace pelko::core
