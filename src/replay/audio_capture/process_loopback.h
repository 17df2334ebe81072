#pragma once
// Capture of one process tree's sound (the Discord client or the game), which stands aside
// while the desktop loopback already carries every process's sound.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "replay/audio_capture/capture_context.h"

namespace pelko::audio_capture {

enum class LoopbackSource { Discord, Game };

// How the target search sees the running processes.
struct ProcessDirectory {
  std::function<std::vector<std::uint32_t>()> process_ids;
  std::function<std::optional<std::string>(std::uint32_t)> exe_name;  // image file name
  std::function<std::optional<std::uint32_t>()> foreground_process;  // the foreground window's process
  std::uint32_t own_pid = 0;
};

// This computer's processes.
ProcessDirectory system_process_directory();

// The first running process (in listing order, never 0 or this program) whose image file name
// equals one of names, ignoring ASCII case.
std::optional<std::uint32_t> find_process_by_names(const ProcessDirectory& processes,
                                                   std::span<const std::string> names);

// The process whose sound the source captures under config, or none.
std::optional<std::uint32_t> resolve_loopback_target(LoopbackSource source, const AudioCaptureConfig& config,
                                                     const ProcessDirectory& processes);

// The body of "audio-discord-loopback" and "audio-game-loopback"; returns when the stop flag is set.
void capture_process_loopback(LoopbackSource source, const CaptureContext& context,
                              const ProcessDirectory& processes);

}  // namespace pelko::audio_capture
