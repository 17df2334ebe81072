// The floor under the main page's start-up on this machine: a bare GTK window with one web view
// that loads a one-line page, with nothing of ours around it. Prints the wall-clock time (ms since
// the Unix epoch) at which the page's script ran, then quits.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>

namespace {

void on_message(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer) {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  std::printf("%.3f\n", std::chrono::duration<double, std::milli>(now).count());
  std::fflush(stdout);
  gtk_main_quit();
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-received::done", G_CALLBACK(on_message), nullptr);
  webkit_user_content_manager_register_script_message_handler(content, "done");
  GtkWidget* view = webkit_web_view_new_with_user_content_manager(content);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1360, 860);
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view),
                            "<!doctype html><body><script>webkit.messageHandlers.done.postMessage(1)</script>",
                            "about:blank");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
