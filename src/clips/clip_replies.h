#pragma once
// How the commands of the clip library and of the local data store answer: a body's result,
// or the ClipError text it threw, on the blocking pool or at once.
#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "clips/clip_names.h"
#include "platform/params.h"
#include "platform/runtime.h"
#include "platform/shell.h"

namespace pelko::clips {

inline platform::CommandReply json_reply(const nlohmann::ordered_json& value) {
  return platform::CommandReply::json(value.dump());
}

inline platform::CommandReply null_reply() { return platform::CommandReply::json("null"); }

// Runs body on the blocking pool and replies with what it returns, its ClipError text, or for a
// body that ended abnormally `abnormal_text` (when given) or the runtime's text. Callers pass
// named variables: g++ 12 destroys a temporary inside a co_await expression twice.
template <class Body>
asio::awaitable<void> reply_from_pool(platform::CommandCall& call, Body body, std::string abnormal_text = {}) {
  // The job is a named variable: g++ 12 destroys a temporary lambda inside a co_await twice.
  auto job = [body = std::move(body)]() mutable -> platform::CommandReply {
    try {
      return body();
    } catch (const ClipError& e) {
      return platform::CommandReply::error(e.what());
    }
  };
  std::optional<platform::CommandReply> reply;
  try {
    reply = co_await platform::run_blocking(std::move(job));
  } catch (const platform::JoinError& e) {
    reply = platform::CommandReply::error(abnormal_text.empty() ? std::string(e.what()) : abnormal_text);
  }
  call.reply.send(std::move(*reply));
}

// Replies to a synchronous command from its body.
template <class Body>
void reply_now(platform::CommandCall& call, Body body) {
  try {
    call.reply.send(body());
  } catch (const ClipError& e) {
    platform::reply_error(call, e.what());
  }
}

}  // namespace pelko::clips
