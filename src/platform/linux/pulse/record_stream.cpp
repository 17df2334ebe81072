#include "platform/linux/pulse/record_stream.h"

#include <cstring>

namespace pelko::platform::pulse {

std::uint32_t bytes_for_ms(const pa_sample_spec& spec, std::uint32_t ms) {
  return static_cast<std::uint32_t>(pa_usec_to_bytes(static_cast<pa_usec_t>(ms) * 1000, &spec));
}

std::unique_ptr<RecordStream> RecordStream::open(std::shared_ptr<Connection> connection,
                                                 const RecordOptions& options, std::string& error) {
  pa_channel_map map;
  pa_channel_map_init_extend(&map, options.spec.channels, PA_CHANNEL_MAP_DEFAULT);
  pa_stream* stream = pa_stream_new(connection->context(), "Pelko capture", &options.spec, &map);
  if (!stream) {
    error = connection->last_error();
    return nullptr;
  }
  std::unique_ptr<RecordStream> self(
      new RecordStream(connection, stream, options.spec));
  pa_stream_set_state_callback(
      stream, [](pa_stream*, void* c) { static_cast<Connection*>(c)->signal(); }, connection.get());
  if (options.monitor_sink_input && pa_stream_set_monitor_stream(stream, *options.monitor_sink_input) < 0) {
    error = connection->last_error();
    return nullptr;
  }
  pa_buffer_attr attr{};
  attr.maxlength = options.max_bytes;
  attr.fragsize = options.fragment_bytes;
  attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
  // The server's timing, kept up to date and interpolated, stamps the sound.
  const auto flags = static_cast<pa_stream_flags_t>(options.flags | PA_STREAM_INTERPOLATE_TIMING |
                                                    PA_STREAM_AUTO_TIMING_UPDATE);
  if (pa_stream_connect_record(stream, options.source.empty() ? nullptr : options.source.c_str(), &attr, flags) < 0) {
    error = connection->last_error();
    return nullptr;
  }
  for (;;) {
    pa_stream_state_t state = pa_stream_get_state(stream);
    if (state == PA_STREAM_READY) return self;
    if (!PA_STREAM_IS_GOOD(state) || !connection->healthy()) {
      error = connection->last_error();
      return nullptr;
    }
    connection->wait_for_event();
  }
}

RecordStream::~RecordStream() {
  Connection::Lock lock(*connection_);
  pa_stream_set_state_callback(stream_, nullptr, nullptr);
  if (pa_stream_get_state(stream_) != PA_STREAM_UNCONNECTED) pa_stream_disconnect(stream_);
  pa_stream_unref(stream_);
}

bool RecordStream::alive() const {
  return connection_->healthy() && pa_stream_get_state(stream_) == PA_STREAM_READY;
}

bool RecordStream::pull() {
  if (!alive()) return false;
  const std::size_t first_new = fragments_.size();
  while (pa_stream_readable_size(stream_) > 0) {
    const void* data = nullptr;
    std::size_t size = 0;
    if (pa_stream_peek(stream_, &data, &size) < 0) return false;
    if (size == 0) break;
    if (!data) {
      fragments_.push_back({{}, static_cast<std::uint32_t>(size / frame_bytes_), {}});
    } else {
      std::vector<std::byte> bytes = std::move(carry_);
      carry_.clear();
      const auto* begin = static_cast<const std::byte*>(data);
      bytes.insert(bytes.end(), begin, begin + size);
      std::size_t whole = bytes.size() / frame_bytes_ * frame_bytes_;
      carry_.assign(bytes.begin() + static_cast<std::ptrdiff_t>(whole), bytes.end());
      bytes.resize(whole);
      if (whole > 0) fragments_.push_back({std::move(bytes), static_cast<std::uint32_t>(whole / frame_bytes_), {}});
    }
    pa_stream_drop(stream_);
  }
  std::uint64_t frames = 0;
  for (std::size_t i = first_new; i < fragments_.size(); ++i) frames += fragments_[i].frames;
  if (frames == 0) return true;
  const auto now = std::chrono::steady_clock::now();
  auto at = capture_clock_.arrived(frames, now);
  // The server knows when the last frame read was recorded, or for a sink's monitor when it is
  // played: the monitor hands out the sound as the sink renders it, ahead of its playing by the
  // sink's latency. Arrival alone would stamp a monitor's sound that much early.
  // Its figure holds only from a timing report taken once sound flowed: one from before that
  // (the first, taken as the stream connects) runs its clock on from the connecting, up to
  // 0.6 s ahead of the sound; and the stream's clock, kept from running backwards, would then
  // stand still on that figure for as long. Until then, arrival stamps the sound.
  const pa_timing_info* timing = pa_stream_get_timing_info(stream_);
  pa_usec_t latency = 0;
  int negative = 0;
  if (timing && !timing->write_index_corrupt && timing->write_index > 0 &&
      pa_stream_get_latency(stream_, &latency, &negative) == 0) {
    const auto since = std::chrono::microseconds(latency);
    at = (negative ? now + since : now - since) - capture_clock_.duration_of(frames);
  }
  for (std::size_t i = first_new; i < fragments_.size(); ++i) {
    fragments_[i].captured_at = at;
    at += capture_clock_.duration_of(fragments_[i].frames);
  }
  return true;
}

bool RecordStream::set_corked(bool corked) {
  return connection_->wait(pa_stream_cork(
      stream_, corked ? 1 : 0, [](pa_stream*, int, void* c) { static_cast<Connection*>(c)->signal(); },
      connection_.get()));
}

std::uint32_t RecordStream::index() const { return pa_stream_get_index(stream_); }

}  // namespace pelko::platform::pulse
