#pragma once
// The desktop shell as the native core sees it: windows by label, events to every page, the
// exit request, a registry of application state by type, and page command calls with their
// one reply. Implemented by the GTK/WebKit shell and by HeadlessShell (tests, tools).
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace pelko::platform {

using Bytes = std::vector<std::uint8_t>;

// How a window is to be built. Sizes are logical pixels.
struct WindowDesc {
  std::string label;
  std::string url;  // page path inside the embedded pages, e.g. "index.html"
  std::string title;
  int width = 800;
  int height = 600;
  std::optional<int> min_width;
  std::optional<int> min_height;
  bool resizable = true;
  bool decorations = true;
  bool visible = true;
  bool center = true;
  bool focus = true;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool transparent = false;
};

class ShellBackend {
 public:
  virtual ~ShellBackend() = default;
  // Sends an event to every page. payload_json is JSON text. Returns false when it could not be sent.
  virtual bool emit(std::string_view event, std::string_view payload_json) = 0;
  // Builds a window; the error text on failure.
  virtual std::optional<std::string> create_window(const WindowDesc& desc) = 0;
  virtual bool window_exists(std::string_view label) = 0;
  virtual bool show_window(std::string_view label) = 0;
  virtual bool hide_window(std::string_view label) = 0;
  virtual bool restore_window(std::string_view label) = 0;
  virtual bool focus_window(std::string_view label) = 0;
  virtual bool is_window_visible(std::string_view label) = 0;
  // Destroys at once: no close request that the page could refuse.
  virtual bool destroy_window(std::string_view label) = 0;
  // Shows the window, un-minimises it, raises it and gives it the focus, for a start of the program
  // by the user: `startup_id` is the desktop's startup notification id of that start (empty when
  // it had none), which lets the window take the focus and tells the desktop the start is done.
  virtual bool present_window(std::string_view label, std::string_view startup_id) {
    (void)startup_id;
    const bool shown = show_window(label);
    restore_window(label);
    focus_window(label);
    return shown;
  }
  // Asks the application to end its event loop and exit with code.
  virtual void exit(int code) = 0;

  // Runs job on the thread that owns the windows: at once when called there, else at that
  // thread's next turn, in the order posted, without waiting for it.
  virtual void run_on_window_thread(std::function<void()> job) = 0;
  // Makes the window an overlay: never activated or focused, kept above the others (a focused
  // full-screen window included), off the task bar and pager, a utility window, and marked so
  // our own screen capture leaves it out.
  virtual bool apply_overlay_styles(std::string_view label) = 0;
  // Pointer input passes through the window to whatever lies below (true) or reaches its page.
  virtual bool set_ignore_cursor_events(std::string_view label, bool ignore) = 0;
  // Moves and sizes the window (logical pixels, as WindowDesc) and shows it on top without
  // activating it.
  virtual bool show_window_at(std::string_view label, int x, int y, int width, int height) = 0;
  // How many physical pixels make one logical pixel in the window (2 on a display scaled to
  // 200 %); 1 when there is no such window.
  virtual int window_scale(std::string_view label) = 0;
};

// A cheap, copyable handle to the running application.
class AppHandle {
 public:
  AppHandle() = default;
  explicit AppHandle(std::shared_ptr<ShellBackend> backend) : inner_(std::make_shared<Inner>()) {
    inner_->backend = std::move(backend);
  }

  explicit operator bool() const { return inner_ != nullptr; }
  ShellBackend& shell() const { return *inner_->backend; }

  // Emits an already serialised JSON payload; failures are returned, and callers may ignore them.
  bool emit(std::string_view event, std::string_view payload_json) const {
    return inner_->backend->emit(event, payload_json);
  }
  // Emits a JSON value; records should be built as ordered_json to keep their key order.
  template <class J>
  bool emit_json(std::string_view event, const J& payload) const {
    return emit(event, payload.dump());
  }

  // Registers the state object of type T. The first registration stays: a later one is refused
  // (false), so a command never sees its state swapped underneath it.
  template <class T>
  bool manage(std::shared_ptr<T> state) const {
    std::lock_guard lock(inner_->mutex);
    return inner_->states.try_emplace(std::type_index(typeid(T)), std::move(state)).second;
  }

  // Drops every registered object. Registered objects keep handles of their own, so they and
  // the registry hold each other until this is called: by a tool or a test at its end (the
  // program keeps them until the process ends).
  void release_states() const {
    std::unordered_map<std::type_index, std::shared_ptr<void>> released;
    {
      std::lock_guard lock(inner_->mutex);
      released.swap(inner_->states);
    }
    // Destroyed outside the lock: their clean-up may look up other state.
  }

  template <class T>
  std::shared_ptr<T> try_state() const {
    std::lock_guard lock(inner_->mutex);
    auto it = inner_->states.find(std::type_index(typeid(T)));
    if (it == inner_->states.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

 private:
  struct Inner {
    std::shared_ptr<ShellBackend> backend;
    std::mutex mutex;
    std::unordered_map<std::type_index, std::shared_ptr<void>> states;
  };
  std::shared_ptr<Inner> inner_;
};

// What a command answers: JSON text, raw bytes (a binary reply), or a failure text.
struct CommandReply {
  enum class Kind { Json, Bytes, Error };
  Kind kind = Kind::Json;
  std::string text;  // JSON text for Json, the error text for Error
  Bytes bytes;

  static CommandReply json(std::string text) { return {Kind::Json, std::move(text), {}}; }
  static CommandReply binary(Bytes bytes) { return {Kind::Bytes, {}, std::move(bytes)}; }
  static CommandReply error(std::string text) { return {Kind::Error, std::move(text), {}}; }
};

// Sends exactly one reply, from whichever thread finishes the command. A handle dropped
// without a reply answers with a failure so the page's promise never hangs.
class ReplyHandle {
 public:
  using Sink = std::function<void(CommandReply)>;
  ReplyHandle() = default;
  explicit ReplyHandle(Sink sink) : sink_(std::make_unique<Sink>(std::move(sink))) {}
  ReplyHandle(ReplyHandle&&) noexcept = default;
  ReplyHandle& operator=(ReplyHandle&&) noexcept = default;
  ~ReplyHandle() {
    if (sink_) (*sink_)(CommandReply::error("the command ended without a reply"));
  }

  void send(CommandReply reply) {
    if (!sink_) return;
    auto sink = std::move(sink_);
    (*sink)(std::move(reply));
  }
  bool pending() const { return sink_ != nullptr; }

 private:
  std::unique_ptr<Sink> sink_;
};

// Arguments whose byte values travelled beside the JSON text instead of inside it (the page
// bridge's binary upload): each {"$blob": i} in the text stands for blobs[i].
struct BlobArguments {
  std::string json;
  std::vector<Bytes> blobs;
};

// The arguments of a call: the JSON text of an object (empty when the page sent none), a raw
// body, or JSON text with its byte values beside it.
using CommandPayload = std::variant<std::string, Bytes, BlobArguments>;

struct CommandCall {
  std::string name;
  CommandPayload payload;
  AppHandle app;
  ReplyHandle reply;
};

// The shell's own failure texts.
std::string unknown_command_text(std::string_view command);
std::string missing_state_text(std::string_view param, std::string_view command);
std::string missing_key_text(std::string_view key, std::string_view command);
std::string invalid_argument_text(std::string_view key, std::string_view command, std::string_view detail);
std::string bytes_payload_text(std::string_view key, std::string_view command);

}  // namespace pelko::platform
