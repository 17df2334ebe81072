/*
 * Answers two page commands by running the blocking audio calls through run_blocking and replying
 * with their results as JSON.
 */
#include "audio/audio_commands.h"

#include "audio/audio_levels.h"
#include "audio/audio_sources.h"
#include "platform/params.h"
#include "platform/runtime.h"

namespace pelko::audio {

asio::awaitable<void> list_audio_sources(platform::CommandCall& call) {
  AudioSourceList list = co_await platform::run_blocking([] { return list_audio_sources_blocking(); });
  platform::reply_json(call, list);
}

asio::awaitable<void> get_audio_levels(platform::CommandCall& call) {
  platform::Params params(call);
  // An absent monitorMic counts as false, so a plain poll does not ask for the microphone stream.
  const bool monitor_mic = params.optional<bool>("monitorMic").value_or(false);
  AudioLevels levels = co_await platform::run_blocking([monitor_mic] { return poll_audio_levels(monitor_mic); });
  platform::reply_json(call, levels);
}

}  // namespace pelko::audio
