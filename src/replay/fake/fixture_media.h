#pragma once
// Real H.264 and AAC made by the ffmpeg tool at build time (see CMakeLists.txt), loaded into
// the ring's own forms: access units as the encoder worker stores them, raw AAC frames as the
// mixer stores them. Test doubles and pelko-call's fake media replay them in a loop.
#include <cstdint>
#include <filesystem>
#include <vector>

#include "replay/ring_buffer.h"

namespace pelko::replay::fake {

struct FixtureMedia {
  CodecHeaders headers;
  std::vector<EncodedFrame> frames;  // one pass, pts 0 upward at `fps`
  std::vector<SharedBytes> audio;    // raw AAC frames of 1,024 samples at 48 kHz
  std::uint32_t fps = 0;

  std::uint32_t frame_duration_us() const { return 1'000'000 / fps; }
  // The index-th frame of the endless loop; each loop starts at a keyframe.
  EncodedFrame frame_at(std::uint64_t index) const;
  AudioPacket audio_at(std::uint64_t index) const;
};

struct FixtureFormat {
  std::uint32_t fps = 0;
  std::uint16_t width = 0;
  std::uint16_t height = 0;
};

// The folder the build generated the fixture into, and its format.
std::filesystem::path fixture_dir();
FixtureFormat fixture_format();

// Reads "video.h264" (Annex B, an access unit delimiter before each frame, SPS/PPS on each
// IDR) and "audio.aac" (ADTS) from the folder. Throws std::runtime_error.
FixtureMedia load_fixture_media(const std::filesystem::path& dir = fixture_dir(),
                                FixtureFormat format = fixture_format());

// Pushes `seconds` of looping video and audio into the ring, starting at `from_us`, with
// the codec headers; returns the frame index after the last one pushed.
void fill_ring(RingBuffer& ring, const FixtureMedia& media, double seconds, std::uint64_t from_us = 0);

}  // namespace pelko::replay::fake
