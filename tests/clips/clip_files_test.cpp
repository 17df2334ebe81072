// The file commands on real temporary folders: delete, reveal (with a recording file manager),
// rendered edits, the project store and fonts.
#include "clips/clip_files.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>

#include "clips/clip_folders.h"
#include "clips/clip_names.h"
#include "failing_readdir.h"
#include "file_size_limit.h"
#include "temp_dir.h"

namespace pelko::clips {
namespace {
namespace fs = std::filesystem;

// A missing file reads as an empty string, so comparing with a non-empty text also proves that the
// file exists.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Replaces what was there. The temporary stream closes at the end of the statement, so the text is
// on disk for the next call. Parent folders are not created.
void write_text(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// Counts files and folders directly inside, hidden ones included, which is how the tests spot
// leftover temporary files. Throws if the folder does not exist.
std::size_t entries_in(const fs::path& folder) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

// Gives each test its own home folder, with the default clips folder already in it.
class ClipFiles : public ::testing::Test {
 protected:
  // The default clips folder and the project and font stores are found through these environment
  // variables, so they must be set before any command runs. They belong to the whole process.
  void SetUp() override {
    ::setenv("HOME", home_.path().c_str(), 1);
    ::unsetenv("USERPROFILE");
    ::setenv("XDG_DATA_HOME", (home_ / "data").c_str(), 1);
    clips_ = home_ / "Videos" / "InstantReplays";
    fs::create_directories(clips_);
  }
  testing::TempDir home_;
  fs::path clips_;
};

// ----- delete -----

TEST_F(ClipFiles, DeleteRemovesOnlyClipsInTheClipFolders) {
  const fs::path chosen = home_ / "chosen";
  const fs::path outside = home_ / "elsewhere";
  // The last one is a folder with a clip's name, for the case where the system itself refuses the
  // delete.
  for (const auto& folder : {chosen, outside, clips_ / "x.mp4"}) fs::create_directories(folder);
  write_text(clips_ / "a.MP4", "x");
  write_text(chosen / "c.webm", "x");
  write_text(outside / "b.mp4", "x");
  // Removing a file takes write permission on its folder, not on the file.
  fs::permissions(clips_ / "a.MP4", fs::perms::owner_read);  // read-only clips go too
  const std::vector<fs::path> folders = {clips_, chosen};

  const struct {
    fs::path path;
    const char* error;  // nullptr: deleted
  } cases[] = {
      {clips_ / "a.MP4", nullptr},
      {chosen / "c.webm", nullptr},
      {outside / "b.mp4", "Failed to delete clip: the file is not in a clip folder"},
      {clips_ / "x.mp4", "Failed to delete clip: Is a directory (os error 21)"},
      {clips_ / "gone.mp4", "Failed to delete clip: No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    std::string error;
    try {
      delete_saved_clip(c.path.string(), folders);
    } catch (const ClipError& e) {
      error = e.what();
    }
    EXPECT_EQ(error, c.error ? c.error : "") << c.path;
    // The file must survive every refusal. The exception is error 2, where it was never there:
    // x.mp4 still exists after error 21, gone.mp4 does not.
    EXPECT_EQ(fs::exists(c.path), c.error && !std::string_view(c.error).ends_with("(os error 2)")) << c.path;
  }
  // The extension refusals happen in the command before this runs; the rule itself:
  for (const char* name : {"clip.txt", "clip.", ".mp4"}) EXPECT_FALSE(is_clip_file((clips_ / name).string())) << name;
}

// ----- reveal -----

struct RecordingFileManager : platform::FileManager {
  // One entry for each call, in order, so a single comparison checks the choice of action, the
  // path and the number of calls.
  std::vector<std::string> calls;
  std::optional<std::string> show_file(const fs::path& file) override {
    calls.push_back("show " + file.string());
    return std::nullopt;
  }
  std::optional<std::string> open_folder(const fs::path& folder) override {
    calls.push_back("open " + folder.string());
    return std::nullopt;
  }
};

TEST_F(ClipFiles, RevealShowsFilesOpensFoldersAndCreatesOnlyKnownFolders) {
  // Removed so that the first reveal has to create it again.
  fs::remove(clips_);
  const fs::path profile_out = home_ / "profile-out";
  // Neither the file nor its folder exists, so the nearest parent left is home_.
  const fs::path stale = home_ / "old" / "Replay_1.mp4";
  write_text(home_ / "clip.mp4", "x");
  RecordingFileManager fm;
  reveal_in_explorer(std::nullopt, {}, fm);  // the clips folder, created
  reveal_in_explorer("   ", {}, fm);
  // The surrounding space and newline are trimmed before the path is looked up.
  reveal_in_explorer(" " + (home_ / "clip.mp4").string() + "\n", {}, fm);
  reveal_in_explorer(home_.path().string(), {}, fm);
  // Created only because it is in the list passed along; the same list does not help the stale
  // path below it.
  reveal_in_explorer(profile_out.string(), {profile_out}, fm);  // an engine output folder, created
  reveal_in_explorer(stale.string(), {profile_out}, fm);        // a stale path: its nearest parent
  EXPECT_TRUE(fs::is_directory(clips_));
  EXPECT_TRUE(fs::is_directory(profile_out));
  EXPECT_FALSE(fs::exists(home_ / "old"));
  const std::vector<std::string> want = {
      "open " + clips_.string(),        "open " + clips_.string(), "show " + (home_ / "clip.mp4").string(),
      "open " + home_.path().string(), "open " + profile_out.string(), "open " + home_.path().string(),
  };
  EXPECT_EQ(fm.calls, want);
}

// ----- rendered edits -----

TEST_F(ClipFiles, RenderedEditsNeverReplaceAndPickTheExtension) {
  const std::vector<std::uint8_t> bytes = {1, 2, 3};
  const fs::path out = home_ / "renders" / "deep";
  // The output folder is trimmed and created with its parents, and the extension is put in lower
  // case. In the name, " #" and " (" each come out as one underscore and the closing bracket is
  // dropped.
  const auto a = save_rendered_edit(bytes, "My Clip #1 (final)", "MP4", " " + out.string() + " ", 1700000000000);
  // Same title and same time, so the name is taken and the second file gets _2.
  const auto b = save_rendered_edit(bytes, "My Clip #1 (final)", "mp4", out.string(), 1700000000000);
  EXPECT_EQ(a, (out / "Edited_My_Clip_1_final_1700000000000.mp4").string());
  EXPECT_EQ(b, (out / "Edited_My_Clip_1_final_1700000000000_2.mp4").string());
  // None of these is exactly mp4, not even " mp4" with its space, so all four become webm. The
  // title has no usable character, which leaves Edited_5, and without a folder the default clips
  // folder is used.
  for (const char* ext : {"webm", "mkv", "", " mp4"}) {
    EXPECT_TRUE(save_rendered_edit(bytes, "***", ext, std::nullopt, 5).starts_with((clips_ / "Edited_5").string()));
  }
  EXPECT_TRUE(fs::exists(clips_ / "Edited_5.webm"));
  // The fourth save with the same name: _2 and _3 went to the two before it.
  EXPECT_TRUE(fs::exists(clips_ / "Edited_5_4.webm"));
  EXPECT_EQ(read_text(out / "Edited_My_Clip_1_final_1700000000000.mp4"), "\x01\x02\x03");
  // Writing into a folder does not make it a clip folder.
  EXPECT_FALSE(is_in_clip_folders(b, clip_folders(platform::AppHandle())));
}

// A file size limit makes the write fail the way a full or read-only target would.
TEST_F(ClipFiles, AFailedWriteLeavesNoFile) {
  const fs::path out = home_ / "limited";
  // Made before the limit applies, so that the write is what fails and the count below starts from
  // an empty folder.
  fs::create_directories(out);
  {
    testing::FileSizeLimit limit(1000);
    // 5000 bytes against a limit of 1000, so the file can be started but not finished.
    EXPECT_THROW(save_rendered_edit(std::vector<std::uint8_t>(5000, 7), "x", "mp4", out.string(), 1), ClipError);
  }
  EXPECT_EQ(entries_in(out), 0u);
}

// ----- projects -----

TEST_F(ClipFiles, ProjectStoreKeepsIdsInsideItsFolder) {
  const fs::path projects = home_ / "data" / "Skorvix" / "projects";
  // Listing before the first save finds no folder, which counts as no projects and must not create
  // one.
  EXPECT_EQ(list_editor_projects(), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(projects));
  delete_editor_project("nothing");  // succeeds, creates nothing
  EXPECT_FALSE(fs::exists(projects));

  // Path characters are dropped from the id, not replaced: "../x" becomes x and "a\b:c" becomes
  // abc. Kept as it is, the first would land one folder up.
  save_editor_project("../x", "{\"a\":1}");
  save_editor_project("a\\b:c", "{}");
  EXPECT_EQ(read_text(projects / "x.json"), "{\"a\":1}");
  EXPECT_TRUE(fs::exists(projects / "abc.json"));
  EXPECT_FALSE(fs::exists(home_ / "data" / "Skorvix" / "x.json"));
  save_editor_project("../x", "{}");  // a shorter second text leaves exactly it
  EXPECT_EQ(read_text(projects / "x.json"), "{}");
  try {
    // Nothing is left of this id once it is stripped, so saving must refuse it. Deleting the same
    // id further down is quietly accepted.
    save_editor_project(" !? ", "{}");
    ADD_FAILURE();
  } catch (const ClipError& e) {
    EXPECT_STREQ(e.what(), "Invalid project ID");
  }
  delete_editor_project(" !? ");

  // The extension counts in any case, so this one is listed. The .bak file, the text that is not
  // UTF-8 and the folder are not.
  write_text(projects / "notes.JSON", "N");
  write_text(projects / "x.json.bak", "B");
  write_text(projects / "bad.json", "\xff\xfe");
  fs::create_directory(projects / "dir.json");
  auto listed = list_editor_projects();
  // The folder is read in no fixed order, so both sides are sorted. The two "{}" come from x.json
  // and abc.json.
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (std::vector<std::string>{"N", "{}", "{}"}));
  // An entry the system fails to deliver is skipped; the listing goes on with the rest.
  write_text(projects / "z.json", "Z");
  // Keyed by file name so that the text of the entry that failed can be left out. If the failure
  // hits an entry that is not listed anyway, such as x.json.bak, all four texts are expected.
  const std::map<std::string, std::string> texts = {{"notes.JSON", "N"}, {"x.json", "{}"}, {"abc.json", "{}"}, {"z.json", "Z"}};
  testing::fail_next_folder_entry();
  listed = list_editor_projects();
  std::vector<std::string> expected;
  for (const auto& [name, text] : texts) {
    if (name != testing::failed_folder_entry()) expected.push_back(text);
  }
  std::sort(listed.begin(), listed.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(listed, expected) << "failed on " << testing::failed_folder_entry();
  fs::remove(projects / "z.json");

  delete_editor_project("abc");
  EXPECT_FALSE(fs::exists(projects / "abc.json"));
}

// Listed with their files, the damaged ones too: an empty or cut-short text is handed over as it
// is (the page judges it), a file that is not UTF-8 comes with the reason. Nothing is removed.
TEST_F(ClipFiles, ProjectStoreNamesEveryProjectFile) {
  const fs::path projects = home_ / "data" / "Skorvix" / "projects";
  // Saved through the store, which also creates the folder the damaged files are then written
  // into.
  save_editor_project("good", R"({"id":"good"})");
  const struct {
    std::string name;
    std::string bytes;
    nlohmann::ordered_json listed;  // the entry without its "file"
  } cases[] = {
      {"good.json", R"({"id":"good"})", {{"text", R"({"id":"good"})"}}},
      {"empty.json", "", {{"text", ""}}},
      {"cut.json", R"({"id":"cut","na)", {{"text", R"({"id":"cut","na)"}}},
      {"latin1.json", "{\"name\":\"Caf\xe9\"}", {{"error", "File is not UTF-8 text"}}},
  };
  for (const auto& c : cases) {
    if (c.name != "good.json") write_text(projects / c.name, c.bytes);
  }
  fs::create_directory(projects / "dir.json");  // no file: not a project
  std::map<std::string, nlohmann::ordered_json> listed;
  for (const auto& entry : list_editor_project_files()) {
    // Goes through the same JSON conversion as the answer to the page, so the keys are checked
    // along with the values.
    nlohmann::ordered_json json = entry;
    listed[json["file"].get<std::string>()] = json;
  }
  // Also shows that dir.json was not listed.
  ASSERT_EQ(listed.size(), std::size(cases));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = (projects / c.name).string();
    // The path comes first, and update() appends the text or the error after it.
    nlohmann::ordered_json expected = {{"file", file}};
    expected.update(c.listed);
    EXPECT_EQ(listed[file], expected);
    // Listing must leave even damaged files byte for byte as they were.
    EXPECT_EQ(read_text(projects / c.name), c.bytes);
  }
  // Without files the list keeps its old shape: the readable texts alone.
  auto texts = list_editor_projects();
  std::sort(texts.begin(), texts.end());
  // The empty and the cut-short texts are here; the file that is not UTF-8 is missing, since this
  // list has no place for an error.
  EXPECT_EQ(texts, (std::vector<std::string>{"", R"({"id":"cut","na)", R"({"id":"good"})"}));
}

TEST_F(ClipFiles, AFailedProjectSaveKeepsTheOldText) {
  save_editor_project("p1", "old text");
  const fs::path projects = home_ / "data" / "Skorvix" / "projects";
  {
    testing::FileSizeLimit limit(100);
    // The write fails after the old file exists, so the old text survives only if the new one is
    // not written straight over it.
    EXPECT_THROW(save_editor_project("p1", std::string(5000, 'n')), ClipError);
  }
  EXPECT_EQ(read_text(projects / "p1.json"), "old text");
  // The failed attempt must not leave a temporary file beside the project.
  EXPECT_EQ(entries_in(projects), 1u);
}

// ----- fonts -----

TEST_F(ClipFiles, FontsImportListAndDelete) {
  const fs::path fonts = home_ / "data" / "Skorvix" / "fonts";
  EXPECT_TRUE(list_custom_fonts().empty());
  // Exactly the limit is still accepted; one byte more is refused below. Only the part after the
  // last backslash is used as the name.
  const auto limit = import_custom_font("C:\\Users\\u\\Downloads\\Brand.ttf", std::vector<std::uint8_t>(kMaxFontBytes, 1));
  EXPECT_EQ(limit.file_name, "Brand.ttf");
  EXPECT_EQ(limit.size_bytes, kMaxFontBytes);
  EXPECT_EQ(fs::file_size(fonts / "Brand.ttf"), kMaxFontBytes);
  // The cases also fix the order of the checks: x.txt has a bad extension too, but is reported as
  // empty. Only the last extension counts, so font.ttf.txt is refused, and "fonts/.." comes down
  // to "..", which is no file name.
  const struct {
    std::string name;
    std::size_t size;
    const char* text;
  } refusals[] = {
      {"Big.ttf", kMaxFontBytes + 1, "Font file exceeds 25 MB limit"},
      {"x.txt", 0, "Font file is empty"},
      {"font.ttf.txt", 3, "Unsupported font format. Use .ttf, .otf, .woff, or .woff2"},
      {"", 3, "Invalid font filename"},
      {"fonts/..", 3, "Invalid font filename"},
  };
  for (const auto& r : refusals) {
    try {
      import_custom_font(r.name, std::vector<std::uint8_t>(r.size, 2));
      ADD_FAILURE() << r.name;
    } catch (const ClipError& e) {
      EXPECT_STREQ(e.what(), r.text) << r.name;
    }
  }
  EXPECT_FALSE(fs::exists(fonts / "Big.ttf"));
  // The sharp s is two bytes but becomes one underscore, so replacement goes by character. The
  // family name then turns underscores into spaces, joins runs of them and trims the ends.
  const auto special = import_custom_font("Stra\xc3\x9f" "e (Bold).OTF", std::vector<std::uint8_t>{1, 2});
  EXPECT_EQ(special.file_name, "Stra_e _Bold_.OTF");
  EXPECT_EQ(special.family_name, "Stra e Bold");
  import_custom_font("b.ttf", std::vector<std::uint8_t>{1});
  import_custom_font("b.ttf", std::vector<std::uint8_t>{1, 2, 3});  // replaces
  // Put there without the import, so the listing must come from the folder itself. The text file
  // and the folder x.woff must not show up.
  write_text(fonts / "A.otf", "a");
  write_text(fonts / "readme.txt", "r");
  fs::create_directory(fonts / "x.woff");
  write_text(fonts / "\xc3\x9c" "n\xc3\xaf" "code.ttf", "u");
  std::vector<std::string> order;
  for (const auto& f : list_custom_fonts()) order.push_back(f.file_name);
  // Sorted without regard to case: b.ttf comes before Brand.ttf because '.' sorts below 'r', while
  // plain byte order would put Brand.ttf first. The non-ASCII name comes last.
  const std::vector<std::string> all = {"A.otf", "b.ttf", "Brand.ttf", "Stra_e _Bold_.OTF", "\xc3\x9c" "n\xc3\xaf" "code.ttf"};
  EXPECT_EQ(order, all);
  // An entry the system fails to deliver is skipped; the listing goes on with the rest.
  testing::fail_next_folder_entry();
  order.clear();
  for (const auto& f : list_custom_fonts()) order.push_back(f.file_name);
  std::vector<std::string> rest;
  std::copy_if(all.begin(), all.end(), std::back_inserter(rest),
               [](const std::string& name) { return name != testing::failed_folder_entry(); });
  EXPECT_EQ(order, rest) << "failed on " << testing::failed_folder_entry();
  EXPECT_EQ(fs::file_size(fonts / "b.ttf"), 3u);

  // Only the last part of the path is used, so this deletes b.ttf in the fonts folder.
  delete_custom_font("/some/where/b.ttf");
  delete_custom_font("\xc3\x9c" "n\xc3\xaf" "code.ttf");
  // A font that does not exist is no error, but a name such as ".." still is.
  delete_custom_font("not-there.ttf");
  EXPECT_FALSE(fs::exists(fonts / "b.ttf"));
  EXPECT_TRUE(fs::exists(fonts / "A.otf"));
  EXPECT_THROW(delete_custom_font(".."), ClipError);
}

}  // namespace
}  // namespace pelko::clips
