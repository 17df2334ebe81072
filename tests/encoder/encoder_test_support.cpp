/*
 * Gives the encoder tests their settings, pictures, fault control and decoder. RuntimeFaults
 * redirects the runtime search path, loads a runtime and keeps it loaded while it passes plans to
 * it. The texture functions compute each picture from its frame number alone, so a run can be
 * repeated exactly. Encoded packets come back through decode, which rewrites them into the byte
 * stream form libavcodec reads and counts pictures and refusals.
 */
#include "encoder_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace pelko::encoder::testing {
namespace {

// The static initialiser runs once per process, however many fixtures are built. The folder is
// found beside the executable, so the working directory does not matter, and the last argument of
// setenv overrides a value already set.
void use_test_runtimes() {
  static const bool done = [] {
    auto folder = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "faulty";
    setenv("PELKO_RUNTIME_PATH", folder.c_str(), 1);
    return true;
  }();
  (void)done;
}

// Puts a four-byte start code before the unit, so a unit of 5 bytes adds 9 to the output.
void append_nal(std::vector<std::uint8_t>& out, const std::uint8_t* nal, std::size_t size) {
  static const std::uint8_t start[4] = {0, 0, 0, 1};
  out.insert(out.end(), start, start + 4);
  out.insert(out.end(), nal, nal + size);
}

}  // namespace

core::ReplayConfig config_of(core::Resolution resolution, core::Framerate framerate, core::PreferredEncoder encoder) {
  core::ReplayConfig config;
  config.resolution = resolution;
  config.framerate = framerate;
  config.bitrate_mbps = 8;
  config.buffer_duration_secs = 30;
  config.preferred_encoder = encoder;
  return config;
}

// The path has to be set before the load. A runtime without the plan function is refused here,
// while one without the property reader is accepted and throws only when property is called.
RuntimeFaults::RuntimeFaults(const std::string& library_name) {
  use_test_runtimes();
  auto loaded = platform::system_loader().load(library_name);
  if (!loaded.library) throw std::runtime_error(loaded.error);
  library_ = std::move(loaded.library);
  std::string error;
  set_plan_ = library_->function<int (*)(const char*)>("PelkoRuntimeFaults", &error);
  if (set_plan_ == nullptr) throw std::runtime_error(error);
  read_property_ = library_->function<int (*)(const char*, std::int64_t*, std::int64_t*)>("PelkoRuntimeProperty", &error);
}

// The body runs before library_ is released, so the pointer still leads into loaded code.
RuntimeFaults::~RuntimeFaults() { set_plan_(""); }

// A refused plan throws, as a mistyped one would otherwise let a test run without its fault.
void RuntimeFaults::set(const std::string& plan) {
  if (set_plan_(plan.c_str()) != 0) throw std::invalid_argument("fault plan not understood: " + plan);
}

std::optional<std::pair<std::int64_t, std::int64_t>> RuntimeFaults::property(const std::string& name) {
  if (read_property_ == nullptr) throw std::logic_error("this runtime does not show its properties");
  std::int64_t first = 0, second = 0;
  if (read_property_(name.c_str(), &first, &second) != 0) return std::nullopt;
  return std::pair{first, second};
}

// The casts wrap at 256: column 300 of frame 0 gets blue 44. Rows are reached through the pitch,
// which may be larger than the width times 4.
void paint_bgra(platform::Texture& texture, int frame, std::uint32_t rows) {
  for (std::uint32_t y = 0; y < std::min(rows, texture.height()); ++y) {
    std::uint8_t* row = texture.plane(0) + std::size_t{y} * texture.pitch();
    for (std::uint32_t x = 0; x < texture.width(); ++x) {
      row[4 * x + 0] = static_cast<std::uint8_t>(x + frame * 4);
      row[4 * x + 1] = static_cast<std::uint8_t>(y + frame * 2);
      row[4 * x + 2] = static_cast<std::uint8_t>((x ^ y) + frame);
      row[4 * x + 3] = 255;
    }
  }
}

platform::TexturePtr bgra_frame(platform::Device& device, std::uint32_t width, std::uint32_t height, int frame) {
  auto texture = device.create_texture({width, height, platform::PixelFormat::Bgra8});
  paint_bgra(*texture, frame);
  return texture;
}

// Luma stays within 16 to 215 and chroma within 100 to 149. Plane 1 has half the rows but the full
// width in bytes, because U and V alternate in it.
platform::TexturePtr nv12_frame(platform::Device& device, std::uint32_t width, std::uint32_t height, int frame) {
  auto texture = device.create_texture({width, height, platform::PixelFormat::Nv12});
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) texture->plane(0)[y * texture->pitch() + x] = static_cast<std::uint8_t>(16 + (x + y + frame * 3) % 200);
  }
  for (std::uint32_t y = 0; y < height / 2; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) texture->plane(1)[y * texture->pitch() + x] = static_cast<std::uint8_t>(100 + (x + frame) % 50);
  }
  return texture;
}

DecodeReport decode(const std::vector<replay::EncodedPacket>& packets) {
  DecodeReport report;
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  AVCodecContext* context = avcodec_alloc_context3(codec);
  // Makes the decoder report damage as an error where it might otherwise hide it; set before the
  // codec is opened.
  context->err_recognition = AV_EF_EXPLODE | AV_EF_CRCCHECK | AV_EF_BITSTREAM;
  if (avcodec_open2(context, codec, nullptr) < 0) throw std::runtime_error("no H.264 decoder");
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  auto drain = [&] {
    while (avcodec_receive_frame(context, frame) == 0) {
      ++report.frames;
      report.width = frame->width;
      report.height = frame->height;
    }
  };
  for (const auto& p : packets) {
    std::vector<std::uint8_t> annex_b;
    if (p.headers) {
      append_nal(annex_b, p.headers->sps.data(), p.headers->sps.size());
      append_nal(annex_b, p.headers->pps.data(), p.headers->pps.size());
      // Byte 0 of the SPS is the unit header and byte 1 the profile.
      if (p.headers->sps.size() > 1) report.profile_idc = p.headers->sps[1];
    }
    const replay::Bytes& data = *p.frame.data;
    // Each unit has a four-byte big-endian length in front: 00 00 00 05 at offset 0 puts the next
    // length at 9.
    for (std::size_t at = 0; at + 4 <= data.size();) {
      std::size_t size = (std::size_t{data[at]} << 24) | (std::size_t{data[at + 1]} << 16) |
                         (std::size_t{data[at + 2]} << 8) | data[at + 3];
      append_nal(annex_b, data.data() + at + 4, size);
      at += 4 + size;
    }
    av_new_packet(packet, static_cast<int>(annex_b.size()));
    std::copy(annex_b.begin(), annex_b.end(), packet->data);
    if (avcodec_send_packet(context, packet) < 0) ++report.errors;
    av_packet_unref(packet);
    drain();
  }
  // A null packet flushes the decoder, so pictures it held back for reordering are counted too.
  avcodec_send_packet(context, nullptr);
  drain();
  av_frame_free(&frame);
  av_packet_free(&packet);
  avcodec_free_context(&context);
  return report;
}

}  // namespace pelko::encoder::testing
