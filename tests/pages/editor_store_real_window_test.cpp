// The editor's project store as the user meets it in the real program's window: a save the
// store refuses is said, and its edits stay until a later save succeeds; project files that
// cannot be read are named in the hub and left where they are.
#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "editor_steps.h"
#include "services.h"
#include "social_backend.h"
#include "text_file.h"
#include "wait_until.h"
#include "webdriver.h"

using namespace pelko::testing;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// The project files in the store, folders named like one left out.
std::vector<fs::path> project_files(RealWindow& window) {
  std::vector<fs::path> files;
  for (const auto& [path, text] : stored_projects(window)) files.push_back(path);
  return files;
}

// The hub's notices, draft titles and the toasts, once `ready` (page script) holds or after 15 s.
json hub_after(RealWindow& window, const std::string& ready) {
  return editor_step(window, R"(
    const notices = () => [...document.querySelectorAll('#ed-hub-notices .ed-hub-notice')].map((n) => n.textContent);
    const drafts = () => [...document.querySelectorAll('#ed-drafts-grid .ed-hub-title-line')].map((n) => n.textContent);
    await until(() => !$('ed-projects-hub').hidden && ()" + ready + R"(), 15000).catch(() => {});
    return { notices: notices(), drafts: drafts(), toasts: toasts() };
  )");
}

bool any_contains(const json& texts, const std::string& part) {
  for (const auto& text : texts) {
    if (text.get<std::string>().find(part) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

// The project's file is replaced by a folder once the first save wrote it: the store then refuses
// every save of it (the rename onto a folder fails, for root too) and lists no such project.
TEST(RealWindowEditorStore, AFailedSaveIsSaidAndItsEditsStayUntilASaveSucceeds) {
  shared_x_server();
  RealWindow window(PELKO_BINARY);
  fs::create_directories(window.clips_folder());
  ASSERT_TRUE(write_test_clip(window.clips_folder() / "Clip_Store_4s.mp4", {}, 4));
  ASSERT_TRUE(start_signed_in(window, "store_tester"));
  json opened = open_in_editor(window, "Clip_Store_4s.mp4");
  ASSERT_TRUE(opened.contains("ok")) << opened.dump() << window.log();
  json saved = editor_step(window, "await until(() => $('ed-autosave-status').textContent.startsWith('Auto-saved'), 15000);");
  ASSERT_TRUE(saved.contains("ok")) << saved.dump();
  const auto files = project_files(window);
  ASSERT_EQ(files.size(), 1u);
  const fs::path file = files[0];
  fs::remove(file);
  fs::create_directory(file);
  const json refused = window.invoke("save_editor_project", {{"projectId", file.stem().string()}, {"jsonData", "{}"}});
  ASSERT_TRUE(refused.contains("error")) << refused.dump();
  const std::string reason = refused["error"];

  // An edit: the status and a toast say the save failed and why.
  ASSERT_TRUE(window.click("#ed-aspect-toggle [data-aspect='9:16']"));
  json failed = editor_step(window, R"(
    await until(() => $('ed-autosave-status').textContent !== 'Saving...', 10000).catch(() => {});
    return { status: $('ed-autosave-status').textContent, toasts: toasts() };
  )");
  ASSERT_TRUE(failed.contains("ok")) << failed.dump();
  EXPECT_EQ(failed["ok"]["status"], "Could not save: " + reason) << failed.dump();
  EXPECT_TRUE(any_contains(failed["ok"]["toasts"], "Could not save \"Clip_Store_4s\": " + reason)) << failed.dump();
  std::cout << "screenshot of the failed save: " << window.screenshot("editor-store-save-failed").string() << std::endl;

  // Leaving tries again and says the edits are not saved; the hub lists them from memory.
  editor_step(window, "for (const toast of document.querySelectorAll('#toast-area .toast')) toast.remove();");
  ASSERT_TRUE(window.click("#ed-back-projects"));
  json hub = hub_after(window, "$('ed-hub-notices').children.length > 0 && $('ed-drafts-grid').children.length > 0");
  ASSERT_TRUE(hub.contains("ok")) << hub.dump();
  EXPECT_TRUE(any_contains(hub["ok"]["toasts"], "Could not save \"Clip_Store_4s\": " + reason)) << hub.dump();
  EXPECT_TRUE(any_contains(hub["ok"]["notices"], "\"Clip_Store_4s\" is not saved: " + reason)) << hub.dump();
  EXPECT_EQ(hub["ok"]["drafts"], json::array({"Clip_Store_4s"})) << hub.dump();
  std::cout << "screenshot of the hub with unsaved edits: " << window.screenshot("editor-store-unsaved-hub").string()
            << std::endl;

  // The draft opens with the edit that was never written.
  ASSERT_TRUE(window.click("#ed-drafts-grid .ed-hub-card .btn-glass"));
  json reopened = editor_step(window, R"(
    await until(() => !$('ed-workspace').hidden && $('ed-video').readyState >= 2, 20000);
    return document.querySelector('#ed-aspect-toggle .active')?.dataset.aspect ?? null;
  )");
  ASSERT_TRUE(reopened.contains("ok")) << reopened.dump();
  EXPECT_EQ(reopened["ok"], "9:16");

  // Once the store takes files again, the next change saves the edits.
  fs::remove(file);
  ASSERT_TRUE(window.type_into("#ed-project-name", " Kept"));
  json resaved = editor_step(window, R"(
    await until(() => $('ed-autosave-status').textContent.startsWith('Auto-saved'), 15000).catch(() => {});
    return $('ed-autosave-status').textContent;
  )");
  ASSERT_TRUE(resaved.contains("ok")) << resaved.dump();
  EXPECT_TRUE(resaved["ok"].get<std::string>().starts_with("Auto-saved")) << resaved.dump();
  const json stored = json::parse(read_text_file(file), nullptr, false);
  ASSERT_TRUE(stored.is_object()) << read_text_file(file);
  EXPECT_EQ(stored["aspect"], "9:16");
  EXPECT_EQ(stored["name"], "Clip_Store_4s Kept");

  ASSERT_TRUE(window.click("#ed-back-projects"));
  hub = hub_after(window, "$('ed-hub-notices').children.length === 0 && $('ed-drafts-grid').children.length > 0");
  ASSERT_TRUE(hub.contains("ok")) << hub.dump();
  EXPECT_EQ(hub["ok"]["notices"], json::array()) << hub.dump();
  EXPECT_EQ(hub["ok"]["drafts"], json::array({"Clip_Store_4s Kept"})) << hub.dump();
}

// Damaged project files beside a good one: each is named in the hub with where it is, and none
// is changed or removed.
TEST(RealWindowEditorStore, TheHubNamesProjectFilesItCannotRead) {
  shared_x_server();
  RealWindow window(PELKO_BINARY);
  fs::create_directories(window.clips_folder());
  const fs::path folder = projects_folder(window);
  const std::string good = R"({"id":"proj_1_good","name":"Good Draft","updatedAt":1,"sourcePath":")" +
                           (window.clips_folder() / "Gone.mp4").string() + R"("})";
  write_text_file(folder / "proj_1_good.json", good);
  const struct {
    const char* what;
    std::string name;
    std::string bytes;
  } damaged[] = {
      {"empty", "proj_2_empt.json", ""},
      {"cut short", "proj_3_trnc.json", good.substr(0, good.size() / 2)},
      {"not UTF-8", "proj_4_ltn1.json", "{\"id\":\"proj_4_ltn1\",\"name\":\"Caf\xe9\"}"},
  };
  for (const auto& d : damaged) write_text_file(folder / d.name, d.bytes);
  ASSERT_TRUE(start_signed_in(window, "store_tester"));

  json shown = editor_step(window, "document.querySelector('.rail-btn[data-tab=\"editor\"]').click();");
  ASSERT_TRUE(shown.contains("ok")) << shown.dump();
  json hub = hub_after(window, "$('ed-hub-notices').children.length >= 3 && $('ed-drafts-grid').children.length > 0");
  ASSERT_TRUE(hub.contains("ok")) << hub.dump();
  EXPECT_EQ(hub["ok"]["drafts"], json::array({"Good Draft"})) << hub.dump();
  EXPECT_EQ(hub["ok"]["notices"].size(), std::size(damaged)) << hub.dump();
  std::cout << "screenshot of the hub: " << window.screenshot("editor-store-unreadable-files").string() << std::endl;
  for (const auto& d : damaged) {
    SCOPED_TRACE(d.what);
    const fs::path file = folder / d.name;
    bool named = false;
    for (const auto& notice : hub["ok"]["notices"]) {
      const std::string text = notice;
      named |= text.starts_with("A project could not be read") && text.find(file.string()) != std::string::npos;
    }
    EXPECT_TRUE(named) << hub.dump();
    EXPECT_EQ(read_text_file(file), d.bytes);
  }
  EXPECT_EQ(read_text_file(folder / "proj_1_good.json"), good);
}
