#pragma once
// A GtkShell with real WebKit web views on the private X server, showing the test pages, and
// helpers that run page scripts while the event loop turns.
#include <gtest/gtest.h>

#include <gtk/gtk.h>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/linux/gtk/gtk_shell.h"
#include "services.h"
#include "temp_dir.h"
#include "test_pages.h"

namespace pelko::testing {

inline platform::WindowDesc test_window(std::string label, std::string title = "", int width = 400, int height = 300) {
  platform::WindowDesc desc;
  desc.visible = label != "main";  // main starts hidden, as the configured one does
  desc.label = std::move(label);
  desc.url = "index.html";
  desc.title = title.empty() ? "test " + desc.label : std::move(title);
  desc.width = width;
  desc.height = height;
  return desc;
}

class GtkShellTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    shared_x_server();
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  }

  void TearDown() override { stop(); }

  // Builds and starts a shell whose main window is main_window (hidden unless it says otherwise).
  void start(platform::DesktopAppHandlers handlers, platform::WindowDesc main_window = test_window("main"),
             std::filesystem::path data_dir = {}) {
    platform::DesktopAppConfig config;
    config.identifier = "com.pelko.test";
    config.product_name = "Pelko";
    config.version = "0.2.3";
    config.main_window = std::move(main_window);
    config.background_rgb = 0x07060D;
    config.pages = test_pages();
    platform::gtk::GtkShellOptions options;
    options.data_dir = data_dir.empty() ? data_.path() : data_dir;
    shell_ = platform::gtk::GtkShell::create(std::move(config), std::move(handlers), options);
    shell_->start();
  }

  void stop() {
    if (!shell_) return;
    shell_->shutdown();
    shell_.reset();
  }

  bool pump_until(const std::function<bool()>& done, int timeout_ms = 10000) {
    return shell_->pump_until(done, std::chrono::milliseconds(timeout_ms));
  }
  void pump_for(int ms) {
    shell_->pump_until([] { return false; }, std::chrono::milliseconds(ms));
  }

  // Runs body (an async function body) in the page of label once its bridge is there, and
  // returns its JSON result. Fails the test on an exception.
  nlohmann::json page(const std::string& label, const std::string& body, int timeout_ms = 20000) {
    wait_for_bridge(label);
    return run_script(label, body, timeout_ms);
  }

  nlohmann::json run_script(const std::string& label, const std::string& body, int timeout_ms = 20000) {
    const auto outcome = call(label, body, timeout_ms);
    EXPECT_TRUE(outcome.finished) << "script in " << label << " did not finish";
    EXPECT_TRUE(outcome.ok) << "script in " << label << " failed: " << outcome.text;
    if (!outcome.ok) return nullptr;
    return nlohmann::json::parse(outcome.text);
  }

  void wait_for_bridge(const std::string& label) {
    for (int i = 0; i < 200; ++i) {
      if (call(label, "return document.readyState === 'complete' && !!window.__pelkoShell;", 5000).text == "true") return;
      pump_for(50);
    }
    FAIL() << "the page of " << label << " never got its bridge";
  }

  struct CallOutcome {
    bool finished = false, ok = false;
    std::string text;
  };

  // Runs a page function and waits for its answer. The answer is kept apart from this frame, so
  // one that comes after the wait gave up lands nowhere harmful.
  CallOutcome call(const std::string& label, const std::string& body, int timeout_ms) {
    auto outcome = std::make_shared<CallOutcome>();
    shell_->call_page_function(label, body, [outcome](bool success, std::string result) {
      outcome->finished = true;
      outcome->ok = success;
      outcome->text = std::move(result);
    });
    pump_until([&] { return outcome->finished; }, timeout_ms);
    return *outcome;
  }

  TempDir data_;
  std::shared_ptr<platform::gtk::GtkShell> shell_;
};

}  // namespace pelko::testing
