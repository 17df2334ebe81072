#include "social_backend.h"

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

namespace pelko::testing {

namespace {

// { url, key } of the page's backend, as the bridge hands it over; null when there is none.
nlohmann::json page_backend(RealWindow& window) {
  const nlohmann::json answer = window.run_async_script(R"(
    const done = arguments[arguments.length - 1];
    window.__pelkoShell.social.backend().then((b) => done(b), () => done(null));
  )");
  return answer.is_object() && answer.contains("url") ? answer : nlohmann::json();
}

}  // namespace

std::string page_backend_url(RealWindow& window) {
  const auto backend = page_backend(window);
  return backend.is_object() ? backend["url"].get<std::string>() : std::string();
}

std::filesystem::path backend_data_file(const RealWindow& window) {
  return window.folder() / "data" / "Skorvix" / "local-backend.json";
}

bool open_gate(RealWindow& window, const std::string& username, int timeout_ms) {
  using nlohmann::json;
  const json backend = page_backend(window);
  if (!backend.is_object()) return false;
  const json signup = {{"email", username + "@pelko.test"},
                       {"password", "real-window-password"},
                       {"data", {{"username", username}, {"display_name", username}, {"auth_provider", "email"}}}};
  const std::string script = R"(
    const done = arguments[arguments.length - 1];
    fetch()" + json(backend["url"].get<std::string>() + "/auth/v1/signup").dump() + R"(, {
      method: 'POST', headers: { apikey: )" + backend["key"].dump() + R"(, 'Content-Type': 'application/json' },
      body: )" + json(signup.dump()).dump() + R"(,
    }).then((r) => r.json()).then((s) => {
      if (!s.access_token) return done(JSON.stringify(s));
      localStorage.setItem('vpgmi_nx_ehkeksl_h0',
        JSON.stringify({ access_token: s.access_token, refresh_token: s.refresh_token, user: s.user }));
      done('stored');
      setTimeout(() => location.reload(), 0);
    }, (e) => done(String(e)));
  )";
  if (window.run_async_script(script) != "stored") return false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const json open = window.run_script(
        "return performance.getEntriesByName('pelko:boot-done').length > 0 && "
        "!document.body.classList.contains('auth-locked');");
    if (open == true) return true;
  }
  return false;
}

::testing::AssertionResult start_signed_in(RealWindow& window, const std::string& username) {
  if (!window.start()) return ::testing::AssertionFailure() << "no WebDriver session\n" << window.log();
  if (!window.wait_for_mark("pelko:boot-done")) return ::testing::AssertionFailure() << "no boot\n" << window.log();
  if (!open_gate(window, username)) return ::testing::AssertionFailure() << "the gate stayed\n" << window.log();
  return ::testing::AssertionSuccess();
}

}  // namespace pelko::testing
