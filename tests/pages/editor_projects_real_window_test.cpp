// The editor's projects in the real program's window on the real back end: what the hub's Delete
// removes from disk, and what opening an export does to its stored project once its source clip
// is gone. Clips are made by ffmpeg in the window's own clips folder; the project files are read
// where the program keeps them.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "editor_steps.h"
#include "services.h"
#include "social_backend.h"
#include "webdriver.h"

using namespace pelko::testing;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// The stored project that exported `file`, null when there is none.
json project_exporting(RealWindow& window, const fs::path& file) {
  for (const auto& [path, text] : stored_projects(window)) {
    const json project = json::parse(text, nullptr, false);
    if (project.is_object() && project.value("exportedPath", json()) == file.string()) return project;
  }
  return nullptr;
}

// The window on the private X server, signed in, with the clip `name` of `seconds` in its clips
// folder.
::testing::AssertionResult start_with_clip(RealWindow& window, const std::string& name, int seconds) {
  fs::create_directories(window.clips_folder());
  if (!write_test_clip(window.clips_folder() / name, {}, seconds)) return ::testing::AssertionFailure() << "no clip";
  return start_signed_in(window, "projects_tester");
}

// Opens the Library's clip `source` in the editor, exports it losslessly under `name` (after the
// page script `prepare`, which may set In and Out) and goes back to the hub: the exported file.
fs::path export_edit(RealWindow& window, const std::string& source, const std::string& name, const std::string& prepare = "") {
  json opened = open_in_editor(window, source);
  EXPECT_TRUE(opened.contains("ok")) << opened.dump() << window.log();
  json ready = editor_step(window, prepare + R"(
    $('ed-export-btn').click();
    $('ed-exp-name').value = ')" + name + R"(';
    return $('ed-exp-mode').value;
  )");
  EXPECT_EQ(ready.value("ok", json()), "lossless") << ready.dump();
  json exported = export_and_wait(window, 60);
  EXPECT_EQ(exported.value("ok", json()).value("hidden", false), true) << exported.dump() << window.log();
  const auto files = files_named(window.clips_folder(), "Edited_" + name + "_");
  EXPECT_EQ(files.size(), 1u) << name;
  json hub = editor_step(window, R"(
    $('ed-back-projects').click();
    await until(() => [...document.querySelectorAll('#ed-exports-grid .ed-hub-title-line')].some((t) => t.textContent === ')" +
                                     name + R"('));
    return true;
  )");
  EXPECT_TRUE(hub.contains("ok")) << hub.dump();
  return files.empty() ? fs::path() : files[0];
}

}  // namespace

// Delete on an "Editable Project" card asks first, naming both the project and its exported
// clip; nothing is gone before the answer, leaving the question keeps both, and confirming
// removes both (and the source clip stays).
TEST(RealWindowEditorProjects, DeletingAnEditRemovesWhatTheQuestionNamesOnlyWhenConfirmed) {
  shared_x_server();
  RealWindow window(PELKO_BINARY);
  const std::string source = "Clip_ProjectsDelete_10s.mp4";
  ASSERT_TRUE(start_with_clip(window, source, 10));
  struct Case {
    const char* name;    // of the edit, and so of its card
    const char* answer;  // the dialog's button the user presses
    bool removed;        // the project and its clip are gone afterwards
  };
  const Case cases[] = {{"CancelledEdit", "del-cancel-btn", false}, {"ConfirmedEdit", "del-confirm-btn", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path edited = export_edit(window, source, c.name);
    ASSERT_FALSE(edited.empty());
    ASSERT_FALSE(project_exporting(window, edited).is_null());
    const std::string card = "[...document.querySelectorAll('#ed-exports-grid .ed-hub-card')].find((card) => "
                             "card.querySelector('.ed-hub-title-line').textContent === '" + std::string(c.name) + "')";
    json asked = editor_step(window, R"(
      const card = )" + card + R"(;
      [...card.querySelectorAll('button')].find((b) => b.textContent === 'Delete').click();
      await until(() => !$('confirm-delete-modal').hidden, 10000);
      return { badge: card.querySelector('.ed-hub-badge').textContent, title: $('del-modal-title').textContent,
               desc: $('del-modal-desc').textContent, confirm: $('del-confirm-btn').textContent };
    )");
    ASSERT_TRUE(asked.contains("ok")) << asked.dump();
    EXPECT_EQ(asked["ok"]["badge"], json("Editable Project"));
    EXPECT_EQ(asked["ok"]["title"], json("Delete project and clip?"));
    const std::string desc = asked["ok"]["desc"].get<std::string>();
    EXPECT_TRUE(desc.starts_with("Are you sure you want to permanently delete the project \"" + std::string(c.name) +
                                 "\" and its exported clip \"" + edited.filename().string() + "\" ("))
        << desc;
    EXPECT_EQ(asked["ok"]["confirm"], json("Delete Both"));
    // nothing is gone while the question stands
    EXPECT_FALSE(project_exporting(window, edited).is_null());
    EXPECT_TRUE(fs::exists(edited));

    json answered = editor_step(window, R"(
      $(')" + std::string(c.answer) + R"(').click();
      await until(() => $('confirm-delete-modal').hidden, 10000);
      if ()" + (c.removed ? "true" : "false") + R"() {
        await until(() => toasts().some((t) => t.startsWith('Deleted project')), 20000).catch(() => {});
      }
      // the hub as the disk now has it
      $('ed-hub-refresh-btn').click();
      const settled = () => Boolean()" + card + R"() === )" + (c.removed ? "false" : "true") + R"(;
      await until(settled, 10000).catch(() => {});
      const card = )" + card + R"(;
      return { badge: card ? card.querySelector('.ed-hub-badge').textContent : null, toasts: toasts() };
    )");
    ASSERT_TRUE(answered.contains("ok")) << answered.dump();
    EXPECT_EQ(project_exporting(window, edited).is_null(), c.removed) << answered.dump();
    EXPECT_EQ(fs::exists(edited), !c.removed) << answered.dump();
    EXPECT_EQ(answered["ok"]["badge"], c.removed ? json() : json("Editable Project")) << answered.dump();
    EXPECT_TRUE(fs::exists(window.clips_folder() / source));
  }
  std::cout << "screenshot of the hub: " << window.screenshot("editor-projects-after-delete").string() << std::endl;
}

// A lossless trim of 5-15 s of a 20 s clip, whose source is then deleted in the Library: Edit on
// the exported clip opens it whole as a project of its own, says why, and the stored project
// keeps its 5-15 s untouched.
TEST(RealWindowEditorProjects, AnExportWhoseSourceIsGoneOpensWholeAndKeepsItsProject) {
  shared_x_server();
  RealWindow window(PELKO_BINARY);
  const std::string source = "Clip_ProjectsSource_20s.mp4";
  ASSERT_TRUE(start_with_clip(window, source, 20));
  const fs::path edited = export_edit(window, source, "Highlight", R"(
    await seek(5); $('ed-set-in-btn').click();
    await seek(15); $('ed-set-out-btn').click();
  )");
  ASSERT_FALSE(edited.empty());
  const json stored = project_exporting(window, edited);
  ASSERT_FALSE(stored.is_null());
  ASSERT_NEAR(stored.value("trimIn", 0.0), 5, 0.05) << stored.dump();
  ASSERT_NEAR(stored.value("trimOut", 0.0), 15, 0.05) << stored.dump();

  json deleted = editor_step(window, R"(
    const card = () => document.querySelector('article.clip-card[data-path$=")" + source + R"("]');
    document.querySelector('.rail-btn[data-tab="library"]').click();
    await until(card);
    card().querySelector('.clip-delete').click();
    await until(() => !$('confirm-delete-modal').hidden, 10000);
    $('del-confirm-btn').click();
    await until(() => toasts().includes('Clip deleted'), 20000);
    // a listing that began before the deletion may still hold the clip: list again until it goes
    await until(() => {
      if (card()) $('lib-refresh-btn').click();
      return !card();
    }, 20000);
    return true;
  )");
  ASSERT_TRUE(deleted.contains("ok")) << deleted.dump();
  ASSERT_FALSE(fs::exists(window.clips_folder() / source));
  const auto before = stored_projects(window);

  // every toast from here on, however soon it goes
  editor_step(window, R"(
    window.__toastsSeen = [];
    new MutationObserver((changes) => {
      for (const change of changes) for (const node of change.addedNodes) window.__toastsSeen.push(node.textContent);
    }).observe($('toast-area'), { childList: true });
  )");
  json opened = open_in_editor(window, edited.filename().string());
  ASSERT_TRUE(opened.contains("ok")) << opened.dump() << window.log();
  json shown = editor_step(window, R"(
    return { clip: $('ed-clip-name').textContent, summary: $('ed-trim-summary').textContent, toasts: window.__toastsSeen };
  )");
  ASSERT_TRUE(shown.contains("ok")) << shown.dump();
  std::cout << "opened the export: " << shown.dump() << std::endl;
  EXPECT_EQ(shown["ok"]["clip"], json(edited.filename().string()));
  const double length = opened["ok"]["duration"].get<double>();
  EXPECT_NEAR(length, 10.2, 0.5);
  // the whole clip: from its start, as long as it is
  const std::string summary = shown["ok"]["summary"].get<std::string>();
  EXPECT_TRUE(summary.starts_with("00:00.0 → ")) << summary;
  EXPECT_NEAR(std::stod(summary.substr(summary.find('(') + 1)), length, 0.05) << summary;
  EXPECT_EQ(shown["ok"]["toasts"], json::array({"The source clip \"" + source + "\" of \"Highlight\" is missing: \"" +
                                                edited.filename().string() +
                                                "\" opens whole as a new project, and \"Highlight\" stays as it was"}));

  // The opening saves a project: a new one, or (the fault) the stored one rewritten.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  auto after = stored_projects(window);
  while (after == before && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    after = stored_projects(window);
  }
  ASSERT_NE(after, before) << "no project was saved after the opening";
  for (const auto& [path, text] : before) EXPECT_EQ(after[path], text) << path;
  ASSERT_EQ(after.size(), before.size() + 1);
  for (const auto& [path, text] : after) {
    if (before.contains(path)) continue;
    const json draft = json::parse(text, nullptr, false);
    EXPECT_EQ(draft.value("sourcePath", json()), edited.string()) << text;
    EXPECT_EQ(draft.value("trimIn", json()), 0) << text;
    EXPECT_NEAR(draft.value("trimOut", 0.0), length, 0.05) << text;
    EXPECT_TRUE(draft.value("exportedPath", json()).is_null()) << text;
  }
}
