/*
 * A worker thread opens the frame source, builds the handler on its device and passes events to
 * it, while the constructor waits until both exist or rethrows the reason they do not. A stop
 * request raises a shared signal, which the loop checks between events and the source receives
 * while waiting. An error during the run is stored in outcome_ and reaches the owner through
 * join().
 */
#include <future>
#include <utility>

#include "platform/capture.h"

namespace pelko::platform {
namespace {

// Call it only inside a catch block: the bare throw rethrows the current exception and would
// terminate the program without one.
std::exception_ptr as_capture_error(const char* prefix) {
  try {
    throw;
  } catch (const std::exception& e) {
    return std::make_exception_ptr(CaptureError(prefix + std::string(e.what())));
  } catch (...) {
    return std::make_exception_ptr(CaptureError(prefix + std::string("unknown failure")));
  }
}

}  // namespace

void QuitSignal::raise() {
  {
    std::lock_guard lock(mutex_);
    raised_ = true;
  }
  cv_.notify_all();
}

bool QuitSignal::raised() const {
  std::lock_guard lock(mutex_);
  return raised_;
}

bool QuitSignal::wait_until(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  // The predicate covers false wake-ups and a signal raised before the wait began.
  cv_.wait_until(lock, deadline, [&] { return raised_; });
  return raised_;
}

CaptureControl::CaptureControl(std::function<std::unique_ptr<FrameSource>()> open_source,
                               HandlerFactory make_handler) {
  std::promise<void> started;
  auto running = started.get_future();
  thread_ = std::thread([this, open = std::move(open_source), make = std::move(make_handler),
                         started = std::move(started)]() mutable {
    std::unique_ptr<FrameSource> source;
    std::unique_ptr<CaptureHandler> handler;
    try {
      source = open();
    } catch (const CaptureError&) {
      started.set_exception(std::current_exception());
      finished_ = true;
      return;
    } catch (...) {
      started.set_exception(as_capture_error(""));
      finished_ = true;
      return;
    }
    try {
      handler = make(source->device());
    } catch (...) {
      started.set_exception(as_capture_error("New handler error: "));
      finished_ = true;
      return;
    }
    started.set_value();
    run(*source, *handler);
    // Released here, on the thread that made them.
    handler.reset();
    source.reset();
    finished_ = true;
  });
  try {
    running.get();
  } catch (...) {
    // A constructor that throws gets no destructor call, and destroying a std::thread that is
    // still joinable would terminate the program.
    thread_.join();
    joined_ = true;
    throw;
  }
}

void CaptureControl::run(FrameSource& source, CaptureHandler& handler) {
  try {
    while (!quit_.raised()) {
      FrameSource::Event event;
      try {
        event = source.next(quit_);
      } catch (...) {
        // Stored before the handler is told; if the callback throws, the outer catch replaces it
        // with that exception.
        outcome_ = as_capture_error("");
        try {
          std::rethrow_exception(outcome_);
        } catch (const std::exception& e) {
          handler.on_capture_failed(e.what());
        }
        return;
      }
      if (event.kind == FrameSource::Event::Kind::Quit) return;
      if (event.kind == FrameSource::Event::Kind::ItemClosed) {
        quit_.raise();
        handler.on_item_closed();
        return;
      }
      FrameControl control(event.taken_at);
      handler.on_frame_arrived(*event.frame, control);
      if (control.stop_requested()) return;
      // Zero means the handler asked for no change.
      if (control.new_min_update_interval() != 0) source.set_min_update_interval(control.new_min_update_interval());
    }
  } catch (...) {
    outcome_ = std::current_exception();
  }
}

CaptureControl::~CaptureControl() {
  request_stop();
  try {
    join();
  } catch (...) {
  }
}

void CaptureControl::request_stop() { quit_.raise(); }

bool CaptureControl::finished() const { return finished_; }

void CaptureControl::join() {
  if (joined_) return;
  // Joining first ensures that the worker has finished writing outcome_ before it is read.
  thread_.join();
  joined_ = true;
  if (outcome_) std::rethrow_exception(std::exchange(outcome_, nullptr));
}

}  // namespace pelko::platform
