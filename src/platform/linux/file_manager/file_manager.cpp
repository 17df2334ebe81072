/*
 * Shows files and opens folders in the desktop's file manager. show_file asks over the D-Bus
 * session bus to have the file shown; if that fails, it opens the parent folder with xdg-open.
 * Both ways take a URI, so a path is first made absolute and then encoded by file_uri. A returned
 * text is an error, and no value means success.
 */
#include "platform/file_manager.h"

#include <gio/gio.h>

#include <memory>

#include "platform/file.h"
#include "platform/process.h"

namespace pelko::platform {
namespace fs = std::filesystem;
namespace {

// Limits how long show_file waits for the reply before it turns to xdg-open.
constexpr int kShowItemsTimeoutMs = 5000;

// Asks the file manager over the session bus; false when no one answered the request.
bool show_items(const std::string& uri) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    g_clear_error(&error);
    return false;
  }
  // The format "^as" reads the list up to the closing nullptr.
  const char* uris[] = {uri.c_str(), nullptr};
  // g_variant_new gives a floating reference that the call takes over, so the parameters are not
  // released here; the reply is ours to release.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
      "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, kShowItemsTimeoutMs, nullptr,
      &error);
  g_object_unref(bus);
  if (!reply) {
    g_clear_error(&error);
    return false;
  }
  g_variant_unref(reply);
  return true;
}

fs::path absolute_of(const fs::path& path) {
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  // If no absolute path can be formed, the path is used as given. Normalizing removes "." and ".."
  // by text alone, without looking at symbolic links.
  return (ec ? path : absolute).lexically_normal();
}

class SystemFileManager final : public FileManager {
 public:
  std::optional<std::string> show_file(const fs::path& file) override {
    const fs::path absolute = absolute_of(file);
    if (show_items(file_uri(absolute))) return std::nullopt;
    return open_folder(absolute.parent_path());
  }

  std::optional<std::string> open_folder(const fs::path& folder) override {
    const auto failure = system_process_starter().start("xdg-open", {file_uri(absolute_of(folder))});
    if (failure) return os_error_text(failure->error_number);
    return std::nullopt;
  }
};

}  // namespace

FileManager& system_file_manager() {
  static SystemFileManager manager;
  return manager;
}

std::string file_uri(const fs::path& path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string uri = "file://";
  // Works on single bytes, so a space becomes %20 and a UTF-8 "é" becomes %C3%A9. The type must be
  // unsigned: with a signed char, bytes from 0x80 up would give a negative index into kHex.
  for (unsigned char c : path.native()) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '_' || c == '~' || c == '/';
    if (plain) {
      uri += static_cast<char>(c);
    } else {
      uri += '%';
      uri += kHex[c >> 4];
      uri += kHex[c & 0xf];
    }
  }
  return uri;
}

}  // namespace pelko::platform
