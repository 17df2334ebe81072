/*
 * Records the sound of one process tree, chosen by name or by the foreground window. The outer
 * loop waits while the source stands aside, looks for a target process, activates a loopback
 * client for it and runs the stream. While streaming, the settings are checked on each pass and
 * the search is repeated now and then, so that a new target closes the stream and the outer loop
 * opens another. Errors come back as text, and no value means success.
 */
#include "replay/audio_capture/process_loopback.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <spdlog/spdlog.h>

#include "platform/desktop.h"
#include "platform/processes.h"
#include "replay/audio_capture/com_error.h"
#include "replay/audio_capture/sample_conversion.h"

namespace pelko::audio_capture {
namespace {

using namespace std::chrono_literals;

constexpr auto kIdlePeriod = 500ms;
constexpr auto kSearchPeriod = 1s;
constexpr auto kRetryDelay = 1s;
constexpr auto kDrainPeriod = 18ms;
// Listing processes on each 18 ms pass would be wasteful, so an open stream repeats the search
// only after this much time.
constexpr auto kTargetCheckPeriod = 2s;
constexpr auto kActivationTimeout = 3s;
constexpr std::int64_t kBufferDuration = 1'000'000;  // 100 ms in units of 100 ns
// The two conversion flags let the audio engine convert to the format asked for in run_stream, so
// the stream need not match the device's own format.
constexpr std::uint32_t kStreamFlags =
    platform::kStreamFlagLoopback | platform::kStreamFlagAutoConvertPcm | platform::kStreamFlagSrcDefaultQuality;

// Must be written in lower case when compared directly, as the list below is;
// find_process_by_names lowers these itself.
const std::array<std::string, 3> kDiscordNames = {"discord.exe", "discordptb.exe", "discordcanary.exe"};
// Never taken as the game when they are in front.
const std::array<std::string, 7> kNotGames = {"discord.exe",   "discordptb.exe",          "discordcanary.exe",
                                              "explorer.exe",  "searchhost.exe",          "shellexperiencehost.exe",
                                              "applicationframehost.exe"};

std::string ascii_lower(std::string text) {
  // The character is taken as unsigned because tolower is undefined for negative values, which a
  // plain char may hold for non-ASCII bytes.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

std::string trimmed(const std::string& text) {
  auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
  auto begin = std::find_if_not(text.begin(), text.end(), blank);
  // The backward search stops at begin, so text made up of blanks gives an empty range instead of
  // running past it: "  game.exe " gives "game.exe" and "   " gives "".
  auto end = std::find_if_not(text.rbegin(), std::make_reverse_iterator(begin), blank).base();
  return {begin, end};
}

// A configured process name, or none when it is unset, blank or "auto".
std::optional<std::string> configured_name(const std::optional<std::string>& setting) {
  if (!setting) return std::nullopt;
  std::string name = trimmed(*setting);
  if (name.empty() || ascii_lower(name) == "auto") return std::nullopt;
  // The name keeps its case here; the search lowers both sides.
  return name;
}

bool source_enabled(LoopbackSource source, const AudioCaptureConfig& c) {
  return source == LoopbackSource::Discord ? c.discord_enabled : c.game_enabled;
}

// Stands aside while the desktop is captured, or while the source is off.
bool stands_aside(LoopbackSource source, const AudioCaptureConfig& c) {
  // With the desktop on, this source's sound is already in the mix, and capturing it as well would
  // count it twice.
  return c.desktop_enabled || !source_enabled(source, c);
}

// Carries the completion notice from the callback to the waiting thread; done is read and written
// under the mutex.
struct ActivationSignal {
  std::mutex mutex;
  std::condition_variable done_changed;
  bool done = false;
};

// Turns the asynchronous activation into a blocking call with a time limit. On success client is
// not null, which the caller relies on when it dereferences it.
std::optional<std::string> activate(std::uint32_t pid, platform::AudioSystem& audio,
                                    std::unique_ptr<platform::AudioClient>& client) {
  // Shared between this function and the callback, so a completion that arrives after the timeout
  // still finds a live mutex and flag.
  auto signal = std::make_shared<ActivationSignal>();
  auto on_completed = [signal] {
    std::lock_guard lock(signal->mutex);
    signal->done = true;
    signal->done_changed.notify_all();
  };
  std::shared_ptr<platform::LoopbackActivation> operation;
  auto hr = audio.activate_process_loopback(pid, platform::ProcessLoopbackMode::IncludeTargetProcessTree,
                                            on_completed, operation);
  // A call that reports success but gives no operation is treated as a failure too, and is
  // reported as a null-pointer error.
  if (hr.failed() || !operation) {
    return "ActivateAudioInterfaceAsync: " + com_error_text(hr.failed() ? hr : platform::HResult{platform::hr::kPointer});
  }
  {
    std::unique_lock lock(signal->mutex);
    auto deadline = std::chrono::steady_clock::now() + kActivationTimeout;
    // The predicate covers a callback that ran before the wait began, and the fixed deadline keeps
    // spurious wake-ups from stretching the limit.
    if (!signal->done_changed.wait_until(lock, deadline, [&] { return signal->done; })) {
      return "Process loopback activation timed out";
    }
  }
  platform::HResult activation_result;
  // Two results are checked in turn: whether the outcome could be fetched at all, then whether the
  // activation itself succeeded.
  if (auto result = operation->result(activation_result, client); result.failed()) {
    return "GetActivateResult: " + com_error_text(result);
  }
  if (activation_result.failed()) return "Process loopback HR: " + com_error_text(activation_result);
  if (!client) return "Process loopback returned null interface";
  return std::nullopt;
}

std::optional<std::string> run_stream(LoopbackSource source, std::uint32_t target, platform::AudioClient& client,
                                      const CaptureContext& context, const ProcessDirectory& processes) {
  // The format is set here instead of being asked of the client. Stereo 32-bit float at the mix
  // rate lets convert_packet copy the samples as they are, without resampling.
  const platform::WaveFormat format{platform::WaveFormat::kTagIeeeFloat, 2, kMixRate, 32, false};
  if (auto hr = client.initialize(kStreamFlags, kBufferDuration, format); hr.failed()) {
    return "Process IAudioClient::Initialize: " + com_error_text(hr);
  }
  std::unique_ptr<platform::AudioCaptureClient> capture;
  if (auto hr = client.capture_client(capture); hr.failed() || !capture) {
    return "Process GetService IAudioCaptureClient: " + com_error_text(hr);
  }
  if (auto hr = client.start(); hr.failed()) return "Process IAudioClient::Start: " + com_error_text(hr);
  const CaptureFormat capture_format = capture_format_from(format);
  ConversionBuffers conversion;
  // Counting from the opening of the stream puts the first repeated search a little over 2 s
  // later, as the target was found just before.
  auto last_check = context.clock.now();
  for (;;) {
    if (context.stop.load()) break;
    // The periodic search runs under the read lock, with the settings it judges by.
    bool keep = context.settings.read([&](const AudioCaptureConfig& c) {
      if (stands_aside(source, c)) return false;
      auto now = context.clock.now();
      if (now - last_check > kTargetCheckPeriod) {
        last_check = now;
        auto found = resolve_loopback_target(source, c, processes);
        // Finding no target keeps the stream open. When Explorer comes to the front, the automatic
        // game search gives none and the game goes on being recorded; another process in front
        // replaces it.
        if (found && *found != target) return false;
      }
      return true;
    });
    // No error is returned for a stream closed this way, so the outer loop looks at the new
    // situation without a delay.
    if (!keep) break;
    if (auto error = push_converted_samples(*capture, capture_format, conversion, context.queue, context.clock)) {
      return error;  // released without Stop
    }
    context.clock.sleep_for(kDrainPeriod);
  }
  (void)client.stop();
  return std::nullopt;
}

}  // namespace

ProcessDirectory system_process_directory() {
  ProcessDirectory directory;
  directory.process_ids = [] { return platform::list_process_ids(); };
  directory.exe_name = [](std::uint32_t pid) { return platform::system_processes().module_base_name(pid); };
  directory.foreground_process = []() -> std::optional<std::uint32_t> {
    auto& desktop = platform::system_desktop();
    platform::WindowHandle window = desktop.foreground_window();
    // No window may be in front for a moment, for instance while the focus changes; the search
    // then has no candidate.
    if (window == 0) return std::nullopt;
    return desktop.window_pid(window);
  };
  directory.own_pid = platform::system_processes().current_pid();
  return directory;
}

std::optional<std::uint32_t> find_process_by_names(const ProcessDirectory& processes,
                                                   std::span<const std::string> names) {
  std::vector<std::string> wanted;
  // The wanted names are lowered once up front, so each process costs just one conversion of its
  // own name.
  for (const auto& name : names) wanted.push_back(ascii_lower(name));
  for (std::uint32_t pid : processes.process_ids()) {
    if (pid == 0 || pid == processes.own_pid) continue;
    auto name = processes.exe_name(pid);
    // A process whose name cannot be read is passed over. The whole name must match: "game" does
    // not find "game.exe".
    if (name && std::find(wanted.begin(), wanted.end(), ascii_lower(*name)) != wanted.end()) return pid;
  }
  return std::nullopt;
}

std::optional<std::uint32_t> resolve_loopback_target(LoopbackSource source, const AudioCaptureConfig& config,
                                                     const ProcessDirectory& processes) {
  const auto& setting = source == LoopbackSource::Discord ? config.discord_process : config.game_process;
  // A configured name settles the matter: if it is not running the result is none, with no return
  // to the automatic choice. The span points into the local name and is valid for this call only.
  if (auto name = configured_name(setting)) return find_process_by_names(processes, std::span(&*name, 1));
  if (source == LoopbackSource::Discord) return find_process_by_names(processes, kDiscordNames);
  auto pid = processes.foreground_process();
  // Leaves out this program, so bringing its own window to the front does not make it the game.
  if (!pid || *pid == 0 || *pid == processes.own_pid) return std::nullopt;
  auto name = processes.exe_name(*pid);
  if (!name) return std::nullopt;
  // The list applies to the automatic choice alone; a process named in the settings has been dealt
  // with above.
  if (std::find(kNotGames.begin(), kNotGames.end(), ascii_lower(*name)) != kNotGames.end()) return std::nullopt;
  return pid;
}

void capture_process_loopback(LoopbackSource source, const CaptureContext& context,
                              const ProcessDirectory& processes) {
  while (!context.stop.load()) {
    // Works on a copy, so the settings are not locked during the search, the activation or the
    // sleeps.
    AudioCaptureConfig config = context.settings.copy();
    if (stands_aside(source, config)) {
      // Sound captured before standing aside would be out of date when the source takes over
      // again.
      context.queue.clear();
      context.clock.sleep_for(kIdlePeriod);
      continue;
    }
    auto target = resolve_loopback_target(source, config, processes);
    if (!target) {
      context.clock.sleep_for(kSearchPeriod);
      continue;
    }
    std::optional<std::string> error;
    {
      // The client lives in this scope and is released before the retry delay or the next search.
      std::unique_ptr<platform::AudioClient> client;
      error = activate(*target, context.audio, client);
      if (!error) error = run_stream(source, *target, *client, context, processes);
    }
    if (error) {
      spdlog::debug("Process loopback ({}) ended: {}", *target, *error);
      context.clock.sleep_for(kRetryDelay);
    }
  }
}

}  // namespace pelko::audio_capture
