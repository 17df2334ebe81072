// Sound playback on PulseAudio. One worker thread plays one sound at a time on a connection
// of its own; a new sound cuts off the one playing. The connection never spawns a sound
// server: without one the sound is skipped.
#include <pulse/pulseaudio.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include "platform/sound.h"

namespace pelko::platform {
namespace {

// The samples are a view into the caller's WAV bytes and are not copied, so those bytes must stay
// valid until the sound has ended or been cut off.
struct Pcm {
  pa_sample_spec spec{};
  std::span<const std::uint8_t> data;
};

// Reads up to four bytes, lowest first: 44 AC 00 00 gives 0xAC44, which is 44100. The caller
// checks that they lie inside the file.
std::uint32_t read_le(std::span<const std::uint8_t> bytes, std::size_t at, std::size_t size) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < size; ++i) value |= std::uint32_t(bytes[at + i]) << (8 * i);
  return value;
}

// Finds the format and the samples of a RIFF/WAVE file with integer PCM.
std::optional<Pcm> parse_wav(std::span<const std::uint8_t> wav) {
  auto tag_at = [&](std::size_t at, std::string_view tag) {
    return at + 4 <= wav.size() && std::memcmp(wav.data() + at, tag.data(), 4) == 0;
  };
  if (!tag_at(0, "RIFF") || !tag_at(8, "WAVE")) return std::nullopt;
  std::optional<Pcm> pcm;
  bool have_format = false;
  // Chunks follow the 12-byte RIFF header, each with a 4-byte tag and a 4-byte size before its
  // body.
  for (std::size_t at = 12; at + 8 <= wav.size();) {
    const std::size_t size = read_le(wav, at + 4, 4);
    const std::size_t body = at + 8;
    // The loop condition keeps `body` within the file, so this subtraction cannot wrap. A chunk
    // that claims more than is left rejects the whole file.
    if (size > wav.size() - body) return std::nullopt;
    if (tag_at(at, "fmt ") && size >= 16) {
      const auto format = read_le(wav, body, 2);
      const auto channels = read_le(wav, body + 2, 2);
      const auto rate = read_le(wav, body + 4, 4);
      const auto bits = read_le(wav, body + 14, 2);
      if (format != 1) return std::nullopt;
      pcm.emplace();
      pcm->spec.channels = static_cast<std::uint8_t>(channels);
      pcm->spec.rate = rate;
      pcm->spec.format = bits == 8 ? PA_SAMPLE_U8 : bits == 16 ? PA_SAMPLE_S16LE : bits == 32 ? PA_SAMPLE_S32LE
                                                                                              : PA_SAMPLE_INVALID;
      // The channel count is checked at its full 16 bits, since the cast to 8 bits above would
      // turn 258 into 2. An unsupported sample width, such as 24 bits, fails the spec check.
      if (channels == 0 || channels > PA_CHANNELS_MAX || !pa_sample_spec_valid(&pcm->spec)) return std::nullopt;
      have_format = true;
    } else if (tag_at(at, "data") && have_format) {
      // Cut to whole frames, which pa_stream_write requires: with 16-bit stereo a frame has 4
      // bytes, so 1003 bytes become 1000.
      pcm->data = wav.subspan(body, size - size % pa_frame_size(&pcm->spec));
      return pcm;
    }
    // RIFF pads odd chunks to an even length, so after a body of 5 bytes the next chunk starts 6
    // bytes on.
    at = body + size + (size & 1);
  }
  return std::nullopt;
}

// Callers leave a sound in the one-place pending_ slot and the worker takes it out, so a newer
// sound replaces one still waiting. mutex_ guards pending_, stopping_ and loop_.
class PulseSoundPlayer final : public SoundPlayer {
 public:
  PulseSoundPlayer() : worker_([this] { work(); }) {}

  ~PulseSoundPlayer() override {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      wake_locked();
    }
    // Joined after the lock is released, because the worker needs the mutex to see stopping_.
    worker_.join();
  }

  // False means that the file could not be parsed. True says only that the sound was handed to the
  // worker, since playback problems come later and are just logged or dropped.
  bool play_wav_async(std::span<const std::uint8_t> wav) override {
    auto pcm = parse_wav(wav);
    if (!pcm) return false;
    std::lock_guard lock(mutex_);
    pending_ = *pcm;
    wake_locked();
    return true;
  }

 private:
  // The caller holds mutex_. The worker is either polling its loop or waiting on the condition
  // variable, so both are woken.
  void wake_locked() {
    if (loop_ != nullptr) pa_mainloop_wakeup(loop_);
    changed_.notify_all();
  }

  bool interrupted() {
    std::lock_guard lock(mutex_);
    return stopping_ || pending_.has_value();
  }

  void work() {
    for (;;) {
      Pcm pcm;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return stopping_ || pending_; });
        if (stopping_) return;
        // Taking the sound also empties the slot; if it stayed full, interrupted() would stop this
        // sound at once.
        pcm = *std::exchange(pending_, std::nullopt);
      }
      play(pcm);
    }
  }

  // Plays one sound to its end, or until another sound or the player's end interrupts it.
  void play(const Pcm& pcm) {
    pa_mainloop* loop = pa_mainloop_new();
    {
      std::lock_guard lock(mutex_);
      loop_ = loop;
    }
    pa_context* context = pa_context_new(pa_mainloop_get_api(loop), "Pelko");
    pa_stream* stream = nullptr;
    pa_operation* drain = nullptr;
    std::size_t written = 0;
    // A sound that has not started after this long is given up (an unresponsive server).
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      spdlog::debug("sound: no sound server: {}", pa_strerror(pa_context_errno(context)));
    } else {
      // A state machine without callbacks: each turn takes the next possible step (open the
      // stream, write, drain) and then runs the main loop once so that the states can advance.
      for (;;) {
        if (interrupted()) break;
        const auto context_state = pa_context_get_state(context);
        if (!PA_CONTEXT_IS_GOOD(context_state)) {
          spdlog::debug("sound: connection failed: {}", pa_strerror(pa_context_errno(context)));
          break;
        }
        if (context_state == PA_CONTEXT_READY && stream == nullptr) {
          stream = pa_stream_new(context, "Notification", &pcm.spec, nullptr);
          // A short buffer: the sound starts within about 50 ms instead of the server's default 2 s.
          pa_buffer_attr attr;
          // The value -1 leaves these sizes to the server.
          attr.maxlength = attr.prebuf = attr.minreq = attr.fragsize = static_cast<std::uint32_t>(-1);
          // For 44100 Hz 16-bit stereo, 50 ms is 2205 frames or 8820 bytes.
          attr.tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(50'000, &pcm.spec));
          if (stream == nullptr || pa_stream_connect_playback(stream, nullptr, &attr, PA_STREAM_ADJUST_LATENCY,
                                                              nullptr, nullptr) < 0) {
            break;
          }
        }
        if (stream != nullptr) {
          const auto stream_state = pa_stream_get_state(stream);
          if (!PA_STREAM_IS_GOOD(stream_state)) break;
          if (stream_state == PA_STREAM_READY) {
            const std::size_t room = pa_stream_writable_size(stream);
            const std::size_t chunk = std::min(room, pcm.data.size() - written);
            if (chunk > 0) {
              // With no free callback PulseAudio copies the chunk before it returns.
              pa_stream_write(stream, pcm.data.data() + written, chunk, nullptr, 0, PA_SEEK_RELATIVE);
              written += chunk;
            }
            // Requested once, after the last byte. The drain ends when the server has played
            // everything; disconnecting earlier would cut off the tail.
            if (written == pcm.data.size() && drain == nullptr) {
              drain = pa_stream_drain(stream, nullptr, nullptr);
              if (drain == nullptr) break;
            }
            if (drain != nullptr && pa_operation_get_state(drain) != PA_OPERATION_RUNNING) break;
          } else if (std::chrono::steady_clock::now() > give_up) {
            break;
          }
        } else if (std::chrono::steady_clock::now() > give_up) {
          break;
        }
        // Wake at least every 50 ms to look at the clock.
        if (pa_mainloop_prepare(loop, 50'000) < 0 || pa_mainloop_poll(loop) < 0 || pa_mainloop_dispatch(loop) < 0) {
          break;
        }
      }
    }
    if (drain != nullptr) pa_operation_unref(drain);
    if (stream != nullptr) {
      pa_stream_disconnect(stream);
      pa_stream_unref(stream);
    }
    pa_context_disconnect(context);
    pa_context_unref(context);
    {
      std::lock_guard lock(mutex_);
      // Cleared under the mutex before the loop is freed, so wake_locked() cannot touch a freed
      // loop.
      loop_ = nullptr;
    }
    pa_mainloop_free(loop);
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<Pcm> pending_;
  bool stopping_ = false;
  pa_mainloop* loop_ = nullptr;  // the loop of the sound playing, to wake it
  // Declared last: the thread starts in the constructor and uses the members above, which must
  // exist by then.
  std::thread worker_;
};

}  // namespace

SoundPlayer& system_sound_player() {
  static PulseSoundPlayer player;
  return player;
}

}  // namespace pelko::platform
