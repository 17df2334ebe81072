#pragma once
// A scripted sound system for tests: a table of endpoints with their sessions and peaks,
// capture streams fed packet by packet, injected failures and process-loopback activations
// that complete at once, fail or never complete.
#include <cstddef>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio.h"

namespace pelko::platform::fake {

struct FakeSession {
  std::optional<std::uint32_t> pid;  // none: the process id cannot be read
  std::optional<float> peak = 0.0F;  // none: the meter cannot be read
};

struct FakeEndpoint {
  std::string id;
  std::string name;
  DataFlow flow = DataFlow::Render;
  WaveFormat mix{};
  std::optional<float> peak = 0.0F;  // none: the meter cannot be read
  std::vector<FakeSession> sessions{};
  bool id_unreadable = false;  // as an id that is not valid text
  bool name_unreadable = false;
  bool fetch_fails = false;  // the collection cannot hand this one out
};

// One packet a stream delivers.
struct FakePacket {
  std::vector<std::byte> data;  // empty: the packet comes with a null data pointer
  std::uint32_t frames = 0;
  std::uint32_t flags = 0;
  std::optional<std::chrono::microseconds> age;
};

enum class FakeActivation { Immediate, Never };

class FakeAudioSystem final : public AudioSystem {
 public:
  FakeAudioSystem();
  ~FakeAudioSystem() override;

  // ---- the scripted world ----
  void add_endpoint(FakeEndpoint endpoint);
  // Unplugs an endpoint: it leaves the table and its open streams fail for good.
  void remove_endpoint(const std::string& id);
  void set_default(DataFlow flow, std::optional<std::string> id);
  void set_enumerator_result(HResult result);
  // Queues a packet on every open stream of the endpoint (or of process-loopback target pid).
  void feed(const std::string& endpoint_id, FakePacket packet);
  void feed_process(std::uint32_t pid, FakePacket packet);
  void set_activation(FakeActivation mode, HResult activation_result = {});

  // ---- what happened ----
  int streams_started(const std::string& endpoint_id) const;  // ever, on this endpoint
  int open_streams(const std::string& endpoint_id) const;     // initialized and not yet released
  std::vector<std::uint32_t> activations() const;             // target pids, in order

  // ---- AudioSystem ----
  HResult create_device_enumerator(std::unique_ptr<DeviceEnumerator>& enumerator) override;
  HResult activate_process_loopback(std::uint32_t pid, ProcessLoopbackMode mode, std::function<void()> on_completed,
                                    std::shared_ptr<LoopbackActivation>& activation) override;

  struct Stream;
  struct World;

 private:
  std::shared_ptr<World> world_;
};

// Polls pred (real time) until it holds; false when timeout_ms passed first.
bool wait_for(const std::function<bool()>& pred, int timeout_ms = 5000);

}  // namespace pelko::platform::fake
