#include "app/open_url.h"

#include "discord/shell_open_url.h"
#include "platform/params.h"
#include "platform/runtime.h"

namespace pelko::app {

asio::awaitable<std::optional<std::string>> open_browser_url(std::string url) {
  // The job is a named variable: g++ 12 destroys a temporary lambda inside a co_await twice.
  auto job = [url = std::move(url)] { return discord::shell_open_url(url); };
  try {
    co_return co_await platform::run_blocking(std::move(job));
  } catch (const platform::JoinError& failure) {
    co_return std::string(failure.what());
  }
}

asio::awaitable<void> open_external_url(platform::CommandCall& call) {
  platform::Params params(call);
  auto url = params.required<std::string>("url");
  if (const auto error = co_await open_browser_url(std::move(url))) {
    platform::reply_error(call, *error);
  } else {
    platform::reply_null(call);
  }
}

}  // namespace pelko::app
