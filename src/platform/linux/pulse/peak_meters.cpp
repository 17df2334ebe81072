/*
 * Measures the current peak level of PulseAudio sources or of single sink inputs. The first peak()
 * call for a target opens a small peak-detect record stream, which stays in streams_ for later
 * calls. on_read fills the stream's history on the main loop's thread and signals the connection,
 * which wakes a peak() call waiting for a first value. A repeating timer closes streams that
 * nobody reads any more. Callers and the main loop's thread share streams_, so peak() must run
 * with the connection's lock held.
 */
#include "platform/linux/pulse/peak_meters.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <pulse/rtclock.h>

namespace pelko::platform::pulse {
namespace {

constexpr pa_usec_t kKeepAliveUs = 5'000'000;   // a meter unread this long is closed
constexpr pa_usec_t kRecentUs = 100'000;        // the window a peak is taken over
constexpr pa_usec_t kFirstValueWaitUs = 150'000;
constexpr std::uint32_t kPeakRate = 50;         // peak values per second

// Guards the g_meters pointer alone; the streams inside are covered by the connection's lock.
std::mutex g_meters_mutex;
std::shared_ptr<PeakMeters> g_meters;  // kept, so meters outlive the poll that opened them

}  // namespace

// One peak-detect stream: every sample it delivers is the peak of the last 1/kPeakRate s.
class PeakMeters::Stream {
 public:
  // Takes over the reference from pa_stream_new, which the destructor gives back.
  Stream(Connection& connection, pa_stream* stream) : connection_(connection), stream_(stream) {
    opened_at = last_read = pa_rtclock_now();
  }
  ~Stream() {  // with the lock held, or on the main loop's thread
    // The callbacks go first, because disconnecting changes the state and on_read holds a pointer
    // to this object.
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    if (pa_stream_get_state(stream_) != PA_STREAM_UNCONNECTED) pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
  }

  static void on_read(pa_stream* s, std::size_t, void* self_ptr) {
    auto* self = static_cast<Stream*>(self_ptr);
    const void* data = nullptr;
    std::size_t size = 0;
    while (pa_stream_readable_size(s) > 0 && pa_stream_peek(s, &data, &size) == 0 && size > 0) {
      // Null data with a size above zero is a hole in the recording. It has no values, but must
      // still be dropped or the loop would not move on.
      if (data) {
        const auto* values = static_cast<const float*>(data);
        for (std::size_t i = 0; i < size / sizeof(float); ++i) self->record(values[i]);
      }
      pa_stream_drop(s);
    }
    self->connection_.signal();
  }

  void record(float value) {
    // A ring: next_ counts all samples so far, so the 17th (next_ is 16) overwrites slot 0.
    history_[next_ % history_.size()] = {value, pa_rtclock_now()};
    ++next_;
  }
  bool has_value() const { return next_ > 0; }
  float recent_peak(pa_usec_t now) const {
    float peak = 0.0f;
    // Until the ring has filled, just the first next_ slots hold samples. At 50 values per second
    // the 16 slots span 320 ms, well over the 100 ms window.
    for (std::size_t i = 0; i < std::min(next_, history_.size()); ++i) {
      if (history_[i].at + kRecentUs >= now) peak = std::max(peak, history_[i].value);
    }
    return peak;
  }
  bool alive() const { return pa_stream_get_state(stream_) == PA_STREAM_READY; }
  std::uint32_t index() const { return pa_stream_get_index(stream_); }

  pa_usec_t opened_at;
  pa_usec_t last_read;

 private:
  struct Sample {
    float value = 0.0f;
    pa_usec_t at = 0;
  };
  Connection& connection_;
  pa_stream* stream_;
  std::array<Sample, 16> history_{};
  std::size_t next_ = 0;
};

std::shared_ptr<PeakMeters> PeakMeters::for_connection(const std::shared_ptr<Connection>& connection) {
  std::lock_guard guard(g_meters_mutex);
  // A new connection gets a new set of meters; whoever still holds the old set keeps it alive
  // until they let go.
  if (!g_meters || g_meters->connection_ != connection) g_meters.reset(new PeakMeters(connection));
  return g_meters;
}

PeakMeters::PeakMeters(std::shared_ptr<Connection> connection) : connection_(std::move(connection)) {}

PeakMeters::~PeakMeters() {
  Connection::Lock lock(*connection_);
  if (reap_timer_) pa_threaded_mainloop_get_api(connection_->loop())->time_free(reap_timer_);
  // Cleared here, while the lock is held: left to the member's own destruction, the streams would
  // close after the lock was released.
  streams_.clear();
}

HResult PeakMeters::peak(const MeterTarget& target, float& value) {
  value = 0.0f;
  auto found = streams_.find(target);
  // A stream that failed or was ended by the server is replaced within the same call.
  if (found != streams_.end() && !found->second->alive()) {
    streams_.erase(found);
    found = streams_.end();
  }
  if (found == streams_.end()) {
    pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, kPeakRate, 1};
    pa_stream* raw = pa_stream_new(connection_->context(), "Pelko level meter", &spec, nullptr);
    if (!raw) return {hr::kFail, connection_->last_error()};
    auto stream = std::make_unique<Stream>(*connection_, raw);
    pa_stream_set_state_callback(
        raw, [](pa_stream*, void* c) { static_cast<Connection*>(c)->signal(); }, connection_.get());
    pa_stream_set_read_callback(raw, &Stream::on_read, stream.get());
    // Has to come before the stream connects. It narrows the recording from the whole source to
    // that one sink input.
    if (target.monitor_sink_input && pa_stream_set_monitor_stream(raw, *target.monitor_sink_input) < 0) {
      return {hr::kFail, connection_->last_error()};
    }
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    // Asks for fragments of one value, so peaks arrive one by one instead of in batches.
    attr.fragsize = sizeof(float);
    auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_PEAK_DETECT | PA_STREAM_ADJUST_LATENCY |
                                                PA_STREAM_DONT_MOVE | PA_STREAM_DONT_INHIBIT_AUTO_SUSPEND);
    if (pa_stream_connect_record(raw, target.source.c_str(), &attr, flags) < 0) {
      // On this and the other early returns, the unique_ptr closes the unfinished stream; it joins
      // streams_ once it is ready.
      return {hr::kAudioDeviceInvalidated, connection_->last_error()};
    }
    while (pa_stream_get_state(raw) == PA_STREAM_CREATING && connection_->healthy()) connection_->wait_for_event();
    if (!stream->alive()) return {hr::kAudioDeviceInvalidated, connection_->last_error()};
    found = streams_.emplace(target, std::move(stream)).first;
    if (!reap_timer_) {
      // One timer serves all streams. It is created again here after on_reap_timer has let it go.
      reap_timer_ = pa_context_rttime_new(connection_->context(), pa_rtclock_now() + 1'000'000, &on_reap_timer, this);
    }
  }
  Stream& stream = *found->second;
  // A meter that was just opened has nothing yet; give it a moment so the first poll shows
  // sound that is playing. The timer wakes the wait even when no data comes.
  if (!stream.has_value()) {
    // Counted from the opening, so a target that sends nothing delays the polls of its first 150
    // ms and not the later ones.
    pa_usec_t deadline = stream.opened_at + kFirstValueWaitUs;
    pa_time_event* wake = pa_context_rttime_new(
        connection_->context(), deadline,
        [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* c) {
          static_cast<Connection*>(c)->signal();
        },
        connection_.get());
    while (!stream.has_value() && pa_rtclock_now() < deadline && stream.alive()) connection_->wait_for_event();
    if (wake) pa_threaded_mainloop_get_api(connection_->loop())->time_free(wake);
  }
  pa_usec_t now = pa_rtclock_now();
  // Each poll renews the stream's lease; reap() closes it after more than 5 s without one.
  stream.last_read = now;
  value = stream.recent_peak(now);
  return {};
}

std::set<std::uint32_t> PeakMeters::stream_indices() const {
  std::set<std::uint32_t> indices;
  for (const auto& [target, stream] : streams_) indices.insert(stream->index());
  return indices;
}

void PeakMeters::reap() {
  pa_usec_t now = pa_rtclock_now();
  std::erase_if(streams_, [&](const auto& entry) {
    return !entry.second->alive() || entry.second->last_read + kKeepAliveUs < now;
  });
}

void PeakMeters::on_reap_timer(pa_mainloop_api* api, pa_time_event* event, const struct timeval*, void* self_ptr) {
  auto* self = static_cast<PeakMeters*>(self_ptr);
  self->reap();
  if (self->streams_.empty()) {
    api->time_free(event);
    // Cleared so that the destructor does not free the event again and the next opened stream
    // starts a new timer.
    self->reap_timer_ = nullptr;
  } else {
    // A time event fires once, so it has to be set again for the next second.
    pa_context_rttime_restart(self->connection_->context(), event, pa_rtclock_now() + 1'000'000);
  }
}

}  // namespace pelko::platform::pulse
