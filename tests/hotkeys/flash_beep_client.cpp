// A stand-in for a game: a full-screen black window that turns white for 100 ms once a second,
// and a 50 ms beep on the default sound output heard at the moment the window turns white.
// Each second's flash comes at its own point in the first 0.4 s of that second, so the spacing
// differs from one flash to the next and sound shifted by whole seconds (or by any other amount)
// no longer lines up with the pictures. Runs until it is killed; --print-flashes prints, for
// every flash, the steady-clock times at which its beep is heard, the painting began and the X
// server had shown it: "flash HEARD PAINTED SHOWN" in seconds.
#include <X11/Xlib.h>
#include <pulse/error.h>
#include <pulse/simple.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <mutex>
#include <numbers>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::uint32_t kRate = 48'000;
constexpr std::uint32_t kChunk = kRate / 200;       // 5 ms per write
constexpr std::uint32_t kBeepSamples = kRate / 20;  // 50 ms
constexpr auto kFlashLength = 100ms;
constexpr std::uint64_t kSpread = kRate * 2 / 5;  // a beep starts within the first 0.4 s of its second

// Where in its second the beep of that second starts, in samples: a scrambled (splitmix64) copy
// of the second's number, so no run of spacings repeats within a clip.
std::uint64_t beep_offset(std::uint64_t second) {
  std::uint64_t x = (second + 1) * 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return (x ^ (x >> 31)) % kSpread;
}

// When each beep will be heard, handed from the sound loop to the window.
std::mutex flash_mutex;
std::condition_variable flash_due;
std::deque<Clock::time_point> flashes;

void play_sound() {
  pa_sample_spec spec{PA_SAMPLE_S16LE, kRate, 1};
  // A short buffer keeps the time of each written sample close to the time it is heard.
  pa_buffer_attr attr{static_cast<std::uint32_t>(-1), kChunk * 2 * 4, static_cast<std::uint32_t>(-1),
                      static_cast<std::uint32_t>(-1), static_cast<std::uint32_t>(-1)};
  int error = 0;
  pa_simple* stream = pa_simple_new(nullptr, "flash-beep", PA_STREAM_PLAYBACK, nullptr, "beeps", &spec, nullptr,
                                    &attr, &error);
  if (!stream) {
    std::fprintf(stderr, "flash-beep: no sound: %s\n", pa_strerror(error));
    std::exit(2);
  }
  std::vector<std::int16_t> chunk(kChunk);
  for (std::uint64_t written = 0;; written += kChunk) {
    std::optional<std::uint64_t> beep_start;
    for (std::uint32_t i = 0; i < kChunk; ++i) {
      const std::uint64_t n = written + i;
      const std::uint64_t second = n / kRate;
      const std::uint64_t start = second * kRate + beep_offset(second);
      if (n == start && second > 0) beep_start = n;
      const bool beeping = second > 0 && n >= start && n - start < kBeepSamples;
      chunk[i] = beeping ? static_cast<std::int16_t>(16'000 * std::sin(2 * std::numbers::pi * 1000.0 * (n - start) / kRate))
                         : 0;
    }
    if (pa_simple_write(stream, chunk.data(), chunk.size() * 2, &error) < 0) std::exit(3);
    if (beep_start) {
      // The latency is how long until the last sample written is heard.
      const pa_usec_t latency = pa_simple_get_latency(stream, &error);
      const std::uint64_t after_beep = written + kChunk - *beep_start;
      const auto heard = Clock::now() + std::chrono::microseconds(latency) -
                         std::chrono::microseconds(after_beep * 1'000'000 / kRate);
      std::lock_guard lock(flash_mutex);
      flashes.push_back(heard);
      flash_due.notify_one();
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const bool print_flashes = argc > 1 && std::string_view(argv[1]) == "--print-flashes";
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    std::fprintf(stderr, "flash-beep: no X display\n");
    return 1;
  }
  const int screen = DefaultScreen(display);
  XSetWindowAttributes attrs{};
  attrs.override_redirect = True;
  attrs.background_pixel = BlackPixel(display, screen);
  const Window window = XCreateWindow(display, RootWindow(display, screen), 0, 0, DisplayWidth(display, screen),
                                      DisplayHeight(display, screen), 0, CopyFromParent, InputOutput, CopyFromParent,
                                      CWOverrideRedirect | CWBackPixel, &attrs);
  XMapRaised(display, window);
  XSync(display, False);

  auto paint = [&](unsigned long pixel) {
    XSetWindowBackground(display, window, pixel);
    XClearWindow(display, window);
    XSync(display, False);
  };
  std::thread(play_sound).detach();
  for (;;) {
    Clock::time_point at;
    {
      std::unique_lock lock(flash_mutex);
      flash_due.wait(lock, [] { return !flashes.empty(); });
      at = flashes.front();
      flashes.pop_front();
    }
    std::this_thread::sleep_until(at);
    const auto painted = Clock::now();
    paint(WhitePixel(display, screen));
    // A busy machine wakes this thread late or holds up the server: how late each flash came,
    // for the test to take out of what it holds the recorder to.
    if (print_flashes) {
      const auto secs = [](Clock::time_point t) { return std::chrono::duration<double>(t.time_since_epoch()).count(); };
      std::printf("flash %.6f %.6f %.6f\n", secs(at), secs(painted), secs(Clock::now()));
      std::fflush(stdout);
    }
    std::this_thread::sleep_until(at + kFlashLength);
    paint(BlackPixel(display, screen));
  }
}
