// BGRA to NV12 at 1080p: our single-pass converter (equal sizes) against libswscale on one
// thread and on eight, and the scaled path 1080p → 720p that goes through libswscale.
#include <benchmark/benchmark.h>

#include <vector>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include "platform/linux/nv12_convert/nv12_convert.h"

namespace {

// Times conversion of BGRA images to NV12, with each benchmark working on one set of buffers
// allocated before its timed loop. The same memory is seen through two interfaces: the pixel views
// handed to our scaler, and AVFrames wrapped around it for libswscale. The vectors own the pixels,
// so they must outlive both.
struct Images {
  Images(std::uint32_t in_w, std::uint32_t in_h, std::uint32_t out_w, std::uint32_t out_h)
      : bgra(std::size_t{in_w} * in_h * 4), nv12(std::size_t{out_w} * out_h * 3 / 2) {
    for (std::size_t i = 0; i < bgra.size(); ++i) bgra[i] = static_cast<std::uint8_t>(i * 31 + i / 4096);
    in = {bgra.data(), in_w * 4, in_w, in_h};
    // NV12 puts the interleaved chroma plane right after the luma plane, at full stride and half
    // height. At 1920×1080 chroma starts at byte 2073600 and the total is 3110400.
    out = {nv12.data(), out_w, nv12.data() + std::size_t{out_w} * out_h, out_w, out_w, out_h};
  }
  std::vector<std::uint8_t> bgra, nv12;
  pelko::platform::BgraPixels in{};
  pelko::platform::Nv12Pixels out{};
};

void BM_OurConverter1080p(benchmark::State& state) {
  Images images(1920, 1080, 1920, 1080);
  pelko::platform::Nv12Scaler scaler(1920, 1080, 1920, 1080);
  for (auto _ : state) scaler.convert(images.in, images.out);
}
BENCHMARK(BM_OurConverter1080p)->Unit(benchmark::kMillisecond)->UseRealTime();

// Free callback that does nothing, since the wrapped memory belongs to the vectors in Images.
void keep(void*, std::uint8_t*) {}

void BM_Swscale1080p(benchmark::State& state) {
  Images images(1920, 1080, 1920, 1080);
  SwsContext* c = sws_alloc_context();
  av_opt_set_int(c, "srcw", 1920, 0);
  av_opt_set_int(c, "srch", 1080, 0);
  av_opt_set_int(c, "src_format", AV_PIX_FMT_BGRA, 0);
  av_opt_set_int(c, "dstw", 1920, 0);
  av_opt_set_int(c, "dsth", 1080, 0);
  av_opt_set_int(c, "dst_format", AV_PIX_FMT_NV12, 0);
  av_opt_set_int(c, "sws_flags", SWS_BILINEAR, 0);
  // The thread count comes from the benchmark argument and has to be set before the context is
  // initialised.
  av_opt_set_int(c, "threads", state.range(0), 0);
  if (sws_init_context(c, nullptr, nullptr) < 0) {
    state.SkipWithError("swscale setup failed");
    return;
  }
  AVFrame* src = av_frame_alloc();
  AVFrame* dst = av_frame_alloc();
  src->format = AV_PIX_FMT_BGRA, src->width = 1920, src->height = 1080;
  src->data[0] = images.bgra.data(), src->linesize[0] = 1920 * 4;
  src->buf[0] = av_buffer_create(src->data[0], images.bgra.size(), keep, nullptr, 0);
  dst->format = AV_PIX_FMT_NV12, dst->width = 1920, dst->height = 1080;
  dst->data[0] = images.out.luma, dst->linesize[0] = 1920;
  dst->data[1] = images.out.chroma, dst->linesize[1] = 1920;
  // One buffer reference starting at the luma plane covers both planes, as they share a single
  // allocation.
  dst->buf[0] = av_buffer_create(dst->data[0], images.nv12.size(), keep, nullptr, 0);
  for (auto _ : state) sws_scale_frame(c, dst, src);
  av_frame_free(&src);
  av_frame_free(&dst);
  sws_freeContext(c);
}
// Real time is used because the calling thread's CPU time would miss work done on swscale's other
// threads.
BENCHMARK(BM_Swscale1080p)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Scaled1080pTo720p(benchmark::State& state) {
  Images images(1920, 1080, 1280, 720);
  pelko::platform::Nv12Scaler scaler(1920, 1080, 1280, 720);
  for (auto _ : state) scaler.convert(images.in, images.out);
}
BENCHMARK(BM_Scaled1080pTo720p)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
