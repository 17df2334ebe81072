/*
 * Simulates an audio system in memory, so that code using the audio interfaces can run against
 * scripted endpoints, sessions and packets. The setters change one shared world, and the
 * enumerator, endpoint and client objects look things up in it under its single mutex. A client's
 * initialize() adds a stream to the world; feed() queues packets on open streams with a matching
 * key, and the capture client takes them from the front. Order matters: a packet fed before
 * initialize() reaches no stream and is not kept for later. Process loopback takes the same path,
 * with a key made from the process id.
 */
#include "platform/fake/audio/fake_audio.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

namespace pelko::platform::fake {

// One initialized client's packet queue. The world, the client and its capture clients share
// ownership, so a capture client can still drain queued packets after its client is destroyed.
struct FakeAudioSystem::Stream {
  std::string key;  // endpoint id, or "process:<pid>"
  std::deque<FakePacket> packets;
  HResult failure;  // once failed, every call fails with it
  // True between a successful get_buffer() and its release_buffer(); the packet handed out stays
  // at the front of the queue meanwhile.
  bool holding = false;
  bool open = true;
};

// State shared by the system object and the objects it hands out, which hold it by shared_ptr and
// so may outlive the system. The mutex is not recursive: code holding it must not call anything
// that locks it again.
struct FakeAudioSystem::World {
  mutable std::mutex mutex;
  std::vector<FakeEndpoint> endpoints;  // collection order
  std::map<DataFlow, std::string> defaults;
  HResult enumerator_result;
  // Closed streams stay in this list; the open flag tells them apart.
  std::vector<std::shared_ptr<Stream>> streams;
  // Counts successful start() calls by stream key; stop() does not lower it.
  std::map<std::string, int> started;
  FakeActivation activation_mode = FakeActivation::Immediate;
  HResult activation_result;
  std::vector<std::uint32_t> activations;

  // Call with the mutex held. The pointer leads into the vector, so it must not be used after the
  // lock is released or the list changes. With duplicate ids the first one added wins.
  const FakeEndpoint* find(const std::string& id) const {
    auto it = std::find_if(endpoints.begin(), endpoints.end(), [&](const auto& e) { return e.id == id; });
    return it == endpoints.end() ? nullptr : &*it;
  }
};

namespace {

using World = FakeAudioSystem::World;
using Stream = FakeAudioSystem::Stream;

// Pid 42 gives "process:42". Feeding and activation both build the key here, which is what makes
// them meet on the same stream.
std::string process_key(std::uint32_t pid) { return "process:" + std::to_string(pid); }

HResult gone() { return {hr::kAudioDeviceInvalidated, "the endpoint was removed"}; }

class FakeCaptureClient final : public AudioCaptureClient {
 public:
  FakeCaptureClient(std::shared_ptr<World> world, std::shared_ptr<Stream> stream)
      : world_(std::move(world)), stream_(std::move(stream)) {}
  HResult next_packet_size(std::uint32_t& frames) override {
    std::lock_guard lock(world_->mutex);
    frames = 0;
    if (stream_->failure.failed()) return stream_->failure;
    // Zero means that nothing is queued, so a packet of 0 frames is reported as 1; otherwise a
    // reader would never fetch it. get_buffer() still gives its real count of 0.
    if (!stream_->packets.empty()) frames = std::max<std::uint32_t>(stream_->packets.front().frames, 1);
    return {};
  }
  HResult get_buffer(CapturePacket& packet) override {
    std::lock_guard lock(world_->mutex);
    packet = {};
    if (stream_->failure.failed()) return stream_->failure;
    if (stream_->holding) return hr::kAudioOutOfOrder;
    if (stream_->packets.empty()) return hr::kAudioBufferEmpty;
    const auto& front = stream_->packets.front();
    // The data pointer refers to the queued packet itself, not to a copy. It survives further
    // feeding, since appending to a deque leaves references to its elements valid, and ends when
    // release_buffer() pops the packet.
    packet = {front.data.empty() ? nullptr : front.data.data(), front.frames, front.flags, front.age};
    stream_->holding = true;
    return {};
  }
  HResult release_buffer(std::uint32_t frames) override {
    std::lock_guard lock(world_->mutex);
    if (stream_->failure.failed()) return stream_->failure;
    // Releasing 0 frames with nothing held is accepted as a no-op; any other count is out of
    // order. While a packet is held the count is not looked at, and the whole packet goes.
    if (!stream_->holding) return frames == 0 ? HResult{} : HResult{hr::kAudioOutOfOrder};
    stream_->packets.pop_front();
    stream_->holding = false;
    return {};
  }

 private:
  std::shared_ptr<World> world_;
  std::shared_ptr<Stream> stream_;
};

class FakeClient final : public AudioClient {
 public:
  FakeClient(std::shared_ptr<World> world, std::string key, DataFlow flow, WaveFormat mix)
      : world_(std::move(world)), key_(std::move(key)), flow_(flow), mix_(mix) {}
  // Marks the stream closed rather than removing it: feed() then skips it and open_streams() no
  // longer counts it.
  ~FakeClient() override {
    std::lock_guard lock(world_->mutex);
    if (stream_) stream_->open = false;
  }
  HResult mix_format(WaveFormat& format) override {
    format = mix_;
    return {};
  }
  HResult initialize(std::uint32_t flags, std::int64_t, const WaveFormat&) override {
    std::lock_guard lock(world_->mutex);
    if (stream_) return hr::kAudioAlreadyInitialized;
    // The loopback flag must be set exactly when the flow is Render. A render client without it
    // compares false with true and is refused, as is a capture client with it. A refusal leaves
    // stream_ null, so initialize() can be tried again.
    if (((flags & kStreamFlagLoopback) != 0) != (flow_ == DataFlow::Render)) return hr::kAudioWrongEndpointType;
    stream_ = std::make_shared<Stream>();
    stream_->key = key_;
    world_->streams.push_back(stream_);
    return {};
  }
  HResult capture_client(std::unique_ptr<AudioCaptureClient>& client) override {
    if (!stream_) return hr::kAudioNotInitialized;
    // Capture clients made from the same client share one queue and one holding flag, so a packet
    // held through one blocks get_buffer() on the others.
    client = std::make_unique<FakeCaptureClient>(world_, stream_);
    return {};
  }
  HResult start() override {
    std::lock_guard lock(world_->mutex);
    if (!stream_) return hr::kAudioNotInitialized;
    ++world_->started[key_];
    return {};
  }
  HResult stop() override { return {}; }

 private:
  std::shared_ptr<World> world_;
  std::string key_;
  DataFlow flow_;
  WaveFormat mix_;
  std::shared_ptr<Stream> stream_;
};

// Holds the peak as it was at activation, so it keeps answering after its endpoint is removed.
// Without a peak, each reading fails.
class FakeMeter final : public PeakMeter {
 public:
  explicit FakeMeter(std::optional<float> peak) : peak_(peak) {}
  HResult peak_value(float& peak) override {
    if (!peak_) return hr::kFail;
    peak = *peak_;
    return {};
  }

 private:
  std::optional<float> peak_;
};

class FakeSessionObject final : public AudioSession {
 public:
  explicit FakeSessionObject(FakeSession session) : session_(session) {}
  HResult process_id(std::uint32_t& pid) override {
    if (!session_.pid) return hr::kFail;
    pid = *session_.pid;
    return {};
  }
  HResult meter(std::unique_ptr<PeakMeter>& meter) override {
    meter = std::make_unique<FakeMeter>(session_.peak);
    return {};
  }

 private:
  FakeSession session_;
};

// Works on a copy of the session list taken at activation, which keeps the count and the indexes
// steady while a caller walks them.
class FakeSessions final : public AudioSessionManager {
 public:
  explicit FakeSessions(std::vector<FakeSession> sessions) : sessions_(std::move(sessions)) {}
  HResult session_count(int& count) override {
    count = static_cast<int>(sessions_.size());
    return {};
  }
  HResult session(int index, std::unique_ptr<AudioSession>& session) override {
    if (index < 0 || static_cast<std::size_t>(index) >= sessions_.size()) return hr::kInvalidArg;
    session = std::make_unique<FakeSessionObject>(sessions_[static_cast<std::size_t>(index)]);
    return {};
  }

 private:
  std::vector<FakeSession> sessions_;
};

// Stores only the id and looks the endpoint up again on each call, so a removal shows at once in
// objects handed out earlier.
class FakeEndpointObject final : public AudioEndpoint {
 public:
  FakeEndpointObject(std::shared_ptr<World> world, std::string id) : world_(std::move(world)), id_(std::move(id)) {}
  HResult id(std::string& id) override {
    std::lock_guard lock(world_->mutex);
    const FakeEndpoint* e = world_->find(id_);
    // Unlike the other calls, this one still succeeds after the endpoint is removed, because the
    // id is stored here.
    if (e && e->id_unreadable) return hr::kInvalidArg;
    id = id_;
    return {};
  }
  HResult friendly_name(std::string& name) override {
    std::lock_guard lock(world_->mutex);
    const FakeEndpoint* e = world_->find(id_);
    if (!e) return gone();
    if (e->name_unreadable) return hr::kFail;
    name = e->name;
    return {};
  }
  HResult activate_client(std::unique_ptr<AudioClient>& client) override {
    std::lock_guard lock(world_->mutex);
    const FakeEndpoint* e = world_->find(id_);
    if (!e) return gone();
    client = std::make_unique<FakeClient>(world_, id_, e->flow, e->mix);
    return {};
  }
  HResult activate_meter(std::unique_ptr<PeakMeter>& meter) override {
    std::lock_guard lock(world_->mutex);
    const FakeEndpoint* e = world_->find(id_);
    if (!e) return gone();
    meter = std::make_unique<FakeMeter>(e->peak);
    return {};
  }
  HResult activate_session_manager(std::unique_ptr<AudioSessionManager>& manager) override {
    std::lock_guard lock(world_->mutex);
    const FakeEndpoint* e = world_->find(id_);
    if (!e) return gone();
    manager = std::make_unique<FakeSessions>(e->sessions);
    return {};
  }

 private:
  std::shared_ptr<World> world_;
  std::string id_;
};

class FakeEnumerator final : public DeviceEnumerator {
 public:
  explicit FakeEnumerator(std::shared_ptr<World> world) : world_(std::move(world)) {}
  HResult default_endpoint(DataFlow flow, std::unique_ptr<AudioEndpoint>& endpoint) override {
    std::lock_guard lock(world_->mutex);
    auto it = world_->defaults.find(flow);
    // Removing an endpoint leaves its entry in defaults, so a default may name an endpoint that is
    // gone. That counts as not found until an endpoint with this id is added again.
    if (it == world_->defaults.end() || !world_->find(it->second)) return hr::kNotFound;
    endpoint = std::make_unique<FakeEndpointObject>(world_, it->second);
    return {};
  }
  HResult endpoint(const std::string& id, std::unique_ptr<AudioEndpoint>& endpoint) override {
    std::lock_guard lock(world_->mutex);
    if (!world_->find(id)) return hr::kNotFound;
    endpoint = std::make_unique<FakeEndpointObject>(world_, id);
    return {};
  }
  HResult active_endpoints(DataFlow flow, std::vector<std::unique_ptr<AudioEndpoint>>& endpoints) override {
    std::lock_guard lock(world_->mutex);
    endpoints.clear();
    for (const auto& e : world_->endpoints) {
      if (e.flow != flow) continue;
      // An endpoint whose fetch fails becomes a null entry instead of being dropped, so callers
      // must check each pointer.
      endpoints.push_back(e.fetch_fails ? nullptr : std::make_unique<FakeEndpointObject>(world_, e.id));
    }
    return {};
  }

 private:
  std::shared_ptr<World> world_;
};

class FakeActivationResult final : public LoopbackActivation {
 public:
  FakeActivationResult(bool completed, HResult result, std::unique_ptr<AudioClient> client)
      : completed_(completed), result_(std::move(result)), client_(std::move(client)) {}
  HResult result(HResult& activation_result, std::unique_ptr<AudioClient>& client) override {
    if (!completed_) return hr::kFail;
    activation_result = result_;
    // The client is moved out, so a second call reports the same result with a null client.
    client = std::move(client_);
    return {};
  }

 private:
  bool completed_;
  HResult result_;
  std::unique_ptr<AudioClient> client_;
};

}  // namespace

bool wait_for(const std::function<bool()>& pred, int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  // The condition is tested before the clock, so it runs at least once even with a timeout of 0,
  // and once more after the sleep that passes the deadline.
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

FakeAudioSystem::FakeAudioSystem() : world_(std::make_shared<World>()) {}
FakeAudioSystem::~FakeAudioSystem() = default;

void FakeAudioSystem::add_endpoint(FakeEndpoint endpoint) {
  std::lock_guard lock(world_->mutex);
  world_->endpoints.push_back(std::move(endpoint));
}

void FakeAudioSystem::remove_endpoint(const std::string& id) {
  std::lock_guard lock(world_->mutex);
  // Streams on this id are failed for good: adding the endpoint again does not revive them, and a
  // client must be activated and initialized anew.
  std::erase_if(world_->endpoints, [&](const auto& e) { return e.id == id; });
  for (auto& stream : world_->streams) {
    if (stream->key == id) stream->failure = gone();
  }
}

void FakeAudioSystem::set_default(DataFlow flow, std::optional<std::string> id) {
  std::lock_guard lock(world_->mutex);
  if (id) {
    world_->defaults[flow] = *id;
  } else {
    world_->defaults.erase(flow);
  }
}

void FakeAudioSystem::set_enumerator_result(HResult result) {
  std::lock_guard lock(world_->mutex);
  world_->enumerator_result = std::move(result);
}

void FakeAudioSystem::feed(const std::string& endpoint_id, FakePacket packet) {
  std::lock_guard lock(world_->mutex);
  for (auto& stream : world_->streams) {
    // Each matching open stream gets its own copy, whether or not start() was called on its
    // client.
    if (stream->key == endpoint_id && stream->open) stream->packets.push_back(packet);
  }
}

void FakeAudioSystem::feed_process(std::uint32_t pid, FakePacket packet) { feed(process_key(pid), std::move(packet)); }

void FakeAudioSystem::set_activation(FakeActivation mode, HResult activation_result) {
  std::lock_guard lock(world_->mutex);
  world_->activation_mode = mode;
  world_->activation_result = std::move(activation_result);
}

int FakeAudioSystem::streams_started(const std::string& endpoint_id) const {
  std::lock_guard lock(world_->mutex);
  auto it = world_->started.find(endpoint_id);
  return it == world_->started.end() ? 0 : it->second;
}

int FakeAudioSystem::open_streams(const std::string& endpoint_id) const {
  std::lock_guard lock(world_->mutex);
  return static_cast<int>(std::count_if(world_->streams.begin(), world_->streams.end(), [&](const auto& s) {
    return s->key == endpoint_id && s->open;
  }));
}

std::vector<std::uint32_t> FakeAudioSystem::activations() const {
  std::lock_guard lock(world_->mutex);
  return world_->activations;
}

HResult FakeAudioSystem::create_device_enumerator(std::unique_ptr<DeviceEnumerator>& enumerator) {
  std::lock_guard lock(world_->mutex);
  // Checked only on creation; enumerators handed out earlier keep working.
  if (world_->enumerator_result.failed()) return world_->enumerator_result;
  enumerator = std::make_unique<FakeEnumerator>(world_);
  return {};
}

HResult FakeAudioSystem::activate_process_loopback(std::uint32_t pid, ProcessLoopbackMode,
                                                   std::function<void()> on_completed,
                                                   std::shared_ptr<LoopbackActivation>& activation) {
  FakeActivation mode;
  HResult result;
  {
    std::lock_guard lock(world_->mutex);
    // Recorded before the outcome is chosen, so failed and never-completing activations are listed
    // too, repeats included.
    world_->activations.push_back(pid);
    mode = world_->activation_mode;
    result = world_->activation_result;
  }
  // The request itself succeeds, but on_completed is not called and asking for the result fails.
  if (mode == FakeActivation::Never) {
    activation = std::make_shared<FakeActivationResult>(false, HResult{}, nullptr);
    return {};
  }
  std::unique_ptr<AudioClient> client;
  // Built with the Render flow, so initialize() demands the loopback flag here as well. On a
  // failed result the client stays null.
  if (result.succeeded()) client = std::make_unique<FakeClient>(world_, process_key(pid), DataFlow::Render, WaveFormat{});
  activation = std::make_shared<FakeActivationResult>(true, result, std::move(client));
  // Runs on the caller's thread before this function returns. The activation is assigned first so
  // that the callback can already read the result through it. A failed activation is reported
  // there too, while the return value stays a success.
  on_completed();
  return {};
}

}  // namespace pelko::platform::fake
