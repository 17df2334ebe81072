#include "platform/linux/gtk/gtk_shell.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <future>
#include <limits>
#include <mutex>
#include <gtk/gtk.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>
#include <stdexcept>
#include <system_error>
#include <webkit2/webkit2.h>

#include "platform/linux/gtk/bridge_script.h"
#include "platform/linux/gtk/frame_input_shape.h"
#include "platform/linux/gtk/local_file_scheme.h"
#include "platform/linux/gtk/local_file_scope.h"
#include "platform/linux/gtk/local_file_urls.h"
#include "platform/linux/gtk/page_recorder_endpoint.h"
#include "platform/linux/gtk/quit_requests.h"
#include "platform/linux/gtk/scheme_reply.h"
#include "platform/linux/gtk/window_present.h"
#include "platform/linux/gtk/window_shape.h"
#include "platform/capture.h"
#include "platform/environment.h"
#include "platform/process.h"

namespace pelko::platform::gtk {
namespace {

constexpr std::string_view kPageScheme = "pelko";
constexpr std::string_view kPageOrigin = "pelko://localhost";
constexpr std::string_view kPagePrefix = "pelko://localhost/";
constexpr std::string_view kBinaryReplyPath = "/.pelko/bytes/";
// Calls whose arguments hold bytes come as a POST here: the message text, then each byte value
// raw, their lengths in the header below (see bridge.js).
constexpr std::string_view kUploadCallPath = "/.pelko/call";
constexpr const char* kUploadPartsHeader = "X-Pelko-Parts";
// The message text ahead of the bytes is read before the token in it is checked; it is small.
constexpr std::size_t kMaxUploadMessage = 16 * 1024 * 1024;
constexpr const char* kMessageChannel = "pelko";
constexpr guint kPumpTickMs = 5;
constexpr int kResizeBand = 6;  // pixels along the edges of a frameless window that resize it
constexpr auto kBinaryReplyLifetime = std::chrono::seconds(60);
// Binary replies up to this size travel inside the reply as base64; larger ones are fetched once
// from the page scheme, which costs a second round trip but no text of 4/3 the size.
constexpr std::size_t kInlineBinaryReply = 1024 * 1024;
constexpr const char* kNotOurPageText = "the caller is not one of the application's pages";

// The shell operations a page may ask for, and the window labels whose pages may ask.
constexpr std::array<std::string_view, 10> kGrantedOperations = {
    "event.listen",         "window.close",          "window.hide",
    "window.minimize",      "window.show",           "window.start_dragging",
    "window.toggle_maximize", "window.set_ignore_cursor_events", "window.set_content_shape",
    "window.restart_page",
};
constexpr std::array<std::string_view, 4> kGrantedLabels = {"installer", "main", "overlay", "updater"};

// The base64 digits of every 12-bit value, two characters each: one lookup per half of a group
// of three bytes.
const std::array<std::array<char, 2>, 4096>& base64_pairs() {
  static const auto pairs = [] {
    static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::array<std::array<char, 2>, 4096> table{};
    for (std::size_t v = 0; v < table.size(); ++v) table[v] = {kDigits[v >> 6], kDigits[v & 63]};
    return table;
  }();
  return pairs;
}

// 'B' + the bytes in base64, written in one pass into the reply text: the preview's 0.9 MB
// snapshot took g_base64_encode 14 ms on the loop's thread, and its result was copied once more
// behind the tag.
std::string tagged_base64(const Bytes& bytes) {
  const auto& pairs = base64_pairs();
  std::string text(1 + (bytes.size() + 2) / 3 * 4, '=');
  text[0] = 'B';
  char* out = text.data() + 1;
  const std::uint8_t* in = bytes.data();
  const std::size_t whole = bytes.size() / 3 * 3;
  for (std::size_t i = 0; i < whole; i += 3, out += 4) {
    const std::uint32_t v = std::uint32_t(in[i]) << 16 | std::uint32_t(in[i + 1]) << 8 | in[i + 2];
    std::memcpy(out, pairs[v >> 12].data(), 2);
    std::memcpy(out + 2, pairs[v & 4095].data(), 2);
  }
  if (const std::size_t rest = bytes.size() - whole; rest > 0) {  // the padding '=' is already there
    const std::uint32_t v = std::uint32_t(in[whole]) << 16 | (rest == 2 ? std::uint32_t(in[whole + 1]) << 8 : 0);
    std::memcpy(out, pairs[v >> 12].data(), 2);
    if (rest == 2) out[2] = pairs[v & 4095][0];
  }
  return text;
}

bool operation_granted(std::string_view operation, std::string_view label) {
  auto has = [](const auto& list, std::string_view value) {
    return std::find(list.begin(), list.end(), value) != list.end();
  };
  return has(kGrantedOperations, operation) && has(kGrantedLabels, label);
}

std::string not_allowed_text(std::string_view operation) {
  return "Command " + std::string(operation) + " not allowed by ACL";
}

std::string random_hex(int words) {
  std::string out;
  char buf[9];
  for (int i = 0; i < words; ++i) {
    std::snprintf(buf, sizeof buf, "%08x", g_random_int());
    out += buf;
  }
  return out;
}

std::atomic<std::thread::id> g_loop_thread{};

bool on_loop_thread() { return std::this_thread::get_id() == g_loop_thread.load(); }

// Runs fn on the loop's thread at its next turn.
void post_to_loop(std::function<void()> fn) {
  auto* heap = new std::function<void()>(std::move(fn));
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  g_source_attach(source, nullptr);
  g_source_unref(source);
}

// Runs fn on the loop's thread and waits for its result. From another thread the wait is
// bounded, so a caller cannot hang on a loop that has stopped.
template <class R>
R on_loop(std::function<R()> fn, R if_gone) {
  if (on_loop_thread()) return fn();
  auto task = std::make_shared<std::packaged_task<R()>>(std::move(fn));
  auto result = task->get_future();
  post_to_loop([task] { (*task)(); });
  if (result.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return if_gone;
  return result.get();
}

void prepend_to_list_variable(const char* name, const std::string& value, char separator) {
  const char* current = g_getenv(name);
  std::string list = value;
  if (current && *current) list += separator + std::string(current);
  g_setenv(name, list.c_str(), TRUE);
}

// WebKit's media players fetch only http(s) and blob URLs themselves; local-file URLs are read
// by our GStreamer element from the "gstreamer" folder beside the executable. The web
// processes inherit these variables, so they are set before the first one starts.
// Our element applies the same scope as the scheme; it learns it from the same variables.
void let_media_players_read_local_files(const LocalFileScope& scope) {
  static std::once_flag once;
  std::call_once(once, [] {
    if (auto executable = platform::current_executable()) {
      prepend_to_list_variable("GST_PLUGIN_PATH", (executable->parent_path() / "gstreamer").string(), ':');
    }
    prepend_to_list_variable("WEBKIT_GST_ALLOWED_URI_PROTOCOLS", std::string(kLocalFileScheme), ',');
  });
  g_setenv(kLocalFileScopeVariable, scope_text(scope).c_str(), TRUE);
}

// A folder as the files in it resolve: links followed as far as the folder exists.
std::string resolved_folder(const std::filesystem::path& folder) {
  std::error_code error;
  auto resolved = std::filesystem::weakly_canonical(folder, error);
  return (error ? folder.lexically_normal() : resolved).string();
}

// What the pages' local-file URLs may read: the private places are the hidden folders of the
// home folder, the program's secrets and the web view's own folders.
LocalFileScope local_file_scope(const PageFileFolders& folders, const std::vector<std::string>& web_view_folders) {
  LocalFileScope scope;
  if (auto home = environment_variable("HOME"); home && !home->empty() && home->front() == '/') {
    scope.home = resolved_folder(*home);
  }
  for (const auto& folder : folders.secrets) scope.private_folders.push_back(resolved_folder(folder));
  for (const auto& folder : web_view_folders) scope.private_folders.push_back(resolved_folder(folder));
  for (const auto& folder : folders.media) scope.media_folders.push_back(resolved_folder(folder));
  return scope;
}

// WebKit's DMA-BUF renderer needs a GPU render node; without one (a virtual display, a machine
// without a GPU) the pages never paint and every window stays blank. The web processes then
// draw into shared memory instead. Set before the first web process starts, as above.
void paint_pages_without_a_gpu() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (g_getenv("WEBKIT_DISABLE_DMABUF_RENDERER")) return;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", error)) {
      if (entry.path().filename().string().starts_with("renderD")) return;
    }
    g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", TRUE);
  });
}

GdkRGBA rgba_from(std::uint32_t rgb, double alpha = 1.0) {
  return GdkRGBA{((rgb >> 16) & 0xff) / 255.0, ((rgb >> 8) & 0xff) / 255.0, (rgb & 0xff) / 255.0, alpha};
}

std::string page_url(std::string_view page) {
  if (page.find("://") != std::string_view::npos) return std::string(page);
  while (page.starts_with('/')) page.remove_prefix(1);
  return std::string(kPagePrefix) + std::string(page);
}

std::string content_type_with_charset(std::string_view mime) {
  if (mime.starts_with("text/") || mime == "application/json" || mime == "image/svg+xml") {
    return std::string(mime) + "; charset=utf-8";
  }
  return std::string(mime);
}

std::optional<GdkWindowEdge> resize_edge(GtkWidget* widget, double x, double y) {
  const int w = gtk_widget_get_allocated_width(widget);
  const int h = gtk_widget_get_allocated_height(widget);
  const bool left = x < kResizeBand, right = x >= w - kResizeBand;
  const bool top = y < kResizeBand, bottom = y >= h - kResizeBand;
  if (top && left) return GDK_WINDOW_EDGE_NORTH_WEST;
  if (top && right) return GDK_WINDOW_EDGE_NORTH_EAST;
  if (bottom && left) return GDK_WINDOW_EDGE_SOUTH_WEST;
  if (bottom && right) return GDK_WINDOW_EDGE_SOUTH_EAST;
  if (top) return GDK_WINDOW_EDGE_NORTH;
  if (bottom) return GDK_WINDOW_EDGE_SOUTH;
  if (left) return GDK_WINDOW_EDGE_WEST;
  if (right) return GDK_WINDOW_EDGE_EAST;
  return std::nullopt;
}

const char* cursor_name(GdkWindowEdge edge) {
  switch (edge) {
    case GDK_WINDOW_EDGE_NORTH_WEST: return "nw-resize";
    case GDK_WINDOW_EDGE_NORTH_EAST: return "ne-resize";
    case GDK_WINDOW_EDGE_SOUTH_WEST: return "sw-resize";
    case GDK_WINDOW_EDGE_SOUTH_EAST: return "se-resize";
    case GDK_WINDOW_EDGE_NORTH: return "n-resize";
    case GDK_WINDOW_EDGE_SOUTH: return "s-resize";
    case GDK_WINDOW_EDGE_WEST: return "w-resize";
    case GDK_WINDOW_EDGE_EAST: return "e-resize";
  }
  return "default";
}

struct Press {
  guint button = 0;
  double x_root = 0;
  double y_root = 0;
  guint32 time = 0;
  bool held = false;
};

struct ShellWindow {
  WindowDesc desc;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  Press press;
  bool resize_cursor = false;
  bool input_shaped = false;   // the input shape was ever set
  bool ignores_cursor = false;  // pointer input passes through
  int width = 0;
  int height = 0;

  bool frameless_resizable() const {
    return !desc.decorations && desc.resizable && !gtk_window_is_maximized(GTK_WINDOW(window));
  }
  bool shows_own_page() const {
    const char* uri = webkit_web_view_get_uri(view);
    return uri && std::string_view(uri).starts_with(kPagePrefix);
  }
};

struct BinaryReply {
  Bytes bytes;
  std::chrono::steady_clock::time_point created;
};

}  // namespace

struct GtkShell::Impl {
  GtkShell* owner = nullptr;
  DesktopAppConfig config;
  DesktopAppHandlers handlers;
  GtkShellOptions options;
  std::string token = random_hex(8);
  WebKitWebContext* context = nullptr;
  WebKitSettings* settings = nullptr;
  GMainLoop* loop = nullptr;
  std::map<std::string, std::unique_ptr<ShellWindow>, std::less<>> windows;
  std::map<std::string, BinaryReply, std::less<>> binary_replies;
  std::unique_ptr<PageRecorderEndpoint> recorder;
  LocalFileScope file_scope;
  // Pages decompressed while their window's web process starts, by request path; each is
  // served once from here (see create_window).
  std::map<std::string, ServedPage, std::less<>> prepared_pages;
  bool started = false;
  bool shutting_down = false;
  bool exit_requested = false;

  ShellWindow* find(std::string_view label) {
    auto it = windows.find(label);
    return it == windows.end() ? nullptr : it->second.get();
  }
  ShellWindow* find_by(auto match) {
    for (auto& [label, window] : windows) {
      if (match(*window)) return window.get();
    }
    return nullptr;
  }

  void notify(const std::string& label, WindowEventKind kind) {
    if (shutting_down || !handlers.on_window_event) return;
    handlers.on_window_event(owner->app_, WindowEvent{label, kind});
  }

  // --- building -----------------------------------------------------------------------------

  void build_context() {
    paint_pages_without_a_gpu();
    std::string data_dir, cache_dir;
    if (!options.data_dir.empty()) {
      data_dir = options.data_dir.string();
      cache_dir = (options.data_dir / "cache").string();
    } else if (auto local_data = environment_variable("LOCALAPPDATA"); local_data && !config.identifier.empty()) {
      data_dir = (std::filesystem::path(*local_data) / config.identifier).string();
      cache_dir = (std::filesystem::path(g_get_user_cache_dir()) / config.identifier).string();
    } else {
      spdlog::warn(
          "failed to resolve the app local data directory, the webview falls back to its default data "
          "directory: {}",
          local_data ? "no application identifier" : "neither XDG_DATA_HOME nor HOME is set");
    }
    std::vector<std::string> web_view_folders;
    for (const auto& folder : {data_dir, cache_dir}) {
      if (!folder.empty()) web_view_folders.push_back(folder);
    }
    file_scope = local_file_scope(config.page_files, web_view_folders);
    let_media_players_read_local_files(file_scope);
    if (!data_dir.empty()) {
      WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
          "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
      context = webkit_web_context_new_with_website_data_manager(data);
      g_object_unref(data);
    } else {
      context = webkit_web_context_new();
    }

    recorder = std::make_unique<PageRecorderEndpoint>(token, [this](WebKitWebView* view) {
      ShellWindow* w = find_by([view](const ShellWindow& candidate) { return candidate.view == view; });
      return w && w->shows_own_page();
    });
    webkit_web_context_register_uri_scheme(context, std::string(kPageScheme).c_str(), on_page_request, this, nullptr);
    webkit_web_context_register_uri_scheme(context, std::string(kLocalFileScheme).c_str(), on_file_request, this,
                                           nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    for (auto scheme : {kPageScheme, kLocalFileScheme}) {
      webkit_security_manager_register_uri_scheme_as_secure(security, std::string(scheme).c_str());
      webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(scheme).c_str());
    }

    if (options.automation) {
      webkit_web_context_set_automation_allowed(context, TRUE);
      g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), this);
    }

    settings = webkit_settings_new();
    webkit_settings_set_enable_media_stream(settings, TRUE);
    webkit_settings_set_media_playback_requires_user_gesture(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    if (options.automation) {
      webkit_settings_set_enable_developer_extras(settings, TRUE);
      webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
    }
  }

  void load_default_icon() {
    auto it = std::find_if(config.pages.begin(), config.pages.end(),
                           [](const EmbeddedPage& page) { return page.key == "/pelko-icon.svg"; });
    if (it == config.pages.end()) {
      spdlog::warn("failed to load the default window icon from the application icon resource: {}",
                   "no /pelko-icon.svg among the pages");
      return;
    }
    try {
      std::string svg = brotli_decompress(it->brotli, it->size);
      GList* icons = nullptr;
      for (int size : {16, 24, 32, 48, 64, 128, 256}) {
        GInputStream* stream = g_memory_input_stream_new_from_data(svg.data(), static_cast<gssize>(svg.size()), nullptr);
        GError* error = nullptr;
        GdkPixbuf* pixbuf = gdk_pixbuf_new_from_stream_at_scale(stream, size, size, TRUE, nullptr, &error);
        g_object_unref(stream);
        if (!pixbuf) {
          std::string text = error ? error->message : "unknown error";
          g_clear_error(&error);
          g_list_free_full(icons, g_object_unref);
          throw std::runtime_error(text);
        }
        icons = g_list_append(icons, pixbuf);
      }
      gtk_window_set_default_icon_list(icons);
      g_list_free_full(icons, g_object_unref);
    } catch (const std::exception& e) {
      spdlog::warn("failed to load the default window icon from the application icon resource: {}", e.what());
    }
  }

  std::optional<std::string> create_window(const WindowDesc& desc) {
    if (shutting_down) return "the application is closing";
    if (desc.label.empty()) return std::string("a window needs a label");
    if (find(desc.label)) return "a window labelled \"" + desc.label + "\" already exists";

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(content, kMessageChannel, nullptr)) {
      g_object_unref(content);
      return std::string("the page bridge could not be registered");
    }
    g_signal_connect(content, "script-message-with-reply-received::pelko", G_CALLBACK(on_script_message), this);
    const std::string script = bridge_script(token, desc.label);
    // The script itself stays out of pages of other origins (WebKit's allow-lists do not take
    // custom schemes).
    WebKitUserScript* user_script = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                           WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, user_script);
    webkit_user_script_unref(user_script);
    const std::string recorder_source = recorder_script(token);
    user_script = webkit_user_script_new(recorder_source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, user_script);
    webkit_user_script_unref(user_script);

    // Our pages play media and start audio contexts without a user gesture (the editor's
    // export plays its video and records its sound on its own).
    WebKitWebsitePolicies* policies = webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr);
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                              content, "settings", settings, "website-policies", policies,
                                              "is-controlled-by-automation", options.automation ? TRUE : FALSE,
                                              nullptr));
    g_object_unref(policies);
    g_object_unref(content);
    GdkRGBA background = rgba_from(config.background_rgb, desc.transparent ? 0.0 : 1.0);
    webkit_web_view_set_background_color(view, &background);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* w = GTK_WINDOW(window);
    gtk_window_set_title(w, desc.title.c_str());
    gtk_window_set_default_size(w, desc.width, desc.height);
    gtk_window_set_resizable(w, desc.resizable);
    if (desc.min_width || desc.min_height) {
      GdkGeometry hints{};
      hints.min_width = desc.min_width.value_or(1);
      hints.min_height = desc.min_height.value_or(1);
      gtk_window_set_geometry_hints(w, nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
    gtk_window_set_decorated(w, desc.decorations);
    gtk_window_set_keep_above(w, desc.always_on_top);
    gtk_window_set_skip_taskbar_hint(w, desc.skip_taskbar);
    gtk_window_set_focus_on_map(w, desc.focus);
    if (desc.center) gtk_window_set_position(w, GTK_WIN_POS_CENTER);
    if (desc.transparent) {
      if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window))) {
        gtk_widget_set_visual(window, visual);
      }
      gtk_widget_set_app_paintable(window, TRUE);
      shape_transparent_window(window);
    }
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));

    auto shell_window = std::make_unique<ShellWindow>();
    shell_window->desc = desc;
    shell_window->window = window;
    shell_window->view = view;
    windows.emplace(desc.label, std::move(shell_window));

    g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), this);
    g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), this);
    g_signal_connect(window, "focus-in-event", G_CALLBACK(on_focus_in), this);
    g_signal_connect(window, "focus-out-event", G_CALLBACK(on_focus_out), this);
    g_signal_connect(window, "configure-event", G_CALLBACK(on_configure), this);
    g_signal_connect(window, "map-event", G_CALLBACK(on_map), this);
    g_signal_connect(view, "button-press-event", G_CALLBACK(on_button_press), this);
    g_signal_connect(view, "button-release-event", G_CALLBACK(on_button_release), this);
    g_signal_connect(view, "motion-notify-event", G_CALLBACK(on_motion), this);
    g_signal_connect(view, "permission-request", G_CALLBACK(on_permission_request), this);
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), this);
    g_signal_connect(view, "create", G_CALLBACK(on_create), this);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);

    gtk_widget_show(GTK_WIDGET(view));
    webkit_web_view_load_uri(view, page_url(desc.url).c_str());
    prepare_page(desc.url);
    if (desc.visible) {
      gtk_widget_show(window);
      if (desc.focus) gtk_window_present(w);
    }
    return std::nullopt;
  }

  // --- pages --------------------------------------------------------------------------------

  // Decompresses a window's own page now, while its web process starts (a quarter of a second
  // or more), rather than when the page's request arrives.
  void prepare_page(std::string_view url) {
    if (url.find("://") != std::string_view::npos) return;
    while (url.starts_with('/')) url.remove_prefix(1);
    const std::string path = "/" + std::string(url);  // as the page's request names it
    try {
      if (auto page = serve_page(config.pages, path)) prepared_pages.insert_or_assign(path, std::move(*page));
    } catch (const std::exception&) {
      // Served (and its failure reported) when the request comes.
    }
  }

  std::optional<ServedPage> take_page(std::string_view path) {
    if (auto it = prepared_pages.find(path); it != prepared_pages.end()) {
      ServedPage page = std::move(it->second);
      prepared_pages.erase(it);
      return page;
    }
    return serve_page(config.pages, path);
  }

  static void on_page_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    std::string_view path = webkit_uri_scheme_request_get_path(request);
    if (path.starts_with(PageRecorderEndpoint::kPath)) return self->recorder->answer(request, path);
    if (path == kUploadCallPath) return self->handle_upload(request);
    if (path.starts_with(kBinaryReplyPath)) {
      auto it = self->binary_replies.find(path.substr(kBinaryReplyPath.size()));
      if (it == self->binary_replies.end()) return finish_with_bytes(request, 404, "no such reply", "text/plain");
      Bytes bytes = std::move(it->second.bytes);
      self->binary_replies.erase(it);
      return finish_with_bytes(request, 200, std::string(bytes.begin(), bytes.end()), "application/octet-stream");
    }
    try {
      auto page = self->take_page(path);
      if (!page) return finish_with_bytes(request, 404, asset_not_found_text(path), "text/plain; charset=utf-8");
      finish_with_bytes(request, 200, std::move(page->body), content_type_with_charset(page->mime_type).c_str());
    } catch (const std::exception& e) {
      spdlog::error("serving {} failed: {}", path, e.what());
      finish_with_bytes(request, 500, e.what(), "text/plain; charset=utf-8");
    }
  }

  static void on_file_request(WebKitURISchemeRequest* request, gpointer data) {
    answer_local_file_request(request, kPageOrigin, static_cast<Impl*>(data)->file_scope);
  }

  // --- the bridge ---------------------------------------------------------------------------

  static gboolean on_script_message(WebKitUserContentManager* content, JSCValue* message,
                                    WebKitScriptMessageReply* reply, gpointer data) {
    static_cast<Impl*>(data)->handle_message(content, message, reply);
    return TRUE;
  }

  struct BridgeMessage {
    std::string_view token;
    char kind = 0;
    std::string_view name;
    std::string_view args;
  };

  // The bridge's message text (see bridge.js): token, kind, name length, ':', name, arguments.
  std::optional<BridgeMessage> parse_message(std::string_view text) const {
    if (text.size() < token.size() + 2) return std::nullopt;
    BridgeMessage message;
    message.token = text.substr(0, token.size());
    message.kind = text[token.size()];
    std::string_view rest = text.substr(token.size() + 1);
    auto colon = rest.find(':');
    if (colon == std::string_view::npos || colon == 0 || colon > 9) return std::nullopt;
    std::size_t length = 0;
    for (char c : rest.substr(0, colon)) {
      if (c < '0' || c > '9') return std::nullopt;
      length = length * 10 + static_cast<std::size_t>(c - '0');
    }
    rest.remove_prefix(colon + 1);
    if (length > rest.size()) return std::nullopt;
    message.name = rest.substr(0, length);
    message.args = rest.substr(length);
    return message;
  }

  void handle_message(WebKitUserContentManager* content, JSCValue* value, WebKitScriptMessageReply* reply) {
    ShellWindow* window = find_by([content](const ShellWindow& w) {
      return webkit_web_view_get_user_content_manager(w.view) == content;
    });
    std::unique_ptr<char, decltype(&g_free)> raw(jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr,
                                                 g_free);
    auto message = raw ? parse_message(raw.get()) : std::nullopt;
    if (!window || !message || message->token != token || !window->shows_own_page()) {
      spdlog::warn("refused a bridge message from outside our pages in window \"{}\"",
                   window ? window->desc.label : "?");
      webkit_script_message_reply_return_error_message(reply, kNotOurPageText);
      return;
    }
    dispatch(*window, *message, {}, make_reply_handle(reply, jsc_value_get_context(value)));
  }

  // A call whose byte arguments came raw in a POST body: "X-Pelko-Parts" holds the byte lengths
  // of the message text and of each byte value after it. Only the token of this run, from a web
  // view showing our own page, opens it, as for the message channel. The body is read without
  // blocking the loop: synchronous reads of WebKit's body stream wait tens of milliseconds.
  void handle_upload(WebKitURISchemeRequest* request) {
    ShellWindow* window = by_widget(GTK_WIDGET(webkit_uri_scheme_request_get_web_view(request)));
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
    auto parts = upload_part_lengths(headers ? soup_message_headers_get_one(headers, kUploadPartsHeader) : nullptr);
    const auto total = parts ? total_length(*parts) : std::nullopt;
    if (!window || !window->shows_own_page() || !method || std::string_view(method) != "POST" || !total ||
        parts->front() > kMaxUploadMessage) {
      return refuse_upload(request, window);
    }
    g_object_ref(request);
    std::weak_ptr<GtkShell> weak = owner->weak_from_this();
    read_request_body(request, *total, [weak, request, parts = std::move(*parts)](std::optional<std::string> body) {
      if (auto shell = weak.lock()) {
        shell->impl_->take_upload(request, parts, std::move(body));
      } else {
        finish_with_bytes(request, 500, "the application is closing", "text/plain; charset=utf-8");
      }
      g_object_unref(request);
    });
  }

  void take_upload(WebKitURISchemeRequest* request, const std::vector<std::size_t>& parts,
                   std::optional<std::string> body) {
    if (!body || body->size() != *total_length(parts)) {
      return finish_with_bytes(request, 400, "the upload's length differs from its parts", "text/plain");
    }
    // The window may have closed or left our page while the body came.
    ShellWindow* window = by_widget(GTK_WIDGET(webkit_uri_scheme_request_get_web_view(request)));
    auto message = parse_message(std::string_view(*body).substr(0, parts.front()));
    if (!window || !window->shows_own_page() || !message || message->token != token) {
      return refuse_upload(request, window);
    }
    std::vector<Bytes> blobs;
    for (std::size_t i = 1, offset = parts.front(); i < parts.size(); offset += parts[i], ++i) {
      const auto* start = reinterpret_cast<const std::uint8_t*>(body->data()) + offset;
      blobs.emplace_back(start, start + parts[i]);
    }
    dispatch(*window, *message, std::move(blobs), request_reply_handle(request));
  }

  static void refuse_upload(WebKitURISchemeRequest* request, const ShellWindow* window) {
    spdlog::warn("refused a bridge upload from outside our pages in window \"{}\"", window ? window->desc.label : "?");
    finish_with_bytes(request, 403, kNotOurPageText, "text/plain; charset=utf-8");
  }

  // The body's whole length, or nothing when the sum does not fit.
  static std::optional<std::size_t> total_length(const std::vector<std::size_t>& parts) {
    std::size_t total = 0;
    for (std::size_t length : parts) {
      if (length > std::numeric_limits<std::size_t>::max() - total) return std::nullopt;
      total += length;
    }
    return total;
  }

  static std::optional<std::vector<std::size_t>> upload_part_lengths(const char* header) {
    if (!header) return std::nullopt;
    std::vector<std::size_t> lengths;
    std::string_view rest = header;
    while (true) {
      const auto comma = rest.find(',');
      const std::string_view item = rest.substr(0, comma);
      std::size_t length = 0;
      if (item.empty() || item.size() > 12) return std::nullopt;
      for (char c : item) {
        if (c < '0' || c > '9') return std::nullopt;
        length = length * 10 + static_cast<std::size_t>(c - '0');
      }
      lengths.push_back(length);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    return lengths;
  }

  // One bridge call from either channel; blobs are the byte values of an upload.
  void dispatch(ShellWindow& window, const BridgeMessage& message, std::vector<Bytes> blobs, ReplyHandle reply) {
    if (message.kind == 'c') {
      CommandPayload payload = std::string(message.args);
      if (!blobs.empty()) payload = BlobArguments{std::string(message.args), std::move(blobs)};
      CommandCall call{std::string(message.name), std::move(payload), owner->app_, std::move(reply)};
      if (!handlers.on_command || !handlers.on_command(std::move(call))) {
        call.reply.send(CommandReply::error(unknown_command_text(call.name)));
      }
    } else if (message.kind == 'o' && message.name.starts_with("app.")) {
      if (!handlers.on_app_operation ||
          !handlers.on_app_operation(owner->app_, window.desc.label, message.name, message.args, reply)) {
        reply.send(CommandReply::error(not_allowed_text(message.name)));
      }
    } else if (message.kind == 'o') {
      auto failure = run_operation(window, std::string(message.name), std::string(message.args));
      reply.send(failure ? CommandReply::error(std::move(*failure)) : CommandReply::json("null"));
    } else {
      reply.send(CommandReply::error("unknown kind of bridge message"));
    }
  }

  ReplyHandle make_reply_handle(WebKitScriptMessageReply* reply, JSCContext* js) {
    webkit_script_message_reply_ref(reply);
    g_object_ref(js);
    std::weak_ptr<GtkShell> weak = owner->weak_from_this();
    return ReplyHandle([weak, reply, js](CommandReply answer) {
      auto deliver = [weak, reply, js, answer = std::move(answer)]() mutable {
        if (auto shell = weak.lock()) {
          shell->impl_->deliver(reply, js, std::move(answer));
        } else {
          webkit_script_message_reply_return_error_message(reply, "the application is closing");
        }
        webkit_script_message_reply_unref(reply);
        g_object_unref(js);
      };
      if (on_loop_thread()) {
        deliver();
      } else {
        post_to_loop(std::move(deliver));
      }
    });
  }

  // The upload's answer is the HTTP response: the reply text below with status 200, or the
  // error text with status 500.
  ReplyHandle request_reply_handle(WebKitURISchemeRequest* request) {
    g_object_ref(request);
    std::weak_ptr<GtkShell> weak = owner->weak_from_this();
    return ReplyHandle([weak, request](CommandReply answer) {
      auto finish = [weak, request, answer = std::move(answer)]() mutable {
        if (auto shell = weak.lock()) {
          if (answer.kind == CommandReply::Kind::Error) {
            finish_with_bytes(request, 500, std::move(answer.text), "text/plain; charset=utf-8");
          } else {
            finish_with_bytes(request, 200, shell->impl_->tagged_reply(std::move(answer)), "text/plain; charset=utf-8");
          }
        } else {
          finish_with_bytes(request, 500, "the application is closing", "text/plain; charset=utf-8");
        }
        g_object_unref(request);
      };
      if (on_loop_thread()) {
        finish();
      } else {
        post_to_loop(std::move(finish));
      }
    });
  }

  void deliver(WebKitScriptMessageReply* reply, JSCContext* js, CommandReply answer) {
    if (answer.kind == CommandReply::Kind::Error) {
      webkit_script_message_reply_return_error_message(reply, answer.text.c_str());
      return;
    }
    const std::string tagged = tagged_reply(std::move(answer));
    JSCValue* value = jsc_value_new_string(js, tagged.c_str());  // JSON text holds no NUL byte
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
  }

  // The text of a successful reply as the bridge reads it: 'j' + JSON, 'B' + a small binary reply
  // in base64, or 'b' + the id of a large one kept for a single fetch.
  std::string tagged_reply(CommandReply answer) {
    if (answer.kind == CommandReply::Kind::Json) return "j" + (answer.text.empty() ? std::string("null") : answer.text);
    if (answer.bytes.size() <= kInlineBinaryReply) {
      return tagged_base64(answer.bytes);
    }
    auto now = std::chrono::steady_clock::now();
    std::erase_if(binary_replies, [now](const auto& entry) { return now - entry.second.created > kBinaryReplyLifetime; });
    std::string id = random_hex(4);
    binary_replies[id] = BinaryReply{std::move(answer.bytes), now};
    return "b" + id;
  }

  // Returns the failure text, or nothing on success.
  std::optional<std::string> run_operation(ShellWindow& window, const std::string& operation,
                                           const std::string& args) {
    if (!operation_granted(operation, window.desc.label)) return not_allowed_text(operation);
    GtkWindow* w = GTK_WINDOW(window.window);
    if (operation == "event.listen") {
      return std::nullopt;  // listeners live in the page; emit() reaches every page
    } else if (operation == "window.minimize") {
      gtk_window_iconify(w);
    } else if (operation == "window.toggle_maximize") {
      if (gtk_window_is_maximized(w)) {
        gtk_window_unmaximize(w);
      } else {
        gtk_window_maximize(w);
      }
    } else if (operation == "window.close") {
      gtk_window_close(w);
    } else if (operation == "window.hide") {
      gtk_widget_hide(window.window);
    } else if (operation == "window.show") {
      gtk_widget_show(window.window);
    } else if (operation == "window.start_dragging") {
      // Only while the press that asked for it is still down: a move started after the release
      // would wait for the next click.
      if (window.press.held) {
        gtk_window_begin_move_drag(w, static_cast<gint>(window.press.button), static_cast<gint>(window.press.x_root),
                                   static_cast<gint>(window.press.y_root), window.press.time);
        window.press.held = false;
      }
    } else if (operation == "window.restart_page") {
      // Once the reply is on its way: the page's process ends and the page loads again in a new
      // one (on_web_process_terminated).
      g_idle_add(
          +[](gpointer view) -> gboolean {
            webkit_web_view_terminate_web_process(WEBKIT_WEB_VIEW(view));
            g_object_unref(view);
            return G_SOURCE_REMOVE;
          },
          g_object_ref(window.view));
    } else if (operation == "window.set_ignore_cursor_events") {
      auto parsed = nlohmann::json::parse(args, nullptr, false);
      bool ignore = parsed.is_object() && parsed.value("ignore", false);
      if (ignore) {
        cairo_region_t* empty = cairo_region_create();
        gtk_widget_input_shape_combine_region(window.window, empty);
        cairo_region_destroy(empty);
      } else {
        gtk_widget_input_shape_combine_region(window.window, nullptr);
      }
    } else if (operation == "window.set_content_shape") {
      set_content_shape(window.window, parse_content_shape(args));
    }
    return std::nullopt;
  }

  bool emit(std::string_view event, std::string_view payload_json) {
    if (!nlohmann::json::accept(payload_json)) return false;  // the payload becomes script text
    const std::string script = "window.__pelkoDispatch&&window.__pelkoDispatch(" +
                               nlohmann::json(std::string(event)).dump() + "," + std::string(payload_json) + ")";
    for (auto& [label, window] : windows) {
      if (!window->shows_own_page()) continue;
      webkit_web_view_evaluate_javascript(window->view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                          nullptr, nullptr, nullptr, nullptr);
    }
    return true;
  }

  // --- window signals -------------------------------------------------------------------------

  ShellWindow* by_widget(GtkWidget* widget) {
    return find_by([widget](const ShellWindow& w) { return w.window == widget || GTK_WIDGET(w.view) == widget; });
  }

  static void on_destroy(GtkWidget* widget, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    auto it = std::find_if(self->windows.begin(), self->windows.end(),
                           [widget](const auto& entry) { return entry.second->window == widget; });
    if (it == self->windows.end()) return;
    std::string label = it->first;
    self->windows.erase(it);
    if (self->shutting_down) return;
    self->notify(label, WindowEventKind::Destroyed);
    if (self->windows.empty()) self->owner->exit(0);  // the last window is gone
  }

  static gboolean on_delete(GtkWidget* widget, GdkEvent*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (auto* window = self->by_widget(widget)) self->notify(window->desc.label, WindowEventKind::CloseRequested);
    return FALSE;  // nothing vetoes a close
  }

  static gboolean on_focus_in(GtkWidget* widget, GdkEvent*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (auto* window = self->by_widget(widget)) self->notify(window->desc.label, WindowEventKind::Focused);
    return FALSE;
  }

  static gboolean on_focus_out(GtkWidget* widget, GdkEvent*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (auto* window = self->by_widget(widget)) self->notify(window->desc.label, WindowEventKind::Unfocused);
    return FALSE;
  }

  // Mapped inside the window manager's frame by now: the frame gets the window's input shape.
  static gboolean on_map(GtkWidget* widget, GdkEvent*, gpointer data) {
    auto* window = static_cast<Impl*>(data)->by_widget(widget);
    if (window && window->input_shaped) match_frame_input_shape(gtk_widget_get_window(widget), window->ignores_cursor);
    return FALSE;
  }

  static gboolean on_configure(GtkWidget* widget, GdkEventConfigure* event, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    auto* window = self->by_widget(widget);
    if (window && (event->width != window->width || event->height != window->height)) {
      window->width = event->width;
      window->height = event->height;
      self->notify(window->desc.label, WindowEventKind::Resized);
    }
    return FALSE;
  }

  static gboolean on_button_press(GtkWidget* widget, GdkEventButton* event, gpointer data) {
    auto* window = static_cast<Impl*>(data)->by_widget(widget);
    if (!window || event->type != GDK_BUTTON_PRESS) return FALSE;
    window->press = Press{event->button, event->x_root, event->y_root, event->time, true};
    if (event->button == GDK_BUTTON_PRIMARY && window->frameless_resizable()) {
      if (auto edge = resize_edge(widget, event->x, event->y)) {
        window->press.held = false;
        gtk_window_begin_resize_drag(GTK_WINDOW(window->window), *edge, static_cast<gint>(event->button),
                                     static_cast<gint>(event->x_root), static_cast<gint>(event->y_root), event->time);
        return TRUE;
      }
    }
    return FALSE;
  }

  static gboolean on_button_release(GtkWidget* widget, GdkEventButton*, gpointer data) {
    if (auto* window = static_cast<Impl*>(data)->by_widget(widget)) window->press.held = false;
    return FALSE;
  }

  static gboolean on_motion(GtkWidget* widget, GdkEventMotion* event, gpointer data) {
    auto* window = static_cast<Impl*>(data)->by_widget(widget);
    if (!window || !window->frameless_resizable()) return FALSE;
    auto edge = resize_edge(widget, event->x, event->y);
    GdkWindow* gdk_window = gtk_widget_get_window(widget);
    if (edge) {
      GdkCursor* cursor = gdk_cursor_new_from_name(gtk_widget_get_display(widget), cursor_name(*edge));
      gdk_window_set_cursor(gdk_window, cursor);
      if (cursor) g_object_unref(cursor);
      window->resize_cursor = true;
      return TRUE;  // the page does not see pointer moves over the resize band
    }
    if (window->resize_cursor) {
      gdk_window_set_cursor(gdk_window, nullptr);
      window->resize_cursor = false;
    }
    return FALSE;
  }

  // The camera (video only) for our own pages; everything else is refused.
  static gboolean on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request, gpointer data) {
    auto* window = static_cast<Impl*>(data)->by_widget(GTK_WIDGET(view));
    if (window && window->shows_own_page() && WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
      auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
      if (webkit_user_media_permission_is_for_video_device(media) &&
          !webkit_user_media_permission_is_for_audio_device(media)) {
        webkit_permission_request_allow(request);
        return TRUE;
      }
    }
    webkit_permission_request_deny(request);
    return TRUE;
  }

  // A window only ever shows our own pages and opens no others. A framed page (a browser source
  // on the recorder stage) may navigate inside its frame and message the page, but it cannot
  // take the window elsewhere (top.location) nor open a window (window.open, target=_blank).
  // WebKit tells frames apart only once a response arrives, so a top-frame load elsewhere is
  // refused at its response: the request goes out, the window keeps its page. Documents made
  // without a response (about:blank) are caught when they commit, below.
  static gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data) {
    auto* window = static_cast<Impl*>(data)->by_widget(GTK_WIDGET(view));
    const char* label = window ? window->desc.label.c_str() : "?";
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      spdlog::warn("refused to open a window for {} from window \"{}\"",
                   webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)), label);
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    if (type != WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) return FALSE;
    const char* uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
    if (uri && std::string_view(uri).starts_with(kPagePrefix)) return FALSE;
    spdlog::warn("refused to leave our pages for {} in window \"{}\"", uri ? uri : "?", label);
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }

  // window.open and every other request for a new web view: none is made.
  static GtkWidget* on_create(WebKitWebView* view, WebKitNavigationAction* action, gpointer data) {
    auto* window = static_cast<Impl*>(data)->by_widget(GTK_WIDGET(view));
    spdlog::warn("refused to open a window for {} from window \"{}\"",
                 webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)),
                 window ? window->desc.label : "?");
    return nullptr;
  }

  // The last line of the rule above: a foreign document that reached the window anyway is
  // replaced by the window's own page at once.
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    if (event != WEBKIT_LOAD_COMMITTED) return;
    auto* window = static_cast<Impl*>(data)->by_widget(GTK_WIDGET(view));
    if (!window || window->shows_own_page()) return;
    const char* uri = webkit_web_view_get_uri(view);
    spdlog::warn("window \"{}\" was taken to {}; showing its own page again", window->desc.label, uri ? uri : "?");
    webkit_web_view_load_uri(view, page_url(window->desc.url).c_str());
  }

  static void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
    auto* window = static_cast<Impl*>(data)->by_widget(GTK_WIDGET(view));
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) {
      spdlog::info("the page of window \"{}\" starts over in a new process, as it asked", window ? window->desc.label : "?");
    } else {
      spdlog::error("the page of window \"{}\" ended unexpectedly (reason {}); reloading it",
                    window ? window->desc.label : "?", static_cast<int>(reason));
    }
    webkit_web_view_reload(view);
  }

  // --- automation (tests) ---------------------------------------------------------------------

  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, self->config.product_name.c_str());
    unsigned major = 0, minor = 0, micro = 0;
    std::sscanf(self->config.version.c_str(), "%u.%u.%u", &major, &minor, &micro);
    webkit_application_info_set_version(info, major, minor, micro);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), self);
  }

  // The session's browsing context is the main window; the other windows appear as further
  // window handles of the same session.
  static WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    ShellWindow* main = self->find(self->config.main_window.label);
    return main ? main->view : nullptr;
  }
};

std::shared_ptr<GtkShell> GtkShell::create(DesktopAppConfig config, DesktopAppHandlers handlers,
                                           GtkShellOptions options) {
  std::shared_ptr<GtkShell> shell(new GtkShell(std::move(config), std::move(handlers), std::move(options)));
  shell->app_ = AppHandle(shell);
  return shell;
}

GtkShell::GtkShell(DesktopAppConfig config, DesktopAppHandlers handlers, GtkShellOptions options)
    : impl_(std::make_unique<Impl>()) {
  g_loop_thread = std::this_thread::get_id();
  impl_->owner = this;
  impl_->config = std::move(config);
  impl_->handlers = std::move(handlers);
  impl_->options = std::move(options);
  impl_->loop = g_main_loop_new(nullptr, FALSE);
  impl_->build_context();
}

GtkShell::~GtkShell() {
  shutdown();
  impl_->recorder.reset();
  if (impl_->settings) g_object_unref(impl_->settings);
  if (impl_->context) g_object_unref(impl_->context);
  g_main_loop_unref(impl_->loop);
}

void GtkShell::start() {
  if (impl_->started) return;
  impl_->started = true;
  if (auto error = impl_->create_window(impl_->config.main_window)) {
    throw std::runtime_error("the main window could not be built: " + *error);
  }
  // After the main window: its page starts loading first (the web process takes longest). The
  // window is still hidden, and GTK gives the icon to windows made before it too.
  impl_->load_default_icon();
  if (impl_->handlers.setup) impl_->handlers.setup(app_);
}

int GtkShell::run() {
  // Before setup: a quit request that comes while it runs ends the loop as soon as it turns.
  set_quit_request_handler([weak = weak_from_this()] {
    if (auto shell = weak.lock()) shell->exit(0);
  });
  start();
  if (!impl_->exit_requested) g_main_loop_run(impl_->loop);
  int code = exit_code_.value_or(0);
  shutdown();
  return code;
}

void GtkShell::shutdown() {
  if (impl_->shutting_down) return;
  impl_->shutting_down = true;
  set_quit_request_handler({});
  if (impl_->handlers.before_exit) impl_->handlers.before_exit(app_);
  while (!impl_->windows.empty()) {
    GtkWidget* window = impl_->windows.begin()->second->window;
    gtk_widget_destroy(window);  // its destroy handler removes the entry
  }
  impl_->binary_replies.clear();
  app_ = AppHandle();  // releases the registered state
}

bool GtkShell::pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // The iterations block until something arrives, as the real loop does (a sleep between idle
  // polls would add up to its length to every round trip); the tick wakes them for conditions
  // that other threads change without posting to the loop, and for the deadline.
  guint tick = g_timeout_add(kPumpTickMs, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  bool met = true;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) {
      met = false;
      break;
    }
    g_main_context_iteration(nullptr, TRUE);
  }
  g_source_remove(tick);
  return met;
}

void GtkShell::call_page_function(std::string_view label, std::string_view body, ScriptResult done) {
  ShellWindow* window = impl_->find(label);
  if (!window) return done(false, "no window labelled " + std::string(label));
  auto* heap = new ScriptResult(std::move(done));
  const std::string code(body);
  webkit_web_view_call_async_javascript_function(
      window->view, code.c_str(), static_cast<gssize>(code.size()), nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<ScriptResult> done(static_cast<ScriptResult*>(data));
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (!value) {
          std::string text = error ? error->message : "the script failed";
          g_clear_error(&error);
          return (*done)(false, text);
        }
        char* json = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
        std::string text = json ? json : "null";
        g_free(json);
        g_object_unref(value);
        (*done)(true, text);
      },
      heap);
}

bool GtkShell::emit(std::string_view event, std::string_view payload_json) {
  if (on_loop_thread()) return impl_->emit(event, payload_json);
  if (!nlohmann::json::accept(payload_json)) return false;
  post_to_loop([weak = weak_from_this(), event = std::string(event), payload = std::string(payload_json)] {
    if (auto shell = weak.lock()) shell->impl_->emit(event, payload);
  });
  return true;
}

std::optional<std::string> GtkShell::create_window(const WindowDesc& desc) {
  return on_loop<std::optional<std::string>>([this, desc] { return impl_->create_window(desc); },
                                             std::string("the application's event loop is not running"));
}

namespace {
template <class F>
bool with_window(GtkShell::Impl& impl, std::string_view label, F action) {
  return on_loop<bool>(
      [&impl, label = std::string(label), action] {
        ShellWindow* window = impl.find(label);
        if (!window) return false;
        return action(*window);
      },
      false);
}
}  // namespace

bool GtkShell::window_exists(std::string_view label) {
  return with_window(*impl_, label, [](ShellWindow&) { return true; });
}

bool GtkShell::show_window(std::string_view label) {
  return with_window(*impl_, label, [](ShellWindow& w) {
    gtk_widget_show(w.window);
    return true;
  });
}

bool GtkShell::hide_window(std::string_view label) {
  return with_window(*impl_, label, [](ShellWindow& w) {
    gtk_widget_hide(w.window);
    return true;
  });
}

bool GtkShell::restore_window(std::string_view label) {
  return with_window(*impl_, label, [](ShellWindow& w) {
    gtk_window_deiconify(GTK_WINDOW(w.window));
    return true;
  });
}

bool GtkShell::focus_window(std::string_view label) {
  return with_window(*impl_, label, [](ShellWindow& w) {
    gtk_window_present(GTK_WINDOW(w.window));
    gtk_widget_grab_focus(GTK_WIDGET(w.view));
    return true;
  });
}

bool GtkShell::is_window_visible(std::string_view label) {
  return with_window(*impl_, label, [](ShellWindow& w) { return gtk_widget_get_visible(w.window) == TRUE; });
}

bool GtkShell::destroy_window(std::string_view label) {
  return with_window(*impl_, label, [](ShellWindow& w) {
    gtk_widget_destroy(w.window);
    return true;
  });
}

bool GtkShell::present_window(std::string_view label, std::string_view startup_id) {
  return with_window(*impl_, label, [id = std::string(startup_id)](ShellWindow& w) {
    present_for_start(GTK_WINDOW(w.window), id);
    gtk_widget_grab_focus(GTK_WIDGET(w.view));
    return true;
  });
}

void GtkShell::run_on_window_thread(std::function<void()> job) {
  if (on_loop_thread()) return job();
  post_to_loop(std::move(job));
}

bool GtkShell::apply_overlay_styles(std::string_view label) {
  return with_window(*impl_, label, [](ShellWindow& w) {
    GtkWindow* window = GTK_WINDOW(w.window);
    gtk_window_set_accept_focus(window, FALSE);  // WM_HINTS input False: clicks never activate it
    gtk_window_set_focus_on_map(window, FALSE);
    gtk_window_set_keep_above(window, TRUE);
    gtk_window_set_skip_taskbar_hint(window, TRUE);
    gtk_window_set_skip_pager_hint(window, TRUE);
    // The type hint only counts before the window is mapped for the first time.
    const bool first = !gtk_widget_get_realized(w.window);
    if (first) gtk_window_set_type_hint(window, GDK_WINDOW_TYPE_HINT_UTILITY);
    gtk_widget_realize(w.window);
    // Left alone by the window manager, which would stack a focused full-screen window above any
    // window it manages, "above" ones included; it is raised on every show instead. It must be
    // set before the first map.
    if (first) gdk_window_set_override_redirect(gtk_widget_get_window(w.window), TRUE);
    const long marked = 1;
    gdk_property_change(gtk_widget_get_window(w.window), gdk_atom_intern_static_string(kExcludeFromCaptureAtom),
                        gdk_atom_intern_static_string("CARDINAL"), 32, GDK_PROP_MODE_REPLACE,
                        reinterpret_cast<const guchar*>(&marked), 1);
    return true;
  });
}

bool GtkShell::set_ignore_cursor_events(std::string_view label, bool ignore) {
  return with_window(*impl_, label, [ignore](ShellWindow& w) {
    w.input_shaped = true;
    w.ignores_cursor = ignore;
    match_frame_input_shape(gtk_widget_get_window(w.window), ignore);
    if (ignore) {
      cairo_region_t* nothing = cairo_region_create();
      gtk_widget_input_shape_combine_region(w.window, nothing);
      cairo_region_destroy(nothing);
    } else {
      gtk_widget_input_shape_combine_region(w.window, nullptr);  // the whole window again
    }
    return true;
  });
}

bool GtkShell::show_window_at(std::string_view label, int x, int y, int width, int height) {
  return with_window(*impl_, label, [x, y, width, height](ShellWindow& w) {
    GtkWindow* window = GTK_WINDOW(w.window);
    gtk_window_move(window, x, y);
    gtk_window_resize(window, width, height);
    gtk_widget_show(w.window);
    gdk_window_raise(gtk_widget_get_window(w.window));
    return true;
  });
}

int GtkShell::window_scale(std::string_view label) {
  return on_loop<int>(
      [&impl = *impl_, label = std::string(label)] {
        ShellWindow* window = impl.find(label);
        return window ? std::max(1, gtk_widget_get_scale_factor(window->window)) : 1;
      },
      1);
}

void GtkShell::exit(int code) {
  auto request = [weak = weak_from_this(), code] {
    auto shell = weak.lock();
    if (!shell) return;
    if (!shell->exit_code_) shell->exit_code_ = code;
    shell->impl_->exit_requested = true;
    g_main_loop_quit(shell->impl_->loop);
  };
  if (on_loop_thread()) {
    request();
  } else {
    post_to_loop(std::move(request));
  }
}

}  // namespace pelko::platform::gtk

namespace pelko::platform {

int run_desktop_app(DesktopAppConfig config, DesktopAppHandlers handlers) {
  if (!gtk_init_check(nullptr, nullptr)) {
    // The caller writes "error while running ... application:" before the reason.
    throw std::runtime_error("GTK could not be initialised (no display?)");
  }
  if (handlers.before_build) {
    if (const auto code = handlers.before_build(gtk::own_startup_id())) return *code;
  }
  gtk::GtkShellOptions options;
  const char* automation = g_getenv("PELKO_TEST_AUTOMATION");
  options.automation = automation && std::string_view(automation) == "1";
  auto shell = gtk::GtkShell::create(std::move(config), std::move(handlers), std::move(options));
  return shell->run();
}

}  // namespace pelko::platform
