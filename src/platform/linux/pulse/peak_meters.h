#pragma once
// Peak levels from PulseAudio's peak-detect record streams. PulseAudio has no instant peak
// query, so a meter opens such a stream on first use and keeps it alive for a few seconds
// after the last read: a page polling its meters reads fresh levels without waiting for data.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>

#include "platform/hresult.h"
#include "platform/linux/pulse/pulse_connection.h"

namespace pelko::platform::pulse {

struct MeterTarget {
  std::string source;                               // source name (or index in decimal) to record
  std::optional<std::uint32_t> monitor_sink_input;  // only this sink input's sound
  bool operator<(const MeterTarget& other) const {
    return std::tie(source, monitor_sink_input) < std::tie(other.source, other.monitor_sink_input);
  }
};

class PeakMeters {
 public:
  // The meters of the live connection.
  static std::shared_ptr<PeakMeters> for_connection(const std::shared_ptr<Connection>& connection);
  ~PeakMeters();

  // With the connection's lock held. The peak of the last ~100 ms, waiting briefly for the
  // first value of a meter that was just opened.
  HResult peak(const MeterTarget& target, float& value);
  // Indices of the meters' own streams, so they are not counted as listeners of a source.
  std::set<std::uint32_t> stream_indices() const;

 private:
  class Stream;
  explicit PeakMeters(std::shared_ptr<Connection> connection);
  void reap();
  static void on_reap_timer(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* self);

  std::shared_ptr<Connection> connection_;
  std::map<MeterTarget, std::unique_ptr<Stream>> streams_;  // guarded by the connection's lock
  pa_time_event* reap_timer_ = nullptr;
};

}  // namespace pelko::platform::pulse
