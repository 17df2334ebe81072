#pragma once
// A replay manager over the scripted media parts, with media time running ten times faster
// than the wall clock, and a headless shell that records the events.
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "platform/headless_shell.h"
#include "platform/runtime.h"
#include "replay/fake/fake_engine_parts.h"
#include "replay/replay_manager.h"
#include "temp_dir.h"

namespace pelko::replay::testing {

using namespace std::chrono_literals;

template <class T>
T run(asio::awaitable<T> task) {
  return platform::block_on(std::move(task));
}

// The error text of a failing engine call, or "" on success.
template <class T>
std::string error_of(asio::awaitable<T> task) {
  try {
    run(std::move(task));
    return "";
  } catch (const ReplayError& e) {
    return e.text();
  }
}

inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

struct ReplayEngineFixture {
  explicit ReplayEngineFixture(fake::FakeMediaScript script = fast_script(),
                               const std::function<void(ReplayServices&)>& adjust = {}) {
    ReplayServices services;
    // The engine's own waits, but for the one the script makes it sit out: a test of a time-out
    // need not take the real one, while a short wait for parts that do answer fails whenever a
    // busy machine is slow to run them.
    if (script.ready == fake::FakeMediaScript::Ready::NeverAnswer) services.ready_timeout = 500ms;
    if (script.ignore_stop) services.stop_ack_timeout = 300ms;
    parts = std::make_shared<fake::FakeEngineParts>(std::move(script));
    services.parts = parts;
    services.set_replay_mode = [this](const ReplayActivity& a) { activities.push_back(a); };
    services.clip_saved_chime = [this] { ++chimes; };
    if (adjust) adjust(services);
    state = std::make_shared<InstantReplayState>(platform::AppHandle(shell), std::move(services));
  }

  static fake::FakeMediaScript fast_script() {
    fake::FakeMediaScript s;
    s.speed = 10;
    return s;
  }

  core::ReplayConfig config(std::string_view folder_name = "clips") const {
    core::ReplayConfig c;
    c.framerate = core::Framerate::Fps30;  // the fixture's rate: one keyframe a second
    c.buffer_duration_secs = 30;
    c.output_directory = dir / std::string(folder_name);
    return c;
  }

  bool wait_for_media(double seconds) {
    return wait_until([&] { return state->status().buffered_duration_secs >= seconds; });
  }

  std::shared_ptr<platform::HeadlessShell> shell = std::make_shared<platform::HeadlessShell>();
  std::shared_ptr<fake::FakeEngineParts> parts;
  std::shared_ptr<InstantReplayState> state;
  std::vector<ReplayActivity> activities;
  int chimes = 0;
  pelko::testing::TempDir dir;
};

}  // namespace pelko::replay::testing
