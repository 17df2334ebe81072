#pragma once
// A PulseAudio record stream whose data is taken by polling: pull() moves what the server has
// delivered into whole-frame fragments that the caller consumes one at a time.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/pulse/arrival_clock.h"
#include "platform/linux/pulse/pulse_connection.h"

namespace pelko::platform::pulse {

struct RecordOptions {
  std::string source;                               // a source name, or an index in decimal
  std::optional<std::uint32_t> monitor_sink_input;  // record only this sink input's sound
  pa_sample_spec spec{};
  std::uint32_t fragment_bytes = static_cast<std::uint32_t>(-1);
  std::uint32_t max_bytes = static_cast<std::uint32_t>(-1);
  pa_stream_flags_t flags = PA_STREAM_NOFLAGS;
};

struct Fragment {
  std::vector<std::byte> bytes;  // empty for a hole in the stream (silence)
  std::uint32_t frames = 0;
  std::chrono::steady_clock::time_point captured_at;  // of the fragment's first frame
};

class RecordStream {
 public:
  // Connects and waits until the stream is ready; null with error set when it fails. Call with
  // the connection's lock held.
  static std::unique_ptr<RecordStream> open(std::shared_ptr<Connection> connection, const RecordOptions& options,
                                            std::string& error);
  ~RecordStream();  // takes the lock itself
  RecordStream(const RecordStream&) = delete;
  RecordStream& operator=(const RecordStream&) = delete;

  // The rest, with the lock held.
  bool alive() const;
  // Moves newly delivered data into fragments, each stamped with its capture time; false when
  // the stream has failed.
  bool pull();
  std::deque<Fragment>& fragments() { return fragments_; }
  bool set_corked(bool corked);
  std::uint32_t index() const;

 private:
  RecordStream(std::shared_ptr<Connection> connection, pa_stream* stream, const pa_sample_spec& spec)
      : connection_(std::move(connection)), stream_(stream), frame_bytes_(pa_frame_size(&spec)), capture_clock_(spec.rate) {}

  std::shared_ptr<Connection> connection_;
  pa_stream* stream_;
  std::size_t frame_bytes_;
  ArrivalClock capture_clock_;
  std::vector<std::byte> carry_;  // a partial frame left from the last fragment
  std::deque<Fragment> fragments_;
};

// Bytes of `ms` milliseconds of sound in spec.
std::uint32_t bytes_for_ms(const pa_sample_spec& spec, std::uint32_t ms);

}  // namespace pelko::platform::pulse
