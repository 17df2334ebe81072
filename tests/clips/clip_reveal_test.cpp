// Reveal and the fonts folder on the real file-manager layer: ShowItems reaches a stand-in file
// manager on a private session bus, folders reach a recording opener first on PATH.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "child_process.h"
#include "clips/clip_files.h"
#include "platform/file_manager.h"
#include "temp_dir.h"

namespace pelko::clips {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// GDBus checks incoming calls against this description, so its argument types must agree with the
// format string that on_call unpacks.
constexpr const char* kIntrospection = R"XML(
<node>
  <interface name="org.freedesktop.FileManager1">
    <method name="ShowItems">
      <arg type="as" name="URIs" direction="in"/>
      <arg type="s" name="StartupId" direction="in"/>
    </method>
  </interface>
</node>)XML";

// Owns org.freedesktop.FileManager1 on the bus and records each ShowItems call.
class StandInFileManager {
 public:
  // Returns only after the name request has been answered, so a test can call ShowItems straight
  // away. The bus connection lives on a thread of its own, because the test thread is busy inside
  // the call being tested.
  explicit StandInFileManager(const std::string& address) {
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    std::promise<void> ready;
    thread_ = std::thread([this, address, &ready] {
      // GDBus delivers method calls to the context that is the thread default at registration.
      // Without this push before registering, on_call would wait on a loop nobody runs.
      g_main_context_push_thread_default(context_);
      GError* error = nullptr;
      connection_ = g_dbus_connection_new_for_address_sync(
          address.c_str(),
          GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, &error);
      GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
      static const GDBusInterfaceVTable vtable = {&StandInFileManager::on_call, nullptr, nullptr, {}};
      g_dbus_connection_register_object(connection_, "/org/freedesktop/FileManager1", node->interfaces[0], &vtable, this,
                                        nullptr, nullptr);
      g_dbus_node_info_unref(node);
      // The object is registered before the name is requested, so a client that sees the name also
      // finds the object behind it.
      GVariant* reply = g_dbus_connection_call_sync(
          connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
          g_variant_new("(su)", "org.freedesktop.FileManager1", 0u), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
      if (reply) g_variant_unref(reply);
      // Calls that arrive before the loop starts stay queued in the context and are handled once
      // it runs.
      ready.set_value();
      g_main_loop_run(loop_);
      g_object_unref(connection_);
      g_main_context_pop_thread_default(context_);
    });
    ready.get_future().wait();
  }
  ~StandInFileManager() {
    // The quit is queued as a source on the loop's own context. A direct g_main_loop_quit before
    // g_main_loop_run had started would be lost, and the join below would hang.
    g_main_context_invoke(context_, [](gpointer loop) -> gboolean {
      g_main_loop_quit(static_cast<GMainLoop*>(loop));
      return G_SOURCE_REMOVE;
    }, loop_);
    // The thread uses the loop and the context until it ends, so both are released only after the
    // join.
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }
  // Returns a copy under the lock, since on_call appends from the other thread.
  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
                      GDBusMethodInvocation* invocation, gpointer self) {
    auto* me = static_cast<StandInFileManager*>(self);
    if (std::string(method) == "ShowItems") {
      GVariantIter* uris = nullptr;
      const gchar* startup = nullptr;
      // The iterator is owned here and must be freed; the "&s" strings are borrowed from params
      // and are copied into the record.
      g_variant_get(params, "(as&s)", &uris, &startup);
      std::string call;
      const gchar* uri = nullptr;
      while (g_variant_iter_next(uris, "&s", &uri)) call += std::string(uri) + " ";
      g_variant_iter_free(uris);
      // The brackets make an empty startup id visible, as "startup=[]".
      call += std::string("startup=[") + startup + "]";
      std::lock_guard lock(me->mutex_);
      me->calls_.push_back(call);
    }
    // The reply goes out after the call is recorded, so a caller that waits for it finds the
    // record in calls(). ShowItems returns no values, hence the null.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* connection_ = nullptr;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> calls_;
};

class Reveal : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("HOME", home_.path().c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home_ / "data").c_str(), 1);
    ::unsetenv("USERPROFILE");
    // A private session bus.
    const std::string address = "unix:path=" + (home_ / "bus").string();
    bus_ = testing::ChildProcess({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + address});
    // Waits up to 5 s (500 steps of 10 ms) for the daemon to create its socket; connecting earlier
    // would fail.
    for (int i = 0; i < 500 && !fs::exists(home_ / "bus"); ++i) std::this_thread::sleep_for(10ms);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    // A recording opener first on PATH.
    fs::create_directories(home_ / "bin");
    // The script writes one line per argument and appends, because several openers add to the same
    // file.
    std::ofstream(home_ / "bin" / "xdg-open") << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" << (home_ / "opened").string() << "'\n";
    fs::permissions(home_ / "bin" / "xdg-open", fs::perms::owner_all);
    ::setenv("PATH", ((home_ / "bin").string() + ":" + old_path_).c_str(), 1);
  }
  void TearDown() override { ::setenv("PATH", old_path_.c_str(), 1); }

  // The lines the opener recorded, once `count` of them are there.
  std::vector<std::string> opened(std::size_t count) {
    std::vector<std::string> lines;
    for (int i = 0; i < 1000; ++i) {
      lines.clear();
      std::ifstream in(home_ / "opened");
      for (std::string line; std::getline(in, line);) lines.push_back(line);
      // Openers run in the background, so the file is read afresh until enough lines appear. After
      // about 10 s whatever is there is returned, and the caller's comparison fails instead of
      // hanging.
      if (lines.size() >= count) break;
      std::this_thread::sleep_for(10ms);
    }
    return lines;
  }

  // Declared before bus_, so it is destroyed after it: the folder holding the socket outlives the
  // daemon's handle.
  testing::TempDir home_;
  testing::ChildProcess bus_;
  // Read when the fixture is constructed, before SetUp changes PATH, so TearDown can restore it.
  std::string old_path_ = std::getenv("PATH");
};

TEST_F(Reveal, FilesGoToShowItemsAndFoldersToTheOpener) {
  const fs::path clips = home_ / "Videos" / "InstantReplays";
  fs::create_directories(clips / "-x");
  std::ofstream(clips / "a b.mp4") << "x";
  {
    StandInFileManager fm("unix:path=" + (home_ / "bus").string());
    reveal_in_explorer((clips / "a b.mp4").string(), {});
    EXPECT_EQ(fm.calls(), std::vector<std::string>{"file://" + clips.string() + "/a%20b.mp4 startup=[]"});
  }
  reveal_in_explorer((clips / "-x").string(), {});
  // None of these folders exist, so the nearest existing ancestor, the home folder, is expected to
  // open, and nothing may be created on the way.
  reveal_in_explorer((home_ / "gone" / "deeper" / "old.mp4").string(), {});
  // Without a file manager on the bus, a file's folder is opened.
  reveal_in_explorer((clips / "a b.mp4").string(), {});
  open_custom_fonts_folder();
  auto lines = opened(4);
  std::sort(lines.begin(), lines.end());  // the openers run side by side
  // Expected lines stand in byte order to match the sort: "Videos" comes before "data" because
  // capitals sort first. The "-x" folder arrives as a URI, so its dash cannot be read as an
  // option.
  EXPECT_EQ(lines, (std::vector<std::string>{"file://" + home_.path().string(), "file://" + clips.string(),
                                             "file://" + clips.string() + "/-x",
                                             "file://" + (home_ / "data" / "Skorvix" / "fonts").string()}));
  EXPECT_FALSE(fs::exists(home_ / "gone"));
  // The test never makes this folder itself, so opening the fonts folder has to create it.
  EXPECT_TRUE(fs::is_directory(home_ / "data" / "Skorvix" / "fonts"));
}

}  // namespace
}  // namespace pelko::clips
