/*
 * Hooks a ring buffer into spdlog's default logger and unhooks it at the end, putting the earlier
 * global level back. The logger's sink list has no lock, so create and destroy this while no other
 * thread logs.
 */
#pragma once
// Collects what is logged while it lives, as "level message" lines, at every level.
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace pelko::testing {

class LogCapture {
 public:
  // Past 512 messages the oldest drop out.
  LogCapture() : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(512)), level_(spdlog::get_level()) {
    sink_->set_pattern("%l %v");
    spdlog::default_logger()->sinks().push_back(sink_);
    spdlog::set_level(spdlog::level::debug);
  }
  ~LogCapture() {
    auto& sinks = spdlog::default_logger()->sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
    spdlog::set_level(level_);
  }
  std::vector<std::string> lines() const { return sink_->last_formatted(); }
  // Counts lines, not occurrences; `text` may span the level, as in "warning disk".
  int count(const std::string& text) const {
    auto all = lines();
    return static_cast<int>(
        std::count_if(all.begin(), all.end(), [&](const auto& line) { return line.find(text) != std::string::npos; }));
  }

 private:
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
  spdlog::level::level_enum level_;
};

}  // namespace pelko::testing
