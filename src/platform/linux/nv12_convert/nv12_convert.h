#pragma once
// BGRA to NV12 on the CPU, the work a GPU video processor does for the encoders: limited range
// in the BT.601 matrix (the encoders' pictures) or the BT.709 one (the pages' recordings), the
// whole input scaled to the whole output without keeping the aspect.
// Equal sizes take a single-pass converter of ours (about three times faster than the
// general scaler); other sizes go through libswscale, bilinear and multi-threaded.
#include <cstdint>
#include <memory>

namespace pelko::platform {

struct BgraPixels {
  const std::uint8_t* data;
  std::uint32_t pitch;
  std::uint32_t width;
  std::uint32_t height;
};

struct Nv12Pixels {
  std::uint8_t* luma;
  std::uint32_t luma_pitch;
  std::uint8_t* chroma;  // interleaved U, V at half width and height
  std::uint32_t chroma_pitch;
  std::uint32_t width;   // even
  std::uint32_t height;  // even
};

enum class Nv12Matrix { Bt601, Bt709 };

// Built for one input and one output size; throws std::runtime_error when the scaler
// cannot be set up for them.
class Nv12Scaler {
 public:
  Nv12Scaler(std::uint32_t in_width, std::uint32_t in_height, std::uint32_t out_width, std::uint32_t out_height,
             Nv12Matrix matrix = Nv12Matrix::Bt601);
  ~Nv12Scaler();
  Nv12Scaler(const Nv12Scaler&) = delete;
  Nv12Scaler& operator=(const Nv12Scaler&) = delete;

  // The sizes must be those the scaler was built for.
  void convert(const BgraPixels& in, const Nv12Pixels& out);

 private:
  struct Sws;
  std::uint32_t in_width_, in_height_, out_width_, out_height_;
  Nv12Matrix matrix_;
  std::unique_ptr<Sws> sws_;  // null when the sizes are equal
};

}  // namespace pelko::platform
