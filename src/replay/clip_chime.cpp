/*
 * Synthesises a short two-note sound as a WAV image in memory and plays it through the platform's
 * sound player. The header and samples are appended byte by byte to one vector, which is built on
 * the first play and shared by later ones. The on/off switch is a separate atomic: playing does
 * not consult it, so callers that must respect it have to ask first.
 */
#include "replay/clip_chime.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <span>
#include <string_view>

#include "platform/params.h"

namespace pelko::replay {
namespace {

constexpr std::uint32_t kSampleRate = 48'000;
// 8,880 samples of 2 bytes make 17,760 data bytes; with the 44 header bytes written below that is
// kClipChimeWavBytes, so changing the length means changing that constant too.
constexpr std::uint32_t kSamples = 8'880;
constexpr std::uint32_t kDataBytes = kSamples * 2;

std::atomic<bool> sound_enabled{true};

void put_tag(std::vector<std::uint8_t>& out, std::string_view tag) { out.insert(out.end(), tag.begin(), tag.end()); }

// Lowest byte first, as RIFF requires: 48,000 (0xBB80) in 4 bytes becomes 80 BB 00 00.
void put_le(std::vector<std::uint8_t>& out, std::uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// One sample of the chime. Every step is single-precision, in this order, so the bytes are
// the same wherever the chime is built.
std::int16_t chime_sample(std::uint32_t j) {
  const float t = static_cast<float>(j) / 48000.0f;
  // A 4 ms linear rise, 192 samples, lets the note start from silence without a click.
  const float attack1 = std::min(1.0f, t / 0.004f);
  const float envelope1 = expf(t * -28.0f) * attack1;
  const float note1 = (sinf(t * 4142.19f) * 0.75f + sinf(t * 8284.38f) * 0.25f) * envelope1;
  float note2 = 0.0f;
  // The second note enters at sample 2,496 (0.052 × 48,000) on top of the decaying first, with its
  // own clock u starting at 0.
  if (t >= 0.052f) {
    const float u = t + -0.052f;
    const float attack2 = std::min(1.0f, std::max(0.0f, u / 0.004f));
    const float envelope2 = expf(u * -22.0f) * attack2;
    note2 = (sinf(u * 12412.433f) * 0.2f + sinf(u * 6206.3423f) * 0.8f) * envelope2;
  }
  float v = (note1 + note2) * 0.22f;
  v = std::min(1.0f, std::max(-1.0f, v)) * 32767.0f;
  // Converting a float outside the 16-bit range to an integer is undefined, so the value is
  // bounded before the cast.
  v = std::min(32767.0f, std::max(-32768.0f, v));
  return static_cast<std::int16_t>(v);
}

}  // namespace

std::vector<std::uint8_t> build_clip_chime() {
  std::vector<std::uint8_t> wav;
  wav.reserve(kClipChimeWavBytes);
  put_tag(wav, "RIFF");
  // The RIFF size leaves out the tag and the size field itself: 17,804 - 8 = 17,796.
  put_le(wav, kClipChimeWavBytes - 8, 4);
  put_tag(wav, "WAVE");
  put_tag(wav, "fmt ");
  put_le(wav, 16, 4);
  put_le(wav, 1, 2);  // PCM
  put_le(wav, 1, 2);  // mono
  put_le(wav, kSampleRate, 4);
  put_le(wav, kSampleRate * 2, 4);
  put_le(wav, 2, 2);
  put_le(wav, 16, 2);
  put_tag(wav, "data");
  put_le(wav, kDataBytes, 4);
  for (std::uint32_t j = 0; j < kSamples; ++j) put_le(wav, static_cast<std::uint16_t>(chime_sample(j)), 2);
  return wav;
}

void play_clip_chime(platform::SoundPlayer& player) {
  // Playback reads the bytes while the sound plays, so they live until the process ends.
  static const std::vector<std::uint8_t> wav = build_clip_chime();
  player.play_wav_async(wav);
}

bool clip_sound_enabled() { return sound_enabled.load(std::memory_order_relaxed); }

void store_clip_sound_enabled(bool enabled) { sound_enabled.store(enabled, std::memory_order_relaxed); }

void set_clip_sound_enabled(platform::CommandCall& call) {
  platform::Params params(call);
  store_clip_sound_enabled(params.required<bool>("enabled"));
  platform::reply_null(call);
}

void get_clip_sound_enabled(platform::CommandCall& call) { platform::reply_json(call, nlohmann::json(clip_sound_enabled())); }

void test_clip_sound(platform::CommandCall& call) {
  play_clip_chime();
  platform::reply_null(call);
}

}  // namespace pelko::replay
