#include "replay/capture/capture_commands.h"

#include "platform/params.h"
#include "platform/runtime.h"
#include "replay/capture/capture_sources.h"
#include "replay/capture/preview.h"

namespace pelko::capture {

asio::awaitable<void> list_capture_sources_command(platform::CommandCall& call) {
  auto sources = co_await platform::run_blocking([] {
    CapturePlatform platform = system_capture_platform();
    return list_capture_sources_blocking(platform.desktop, platform.processes);
  });
  platform::reply_json(call, sources);
}

asio::awaitable<void> get_preview_frame_command(platform::CommandCall& call) {
  platform::Params params(call);
  auto target = params.required<core::CaptureTarget>("target");
  // Named, not a temporary inside the co_await: with g++ 12 such a temporary lost a short title
  // (one kept inside its string object) and the command crashed freeing it.
  auto take_preview = [target] { return capture_preview_bmp(system_capture_platform(), target); };
  auto bmp = co_await platform::run_blocking(std::move(take_preview));
  if (auto* error = std::get_if<std::string>(&bmp)) {
    platform::reply_error(call, *error);
  } else {
    platform::reply_bytes(call, std::move(std::get<std::vector<std::uint8_t>>(bmp)));
  }
}

}  // namespace pelko::capture
