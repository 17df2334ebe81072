#pragma once
// What the encoder tests share: the test build of the stand-in runtimes with its fault
// plan, captured-looking textures, and a real H.264 decoder to check what came out.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/settings.h"
#include "platform/dynamic_library.h"
#include "platform/gpu.h"
#include "platform/thread.h"
#include "replay/encoder/encoder_worker.h"
#include "replay/engine_parts.h"
#include "replay/ring_buffer.h"

namespace pelko::encoder::testing {

// Points the loader at the test build of the runtimes (build/bin/faulty) for the whole test
// binary, and sets the named runtime's fault plan. The plan is cleared on destruction.
class RuntimeFaults {
 public:
  explicit RuntimeFaults(const std::string& library_name);
  ~RuntimeFaults();
  void set(const std::string& plan);
  // What the runtime's newest live encoder holds for a property, as two numbers (an integer
  // and 0, a size, a rate); none when there is no such property. The AMF runtime only.
  std::optional<std::pair<std::int64_t, std::int64_t>> property(const std::string& name);

 private:
  std::unique_ptr<platform::LoadedLibrary> library_;
  int (*set_plan_)(const char*) = nullptr;
  int (*read_property_)(const char*, std::int64_t*, std::int64_t*) = nullptr;
};

// Settings for a test run: 8 Mbps, a 30 s buffer and the chosen size, rate and encoder.
core::ReplayConfig config_of(core::Resolution resolution, core::Framerate framerate = core::Framerate::Fps30,
                            core::PreferredEncoder encoder = core::PreferredEncoder::NvidiaNvenc);

// A BGRA texture with a gradient that moves with `frame`, like a screen being captured.
platform::TexturePtr bgra_frame(platform::Device& device, std::uint32_t width, std::uint32_t height, int frame);
// Repaints rows [0, rows) (all rows by default) for frame number `frame`.
void paint_bgra(platform::Texture& texture, int frame, std::uint32_t rows = UINT32_MAX);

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

// A bound for waits that should end far sooner.
inline constexpr std::chrono::seconds kPatience{20};

// Waits until `condition` holds, at most kPatience; returns whether it came to hold.
template <class Condition>
bool eventually(Condition condition) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// One engine run's worker with its channels, as the replay manager sets them up.
class WorkerRun {
 public:
  explicit WorkerRun(const core::ReplayConfig& config, platform::LibraryLoader& loader,
                     platform::Clock& clock = platform::system_clock()) {
    auto [device_sender, device_receiver] = platform::make_oneshot<platform::DevicePtr>();
    auto [ready_sender, ready_receiver] = platform::make_oneshot<replay::EncoderReady>();
    device_handoff.emplace(std::move(device_sender));
    ready.emplace(std::move(ready_receiver));
    replay::EncoderWorkerStart start{config,
                                     std::move(device_receiver),
                                     frames,
                                     commands,
                                     std::move(ready_sender),
                                     ring,
                                     encoded,
                                     [this](const std::string& text) {
                                       std::lock_guard guard(mutex);
                                       reported.push_back(text);
                                       reporter_thread = platform::current_thread_name();
                                     },
                                     hold_frame_size};
    thread = spawn_encoder_worker(std::move(start), WorkerEnvironment{.loader = &loader, .clock = &clock, .frame_stored = {}});
  }
  ~WorkerRun() {
    frames->close();
    device_handoff.reset();
    if (thread.joinable()) thread.join();
  }

  replay::EncoderReady start_with(platform::DevicePtr device) {
    device_handoff->send(std::move(device));
    auto answer = ready->wait_for(kPatience);
    EXPECT_TRUE(answer) << "no ready reply";
    return answer ? *answer : replay::EncoderReady{std::string("none")};
  }

  // A frame of the capture's pool: its slot is taken until the worker is done with it.
  void send_frame(const platform::TexturePtr& texture, std::uint64_t pts_us,
                  std::shared_ptr<replay::PooledTexture> slot = nullptr) {
    if (!slot) slot = std::make_shared<replay::PooledTexture>(texture);
    slot->in_use = 1;
    ASSERT_TRUE(frames->send(replay::CapturedFrame(texture, pts_us, slot, texture->width(), texture->height())));
  }

  void wait_encoded(std::uint64_t count) {
    eventually([&] { return encoded->load() >= count; });
    ASSERT_GE(encoded->load(), count);
  }

  std::optional<replay::ReconfigureReply> reconfigure(const core::ReplayConfig& config) {
    auto [sender, receiver] = platform::make_oneshot<replay::ReconfigureReply>();
    EXPECT_EQ(commands->try_send(replay::EncoderReconfigure{config, std::move(sender)}), platform::SendResult::Sent);
    return receiver.wait_for(kPatience);
  }

  bool stop() {
    auto [sender, receiver] = platform::make_oneshot<std::monostate>();
    commands->try_send(replay::EncoderStop{std::move(sender)});
    bool acknowledged = receiver.wait_for(kPatience).has_value();
    thread.join();
    return acknowledged;
  }

  std::vector<std::string> reports() {
    std::lock_guard guard(mutex);
    return reported;
  }

  std::shared_ptr<replay::FrameChannel> frames = std::make_shared<replay::FrameChannel>(replay::kFrameChannelCapacity);
  std::shared_ptr<replay::EncoderCommandChannel> commands =
      std::make_shared<replay::EncoderCommandChannel>(replay::kEncoderCommandCapacity);
  std::shared_ptr<replay::RingBuffer> ring = replay::RingBuffer::create(30);
  replay::FrameCounter encoded = std::make_shared<std::atomic<std::uint64_t>>(0);
  replay::FrameSizeHold hold_frame_size = std::make_shared<std::atomic<bool>>(false);
  std::optional<replay::DeviceHandoffSender> device_handoff;
  std::optional<replay::ReadyReceiver> ready;
  platform::NamedThread thread;
  std::mutex mutex;
  std::vector<std::string> reported;
  std::string reporter_thread;
};

}  // namespace pelko::encoder::testing
