/*
 * Cuts a raw H.264 file and an ADTS file into frames and packets held in memory, then serves them
 * as an endless loop whose times come from the running index. Loading checks the video's start and
 * the audio framing and throws on bad files.
 */
#include "replay/fake/fixture_media.h"

#include <fstream>
#include <iterator>
#include <stdexcept>

namespace pelko::replay::fake {
namespace {

constexpr std::uint32_t kAacFrameSamples = 1024;
constexpr std::uint32_t kAudioRate = 48'000;

Bytes read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read fixture " + path.string());
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Offsets of the start codes that open an access unit delimiter (NAL type 9).
std::vector<std::size_t> access_unit_starts(const Bytes& s) {
  std::vector<std::size_t> starts;
  for (std::size_t p = 0; p + 3 < s.size(); ++p) {
    if (s[p] == 0 && s[p + 1] == 0 && s[p + 2] == 1 && (s[p + 3] & 0x1f) == 9) {
      // A four-byte start code matches at its second zero, so the start moves back by one: 00 00
      // 00 01 09 at offset 100 matches at 101 and yields 100.
      starts.push_back(p > 0 && s[p - 1] == 0 ? p - 1 : p);
    }
  }
  return starts;
}

}  // namespace

std::filesystem::path fixture_dir() { return PELKO_MEDIA_FIXTURE_DIR; }

FixtureFormat fixture_format() {
  return {PELKO_MEDIA_FIXTURE_FPS, PELKO_MEDIA_FIXTURE_WIDTH, PELKO_MEDIA_FIXTURE_HEIGHT};
}

FixtureMedia load_fixture_media(const std::filesystem::path& dir, FixtureFormat format) {
  FixtureMedia media;
  media.fps = format.fps;
  media.headers.width = format.width;
  media.headers.height = format.height;

  const Bytes video = read_file(dir / "video.h264");
  const std::vector<std::size_t> starts = access_unit_starts(video);
  for (std::size_t i = 0; i < starts.size(); ++i) {
    // A unit runs to the next delimiter, the last one to the end of the file.
    const std::size_t end = i + 1 < starts.size() ? starts[i + 1] : video.size();
    ParsedAccessUnit unit = parse_annex_b(std::span(video).subspan(starts[i], end - starts[i]));
    if (unit.sps) media.headers.sps = *unit.sps;
    if (unit.pps) media.headers.pps = *unit.pps;
    // Multiplying before dividing keeps rounding from adding up: at 60 fps frame 60 lands on
    // 1,000,000, not 60 times 16,666.
    const std::uint64_t pts = i * 1'000'000 / media.fps;
    media.frames.push_back({unit.data, pts, media.frame_duration_us(), unit.keyframe});
  }
  // Playback enters at frame 0, at the start and after each loop, so it has to decode on its own.
  if (media.frames.empty() || !media.frames.front().keyframe || media.headers.sps.empty()) {
    throw std::runtime_error("fixture video does not start with an IDR carrying SPS/PPS");
  }

  const Bytes audio = read_file(dir / "audio.aac");
  for (std::size_t p = 0; p + 7 <= audio.size();) {
    if (audio[p] != 0xff || (audio[p + 1] & 0xf0) != 0xf0) throw std::runtime_error("fixture audio is not ADTS");
    // A cleared lowest bit means two CRC bytes follow the seven header bytes.
    const std::size_t header = (audio[p + 1] & 1) ? 7 : 9;
    // The 13-bit length includes the header and spans three bytes: 0x80, 0x2e, 0x60 give 0 + 368 +
    // 3 = 371.
    const std::size_t length = ((audio[p + 3] & 3u) << 11) | (audio[p + 4] << 3) | (audio[p + 5] >> 5);
    // Refusing a length below the header size also guarantees that the loop moves forward.
    if (length < header || p + length > audio.size()) throw std::runtime_error("fixture audio is truncated");
    media.audio.push_back(share_bytes(Bytes(audio.begin() + p + header, audio.begin() + p + length)));
    p += length;
  }
  return media;
}

EncodedFrame FixtureMedia::frame_at(std::uint64_t index) const {
  // With 120 frames at 60 fps, index 125 gives picture 5 at 2,083,333 us.
  EncodedFrame frame = frames[index % frames.size()];
  frame.pts_us = index * 1'000'000 / fps;
  return frame;
}

AudioPacket FixtureMedia::audio_at(std::uint64_t index) const {
  return {audio[index % audio.size()], index * kAacFrameSamples * 1'000'000 / kAudioRate, kAacFrameSamples};
}

void fill_ring(RingBuffer& ring, const FixtureMedia& media, double seconds, std::uint64_t from_us) {
  ring.set_codec_headers(media.headers);
  const auto end_us = from_us + static_cast<std::uint64_t>(seconds * 1'000'000);
  for (std::uint64_t i = 0;; ++i) {
    EncodedFrame frame = media.frame_at(i);
    frame.pts_us += from_us;
    // The end is exclusive: two seconds at 60 fps from 0 push frames 0 to 119, as frame 120 falls
    // on 2,000,000.
    if (frame.pts_us >= end_us) break;
    ring.push_video(std::move(frame));
  }
  for (std::uint64_t i = 0;; ++i) {
    AudioPacket packet = media.audio_at(i);
    packet.pts_us += from_us;
    if (packet.pts_us >= end_us) break;
    ring.push_audio(std::move(packet));
  }
}

}  // namespace pelko::replay::fake
