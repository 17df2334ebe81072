// The clip library's commands end to end on fake media: save a clip, list it, trim it, delete
// the trimmed file, as the Library and Editor tabs will.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "../replay/media_probe.h"
#include "child_process.h"
#include "temp_dir.h"

namespace {

TEST(PelkoCallClips, SaveListTrimDelete) {
  pelko::testing::TempDir home;
  // A save cut short by a crash in an earlier run left its temporary; the engine's start removes it.
  const std::filesystem::path leftover = home / "Videos" / "InstantReplays" / ".Clip_30s_1765000000000.mp4.partial";
  std::filesystem::create_directories(leftover.parent_path());
  std::ofstream(leftover) << "half a clip";
  std::filesystem::last_write_time(leftover, std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
  const std::string config = R"({"config":{"resolution":"P1080","framerate":"Fps30","bitrate_mbps":20,)"
                             R"("buffer_duration_secs":30,"preferred_encoder":"AutoHardware",)"
                             R"("target":{"type":"PrimaryMonitor"}}})";
  int code = -1;
  const std::string out = pelko::testing::run_capture(
      {"env", "-u", "USERPROFILE", "HOME=" + home.path().string(), "XDG_DATA_HOME=" + (home / "data").string(),
       PELKO_CALL_PATH, "--fake-media", "start_replay_buffer", config, "--wait", "3", "save_instant_replay",
       R"({"durationSecs":2})", "list_saved_clips", "export_trimmed_clip",
       R"({"sourcePath":$save_instant_replay,"startSec":0.5,"endSec":1.6,"outputDirectory":null,"projectName":"E2E cut"})",
       "list_saved_clips", "{}", "delete_saved_clip", R"({"path":$export_trimmed_clip})", "list_saved_clips",
       "get_replay_status", "stop_replay_buffer"},
      &code);
  EXPECT_EQ(code, 0) << out;
  std::vector<nlohmann::json> replies;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    auto j = nlohmann::json::parse(line);
    if (!j.contains("event")) replies.push_back(j);
  }
  ASSERT_EQ(replies.size(), 9u) << out;
  const std::string clip = replies[1]["reply"];
  const std::filesystem::path folder = home / "Videos" / "InstantReplays";
  EXPECT_EQ(std::filesystem::path(clip).parent_path(), folder);
  EXPECT_FALSE(std::filesystem::exists(leftover));

  const auto& first = replies[2]["reply"];
  EXPECT_EQ(first["folder_path"], folder.string());
  ASSERT_EQ(first["clips"].size(), 1u);
  EXPECT_EQ(first["clips"][0]["file_path"], clip);
  EXPECT_GE(first["clips"][0]["duration_secs"].get<double>(), 1.9);

  const std::string edited = replies[3]["reply"];
  EXPECT_TRUE(std::filesystem::path(edited).filename().string().starts_with("Edited_E2E_cut_")) << edited;
  const auto& second = replies[4]["reply"]["clips"];
  ASSERT_EQ(second.size(), 2u);
  const auto& cut = second[0]["file_path"] == edited ? second[0] : second[1];
  EXPECT_EQ(cut["file_path"], edited);
  // The cut keeps the source's frames that start by 1.6 s, the last one lasting until the next:
  // 1.63 s at the full rate, later where the stand-in screen skipped frames on a busy machine.
  double kept_until = 0;
  for (const auto& packet : pelko::testing::probe_packets(clip, "v:0")) {
    kept_until = std::stod(packet["pts_time"].get<std::string>());
    if (kept_until > 1.6) break;
  }
  EXPECT_GT(cut["duration_secs"].get<double>(), 1.0);
  EXPECT_LT(cut["duration_secs"].get<double>(), kept_until + 0.05)
      << "the source's first frame after 1.6 s starts at " << kept_until << " s";
  // A clip's frame rate is counted from its frames: the cut's agrees with its source's only when
  // the stand-in screen lost none (a busy machine drops some, and not evenly).
  if (replies[7]["reply"]["dropped_frames"] == 0) {
    EXPECT_EQ(cut["fps"], first["clips"][0]["fps"]);
  }
  EXPECT_EQ(cut["width"], first["clips"][0]["width"]);
  EXPECT_EQ(cut["height"], first["clips"][0]["height"]);

  EXPECT_EQ(replies[5]["reply"], nullptr);
  const auto& third = replies[6]["reply"]["clips"];
  ASSERT_EQ(third.size(), 1u);
  EXPECT_EQ(third[0]["file_path"], clip);
  EXPECT_FALSE(std::filesystem::exists(edited));
}

// The commands' own refusals and the synchronous file commands, through the command table;
// the font's bytes come from an argument file.
TEST(PelkoCallClips, RefusalsAndFileCommands) {
  pelko::testing::TempDir home;
  {
    std::ofstream args(home / "font.json");
    args << R"({"fileName":"C:\\Fonts\\Open_Sans-Bold.ttf","bytes":[)";
    for (int i = 0; i < 1000; ++i) args << (i ? "," : "") << i % 256;
    args << "]}";
  }
  // Files the delete refuses, in the clips folder itself.
  const std::filesystem::path clips = home / "Videos" / "InstantReplays";
  std::filesystem::create_directories(clips);
  std::vector<std::string> refused_deletes;
  for (const char* name : {"clip.txt", "clip.", ".mp4"}) {
    std::ofstream(clips / name) << "keep";
    refused_deletes.push_back("delete_saved_clip");
    refused_deletes.push_back(nlohmann::json({{"path", (clips / name).string()}}).dump());
  }
  std::vector<std::string> argv = {"env", "-u", "USERPROFILE", "HOME=" + home.path().string(),
                                   "XDG_DATA_HOME=" + (home / "data").string(), PELKO_CALL_PATH};
  argv.insert(argv.end(), refused_deletes.begin(), refused_deletes.end());
  const std::vector<std::string> rest = {"delete_saved_clip", "{}",
       "save_rendered_edit", R"({"bytes":[],"projectName":"x","extension":"mp4","outputDirectory":null})",
       "export_trimmed_clip", R"({"sourcePath":"a.mp4","startSec":1,"endSec":1.05,"outputDirectory":null,"projectName":null})",
       "save_editor_project", R"({"projectId":"../p 1","jsonData":"{\"v\":1}"})", "list_editor_projects",
       "list_editor_projects", R"({"withFiles":true})",
       "import_custom_font", "@" + (home / "font.json").string(), "list_custom_fonts", "delete_custom_font",
       R"({"fileName":"Open_Sans-Bold.ttf"})", "list_custom_fonts"};
  argv.insert(argv.end(), rest.begin(), rest.end());
  int code = -1;
  const std::string out = pelko::testing::run_capture(argv, &code);
  EXPECT_EQ(code, 1) << out;  // the refusals fail their calls
  std::vector<nlohmann::json> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
  ASSERT_EQ(lines.size(), 13u) << out;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(lines[i]["error"], "Refusing to delete non-video file") << i;
  for (const char* name : {"clip.txt", "clip.", ".mp4"}) EXPECT_TRUE(std::filesystem::exists(clips / name)) << name;
  lines.erase(lines.begin(), lines.begin() + 2);
  EXPECT_TRUE(lines[1]["error"].get<std::string>().find("path") != std::string::npos) << lines[1];
  EXPECT_EQ(lines[2]["error"], "Rendered output is empty");
  EXPECT_EQ(lines[3]["error"], "Trim end time must be greater than start time");
  EXPECT_EQ(lines[4]["reply"], nullptr);
  EXPECT_EQ(lines[5]["reply"], nlohmann::json::array({"{\"v\":1}"}));
  const std::filesystem::path project = home / "data" / "Skorvix" / "projects" / "p_1.json";
  EXPECT_TRUE(std::filesystem::exists(project));
  EXPECT_EQ(lines[6]["reply"], nlohmann::json::array({{{"file", project.string()}, {"text", "{\"v\":1}"}}}));
  const auto font = lines[7]["reply"];
  EXPECT_EQ(font["family_name"], "Open Sans Bold");
  EXPECT_EQ(font["size_bytes"], 1000);
  EXPECT_EQ(lines[8]["reply"].size(), 1u);
  EXPECT_EQ(lines[9]["reply"], nullptr);
  EXPECT_EQ(lines[10]["reply"], nlohmann::json::array());
}

// What delete, upload and the bytes for a post may reach: the folders the user chose. Listing
// the home folder does not make its clips deletable or uploadable; applying it as the output
// folder does. curl is a stand-in first on PATH that answers with a link.
TEST(PelkoCallClips, OnlyTheChosenFoldersClipsCanBeDeletedOrSent) {
  pelko::testing::TempDir home;
  for (const char* name : {"a.mp4", "b.mp4", "c.mp4"}) std::ofstream(home / name) << "clip " << name;
  std::filesystem::create_directories(home / "bin");
  std::ofstream(home / "bin" / "curl") << "#!/bin/sh\necho https://files.example/shared.mp4\n";
  std::filesystem::permissions(home / "bin" / "curl", std::filesystem::perms::owner_all);
  const auto at = [&](const char* name) { return (home / name).string(); };
  const nlohmann::json profile = {{"resolution", "P1080"}, {"framerate", "Fps60"}, {"bitrate_mbps", 20},
                                  {"buffer_duration_secs", 60}, {"preferred_encoder", "AutoHardware"},
                                  {"target", {{"type", "PrimaryMonitor"}}}, {"output_directory", home.path().string()}};
  const std::string refused_delete = "Failed to delete clip: the file is not in a clip folder";
  const std::string refused_upload = "Upload failed \u2014 the file is not in a clip folder";
  const std::string refused_bytes = "Failed reading clip bytes: the file is not in a clip folder";
  const struct {
    const char* command;
    nlohmann::json args;
    nlohmann::json reply;  // null with an error expected
    std::string error;
  } steps[] = {
      {"list_saved_clips", {{"directory", home.path().string()}}, nullptr, ""},
      {"delete_saved_clip", {{"path", at("a.mp4")}}, nullptr, refused_delete},
      {"upload_clip_for_sharing", {{"path", at("b.mp4")}}, nullptr, refused_upload},
      {"read_clip_file_bytes", {{"filePath", at("c.mp4")}}, nullptr, refused_bytes},
      {"update_profile_configs", {{"clipConfig", profile}, {"recordConfig", profile}}, nullptr, ""},
      {"delete_saved_clip", {{"path", at("a.mp4")}}, nullptr, ""},
      {"upload_clip_for_sharing", {{"path", at("b.mp4")}}, "https://files.example/shared.mp4", ""},
      {"read_clip_file_bytes", {{"filePath", at("c.mp4")}}, nullptr, ""},
  };
  std::vector<std::string> argv = {"env", "-u", "USERPROFILE", "HOME=" + home.path().string(),
                                   "PATH=" + (home / "bin").string() + ":" + std::getenv("PATH"), PELKO_CALL_PATH};
  for (const auto& step : steps) {
    argv.push_back(step.command);
    argv.push_back(step.args.dump());
  }
  int code = -1;
  const std::string out = pelko::testing::run_capture(argv, &code);
  std::vector<nlohmann::json> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    auto j = nlohmann::json::parse(line);
    if (!j.contains("event")) lines.push_back(j);
  }
  ASSERT_EQ(lines.size(), std::size(steps)) << out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto& step = steps[i];
    if (!step.error.empty()) {
      EXPECT_EQ(lines[i].value("error", ""), step.error) << i << " " << step.command;
    } else if (std::string(step.command) == "read_clip_file_bytes") {
      EXPECT_EQ(lines[i].value("bytes", 0), std::string("clip c.mp4").size()) << i << " " << lines[i];
    } else if (!step.reply.is_null()) {
      EXPECT_EQ(lines[i]["reply"], step.reply) << i << " " << step.command;
    } else {
      EXPECT_FALSE(lines[i].contains("error")) << i << " " << lines[i];
    }
  }
  EXPECT_EQ(lines[0]["reply"]["clips"].size(), 3u) << lines[0];
  EXPECT_FALSE(std::filesystem::exists(home / "a.mp4"));
  EXPECT_TRUE(std::filesystem::exists(home / "b.mp4"));
}

// pelko-call in a private home (fonts and projects under its data folder); the replies and
// failures in order, events left out.
std::vector<nlohmann::json> call_in(const std::filesystem::path& home, const std::vector<std::string>& calls) {
  std::vector<std::string> argv = {"env", "-u", "USERPROFILE", "HOME=" + home.string(),
                                   "XDG_DATA_HOME=" + (home / "data").string(), PELKO_CALL_PATH};
  argv.insert(argv.end(), calls.begin(), calls.end());
  const std::string out = pelko::testing::run_capture(argv);
  std::vector<nlohmann::json> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded()) {
      ADD_FAILURE() << "not a reply: " << line;
    } else if (!j.contains("event")) {
      lines.push_back(j);
    }
  }
  return lines;
}

std::string read_text(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Names that clean to one file name keep a font each; the same name imported again replaces its
// own font, and a font stored before (an earlier version's import, under the cleaned name
// alone) stays as it is. Each font's bytes are its label, so the files tell whose they are.
TEST(PelkoCallClips, FontNamesThatCleanAlikeKeepAFontEach) {
  const struct {
    const char* stored_before;  // a font already in the folder, without a record of its name
    const char* first;
    const char* second;
    const char* first_file;
    const char* second_file;
  } cases[] = {
      {nullptr, "Noto-\xe6\x97\xa5\xe6\x9c\xac.ttf", "Noto-\xe4\xb8\xad\xe6\x96\x87.ttf", "Noto-__.ttf", "Noto-___2.ttf"},
      {nullptr, "My Font#1.ttf", "My Font@1.ttf", "My Font_1.ttf", "My Font_1_2.ttf"},
      {nullptr, "C:\\Fonts\\Brand.otf", "Brand.otf", "Brand.otf", "Brand.otf"},  // one name: one font
      {"My Font_1.ttf", "My Font#1.ttf", "My Font_1.ttf", "My Font_1_2.ttf", "My Font_1.ttf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.first) + " then " + c.second);
    pelko::testing::TempDir home;
    const std::filesystem::path fonts = home / "data" / "Skorvix" / "fonts";
    if (c.stored_before) {
      std::filesystem::create_directories(fonts);
      std::ofstream(fonts / c.stored_before) << "stored before";
    }
    const auto import = [&](const char* name, const std::string& label) {
      const std::filesystem::path args = home / (label + ".json");
      nlohmann::json bytes = nlohmann::json::array();
      for (char ch : label) bytes.push_back(static_cast<unsigned char>(ch));
      std::ofstream(args) << nlohmann::json{{"fileName", name}, {"bytes", bytes}}.dump();
      return std::vector<std::string>{"import_custom_font", "@" + args.string()};
    };
    std::vector<std::string> calls;
    for (const auto& step : {import(c.first, "first"), import(c.second, "second"), import(c.first, "first again")})
      calls.insert(calls.end(), step.begin(), step.end());
    calls.push_back("list_custom_fonts");
    const auto lines = call_in(home.path(), calls);
    ASSERT_EQ(lines.size(), 4u);
    for (const auto& line : lines) EXPECT_FALSE(line.contains("error")) << line;
    EXPECT_EQ(lines[0]["reply"]["file_name"], c.first_file);
    EXPECT_EQ(lines[1]["reply"]["file_name"], c.second_file);
    EXPECT_EQ(lines[2]["reply"]["file_name"], c.first_file);

    std::map<std::string, std::string> listed;  // file name -> family name
    for (const auto& font : lines[3]["reply"]) listed[font["file_name"]] = font["family_name"];
    std::map<std::string, std::string> on_disk;
    for (const auto& [file, family] : listed) on_disk[file] = read_text(fonts / file);
    const bool one_name = std::string(c.first_file) == c.second_file;
    std::map<std::string, std::string> expected = {{c.first_file, "first again"}};
    if (!one_name) expected[c.second_file] = "second";
    if (c.stored_before && expected.count(c.stored_before) == 0) expected[c.stored_before] = "stored before";
    EXPECT_EQ(on_disk, expected);
    if (!one_name) {
      EXPECT_NE(listed[c.first_file], listed[c.second_file]);
    }
  }
}

// A trim that starts where the clip has ended is refused and leaves no file; one that starts
// inside it and ends past it keeps the rest of the clip.
TEST(PelkoCallClips, ATrimFromPastTheClipsEndIsRefused) {
  pelko::testing::TempDir home;
  const std::filesystem::path clips = home / "Videos" / "InstantReplays";
  std::filesystem::create_directories(clips);
  const std::filesystem::path clip = clips / "Clip_20s_1765000000000.mp4";
  int code = -1;
  pelko::testing::run_capture({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=160x90:rate=30", "-t", "20",
                               "-g", "30", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", clip.string()},
                              &code);
  ASSERT_EQ(code, 0);
  const struct {
    double start, end;
    const char* error;  // empty: a cut is made
  } cases[] = {
      {30, 40, "Trim start (30.00 s) is at or past the end of the clip (20.00 s)"},
      {20, 25, "Trim start (20.00 s) is at or past the end of the clip (20.00 s)"},
      {15, 40, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.start) + " to " + std::to_string(c.end));
    const nlohmann::json request = {{"sourcePath", clip.string()}, {"startSec", c.start}, {"endSec", c.end},
                                    {"outputDirectory", nullptr}, {"projectName", "Highlight"}};
    const auto lines = call_in(home.path(), {"export_trimmed_clip", request.dump(), "list_saved_clips", "{}"});
    ASSERT_EQ(lines.size(), 2u);
    const auto& listed = lines[1]["reply"]["clips"];
    if (*c.error) {
      EXPECT_EQ(lines[0].value("error", ""), c.error) << lines[0];
      ASSERT_EQ(listed.size(), 1u) << listed;
      EXPECT_EQ(listed[0]["file_path"], clip.string());
      continue;
    }
    ASSERT_TRUE(lines[0].contains("reply")) << lines[0];
    const std::string cut = lines[0]["reply"];
    bool found = false;
    for (const auto& listed_clip : listed) {
      if (listed_clip["file_path"] != cut) continue;
      found = true;
      EXPECT_GT(listed_clip["duration_secs"].get<double>(), 4.5) << listed_clip;
      EXPECT_LE(listed_clip["duration_secs"].get<double>(), 5.5) << listed_clip;
    }
    EXPECT_TRUE(found) << listed;
  }
}

}  // namespace
