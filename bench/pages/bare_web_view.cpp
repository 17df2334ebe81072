// The floors under our pages on this machine: a bare GTK window with one web view and nothing of
// ours around it.
//   bench_bare_web_view                 start-up: prints the wall-clock times (ms since the Unix
//                                       epoch) at which a one-line page's script ran and at which
//                                       its load began (the page's time origin), then quits
//   bench_bare_web_view preview <n>     the live preview's path without our page or back end: a
//                                       message answered at once with a ready 640 × 360 BMP in
//                                       base64 text (the cheapest form WebKit carries), bytes
//                                       decoded, a blob URL set on an image, the picture decoded,
//                                       the next frame drawn; prints one JSON line of n round
//                                       trips' parts in ms, then quits
//   bench_bare_web_view loop <seconds> [<width> <height>]
//                                       the same snapshot shown in an image of that size (710 ×
//                                       400 unless given) the way the preview loop does (a
//                                       cycle, then 280 ms), on a plain page, for that long; for
//                                       sampling the web process's CPU
#include <glib.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "snapshot_trip.h"

namespace {

// A 640 × 360 32-bit BMP of a colour ramp, as "B" + base64 (the shell's binary reply text).
std::string snapshot_reply() {
  constexpr int kWidth = 640, kHeight = 360, kHeader = 54;
  std::vector<std::uint8_t> bmp(kHeader + kWidth * kHeight * 4);
  auto put32 = [&](std::size_t at, std::uint32_t value) { std::memcpy(&bmp[at], &value, 4); };
  bmp[0] = 'B';
  bmp[1] = 'M';
  put32(2, static_cast<std::uint32_t>(bmp.size()));
  put32(10, kHeader);
  put32(14, 40);
  put32(18, kWidth);
  put32(22, static_cast<std::uint32_t>(-kHeight));  // top-down rows
  bmp[26] = 1;
  bmp[28] = 32;
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      std::uint8_t* pixel = &bmp[kHeader + (y * kWidth + x) * 4];
      pixel[0] = static_cast<std::uint8_t>(x * 255 / kWidth);
      pixel[1] = static_cast<std::uint8_t>(y * 255 / kHeight);
      pixel[2] = static_cast<std::uint8_t>((x + y) & 0xff);
      pixel[3] = 0xff;
    }
  }
  gchar* text = g_base64_encode(bmp.data(), bmp.size());
  std::string reply = std::string("B") + text;
  g_free(text);
  return reply;
}

const char* kBootPage =
    "<!doctype html><body><script>webkit.messageHandlers.done.postMessage(performance.timeOrigin)</script>";

// Shared by both preview pages: the bytes arrive as the shell's binary reply text, and each
// snapshot replaces the previous one's URL, as the preview loop does.
std::string snapshot_script() {
  return std::string(pelko::bench::kSnapshotTrip) + R"(
  const fromBase64 = (text) => Uint8Array.fromBase64 ? Uint8Array.fromBase64(text)
    : Uint8Array.from(atob(text), (c) => c.charCodeAt(0));
  const request = async () => fromBase64((await webkit.messageHandlers.frame.postMessage('')).slice(1));
  let previous = null;
  async function snapshot(img) {
    const trip = await snapshotTrip(request, img);
    if (previous) URL.revokeObjectURL(previous);
    previous = trip.url;
    return trip;
  }
)";
}

std::string preview_page(int trips) {
  return std::string("<!doctype html><body style='margin:0;background:#0b0a12'>"
                     "<img id=img style='width:160px;height:90px'><script>") +
         snapshot_script() + R"(
  (async () => {
    const img = document.getElementById('img');
    await new Promise((resolve) => setTimeout(resolve, 1000));
    const parts = { reply: [], decoded: [], frame: [], total: [] };
    for (let i = 0; i < )" + std::to_string(trips) + R"(; i += 1) {
      const trip = await snapshot(img);
      for (const key in parts) parts[key].push(trip[key]);
    }
    webkit.messageHandlers.done.postMessage(JSON.stringify(parts));
  })();
</script>)";
}

std::string loop_page(int width, int height) {
  return std::string("<!doctype html><body style='margin:0;background:#0b0a12'>"
                     "<img id=img style='position:absolute;left:300px;top:120px;width:") +
         std::to_string(width) + "px;height:" + std::to_string(height) + "px'><script>" +
         snapshot_script() + R"(
  (async () => {
    const img = document.getElementById('img');
    for (;;) {
      await snapshot(img);
      await new Promise((resolve) => setTimeout(resolve, 280));
    }
  })();
</script>)";
}

gboolean on_frame(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer data) {
  const auto* text = static_cast<const std::string*>(data);
  JSCValue* value = jsc_value_new_string(jsc_value_get_context(message), text->c_str());
  webkit_script_message_reply_return_value(reply, value);
  g_object_unref(value);
  return TRUE;
}

void on_boot_done(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const double origin = jsc_value_to_double(webkit_javascript_result_get_js_value(result));
  std::printf("%.3f %.3f\n", std::chrono::duration<double, std::milli>(now).count(), origin);
  std::fflush(stdout);
  gtk_main_quit();
}

void on_preview_done(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
  gchar* text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
  std::printf("%s\n", text);
  std::fflush(stdout);
  g_free(text);
  gtk_main_quit();
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  // Every floor paints the way our shell does on a machine without a GPU render node.
  if (!std::filesystem::exists("/dev/dri/renderD128")) g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", FALSE);
  gtk_init(&argc, &argv);
  const int count = argc > 2 ? std::max(1, std::atoi(argv[2])) : 20;
  const std::string reply = mode.empty() ? std::string() : snapshot_reply();

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-received::done",
                   G_CALLBACK(mode.empty() ? on_boot_done : on_preview_done), nullptr);
  webkit_user_content_manager_register_script_message_handler(content, "done");
  if (!mode.empty()) {
    g_signal_connect(content, "script-message-with-reply-received::frame", G_CALLBACK(on_frame),
                     const_cast<std::string*>(&reply));
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "frame", nullptr);
  }
  GtkWidget* view = webkit_web_view_new_with_user_content_manager(content);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1360, 860);
  gtk_container_add(GTK_CONTAINER(window), view);
  const int width = argc > 4 ? std::max(1, std::atoi(argv[3])) : 710;
  const int height = argc > 4 ? std::max(1, std::atoi(argv[4])) : 400;
  const std::string page = mode == "preview" ? preview_page(count) : mode == "loop" ? loop_page(width, height) : kBootPage;
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), page.c_str(), "about:blank");
  if (mode == "loop") {
    g_timeout_add_seconds(count, [](gpointer) { gtk_main_quit(); return G_SOURCE_REMOVE; }, nullptr);
  }
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
