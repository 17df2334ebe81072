#pragma once
// The H.264 encoder inside the stand-in runtimes: libx264 through libavcodec, High profile,
// no B frames, no lookahead, zero latency (one output per input, at once), rate limited to
// a bit rate with a VBV buffer, an IDR every idr_period frames and SPS + PPS in front of
// every IDR.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace pelko::platform::standin {

// The colours the stream says its pictures are in (always limited range): BT.601 for the
// encoders' captures, BT.709 for the pages' recordings.
enum class H264Colour { Bt601, Bt709 };

struct H264Settings {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t fps = 0;
  std::uint32_t bitrate = 0;      // bits per second
  std::uint32_t max_bitrate = 0;  // bits per second
  std::uint32_t vbv_size = 0;     // bits; 0 picks one second at max_bitrate
  std::uint32_t idr_period = 0;   // frames
  H264Colour colour = H264Colour::Bt601;
};

struct Nv12Input {
  const std::uint8_t* luma;
  std::uint32_t luma_pitch;
  const std::uint8_t* chroma;
  std::uint32_t chroma_pitch;
};

struct H264Output {
  std::vector<std::uint8_t> annex_b;  // empty when the encoder gave nothing for this input
  bool idr = false;
};

class X264Encoder {
 public:
  // Null with *error set when the settings are refused or the encoder cannot start.
  static std::unique_ptr<X264Encoder> open(const H264Settings& settings, std::string* error);
  ~X264Encoder();

  const H264Settings& settings() const { return settings_; }
  // SPS and PPS in Annex B form, as they lead every IDR.
  const std::vector<std::uint8_t>& sequence_headers() const { return headers_; }

  // Encodes one picture of the configured size. False with *error on failure.
  bool encode(const Nv12Input& input, std::int64_t pts, bool force_idr, H264Output& out, std::string* error);

 private:
  struct Codec;
  X264Encoder(H264Settings settings, std::unique_ptr<Codec> codec);
  H264Settings settings_;
  std::unique_ptr<Codec> codec_;
  std::vector<std::uint8_t> headers_;
};

}  // namespace pelko::platform::standin
