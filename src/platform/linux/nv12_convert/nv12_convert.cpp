#include "platform/linux/nv12_convert/nv12_convert.h"

#include <sched.h>

#include <algorithm>
#include <stdexcept>
#include <string>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

namespace pelko::platform {
namespace {

// A matrix in 8-bit fixed point, limited range: luma from R, G, B (over 256), chroma from the
// sums of four pixels (over 1024).
struct Coefficients {
  int yr, yg, yb, ur, ug, ub, vr, vg, vb;
};
constexpr Coefficients kBt601{66, 129, 25, -38, -74, 112, 112, -94, -18};
constexpr Coefficients kBt709{47, 157, 16, -26, -86, 112, 112, -102, -10};

// Two rows at a time: four lumas and one chroma pair (the 2×2 average) per step. Sizes,
// pointers and coefficients are copied into locals so the compiler knows the byte stores
// cannot change them and can vectorise the inner loop.
__attribute__((target_clones("avx2", "default"))) void convert_same_size(const BgraPixels& in, const Nv12Pixels& out,
                                                                         const Coefficients& m) {
  const int yr = m.yr, yg = m.yg, yb = m.yb, ur = m.ur, ug = m.ug, ub = m.ub, vr = m.vr, vg = m.vg, vb = m.vb;
  auto luma = [=](int r, int g, int b) { return static_cast<std::uint8_t>(((yr * r + yg * g + yb * b + 128) >> 8) + 16); };
  const std::size_t width = out.width, height = out.height;
  const std::size_t in_pitch = in.pitch, luma_pitch = out.luma_pitch, chroma_pitch = out.chroma_pitch;
  const std::uint8_t* const source = in.data;
  std::uint8_t* const luma_plane = out.luma;
  std::uint8_t* const chroma_plane = out.chroma;
  for (std::size_t row = 0; row < height; row += 2) {
    const std::uint8_t* __restrict s0 = source + row * in_pitch;
    const std::uint8_t* __restrict s1 = s0 + in_pitch;
    std::uint8_t* __restrict y0 = luma_plane + row * luma_pitch;
    std::uint8_t* __restrict y1 = y0 + luma_pitch;
    std::uint8_t* __restrict c = chroma_plane + (row / 2) * chroma_pitch;
    for (std::size_t x = 0; x < width; x += 2) {
      const std::uint8_t* a = s0 + 4 * x;
      const std::uint8_t* b = s1 + 4 * x;
      y0[x] = luma(a[2], a[1], a[0]);
      y0[x + 1] = luma(a[6], a[5], a[4]);
      y1[x] = luma(b[2], b[1], b[0]);
      y1[x + 1] = luma(b[6], b[5], b[4]);
      int sb = a[0] + a[4] + b[0] + b[4];
      int sg = a[1] + a[5] + b[1] + b[5];
      int sr = a[2] + a[6] + b[2] + b[6];
      c[x] = static_cast<std::uint8_t>(((ur * sr + ug * sg + ub * sb + 512) >> 10) + 128);
      c[x + 1] = static_cast<std::uint8_t>(((vr * sr + vg * sg + vb * sb + 512) >> 10) + 128);
    }
  }
}

void keep_buffer(void*, std::uint8_t*) {}

}  // namespace

struct Nv12Scaler::Sws {
  SwsContext* context = nullptr;
  AVFrame* src = nullptr;
  AVFrame* dst = nullptr;
  ~Sws() {
    av_frame_free(&src);
    av_frame_free(&dst);
    sws_freeContext(context);
  }
};

Nv12Scaler::Nv12Scaler(std::uint32_t in_width, std::uint32_t in_height, std::uint32_t out_width,
                       std::uint32_t out_height, Nv12Matrix matrix)
    : in_width_(in_width), in_height_(in_height), out_width_(out_width), out_height_(out_height), matrix_(matrix) {
  if (in_width == 0 || in_height == 0 || out_width == 0 || out_height == 0 || out_width % 2 || out_height % 2)
    throw std::runtime_error("unsupported conversion size");
  if (in_width == out_width && in_height == out_height) return;
  sws_ = std::make_unique<Sws>();
  SwsContext* c = sws_alloc_context();
  if (c == nullptr) throw std::runtime_error("out of memory");
  sws_->context = c;
  // As many threads as CPUs this process may run on (a pinned process gets fewer).
  cpu_set_t allowed;
  int cpus = sched_getaffinity(0, sizeof allowed, &allowed) == 0 ? CPU_COUNT(&allowed) : 1;
  int threads = std::clamp(cpus, 1, 8);
  av_opt_set_int(c, "srcw", in_width, 0);
  av_opt_set_int(c, "srch", in_height, 0);
  av_opt_set_int(c, "src_format", AV_PIX_FMT_BGRA, 0);
  av_opt_set_int(c, "dstw", out_width, 0);
  av_opt_set_int(c, "dsth", out_height, 0);
  av_opt_set_int(c, "dst_format", AV_PIX_FMT_NV12, 0);
  av_opt_set_int(c, "sws_flags", SWS_BILINEAR, 0);
  av_opt_set_int(c, "threads", threads, 0);
  if (int status = sws_init_context(c, nullptr, nullptr); status < 0)
    throw std::runtime_error("scaler setup failed (" + std::to_string(status) + ")");
  if (matrix == Nv12Matrix::Bt709) {
    // full-range RGB in, limited-range BT.709 out
    const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
    if (sws_setColorspaceDetails(c, bt709, 1, bt709, 0, 0, 1 << 16, 1 << 16) < 0)
      throw std::runtime_error("scaler cannot convert to BT.709");
  }
  sws_->src = av_frame_alloc();
  sws_->dst = av_frame_alloc();
  if (sws_->src == nullptr || sws_->dst == nullptr) throw std::runtime_error("out of memory");
}

Nv12Scaler::~Nv12Scaler() = default;

void Nv12Scaler::convert(const BgraPixels& in, const Nv12Pixels& out) {
  if (in.width != in_width_ || in.height != in_height_ || out.width != out_width_ || out.height != out_height_)
    throw std::logic_error("conversion sizes differ from the scaler's");
  if (!sws_) {
    convert_same_size(in, out, matrix_ == Nv12Matrix::Bt709 ? kBt709 : kBt601);
    return;
  }
  // The threaded path of libswscale works on frames; ours borrow the caller's memory.
  AVFrame* src = sws_->src;
  AVFrame* dst = sws_->dst;
  av_frame_unref(src);
  av_frame_unref(dst);
  src->format = AV_PIX_FMT_BGRA;
  src->width = static_cast<int>(in.width);
  src->height = static_cast<int>(in.height);
  src->data[0] = const_cast<std::uint8_t*>(in.data);
  src->linesize[0] = static_cast<int>(in.pitch);
  src->buf[0] = av_buffer_create(src->data[0], std::size_t{in.pitch} * in.height, keep_buffer, nullptr, 0);
  dst->format = AV_PIX_FMT_NV12;
  dst->width = static_cast<int>(out.width);
  dst->height = static_cast<int>(out.height);
  dst->data[0] = out.luma;
  dst->linesize[0] = static_cast<int>(out.luma_pitch);
  dst->data[1] = out.chroma;
  dst->linesize[1] = static_cast<int>(out.chroma_pitch);
  dst->buf[0] = av_buffer_create(out.luma, std::size_t{out.luma_pitch} * out.height, keep_buffer, nullptr, 0);
  if (src->buf[0] == nullptr || dst->buf[0] == nullptr) throw std::runtime_error("out of memory");
  if (int status = sws_scale_frame(sws_->context, dst, src); status < 0)
    throw std::runtime_error("scaling failed (" + std::to_string(status) + ")");
}

}  // namespace pelko::platform
