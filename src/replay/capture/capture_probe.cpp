/*
 * Runs a real capture for a set time and turns what came out of it into a JSON report. A consumer
 * thread empties the frame channel while the calling thread sleeps; stopping the session closes
 * the channel, which lets the consumer finish and be joined before its counts are read. A capture
 * that fails to start gives a report holding just the error, while one that fails later still
 * gives the full report with the failure's text in it.
 */
#include "replay/capture/capture_probe.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

#include "platform/processes.h"

namespace pelko::capture {

nlohmann::ordered_json probe_capture(const CapturePlatform& platform, const core::CaptureTarget& target,
                                     core::Framerate framerate, double seconds) {
  core::ReplayConfig config;
  config.target = target;
  config.framerate = framerate;
  std::uint32_t fps = replay::frames_per_second(framerate);
  auto frames = std::make_shared<replay::FrameChannel>(replay::kFrameChannelCapacity);
  auto dropped = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto [device_sender, device_receiver] = platform::make_oneshot<platform::DevicePtr>();
  std::mutex mutex;
  std::string failure;

  // Written by the consumer thread alone and read here after the join, so these need no lock.
  std::uint64_t delivered = 0;
  std::uint32_t width = 0, height = 0;
  std::thread consumer([&] {
    while (auto frame = frames->recv()) {
      ++delivered;
      width = frame->width;
      height = frame->height;
    }
  });

  const std::uint32_t own_pid = platform::system_processes().current_pid();
  // Read before the capture's thread exists, so all of its waiting is counted, and before it
  // ends, which takes its numbers with it.
  const auto waited_before = platform::processor_wait(own_pid);
  nlohmann::ordered_json report;
  try {
    // The failure hook runs on the capture thread and writes to locals of this function, hence the
    // mutex around the text and the need for the session to end before they do.
    auto session = start_capture(platform, {config, frames, std::move(device_sender),
                                            std::make_shared<std::atomic<std::uint32_t>>(fps), dropped,
                                            platform.clock.now(), std::nullopt, [&](const replay::ReplayError& e) {
                                              std::lock_guard lock(mutex);
                                              failure = e.text();
                                            }});
    auto began = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const auto waited_after = platform::processor_wait(own_pid);
    session->stop();  // closes the frame channel, which ends the consumer
    // Measured after the stop, so the time spent stopping counts too. A run of 5.5 s at 60 fps
    // expects 330 frames.
    double ran = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    consumer.join();
    report["label"] = session->label();
    report["fps"] = fps;
    report["seconds"] = ran;
    report["expected"] = static_cast<std::uint64_t>(ran * fps);
    report["delivered"] = delivered;
    report["dropped"] = dropped->load();
    report["width"] = width;
    report["height"] = height;
    std::lock_guard lock(mutex);
    report["capture_failure"] = failure.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(failure);
    report["cpu_wait_seconds"] = nullptr;  // where the system does not count it
    // Both readings are needed for a difference, and one below zero is reported as zero.
    if (waited_before && waited_after)
      report["cpu_wait_seconds"] =
          std::chrono::duration<double>(std::max(*waited_after - *waited_before, std::chrono::nanoseconds{})).count();
  } catch (const replay::ReplayError& e) {
    // The consumer leaves its loop once the channel is closed. It must be joined on this path too,
    // because destroying a joinable std::thread ends the program.
    frames->close();
    consumer.join();
    report["error"] = e.text();
  }
  return report;
}

}  // namespace pelko::capture
