#pragma once
// The page commands of audio listing and levels.
#include <asio/awaitable.hpp>

#include "platform/shell.h"

namespace pelko::audio {

// "list_audio_sources": the endpoints and the applications playing sound.
asio::awaitable<void> list_audio_sources(platform::CommandCall& call);
// "get_audio_levels" {monitorMic?: bool}: the current peak levels.
asio::awaitable<void> get_audio_levels(platform::CommandCall& call);

}  // namespace pelko::audio
