/*
 * Turns a configured target into a running capture and passes its frames on at the wanted rate.
 * start_capture resolves the target, then gives the capturer a factory that builds the
 * FrameHandler on the capture thread. From there each frame is paced, copied into a pooled texture
 * and offered to the channel, and is dropped rather than waited for when no slot or room is free.
 * The session and the handler share a stop flag, which stop_capture sets before it asks the
 * capture thread to end and joins it.
 */
#include "replay/capture/capture_session.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <variant>

#include "replay/capture/game_windows.h"
#include "replay/capture/window_lookup.h"

namespace pelko::capture {

using replay::ReplayError;

namespace {

// A rate of 0 is treated as 1, which avoids dividing by zero. 60 fps gives 16,666 microseconds.
std::uint32_t interval_us_for(std::uint32_t fps) { return 1'000'000u / std::max(fps, 1u); }

// A time before the start becomes 0, since a negative span would turn into a huge unsigned number.
std::uint64_t micros_since(replay::StartInstant start, platform::Clock::time_point now) {
  if (now < start) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(now - start).count());
}

}  // namespace

FrameHandler::FrameHandler(FrameHandlerStart start, platform::DevicePtr device, platform::Clock& clock,
                           std::string closed_text, CaptureFailureHook on_failure)
    : start_(start.start),
      frames_(std::move(start.frames)),
      device_(std::move(device)),
      clock_(clock),
      frame_rate_(std::move(start.frame_rate)),
      dropped_frames_(std::move(start.dropped_frames)),
      stop_(std::move(start.stop)),
      closed_text_(std::move(closed_text)),
      on_failure_(std::move(on_failure)) {
  // The encoder worker uses this device from its own thread.
  try {
    device_->set_multithread_protected(true);
  } catch (const platform::GpuError& e) {
    throw ReplayError::encoder_init_failed(std::string("ID3D11Multithread cast failed: ") + e.what());
  }
  // Sent after the protection is on, so the receiving thread cannot get the device before it may
  // be shared. If the call above throws, nothing has been sent.
  if (start.device_handoff) start.device_handoff->send(device_);
  pool_.reserve(kPoolSize);
  // The first frame then changes the capture's interval only if the rate has moved since this
  // load.
  update_interval_fps_ = frame_rate_->load(std::memory_order_relaxed);
}

// Tells the receiving side that no more frames will come, so a loop on recv can end.
FrameHandler::~FrameHandler() { frames_->close(); }

// The error goes to the failure hook first and is then thrown on, so the capture layer that called
// in learns of it too.
void FrameHandler::on_frame_arrived(const platform::Texture& frame, platform::FrameControl& control) {
  try {
    handle_frame(frame, control);
  } catch (const ReplayError& error) {
    report_failure(error);
    throw;
  }
}

void FrameHandler::handle_frame(const platform::Texture& frame, platform::FrameControl& control) {
  // Either side can end the capture: the session through the flag, or the receiver by closing the
  // channel.
  if (stop_->load() || frames_->closed()) {
    control.request_stop();
    return;
  }
  // Read afresh at every frame, so a changed rate takes effect without restarting the capture.
  std::uint32_t fps = frame_rate_->load(std::memory_order_relaxed);
  std::uint32_t interval_us = interval_us_for(fps);
  if (fps != update_interval_fps_) {
    // A new rate on the same target: the capture must also deliver at it, or frames stamped at
    // the new rate would arrive at the old one.
    control.set_min_update_interval(interval_us);
    update_interval_fps_ = fps;
  }

  // A frame is stamped with the moment its picture was taken, not when it reached us.
  std::uint64_t pts_us = micros_since(start_, control.taken_at().value_or(clock_.now()));
  // A last stamp of 0 stands for no earlier frame, so the first frame is not held to the interval.
  if (last_pts_us_ != 0) {
    std::uint64_t since_last = pts_us > last_pts_us_ ? pts_us - last_pts_us_ : 0;
    // The 8 percent of slack lets slightly early frames through. At 60 fps the limit is 15,332
    // microseconds: a frame 15,000 after the last is dropped, one 15,500 after it is kept. A stamp
    // that does not advance counts as 0 and is dropped as well.
    if (since_last < std::uint64_t{interval_us} * 92 / 100) return;  // too soon: dropped, not counted
  }
  // Set before a slot is found, so a frame lost below for want of one still uses up its turn in
  // the pacing.
  last_pts_us_ = pts_us;

  // True for the first frame, after a change of size, and after a rebuild that threw before the
  // pool was full.
  if (pool_width_ != frame.width() || pool_height_ != frame.height() || pool_.size() != kPoolSize)
    rebuild_pool(frame);

  std::shared_ptr<replay::PooledTexture> slot;
  for (auto& entry : pool_) {
    std::uint8_t free = 0;
    // Claims the slot in one atomic step, from 0 for free to 1 for taken. The expected value is
    // declared inside the loop because a failed exchange overwrites it.
    if (entry->in_use.compare_exchange_strong(free, 1, std::memory_order_acq_rel)) {
      slot = entry;
      break;
    }
  }
  // All the textures are still held by earlier frames. Waiting here would hold up the capture
  // thread, so the frame is counted as dropped.
  if (!slot) {
    dropped_frames_->fetch_add(1, std::memory_order_relaxed);
    return;
  }

  device_->copy_resource(*slot->texture, frame);
  // The message carries the slot along with its texture, so the slot stays taken for as long as
  // the frame is in use.
  replay::CapturedFrame message(slot->texture, pts_us, slot, frame.width(), frame.height());
  if (frames_->try_send(std::move(message)) != platform::SendResult::Sent)
    dropped_frames_->fetch_add(1, std::memory_order_relaxed);  // the unsent frame freed its slot
}

void FrameHandler::rebuild_pool(const platform::Texture& frame) {
  pool_.clear();  // frames in flight keep their own textures
  // Starting from the frame's own description gives the pool the frame's size and pixel format,
  // which the copy relies on; just the usage and bind flags are replaced.
  platform::TextureDesc desc = frame.desc();
  desc.usage = platform::TextureUsage::Default;
  desc.bind_flags = platform::kBindRenderTarget | platform::kBindShaderResource;
  for (std::size_t i = 0; i < kPoolSize; ++i) {
    platform::TexturePtr texture;
    try {
      texture = device_->create_texture(desc);
    } catch (const platform::GpuError& e) {
      throw ReplayError::capture_failed(std::string("CreateTexture2D pool failed: ") + e.what());
    }
    if (!texture) throw ReplayError::capture_failed("CreateTexture2D returned null GPU surface");
    pool_.push_back(std::make_shared<replay::PooledTexture>(std::move(texture)));
  }
  // Recorded last, once the pool is full, so the size on record belongs to a complete pool.
  pool_width_ = frame.width();
  pool_height_ = frame.height();
}

void FrameHandler::on_item_closed() {
  spdlog::info("WGC capture item closed");
  report_failure(ReplayError::capture_failed(closed_text_));
}

void FrameHandler::on_capture_failed(const std::string& text) { report_failure(ReplayError::capture_failed(text)); }

void FrameHandler::report_failure(const ReplayError& error) {
  // One breakdown can arrive by several routes, such as a frame error followed by a capture
  // failure; the hook hears of the first alone.
  if (failure_reported_ || stop_->load()) return;  // a stop in progress is no failure
  failure_reported_ = true;
  if (on_failure_) on_failure_(error);
}

namespace {

// The capture item and label a target resolves to.
struct Resolved {
  platform::CaptureItem item;
  std::string label;
  // Set when an active game was found, and left empty for a window chosen by title.
  std::optional<platform::WindowHandle> game_window;
};

// A lookup holds either the thing found or an error text; the text is thrown as TargetNotFound
// behind a prefix naming the target.
template <class T>
T found_or_throw(Lookup<T> lookup, const std::string& prefix) {
  if (auto* error = std::get_if<std::string>(&lookup)) throw ReplayError::target_not_found(prefix + *error);
  return std::get<T>(lookup);
}

platform::CaptureItem primary_monitor_item(const CapturePlatform& platform) {
  return {platform::CaptureItem::Kind::Monitor, found_or_throw(find_primary_monitor(platform.desktop), "Primary monitor: ")};
}

// Tries the bound game's window if it can still be captured, then the foreground window if it is
// classed as a game, then the other top-level windows. With no game at all it falls back to the
// primary monitor, so the capture can start before a game does; this throws only if that monitor
// is not found either.
Resolved resolve_active_game(const CapturePlatform& platform, std::optional<replay::BoundGame> bound_game) {
  auto& desktop = platform.desktop;
  auto& processes = platform.processes;
  std::optional<std::pair<platform::WindowHandle, std::string>> game;
  if (bound_game && is_capturable_window(desktop, processes, bound_game->window))
    game.emplace(bound_game->window, bound_game->display_name);
  if (!game) {
    platform::WindowHandle foreground = desktop.foreground_window();
    if (auto name = classify_game_window(desktop, processes, foreground)) game.emplace(foreground, *name);
  }
  if (!game) game = enumerate_top_level_windows(desktop, processes);
  if (game)
    return {{platform::CaptureItem::Kind::Window, game->first}, "Active Game: " + game->second, game->first};
  return {primary_monitor_item(platform), "Active Game (Waiting for game\u2026)", std::nullopt};
}

Resolved resolve_target(const CapturePlatform& platform, const core::CaptureTarget& target,
                        std::optional<replay::BoundGame> bound_game) {
  using Kind = platform::CaptureItem::Kind;
  return std::visit(
      [&](const auto& value) -> Resolved {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, core::CaptureTarget::PrimaryMonitor>) {
          return {primary_monitor_item(platform), "Entire Screen (Primary)", std::nullopt};
        } else if constexpr (std::is_same_v<T, core::CaptureTarget::MonitorByIndex>) {
          // The stored index counts from 0 and the lookup from 1, so index 0 looks up monitor 1
          // and is labelled "Monitor 1".
          auto monitor = found_or_throw(find_monitor(platform.desktop, value.index + 1),
                                        "Monitor " + std::to_string(value.index) + ": ");
          return {{Kind::Monitor, monitor}, "Entire Screen (Monitor " + std::to_string(value.index + 1) + ")",
                  std::nullopt};
        } else if constexpr (std::is_same_v<T, core::CaptureTarget::WindowByTitle>) {
          auto window = found_or_throw(find_window_by_title(platform.desktop, platform.processes, value.title),
                                       "Window '" + value.title + "': ");
          return {{Kind::Window, window}, "Window: " + value.title, std::nullopt};
        } else {
          // Whatever kind is not named above is handled as the active game.
          return resolve_active_game(platform, std::move(bound_game));
        }
      },
      target.kind);
}

}  // namespace

std::unique_ptr<CaptureSession> start_capture(const CapturePlatform& platform, replay::CaptureStart start) {
  auto stop = std::make_shared<std::atomic<bool>>(false);
  platform::CaptureSettings settings;
  settings.border_required = false;
  settings.min_update_interval_us = interval_us_for(replay::frames_per_second(start.config.framerate));
  settings.pixel_format = platform::PixelFormat::Bgra8;

  // The handler is built on the capture thread from these; until then they are released here
  // on failure, which closes the frame channel and drops the device handoff unsent.
  auto frames = start.frames;
  // Held through a shared pointer so that the factory and the release below reach the same object.
  auto handler_start = std::make_shared<FrameHandlerStart>(
      FrameHandlerStart{std::move(start.device_handoff), start.start, std::move(start.frames),
                        std::move(start.frame_rate), std::move(start.dropped_frames), stop});
  // No handler exists yet on these paths to close the channel in its destructor, so it is closed
  // by hand; otherwise a receiver could wait forever.
  auto release = [&] {
    handler_start.reset();
    frames->close();
  };

  Resolved resolved;
  try {
    resolved = resolve_target(platform, start.config.target, std::move(start.bound_game));
  } catch (...) {
    release();
    throw;
  }
  std::string closed_text = resolved.item.kind == platform::CaptureItem::Kind::Window
                                ? "The captured window was closed."
                                : "The captured monitor was disconnected.";
  platform::Clock& clock = platform.clock;
  // Moves the contents out of the shared start data, so it can build one handler only. The clock
  // is captured by reference and must outlive the capture.
  auto factory = [handler_start, &clock, closed_text,
                  on_failure = std::move(start.on_capture_failed)](const platform::DevicePtr& device) {
    return std::make_unique<FrameHandler>(std::move(*handler_start), device, clock, closed_text, on_failure);
  };
  std::unique_ptr<platform::CaptureControl> control;
  try {
    control = platform.capturer.start(resolved.item, settings, std::move(factory));
  } catch (const std::exception& e) {
    // Standard exceptions from the capturer become CaptureFailed with their text kept, so callers
    // have one error type to handle.
    release();
    throw ReplayError::capture_failed(e.what());
  }
  return std::make_unique<CaptureSession>(resolved.game_window, std::move(resolved.label), std::move(stop),
                                          std::move(control));
}

CaptureSession::CaptureSession(std::optional<platform::WindowHandle> game_window, std::string label, StopFlag stop,
                               std::unique_ptr<platform::CaptureControl> control)
    : game_window_(game_window), label_(std::move(label)), stop_(std::move(stop)), control_(std::move(control)) {}

// Harmless after an explicit stop, because the control has been moved out by then.
CaptureSession::~CaptureSession() { stop_capture(*this); }

void CaptureSession::stop() { stop_capture(*this); }

void stop_capture(CaptureSession& session) {
  // Set before anything else, so that an item closing during the shutdown is not reported as a
  // failure and a frame arriving meanwhile is turned away.
  session.stop_->exchange(true);
  // Taking the control out of the session makes a second call return at the check below.
  auto control = std::move(session.control_);
  if (!control) return;
  control->request_stop();
  // Nothing from the join may escape, because the destructor comes through here and an exception
  // leaving it would end the program.
  try {
    control->join();
  } catch (const std::exception& e) {
    spdlog::warn("WGC capture stop returned an error: {}", e.what());
  } catch (...) {
    spdlog::warn("WGC capture stop returned an error: the capture thread ended abnormally");
  }
}

}  // namespace pelko::capture
