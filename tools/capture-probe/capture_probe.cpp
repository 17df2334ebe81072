// Runs a capture alone for a while and reports what reached the encoder's side of the frame
// channel. Usage:
//   capture-probe [--target '{"type":"PrimaryMonitor"}'] [--fps 30|60|120] [--seconds N]
// Prints one JSON line: the capture label, the frames expected at the rate, the frames
// delivered and the frames dropped (counted drops: no free texture or a full channel), or the
// start failure's text (exit code 1).
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/settings.h"
#include "platform/logging.h"
#include "replay/capture/capture_session.h"

using namespace pelko;

namespace {

int usage() {
  std::cerr << "usage: capture-probe [--target JSON] [--fps 30|60|120] [--seconds N]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  platform::init_logging();
  app::ReplayConfig config;
  double seconds = 5;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (i + 1 >= argc) return usage();
    std::string value = argv[++i];
    try {
      if (arg == "--target") {
        config.target = nlohmann::json::parse(value).get<app::CaptureTarget>();
      } else if (arg == "--fps") {
        config.framerate = value == "30" ? app::Framerate::Fps30 : value == "120" ? app::Framerate::Fps120
                                                                                   : app::Framerate::Fps60;
      } else if (arg == "--seconds") {
        seconds = std::stod(value);
      } else {
        return usage();
      }
    } catch (const std::exception& e) {
      std::cerr << "capture-probe: " << arg << ": " << e.what() << "\n";
      return 2;
    }
  }

  std::uint32_t fps = replay::frames_per_second(config.framerate);
  auto frames = std::make_shared<replay::FrameChannel>(replay::kFrameChannelCapacity);
  auto frame_rate = std::make_shared<std::atomic<std::uint32_t>>(fps);
  auto dropped = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto [device_sender, device_receiver] = platform::make_oneshot<platform::DevicePtr>();
  std::string failure;
  std::mutex failure_mutex;

  // Stands in for the encoder worker: takes every frame at once and lets its texture go.
  std::uint64_t delivered = 0;
  std::uint32_t width = 0, height = 0;
  std::thread consumer([&] {
    while (auto frame = frames->recv()) {
      ++delivered;
      width = frame->width;
      height = frame->height;
    }
  });

  nlohmann::ordered_json report;
  int code = 0;
  try {
    auto platform = capture::system_capture_platform();
    auto session = capture::start_capture(
        platform, {config, frames, std::move(device_sender), frame_rate, dropped, platform.clock.now(), std::nullopt,
                   [&](const replay::ReplayError& e) {
                     std::lock_guard lock(failure_mutex);
                     failure = e.text();
                   }});
    auto started = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    session->stop();
    double ran = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    consumer.join();  // the stopped capture closed the channel
    report["label"] = session->label();
    report["fps"] = fps;
    report["seconds"] = ran;
    report["expected"] = static_cast<std::uint64_t>(ran * fps);
    report["delivered"] = delivered;
    report["dropped"] = dropped->load();
    report["width"] = width;
    report["height"] = height;
    std::lock_guard lock(failure_mutex);
    report["capture_failure"] = failure.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(failure);
  } catch (const replay::ReplayError& e) {
    frames->close();
    consumer.join();
    report["error"] = e.text();
    code = 1;
  }
  std::cout << report.dump() << std::endl;
  return code;
}
