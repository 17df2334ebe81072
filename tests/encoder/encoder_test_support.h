#pragma once
// What the encoder tests share: the test build of the stand-in runtimes with its fault
// plan, captured-looking textures, and a real H.264 decoder to check what came out.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app/settings.h"
#include "platform/dynamic_library.h"
#include "platform/gpu.h"
#include "replay/ring_buffer.h"

namespace pelko::encoder::testing {

// Points the loader at the test build of the runtimes (build/bin/faulty) for the whole test
// binary, and sets the named runtime's fault plan. The plan is cleared on destruction.
class RuntimeFaults {
 public:
  explicit RuntimeFaults(const std::string& library_name);
  ~RuntimeFaults();
  void set(const std::string& plan);

 private:
  std::unique_ptr<platform::LoadedLibrary> library_;
  int (*set_plan_)(const char*) = nullptr;
};

// Settings for a test run: 8 Mbps, a 30 s buffer and the chosen size, rate and encoder.
app::ReplayConfig config_of(app::Resolution resolution, app::Framerate framerate = app::Framerate::Fps30,
                            app::PreferredEncoder encoder = app::PreferredEncoder::NvidiaNvenc);

// A BGRA texture with a gradient that moves with `frame`, like a screen being captured.
platform::TexturePtr bgra_frame(platform::Device& device, std::uint32_t width, std::uint32_t height, int frame);
void paint_bgra(platform::Texture& texture, int frame);

// An NV12 texture with a moving gradient.
platform::TexturePtr nv12_frame(platform::Device& device, std::uint32_t width, std::uint32_t height, int frame);

struct DecodeReport {
  int frames = 0;       // pictures the decoder gave back
  int errors = 0;       // packets the decoder refused
  int width = 0;
  int height = 0;
  int profile_idc = 0;  // of the last SPS: 100 is High
};

// Decodes the packets in order with libavcodec's H.264 decoder, feeding each packet's
// headers in front of it when it carries them.
DecodeReport decode(const std::vector<replay::EncodedPacket>& packets);

}  // namespace pelko::encoder::testing
