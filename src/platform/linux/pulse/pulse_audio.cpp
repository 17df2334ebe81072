// The audio system on PulseAudio (or PipeWire's PulseAudio server). Sinks are the render
// endpoints and sources that are not monitors the capture endpoints; endpoint ids are the
// sink and source names, friendly names their descriptions. Loopback of a render endpoint
// records the sink's monitor. Process loopback records, through monitor streams, every sink
// input whose application.process.id is the target or one of its descendants, and mixes them.
// Audio sessions are the sink inputs of a sink.
#include <pulse/rtclock.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "platform/audio.h"
#include "platform/linux/pulse/peak_meters.h"
#include "platform/linux/pulse/pulse_connection.h"
#include "platform/linux/pulse/record_stream.h"

namespace pelko::platform {
namespace {

using pulse::Connection;
using pulse::MeterTarget;
using pulse::PeakMeters;
using pulse::RecordOptions;
using pulse::RecordStream;

HResult not_running() { return {hr::kAudioServiceNotRunning, "the PulseAudio server cannot be reached"}; }

// What the endpoint code needs of a sink or capture source, looked up by name.
struct EndpointRecord {
  DataFlow flow = DataFlow::Render;
  std::uint32_t index = PA_INVALID_INDEX;
  std::string name;
  std::string description;
  pa_sample_spec spec{};
  std::string record_source;  // what a capture of this endpoint records: the sink's monitor or the source
};

// Looks the name up in a fresh list each time, so the caller must hold the connection's lock. A
// list that cannot be fetched and a name that is not in it both give nullopt. Only the Capture
// branch filters monitors, so the monitor of a sink is never found as an endpoint of its own.
std::optional<EndpointRecord> find_endpoint(Connection& c, DataFlow flow, const std::string& name) {
  if (flow == DataFlow::Render) {
    auto sinks = c.sinks();
    if (!sinks) return std::nullopt;
    for (const auto& s : *sinks) {
      if (s.name == name) return EndpointRecord{flow, s.index, s.name, s.description, s.spec, s.monitor_source_name};
    }
  } else {
    auto sources = c.sources();
    if (!sources) return std::nullopt;
    for (const auto& s : *sources) {
      if (s.name == name && !s.is_monitor) return EndpointRecord{flow, s.index, s.name, s.description, s.spec, s.name};
    }
  }
  return std::nullopt;
}

// For an endpoint object that was handed out and whose device can no longer be looked up. The
// enumerator answers hr::kNotFound instead when an id or default matches nothing.
HResult missing_endpoint(const std::string& name) { return {hr::kAudioDeviceInvalidated, "no endpoint " + name}; }

// Rate and channel count are kept as they are and only the sample layout is mapped.
// sample_spec_of() accepts each layout chosen here, so a caller may pass the mix format straight
// back to initialize().
WaveFormat wave_format_of(const pa_sample_spec& spec) {
  WaveFormat f;
  f.channels = spec.channels;
  f.samples_per_sec = spec.rate;
  switch (spec.format) {
    case PA_SAMPLE_S16LE: f.format_tag = WaveFormat::kTagPcm; f.bits_per_sample = 16; break;
    case PA_SAMPLE_S32LE: f.format_tag = WaveFormat::kTagPcm; f.bits_per_sample = 32; break;
    case PA_SAMPLE_FLOAT32LE: f.format_tag = WaveFormat::kTagIeeeFloat; f.bits_per_sample = 32; break;
    default:  // any other layout is delivered as float, converted by the server
      f.format_tag = WaveFormat::kTagExtensible;
      f.subformat_float = true;
      f.bits_per_sample = 32;
  }
  return f;
}

// Maps a requested format to one of three sample layouts, or to nullopt. 24-bit PCM, for example,
// matches none of the three tests, keeps PA_SAMPLE_INVALID and is rejected by
// pa_sample_spec_valid().
std::optional<pa_sample_spec> sample_spec_of(const WaveFormat& f) {
  bool is_float = f.format_tag == WaveFormat::kTagIeeeFloat ||
                  (f.format_tag == WaveFormat::kTagExtensible && f.subformat_float);
  bool is_int = f.format_tag == WaveFormat::kTagPcm || (f.format_tag == WaveFormat::kTagExtensible && !f.subformat_float);
  pa_sample_spec spec{PA_SAMPLE_INVALID, f.samples_per_sec, static_cast<std::uint8_t>(f.channels)};
  if (is_float && f.bits_per_sample == 32) spec.format = PA_SAMPLE_FLOAT32LE;
  if (is_int && f.bits_per_sample == 16) spec.format = PA_SAMPLE_S16LE;
  if (is_int && f.bits_per_sample == 32) spec.format = PA_SAMPLE_S32LE;
  // The channel range is tested on the caller's own count, not on spec, because the cast to 8 bits
  // above would turn 258 channels into a valid-looking 2.
  if (f.channels == 0 || f.channels > PA_CHANNELS_MAX || !pa_sample_spec_valid(&spec)) return std::nullopt;
  return spec;
}

// Shared by endpoint capture and process loopback. The flags leave the stream corked, so a caller
// that wants data at once has to replace them, as ProcessLoopbackClient::refresh() does.
RecordOptions record_options(const std::string& source, const pa_sample_spec& spec, std::int64_t buffer_duration) {
  RecordOptions o;
  o.source = source;
  o.spec = spec;
  // Dividing by 10'000 turns units of 100 ns into milliseconds. The clamp comes before the
  // narrowing cast, so a negative or huge duration cannot wrap: 0 becomes 20 ms and 100'000'000
  // (10 s) becomes 2'000 ms.
  auto buffer_ms = static_cast<std::uint32_t>(std::clamp<std::int64_t>(buffer_duration / 10'000, 20, 2'000));
  o.fragment_bytes = pulse::bytes_for_ms(spec, 10);
  // Room for twice the requested buffer, but at least 200 ms: a request of 1'000'000 (100 ms)
  // gives 200 ms, one of 20 ms also gives 200 ms, and one of 500 ms gives 1'000 ms.
  o.max_bytes = pulse::bytes_for_ms(spec, std::max<std::uint32_t>(buffer_ms * 2, 200));
  o.flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE | PA_STREAM_START_CORKED);
  return o;
}

// ---- capture of one record stream ----

struct StreamState {
  // Shared by EndpointClient and the capture clients it hands out, so a capture client stays
  // usable after its EndpointClient is gone. The connection is declared before the stream so that
  // the stream is destroyed first.
  std::shared_ptr<Connection> connection;
  std::unique_ptr<RecordStream> stream;
  bool holding = false;  // a packet was handed out and not yet released
};

class StreamCaptureClient final : public AudioCaptureClient {
 public:
  explicit StreamCaptureClient(std::shared_ptr<StreamState> state) : state_(std::move(state)) {}

  // The call that moves arrived data into the fragment queue; get_buffer() does not pull by
  // itself. Zero frames with a success result means that nothing has arrived yet, while a failed
  // pull means the stream is lost.
  HResult next_packet_size(std::uint32_t& frames) override {
    frames = 0;
    Connection::Lock lock(*state_->connection);
    if (!state_->stream->pull()) return {hr::kAudioDeviceInvalidated, "the stream's device is gone"};
    auto& fragments = state_->stream->fragments();
    if (!fragments.empty()) frames = fragments.front().frames;
    return {};
  }

  HResult get_buffer(CapturePacket& packet) override {
    packet = {};
    Connection::Lock lock(*state_->connection);
    // One packet at a time: a second get_buffer() before release_buffer() is refused, since both
    // would hand out the same front fragment.
    if (state_->holding) return hr::kAudioOutOfOrder;
    if (!state_->stream->alive()) return {hr::kAudioDeviceInvalidated, "the stream's device is gone"};
    auto& fragments = state_->stream->fragments();
    if (fragments.empty()) return hr::kAudioBufferEmpty;
    const auto& front = fragments.front();
    packet.frames = front.frames;
    // The packet borrows the fragment's memory, which stays in the queue until release_buffer()
    // pops it, so the caller must not use the pointer after that. A fragment with frames but no
    // bytes stands for silence and is passed on as a null pointer with the silent flag.
    packet.data = front.bytes.empty() ? nullptr : front.bytes.data();
    packet.flags = front.bytes.empty() ? kBufferFlagSilent : 0;
    packet.age = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - front.captured_at);
    state_->holding = true;
    return {};
  }

  // A packet is released whole or not at all. Releasing 0 frames gives it back unread, and the
  // next get_buffer() returns it again. Any other count than the packet's own is refused with the
  // packet still held, so the caller can release again with the right count.
  HResult release_buffer(std::uint32_t frames) override {
    Connection::Lock lock(*state_->connection);
    if (!state_->holding) return frames == 0 ? HResult{} : HResult{hr::kAudioOutOfOrder};
    auto& fragments = state_->stream->fragments();
    if (frames != 0 && frames != fragments.front().frames) return hr::kAudioInvalidSize;
    if (frames != 0) fragments.pop_front();
    state_->holding = false;
    return {};
  }

 private:
  std::shared_ptr<StreamState> state_;
};

// Record-only client of one endpoint. It works on the EndpointRecord copied at activation, so
// later changes of the device's format or description do not show here.
class EndpointClient final : public AudioClient {
 public:
  EndpointClient(std::shared_ptr<Connection> connection, EndpointRecord endpoint)
      : endpoint_(std::move(endpoint)), state_(std::make_shared<StreamState>()) {
    state_->connection = std::move(connection);
  }

  HResult mix_format(WaveFormat& format) override {
    format = wave_format_of(endpoint_.spec);
    return {};
  }

  HResult initialize(std::uint32_t flags, std::int64_t buffer_duration, const WaveFormat& format) override {
    if (state_->stream) return hr::kAudioAlreadyInitialized;
    bool loopback = (flags & kStreamFlagLoopback) != 0;
    // The loopback flag must be set for a render endpoint and clear for a capture endpoint; both
    // mismatches are refused. A render endpoint therefore cannot be opened for playback through
    // this client.
    if (loopback != (endpoint_.flow == DataFlow::Render)) return hr::kAudioWrongEndpointType;
    auto spec = sample_spec_of(format);
    if (!spec) return hr::kAudioUnsupportedFormat;
    Connection::Lock lock(*state_->connection);
    std::string error;
    // The stream is opened corked, so no sound is recorded until start(). If opening fails the
    // pointer stays null, which lets initialize() be tried again and keeps the other calls
    // answering kAudioNotInitialized.
    state_->stream = RecordStream::open(state_->connection, record_options(endpoint_.record_source, *spec,
                                                                           buffer_duration), error);
    if (!state_->stream) return {hr::kAudioDeviceInvalidated, error};
    return {};
  }

  HResult capture_client(std::unique_ptr<AudioCaptureClient>& client) override {
    if (!state_->stream) return hr::kAudioNotInitialized;
    client = std::make_unique<StreamCaptureClient>(state_);
    return {};
  }

  HResult start() override { return set_corked(false); }
  HResult stop() override { return set_corked(true); }

 private:
  // Starting and stopping only uncork and cork the one stream. It stays open in between, so
  // start() after stop() needs no new initialize().
  HResult set_corked(bool corked) {
    if (!state_->stream) return hr::kAudioNotInitialized;
    Connection::Lock lock(*state_->connection);
    if (!state_->stream->set_corked(corked)) return {hr::kAudioDeviceInvalidated, state_->connection->last_error()};
    return {};
  }

  EndpointRecord endpoint_;
  std::shared_ptr<StreamState> state_;
};

// ---- capture of a process tree ----

std::optional<std::uint32_t> parent_of(std::uint32_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return std::nullopt;
  // For the line "42 (a) b) S 7 ..." the last parenthesis is the one before " S 7", so the state
  // reads as S and the parent as 7. Searching for the first one would leave "b)" to be taken for
  // the state.
  auto close = line.rfind(')');  // the command name may hold blanks and parentheses
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(line.substr(close + 1));
  std::string state;
  std::uint32_t ppid = 0;
  if (!(rest >> state >> ppid)) return std::nullopt;
  return ppid;
}

// Walks from pid up through its parents until it meets root: with root 100, a process 300 whose
// parent is 200, itself a child of 100, is found on the third round. If a process on the way has
// exited and its entry cannot be read, the answer is false.
bool in_process_tree(std::uint32_t pid, std::uint32_t root) {
  // The bound ends the walk even if parents change while they are being read one by one. The walk
  // stops at process 1 or 0, which have no parent worth following.
  for (int depth = 0; depth < 64 && pid > 1; ++depth) {
    if (pid == root) return true;
    auto parent = parent_of(pid);
    if (!parent) return false;
    pid = *parent;
  }
  // Still needed after the loop: with root 1 the loop ends as soon as pid reaches 1, before
  // comparing it.
  return pid == root;
}

// Records every sink input of the target tree and sums them into packets of 48 kHz stereo float.
class ProcessLoopbackClient final : public AudioClient, public AudioCaptureClient {
 public:
  ProcessLoopbackClient(std::shared_ptr<Connection> connection, std::uint32_t pid, ProcessLoopbackMode mode)
      : connection_(std::move(connection)), pid_(pid), mode_(mode) {}
  ~ProcessLoopbackClient() override {
    Connection::Lock lock(*connection_);
    // Destroys the record streams while the lock is held. Left to the implicit member destruction,
    // they would be closed after the lock had been released at the end of this body.
    members_.clear();
  }

  HResult mix_format(WaveFormat& format) override {
    format = WaveFormat{};
    return {};
  }

  HResult initialize(std::uint32_t flags, std::int64_t, const WaveFormat& format) override {
    if (initialized_) return hr::kAudioAlreadyInitialized;
    if ((flags & kStreamFlagLoopback) == 0) return hr::kAudioWrongEndpointType;
    auto spec = sample_spec_of(format);
    // Only this one format is accepted because refresh() opens every member with the same spec,
    // which lets mix_packet() add samples without converting them. The buffer duration is ignored;
    // members use a fixed one.
    if (!spec || spec->format != PA_SAMPLE_FLOAT32LE || spec->channels != 2 || spec->rate != 48000) {
      return hr::kAudioUnsupportedFormat;
    }
    initialized_ = true;
    return {};
  }

  HResult capture_client(std::unique_ptr<AudioCaptureClient>& client) override {
    if (!initialized_) return hr::kAudioNotInitialized;
    // Both interfaces are one object here; the capture client handed out forwards to it.
    struct Forward final : AudioCaptureClient {
      // Holds a plain reference, unlike StreamCaptureClient with its shared state: the
      // ProcessLoopbackClient must outlive every capture client it hands out.
      explicit Forward(ProcessLoopbackClient& o) : owner(o) {}
      HResult next_packet_size(std::uint32_t& f) override { return owner.next_packet_size(f); }
      HResult get_buffer(CapturePacket& p) override { return owner.get_buffer(p); }
      HResult release_buffer(std::uint32_t f) override { return owner.release_buffer(f); }
      ProcessLoopbackClient& owner;
    };
    client = std::make_unique<Forward>(*this);
    return {};
  }

  HResult start() override {
    if (!initialized_) return hr::kAudioNotInitialized;
    Connection::Lock lock(*connection_);
    if (!connection_->healthy()) return not_running();
    started_ = true;
    // Opens the streams already playing right away instead of at the first poll. Finding none is
    // no error, as later refreshes pick up new ones.
    refresh();
    return {};
  }

  HResult stop() override {
    Connection::Lock lock(*connection_);
    started_ = false;
    // Closes the streams along with their samples that were not yet mixed; start() opens new ones.
    members_.clear();
    return {};
  }

  // Drives the whole client: following the tree and mixing both happen only in this call, so the
  // caller has to poll it regularly. Once the lists show a new stream, it is picked up at the
  // first poll after the current 250 ms interval.
  HResult next_packet_size(std::uint32_t& frames) override {
    frames = 0;
    Connection::Lock lock(*connection_);
    if (!connection_->healthy()) return {hr::kAudioDeviceInvalidated, "the PulseAudio server went away"};
    if (!started_) return {};
    if (pa_rtclock_now() >= next_refresh_) refresh();
    // A new packet is mixed only when the last one has been released in full, so the memory handed
    // out by get_buffer() is not overwritten while the caller reads it. Until then, repeated calls
    // report the same packet.
    if (packet_.empty()) mix_packet();
    // Samples are interleaved stereo, two floats to a frame: 960 floats are 480 frames.
    frames = static_cast<std::uint32_t>(packet_.size() / 2);
    return {};
  }

  HResult get_buffer(CapturePacket& packet) override {
    packet = {};
    if (holding_) return hr::kAudioOutOfOrder;
    if (packet_.empty()) return hr::kAudioBufferEmpty;
    packet.data = reinterpret_cast<const std::byte*>(packet_.data());
    packet.frames = static_cast<std::uint32_t>(packet_.size() / 2);
    holding_ = true;
    return {};
  }

  // Same contract as StreamCaptureClient::release_buffer(): the whole packet, or 0 to keep it for
  // the next get_buffer(). Clearing packet_ is what allows the next mix.
  HResult release_buffer(std::uint32_t frames) override {
    if (!holding_) return frames == 0 ? HResult{} : HResult{hr::kAudioOutOfOrder};
    if (frames != 0 && frames != packet_.size() / 2) return hr::kAudioInvalidSize;
    if (frames != 0) packet_.clear();
    holding_ = false;
    return {};
  }

 private:
  struct Member {
    std::unique_ptr<RecordStream> stream;
    std::vector<float> samples;  // delivered and not yet mixed
    // Time of the last delivery, or of opening while nothing has been delivered; mix_packet()
    // measures the quiet time from it.
    pa_usec_t last_data = 0;
  };

  // With the lock held: follows the sink inputs of the tree as they come and go.
  void refresh() {
    // Set before the lists are requested, so that a failing request is repeated after 250 ms and
    // not at every poll.
    next_refresh_ = pa_rtclock_now() + 250'000;
    auto inputs = connection_->sink_inputs();
    auto sinks = connection_->sinks();
    if (!inputs || !sinks) return;
    std::map<std::uint32_t, std::string> monitor_of_sink;
    // Monitors are named by their index in decimal, which serves as a source name when the record
    // stream is opened.
    for (const auto& s : *sinks) monitor_of_sink[s.index] = std::to_string(s.monitor_source);
    // Runs before the loop that adds members, so an input that is still present but whose record
    // stream has died is dropped here and gets a new stream in the same pass.
    std::erase_if(members_, [&](const auto& m) {
      bool present = std::any_of(inputs->begin(), inputs->end(), [&](const auto& i) { return i.index == m.first; });
      return !present || !m.second.stream->alive();
    });
    for (const auto& input : *inputs) {
      // An input that names no process is skipped in both modes, since it cannot be placed inside
      // or outside the tree.
      if (!input.pid || members_.contains(input.index) || !monitor_of_sink.contains(input.sink)) continue;
      bool in_tree = in_process_tree(*input.pid, pid_);
      // Keeps an input when its place matches the mode: inside the tree when including it, outside
      // when excluding it. With the exclude mode, in_tree false equals the right side and the
      // input is recorded.
      if (in_tree != (mode_ == ProcessLoopbackMode::IncludeTargetProcessTree)) continue;
      RecordOptions options =
          record_options(monitor_of_sink[input.sink], pa_sample_spec{PA_SAMPLE_FLOAT32LE, 48000, 2}, 1'000'000);
      // Restricts the stream to this one input; without it the monitor would deliver everything
      // the sink plays, including other processes.
      options.monitor_sink_input = input.index;
      // Replaces the flags to leave out PA_STREAM_START_CORKED: members are never uncorked later
      // and have to run from the start.
      options.flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
      std::string error;
      auto stream = RecordStream::open(connection_, options, error);
      // Counting the opening as a delivery gives a new member 100 ms to produce its first samples.
      // An input whose stream could not be opened is not stored, so the next refresh tries it
      // again.
      if (stream) members_[input.index] = Member{std::move(stream), {}, pa_rtclock_now()};
    }
  }

  // With the lock held: sums what every member delivered into packet_. A member that has been
  // quiet for a while (a paused player) does not hold the others back.
  void mix_packet() {
    pa_usec_t now = pa_rtclock_now();
    // Floats that can be mixed now, the smallest amount among the members that count. With 960
    // floats from one and 480 from another, 480 are mixed and the first keeps its other 480 for
    // the next packet.
    std::size_t ready = 0;
    bool any = false;
    for (auto& [index, m] : members_) {
      m.stream->pull();
      for (auto& fragment : m.stream->fragments()) {
        if (fragment.bytes.empty()) {
          // Silence is written out as zeros, two per frame, to keep this member's samples in step
          // with the others.
          m.samples.insert(m.samples.end(), fragment.frames * 2, 0.0f);
        } else {
          const auto* f = reinterpret_cast<const float*>(fragment.bytes.data());
          m.samples.insert(m.samples.end(), f, f + fragment.frames * 2);
        }
        m.last_data = now;
      }
      // Only after the copy above, as the fragments own the bytes being read.
      m.stream->fragments().clear();
      // A member with no samples that delivered within the last 100 ms still counts and brings
      // ready down to 0, so the mix waits for it. After 100 ms it is passed over, but samples it
      // still has are mixed first.
      bool waiting_for = now - m.last_data < 100'000;
      if (!waiting_for && m.samples.empty()) continue;
      ready = any ? std::min(ready, m.samples.size()) : m.samples.size();
      any = true;
    }
    // packet_ stays empty, which next_packet_size() reports as 0 frames. Samples already gathered
    // stay with their members.
    if (!any || ready == 0) return;
    packet_.assign(ready, 0.0f);
    for (auto& [index, m] : members_) {
      // Members passed over above have no samples, so they take 0 and add nothing. The sums are
      // not limited: two members at 0.8 give 1.6.
      std::size_t take = std::min(ready, m.samples.size());
      for (std::size_t i = 0; i < take; ++i) packet_[i] += m.samples[i];
      m.samples.erase(m.samples.begin(), m.samples.begin() + static_cast<std::ptrdiff_t>(take));
    }
  }

  std::shared_ptr<Connection> connection_;
  std::uint32_t pid_;
  ProcessLoopbackMode mode_;
  bool initialized_ = false;
  bool started_ = false;
  pa_usec_t next_refresh_ = 0;
  std::map<std::uint32_t, Member> members_;  // by sink input index
  std::vector<float> packet_;                // the packet handed out next
  bool holding_ = false;
};

// Carries an outcome that was known when the object was made. The return value of result()
// concerns the call itself; whether the activation worked is in activation_result.
class CompletedActivation final : public LoopbackActivation {
 public:
  CompletedActivation(HResult result, std::unique_ptr<AudioClient> client)
      : result_(std::move(result)), client_(std::move(client)) {}
  HResult result(HResult& activation_result, std::unique_ptr<AudioClient>& client) override {
    activation_result = result_;
    // The client is handed over, so only the first call gets it; a later call repeats the result
    // with a null client.
    client = std::move(client_);
    return {};
  }

 private:
  HResult result_;
  std::unique_ptr<AudioClient> client_;
};

// ---- meters and sessions ----

class PulseMeter final : public PeakMeter {
 public:
  // A meter of a capture source reads only while some stream (other than the meters') records
  // from it, as a microphone's meter does.
  PulseMeter(std::shared_ptr<Connection> connection, MeterTarget target, std::optional<std::uint32_t> listened_source)
      : connection_(std::move(connection)), target_(std::move(target)), listened_source_(listened_source) {}

  HResult peak_value(float& peak) override {
    peak = 0.0f;
    auto meters = PeakMeters::for_connection(connection_);
    Connection::Lock lock(*connection_);
    if (!connection_->healthy()) return {hr::kAudioDeviceInvalidated, "the PulseAudio server went away"};
    // With nobody listening the peak is 0 with a success result, and meters->peak() is not called,
    // so no record stream is opened on the source just for the meter.
    if (listened_source_ && !has_listener(*meters)) return {};
    return meters->peak(target_, peak);
  }

 private:
  bool has_listener(const PeakMeters& meters) {
    auto outputs = connection_->source_outputs();
    if (!outputs) return false;
    // Without leaving out the meters' own streams, a meter opened once would count as a listener
    // and keep itself reading.
    auto own = meters.stream_indices();
    return std::any_of(outputs->begin(), outputs->end(), [&](const auto& o) {
      return o.source == *listened_source_ && !own.contains(o.index);
    });
  }

  std::shared_ptr<Connection> connection_;
  MeterTarget target_;
  std::optional<std::uint32_t> listened_source_;
};

// Works on a copy of the sink input taken when the session manager was made; the process id is
// answered from it without asking the server.
class PulseSession final : public AudioSession {
 public:
  PulseSession(std::shared_ptr<Connection> connection, pulse::SinkInputInfo input, std::uint32_t monitor_source)
      : connection_(std::move(connection)), input_(input), monitor_source_(monitor_source) {}
  HResult process_id(std::uint32_t& pid) override {
    if (!input_.pid) return {hr::kNotFound, "the stream names no process"};
    pid = *input_.pid;
    return {};
  }
  HResult meter(std::unique_ptr<PeakMeter>& meter) override {
    // The sink's monitor narrowed to this one input, so the peak is the session's own and not that
    // of the whole sink. No listener is required here.
    meter = std::make_unique<PulseMeter>(connection_, MeterTarget{std::to_string(monitor_source_), input_.index},
                                         std::nullopt);
    return {};
  }

 private:
  std::shared_ptr<Connection> connection_;
  pulse::SinkInputInfo input_;
  std::uint32_t monitor_source_;
};

// A fixed snapshot: the count and the indices stay consistent with each other while streams come
// and go. Seeing new streams takes a new manager from the endpoint.
class PulseSessionManager final : public AudioSessionManager {
 public:
  PulseSessionManager(std::shared_ptr<Connection> connection, std::vector<pulse::SinkInputInfo> inputs,
                      std::uint32_t monitor_source)
      : connection_(std::move(connection)), inputs_(std::move(inputs)), monitor_source_(monitor_source) {}
  HResult session_count(int& count) override {
    count = static_cast<int>(inputs_.size());
    return {};
  }
  HResult session(int index, std::unique_ptr<AudioSession>& session) override {
    if (index < 0 || static_cast<std::size_t>(index) >= inputs_.size()) return hr::kInvalidArg;
    session = std::make_unique<PulseSession>(connection_, inputs_[static_cast<std::size_t>(index)], monitor_source_);
    return {};
  }

 private:
  std::shared_ptr<Connection> connection_;
  std::vector<pulse::SinkInputInfo> inputs_;
  std::uint32_t monitor_source_;
};

// ---- endpoints and the enumerator ----

class PulseEndpoint final : public AudioEndpoint {
 public:
  PulseEndpoint(std::shared_ptr<Connection> connection, DataFlow flow, std::string name)
      : connection_(std::move(connection)), flow_(flow), name_(std::move(name)) {}

  HResult id(std::string& id) override {
    id = name_;
    return {};
  }

  HResult friendly_name(std::string& name) override {
    auto record = lookup();
    if (!record) return missing_endpoint(name_);
    name = record->description;
    return {};
  }

  HResult activate_client(std::unique_ptr<AudioClient>& client) override {
    auto record = lookup();
    if (!record) return missing_endpoint(name_);
    client = std::make_unique<EndpointClient>(connection_, std::move(*record));
    return {};
  }

  HResult activate_meter(std::unique_ptr<PeakMeter>& meter) override {
    auto record = lookup();
    if (!record) return missing_endpoint(name_);
    std::optional<std::uint32_t> listened;
    // Makes the meter of a capture endpoint depend on other listeners; a render endpoint leaves
    // this empty and is always read.
    if (flow_ == DataFlow::Capture) listened = record->index;
    meter = std::make_unique<PulseMeter>(connection_, MeterTarget{record->record_source, std::nullopt}, listened);
    return {};
  }

  HResult activate_session_manager(std::unique_ptr<AudioSessionManager>& manager) override {
    if (flow_ != DataFlow::Render) {
      // Capture endpoints succeed with an empty list. The monitor index 0 is never used, because
      // session() refuses every index of an empty list.
      manager = std::make_unique<PulseSessionManager>(connection_, std::vector<pulse::SinkInputInfo>{}, 0);
      return {};
    }
    // Takes the lock itself rather than calling lookup(), as the sinks and inputs are matched by
    // sink index and both lists are read under one hold of the lock.
    Connection::Lock lock(*connection_);
    auto sinks = connection_->sinks();
    auto inputs = connection_->sink_inputs();
    if (!sinks || !inputs) return {hr::kAudioDeviceInvalidated, connection_->last_error()};
    auto sink = std::find_if(sinks->begin(), sinks->end(), [&](const auto& s) { return s.name == name_; });
    if (sink == sinks->end()) return missing_endpoint(name_);
    std::erase_if(*inputs, [&](const auto& i) { return i.sink != sink->index; });
    manager = std::make_unique<PulseSessionManager>(connection_, std::move(*inputs), sink->monitor_source);
    return {};
  }

 private:
  // Returns a copy and releases the lock, so callers can use the record without holding it.
  std::optional<EndpointRecord> lookup() {
    Connection::Lock lock(*connection_);
    return find_endpoint(*connection_, flow_, name_);
  }

  std::shared_ptr<Connection> connection_;
  DataFlow flow_;
  std::string name_;
};

class PulseEnumerator final : public DeviceEnumerator {
 public:
  explicit PulseEnumerator(std::shared_ptr<Connection> connection) : connection_(std::move(connection)) {}

  HResult default_endpoint(DataFlow flow, std::unique_ptr<AudioEndpoint>& endpoint) override {
    Connection::Lock lock(*connection_);
    auto info = connection_->server_info();
    if (!info) return {hr::kAudioServiceNotRunning, connection_->last_error()};
    const std::string& name = flow == DataFlow::Render ? info->default_sink : info->default_source;
    // A default source that is a sink's monitor is no microphone.
    if (name.empty() || !find_endpoint(*connection_, flow, name)) return {hr::kNotFound, "no default endpoint"};
    endpoint = std::make_unique<PulseEndpoint>(connection_, flow, name);
    return {};
  }

  HResult endpoint(const std::string& id, std::unique_ptr<AudioEndpoint>& endpoint) override {
    Connection::Lock lock(*connection_);
    // Render is searched first, so if a sink and a source shared a name the id would resolve to
    // the sink.
    for (DataFlow flow : {DataFlow::Render, DataFlow::Capture}) {
      if (find_endpoint(*connection_, flow, id)) {
        endpoint = std::make_unique<PulseEndpoint>(connection_, flow, id);
        return {};
      }
    }
    return {hr::kNotFound, "no endpoint " + id};
  }

  HResult active_endpoints(DataFlow flow, std::vector<std::unique_ptr<AudioEndpoint>>& endpoints) override {
    // Cleared before anything can fail, so an error leaves an empty list and not the caller's old
    // entries.
    endpoints.clear();
    Connection::Lock lock(*connection_);
    std::vector<std::string> names;
    if (flow == DataFlow::Render) {
      auto sinks = connection_->sinks();
      if (!sinks) return {hr::kAudioServiceNotRunning, connection_->last_error()};
      for (const auto& s : *sinks) names.push_back(s.name);
    } else {
      auto sources = connection_->sources();
      if (!sources) return {hr::kAudioServiceNotRunning, connection_->last_error()};
      for (const auto& s : *sources) {
        if (!s.is_monitor) names.push_back(s.name);
      }
    }
    for (auto& name : names) endpoints.push_back(std::make_unique<PulseEndpoint>(connection_, flow, std::move(name)));
    return {};
  }

 private:
  std::shared_ptr<Connection> connection_;
};

// Holds no state. The connection acquired in each call is shared by the objects made from it, down
// to the clients and meters, and stays referenced as long as one of them lives.
class PulseAudioSystem final : public AudioSystem {
 public:
  HResult create_device_enumerator(std::unique_ptr<DeviceEnumerator>& enumerator) override {
    auto connection = Connection::acquire();
    if (!connection) return not_running();
    enumerator = std::make_unique<PulseEnumerator>(std::move(connection));
    return {};
  }

  // The tree's streams are followed for the life of the client, so the activation completes at
  // once, like a process loopback on a process that plays nothing yet.
  HResult activate_process_loopback(std::uint32_t pid, ProcessLoopbackMode mode, std::function<void()> on_completed,
                                    std::shared_ptr<LoopbackActivation>& activation) override {
    auto connection = Connection::acquire();
    if (connection) {
      activation = std::make_shared<CompletedActivation>(
          HResult{}, std::make_unique<ProcessLoopbackClient>(std::move(connection), pid, mode));
    } else {
      // A server that cannot be reached is reported through the activation's result, while this
      // call itself still succeeds.
      activation = std::make_shared<CompletedActivation>(not_running(), nullptr);
    }
    // Runs on the calling thread before this function returns. The activation is assigned first,
    // so the callback can already read it.
    if (on_completed) on_completed();
    return {};
  }
};

}  // namespace

AudioSystem& audio_system() {
  // Created on the first call, which C++ makes thread-safe for a local static, and shared by all
  // callers.
  static PulseAudioSystem system;
  return system;
}

}  // namespace pelko::platform
