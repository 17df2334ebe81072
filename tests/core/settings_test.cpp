/*
 * Checks how JSON text is read into the settings records and how the records are written back.
 * Most reading tests are tables: each row gives an input with either the exact error text or a
 * change to the default record, and one shared loop reads the input and compares. The writing
 * tests compare whole texts, so they pin down field order and default values as well. The
 * comparisons of records rest on their own equality, which the last test checks.
 */
#include "core/settings.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>

namespace pelko::core {
namespace {

// Reads `text` as T: the record, or the reader's error text.
template <class T>
std::variant<T, std::string> read(const std::string& text) {
  // Only JsonReadError becomes a result. Any other exception passes through and fails the test, so
  // a slip in a row's JSON is not taken for a refusal.
  try {
    return Json::parse(text).get<T>();
  } catch (const JsonReadError& error) {
    return std::string(error.what());
  }
}

// One row of a table. The type held by `expected` decides what the row means: a text asks for a
// refusal with exactly that message, a function asks for a successful read.
template <class T>
struct ReadCase {
  std::string name;
  std::string input;
  // Either the expected error text, or a change to the defaults giving the expected record.
  std::variant<std::string, std::function<void(T&)>> expected;
};

// Runs the rows in order against `base`, the record that a change starts from. The ASSERTs return
// from here, so a row that is accepted or refused against expectation ends its table; a wrong
// message or value lets the next rows run.
template <class T>
void run_cases(const std::vector<ReadCase<T>>& cases, const T& base) {
  for (const auto& c : cases) {
    // Adds the row's name and input to each failure, since all rows fail at the same few lines.
    SCOPED_TRACE(c.name + ": " + c.input);
    const auto result = read<T>(c.input);
    if (const auto* error = std::get_if<std::string>(&c.expected)) {
      ASSERT_TRUE(std::holds_alternative<std::string>(result)) << "accepted";
      EXPECT_EQ(std::get<std::string>(result), *error);
    } else {
      ASSERT_TRUE(std::holds_alternative<T>(result)) << std::get<std::string>(result);
      // A fresh copy for each row, so that one row's change does not carry over into the next.
      T expected = base;
      // Picked by position: alternative 1 is the function that makes the change.
      std::get<1>(c.expected)(expected);
      EXPECT_TRUE(std::get<T>(result) == expected);
    }
  }
}

// A complete object whose fields all hold the built-in defaults; `extra` is spliced in.
std::string config_with(const std::string& extra) {
  // The text leaves out "output_directory" and "audio", the two fields a record may lack, so that
  // a row can add them without naming a key twice. `extra` is raw JSON members without a leading
  // comma: "audio":{} goes in after the target, with the comma and the closing brace put around
  // it.
  std::string text =
      R"({"resolution":"P1080","framerate":"Fps60","bitrate_mbps":20,"buffer_duration_secs":60,)"
      R"("preferred_encoder":"AutoHardware","target":{"type":"PrimaryMonitor"})";
  return text + (extra.empty() ? "" : "," + extra) + "}";
}

using ReplayCase = ReadCase<ReplayConfig>;
using Change = std::function<void(ReplayConfig&)>;
// For rows whose input must read as the plain defaults.
const Change kUnchanged = [](ReplayConfig&) {};

// The rows cover four things: which field an error names, which number forms are accepted, what
// the optional fields may hold, and the array form. When several fields are missing, the first in
// declaration order is named: the second row lacks both the frame rate and the target, and only
// the frame rate is reported. Whole-number fields refuse 20.0 and 6e1 because of how they are
// written, while a bitrate of 500 is read without complaint, because reading checks the type and
// not the sensible range.
TEST(ReplayConfigReading, FollowsTheRecordRules) {
  // The message lists the accepted names in a fixed order, so adding a resolution or moving one
  // changes this text.
  const std::string unknown_resolution =
      "unknown variant `p1080`, expected one of `Native`, `P720`, `P1080`, `P1440`, `P4K`";
  run_cases<ReplayConfig>(
      {
          {"required fields only give the defaults", config_with(""), kUnchanged},
          {"first missing field in declaration order",
           R"({"resolution":"P1080","bitrate_mbps":20,"buffer_duration_secs":60,)"
           R"("preferred_encoder":"AutoHardware"})",
           std::string("missing field `framerate`")},
          {"unknown keys are ignored", config_with(R"("comment":"hi","Audio":5)"), kUnchanged},
          {"wrong case of a variant name",
           R"({"resolution":"p1080","framerate":"Fps60","bitrate_mbps":20,)"
           R"("buffer_duration_secs":60,"preferred_encoder":"AutoHardware",)"
           R"("target":{"type":"PrimaryMonitor"}})",
           unknown_resolution},
          {"one-key object form of a variant",
           R"({"resolution":{"P4K":null},"framerate":"Fps120","bitrate_mbps":20,)"
           R"("buffer_duration_secs":60,"preferred_encoder":"AmdAmf",)"
           R"("target":{"type":"ActiveGame"}})",
           Change([](ReplayConfig& c) {
             // An object with the variant as its only key and null as the value reads the same as
             // the bare name.
             c.resolution = Resolution::P4K;
             c.framerate = Framerate::Fps120;
             c.preferred_encoder = PreferredEncoder::AmdAmf;
             c.target.kind = CaptureTarget::ActiveGame{};
           })},
          {"variant as a number",
           R"({"resolution":2,"framerate":"Fps60","bitrate_mbps":20,"buffer_duration_secs":60,)"
           R"("preferred_encoder":"AutoHardware","target":{"type":"PrimaryMonitor"}})",
           std::string("invalid type: integer `2`, expected enum Resolution")},
          {"whole number written as a float",
           R"({"resolution":"P1080","framerate":"Fps60","bitrate_mbps":20.0,)"
           R"("buffer_duration_secs":60,"preferred_encoder":"AutoHardware",)"
           R"("target":{"type":"PrimaryMonitor"}})",
           std::string("invalid type: floating point `20.0`, expected u32")},
          {"exponent form is a float too",
           R"({"resolution":"P1080","framerate":"Fps60","bitrate_mbps":20,)"
           R"("buffer_duration_secs":6e1,"preferred_encoder":"AutoHardware",)"
           R"("target":{"type":"PrimaryMonitor"}})",
           std::string("invalid type: floating point `60.0`, expected u64")},
          {"out of range bitrate is the engine's business",
           R"({"resolution":"P1080","framerate":"Fps60","bitrate_mbps":500,)"
           R"("buffer_duration_secs":60,"preferred_encoder":"AutoHardware",)"
           R"("target":{"type":"PrimaryMonitor"}})",
           Change([](ReplayConfig& c) { c.bitrate_mbps = 500; })},
          {"negative unsigned",
           R"({"resolution":"P1080","framerate":"Fps60","bitrate_mbps":-1,)"
           R"("buffer_duration_secs":60,"preferred_encoder":"AutoHardware",)"
           R"("target":{"type":"PrimaryMonitor"}})",
           std::string("invalid value: integer `-1`, expected u32")},
          {"above 32 bits",
           R"({"resolution":"P1080","framerate":"Fps60","bitrate_mbps":4294967296,)"
           R"("buffer_duration_secs":60,"preferred_encoder":"AutoHardware",)"
           R"("target":{"type":"PrimaryMonitor"}})",
           std::string("invalid value: integer `4294967296`, expected u32")},
          {"wrong type of the whole record", R"("P1080")",
           std::string(R"(invalid type: string "P1080", expected struct ReplayConfig)")},
          {"null record", "null", std::string("invalid type: null, expected struct ReplayConfig")},
          {"output directory kept", config_with(R"("output_directory":"/clips/here")"),
           Change([](ReplayConfig& c) { c.output_directory = "/clips/here"; })},
          {"null output directory", config_with(R"("output_directory":null)"), kUnchanged},
          {"empty output directory reads as none", config_with(R"("output_directory":"")"),
           kUnchanged},
          {"blank output directory reads as none", config_with(R"("output_directory":" \t\u00a0")"),
           kUnchanged},
          {"output directory of the wrong type", config_with(R"("output_directory":7)"),
           std::string("invalid type: integer `7`, expected a string")},
          {"empty audio gives its defaults", config_with(R"("audio":{})"), kUnchanged},
          {"one audio field", config_with(R"("audio":{"mic_volume":2,"game_process":"x.exe"})"),
           Change([](ReplayConfig& c) {
             // Audio fields that the input leaves out keep their defaults, unlike most fields of
             // the record around them. The whole number 2 is fine for a volume, although 20.0 is
             // not for a bitrate.
             c.audio.mic_volume = 2.0F;
             c.audio.game_process = "x.exe";
           })},
          {"volumes past single precision keep its largest value",
           config_with(R"("audio":{"desktop_volume":1e39,"mic_volume":-1e300,"game_volume":3.5e38})"),
           Change([](ReplayConfig& c) {
             // A float reaches to about 3.4e38, so 1e39 and even 3.5e38 are too large. They are
             // read as the largest float instead of infinity, and the sign is kept for the
             // negative one.
             c.audio.desktop_volume = std::numeric_limits<float>::max();
             c.audio.mic_volume = -std::numeric_limits<float>::max();
             c.audio.game_volume = std::numeric_limits<float>::max();
           })},
          {"null for a boolean audio field", config_with(R"("audio":{"mic_enabled":null})"),
           std::string("invalid type: null, expected a boolean")},
          {"null audio", config_with(R"("audio":null)"),
           std::string("invalid type: null, expected struct AudioCaptureConfig")},
          {"audio as a short array", config_with(R"("audio":[false,"dev",0.5])"),
           Change([](ReplayConfig& c) {
             // In the array form the position decides the field, in declaration order: three
             // elements fill the first three fields and the other ten keep their defaults. The row
             // after this one has 14 elements for the 13 fields and is refused for its length,
             // although each value that has a field is valid.
             c.audio.desktop_enabled = false;
             c.audio.desktop_device_id = "dev";
             c.audio.desktop_volume = 0.5F;
           })},
          {"audio array too long after valid values",
           config_with(R"("audio":[true,null,1,true,null,1,false,null,1,false,null,1,192,0])"),
           std::string("invalid length 14, expected fewer elements in array")},
          {"array form with eight elements",
           R"(["P720","Fps30",8,30,"NvidiaNvenc",["MonitorByIndex",1],null,{"mic_enabled":false}])",
           Change([](ReplayConfig& c) {
             // The forms can be mixed at each level: here the record is an array, its target is an
             // array of name and value, and its audio is an object. The null in seventh place
             // leaves the output directory unset. Of the eight elements only the last may be left
             // out, so seven are enough and six are refused, even though the object form may also
             // lack the output directory.
             c.resolution = Resolution::P720;
             c.framerate = Framerate::Fps30;
             c.bitrate_mbps = 8;
             c.buffer_duration_secs = 30;
             c.preferred_encoder = PreferredEncoder::NvidiaNvenc;
             c.target.kind = CaptureTarget::MonitorByIndex{1};
             c.audio.mic_enabled = false;
           })},
          {"array form without audio",
           R"(["P1080","Fps60",20,60,"AutoHardware",{"type":"PrimaryMonitor"},"/o"])",
           Change([](ReplayConfig& c) { c.output_directory = "/o"; })},
          {"array form without output directory",
           R"(["P1080","Fps60",20,60,"AutoHardware",{"type":"PrimaryMonitor"}])",
           std::string("invalid length 6, expected struct ReplayConfig with 8 elements")},
          {"array form too long",
           R"(["P1080","Fps60",20,60,"AutoHardware",{"type":"PrimaryMonitor"},null,{},1])",
           std::string("invalid length 9, expected fewer elements in array")},
          {"array form reads in order before checking the length", R"([5])",
           std::string("invalid type: integer `5`, expected enum Resolution")},
      },
      ReplayConfig{});
}

// A target is an object with the variant's name under "type" and its data under "value", in either
// order. A variant without data accepts a missing or null value and nothing else, while one with
// data needs it. The array form must have exactly two elements, so even a variant without data
// cannot stand alone in it.
TEST(CaptureTargetReading, FollowsTheAdjacentlyTaggedForm) {
  using T = CaptureTarget;
  using TargetChange = std::function<void(T&)>;
  // Makes a change that replaces the whole target, so the result does not depend on the defaults.
  // The lambda keeps its own copy, because it runs after the argument is gone.
  const auto becomes = [](T target) { return TargetChange([target](T& t) { t = target; }); };
  run_cases<T>(
      {
          {"primary monitor", R"({"type":"PrimaryMonitor"})", becomes(T{T::PrimaryMonitor{}})},
          {"data-less variant with null value", R"({"value":null,"type":"ActiveGame"})",
           becomes(T{T::ActiveGame{}})},
          {"data-less variant with data", R"({"type":"PrimaryMonitor","value":3})",
           std::string("invalid type: integer `3`, expected null")},
          {"monitor index", R"({"type":"MonitorByIndex","value":2,"extra":true})",
           becomes(T{T::MonitorByIndex{2}})},
          {"monitor index without value", R"({"type":"MonitorByIndex"})",
           std::string("missing field `value`")},
          {"negative monitor index", R"({"type":"MonitorByIndex","value":-1})",
           std::string("invalid value: integer `-1`, expected u64")},
          {"empty window title is read", R"({"type":"WindowByTitle","value":""})",
           becomes(T{T::WindowByTitle{""}})},
          {"window title of the wrong type", R"({"type":"WindowByTitle","value":1})",
           std::string("invalid type: integer `1`, expected a string")},
          {"no type", R"({"value":1})", std::string("missing field `type`")},
          {"unknown type", R"({"type":"Window"})",
           std::string("unknown variant `Window`, expected one of `PrimaryMonitor`, "
                       "`MonitorByIndex`, `WindowByTitle`, `ActiveGame`")},
          {"two-element array", R"(["WindowByTitle","Game – Title"])",
           becomes(T{T::WindowByTitle{"Game – Title"}})},
          {"one-element array", R"(["ActiveGame"])",
           std::string("invalid length 1, expected adjacently tagged enum CaptureTarget")},
          {"three-element array", R"(["ActiveGame",null,null])",
           std::string("invalid length 3, expected adjacently tagged enum CaptureTarget")},
          {"a number", "5",
           std::string("invalid type: integer `5`, expected adjacently tagged enum CaptureTarget")},
      },
      T{});
}

// Nothing is optional here, in contrast to the audio record: a missing toggle and a missing key
// inside a chord are both errors. An unknown key such as "note" is still ignored.
TEST(HotkeySettingsReading, NeedsEveryKey) {
  using H = HotkeySettings;
  using HotkeyChange = std::function<void(H&)>;
  // Raw JSON spliced into the rows below. It must stay equal to the chords built in the expected
  // records.
  const std::string chord = R"({"alt":false,"ctrl":true,"shift":false,"code":"Escape"})";
  run_cases<H>(
      {
          {"four slots and unknown codes are kept",
           R"({"clip_bindings":[)" + std::string(R"({"chord":)") + chord +
               R"(,"duration_secs":5},{"chord":)" + chord + R"(,"duration_secs":300},{"chord":)" +
               chord + R"(,"duration_secs":1},{"chord":)" + chord +
               R"(,"duration_secs":2}],"toggle_recording":)" + chord + R"(,"toggle_overlay":)" +
               chord + R"(,"note":1})",
           HotkeyChange([](H& h) {
             const HotkeyChord c{.alt = false, .ctrl = true, .shift = false, .code = "Escape"};
             // Four slots are kept although the defaults have two, and so are durations as far
             // apart as 1 and 300.
             h.clip_bindings = {{c, 5}, {c, 300}, {c, 1}, {c, 2}};
             h.toggle_recording = c;
             h.toggle_overlay = c;
           })},
          {"no slots",
           R"({"clip_bindings":[],"toggle_recording":)" + chord + R"(,"toggle_overlay":)" + chord +
               "}",
           HotkeyChange([](H& h) {
             // The default record has two slots, so an empty list in the input has to replace them
             // and not merely add nothing.
             h.clip_bindings.clear();
             h.toggle_recording = h.toggle_overlay = {false, true, false, "Escape"};
           })},
          {"missing chord key",
           R"({"clip_bindings":[],"toggle_recording":{"alt":true,)"
           R"("ctrl":false,"shift":false},"toggle_overlay":)" +
               chord + "}",
           std::string("missing field `code`")},
          {"missing toggle", R"({"clip_bindings":[],"toggle_recording":)" + chord + "}",
           std::string("missing field `toggle_overlay`")},
          {"slots not a list",
           R"({"clip_bindings":{},"toggle_recording":)" + chord + R"(,"toggle_overlay":)" + chord +
               "}",
           std::string("invalid type: map, expected a sequence")},
          {"negative duration",
           R"({"clip_bindings":[{"chord":)" + chord +
               R"(,"duration_secs":-5}],)"
               R"("toggle_recording":)" +
               chord + R"(,"toggle_overlay":)" + chord + "}",
           std::string("invalid value: integer `-5`, expected u64")},
          {"flag as a number",
           R"({"clip_bindings":[],"toggle_recording":{"alt":1,"ctrl":false,)"
           R"("shift":false,"code":"F9"},"toggle_overlay":)" +
               chord + "}",
           std::string("invalid type: integer `1`, expected a boolean")},
      },
      H{});
}

TEST(OverlayCornerReading, ListsTheThreeCorners) {
  EXPECT_EQ(Json::parse(R"("BottomRight")").get<OverlayCorner>(), OverlayCorner::BottomRight);
  // std::get throws if the value was accepted after all, which also fails the test.
  EXPECT_EQ(std::get<std::string>(read<OverlayCorner>(R"("BottomLeft")")),
            "unknown variant `BottomLeft`, expected one of `TopRight`, `TopLeft`, `BottomRight`");
  // The object form of a variant allows a single key; two valid names together are refused for
  // their number.
  EXPECT_EQ(std::get<std::string>(read<OverlayCorner>(R"({"TopLeft":null,"TopRight":null})")),
            "invalid length 2, expected map with a single key");
}

// Whole texts are compared, so a field that is renamed, moved or given another default shows up
// here.
TEST(SettingsWriting, RecordsComeOutInDeclarationOrder) {
  // Unset texts are written as null and not left out, and volumes keep a decimal point.
  EXPECT_EQ(OrderedJson(ReplayConfig{}).dump(),
            R"({"resolution":"P1080","framerate":"Fps60","bitrate_mbps":20,)"
            R"("buffer_duration_secs":60,"preferred_encoder":"AutoHardware",)"
            R"("target":{"type":"PrimaryMonitor"},"output_directory":null,)"
            R"("audio":{"desktop_enabled":true,"desktop_device_id":null,"desktop_volume":1.0,)"
            R"("mic_enabled":true,"mic_device_id":null,"mic_volume":1.0,)"
            R"("discord_enabled":false,"discord_process":null,"discord_volume":1.0,)"
            R"("game_enabled":false,"game_process":null,"game_volume":1.0,"bitrate_kbps":192}})");

  // The text also fixes the two default slots, of 30 and 120 seconds.
  EXPECT_EQ(
      OrderedJson(HotkeySettings{}).dump(),
      R"({"clip_bindings":[)"
      R"({"chord":{"alt":true,"ctrl":false,"shift":false,"code":"F10"},"duration_secs":30},)"
      R"({"chord":{"alt":false,"ctrl":false,"shift":true,"code":"KeyM"},"duration_secs":120}],)"
      R"("toggle_recording":{"alt":true,"ctrl":false,"shift":false,"code":"F9"},)"
      R"("toggle_overlay":{"alt":false,"ctrl":false,"shift":true,"code":"Backquote"}})");

  using T = CaptureTarget;
  EXPECT_EQ(OrderedJson(T{T::MonitorByIndex{3}}).dump(), R"({"type":"MonitorByIndex","value":3})");
  EXPECT_EQ(OrderedJson(T{T::WindowByTitle{"a\"b"}}).dump(),
            R"({"type":"WindowByTitle","value":"a\"b"})");
  // A variant without data is written with no "value" key, though reading would also accept a null
  // one.
  EXPECT_EQ(OrderedJson(T{T::ActiveGame{}}).dump(), R"({"type":"ActiveGame"})");

  AudioCaptureConfig audio;
  audio.mic_volume = 0.7F;
  // Widened to double, 0.7F would print as 0.699999988079071. The short text shows that the value
  // is written with the digits a float needs.
  EXPECT_EQ(OrderedJson(audio)["mic_volume"].dump(), "0.7");
}

// Takes values that a careless writer could damage, and compares the record read back with the one
// that was written.
TEST(SettingsWriting, WrittenRecordsReadBackUnchanged) {
  ReplayConfig config;
  config.resolution = Resolution::Native;
  // Covers letters outside ASCII, quotes and a line break, of which the last two must be escaped
  // in JSON.
  config.target.kind = CaptureTarget::WindowByTitle{"Ünïcode \"game\"\n"};
  config.output_directory = "/home/u/Clips";
  config.audio.discord_enabled = true;
  config.audio.discord_process = "Discord";
  config.audio.game_volume = 1.5F;
  // The largest value of 32 bits; one more is refused when read.
  config.audio.bitrate_kbps = 4294967295U;
  const auto text = OrderedJson(config).dump();
  EXPECT_TRUE(Json::parse(text).get<ReplayConfig>() == config) << text;

  // A volume read from a number beyond single precision still writes out as a number.
  const auto huge = Json::parse(R"({"mic_volume":1e39})").get<AudioCaptureConfig>();
  // Infinity would be written as null. Because reading stops at the largest float, the text holds
  // a number that reads back as the same value.
  const auto huge_text = OrderedJson(huge).dump();
  EXPECT_TRUE(Json::parse(huge_text).get<AudioCaptureConfig>() == huge) << huge_text;

  HotkeySettings hotkeys;
  // Comes on top of the two default slots, so three are written and read back.
  hotkeys.clip_bindings.push_back({{true, true, true, "Digit1"}, 180});
  EXPECT_TRUE(Json::parse(OrderedJson(hotkeys).dump()).get<HotkeySettings>() == hotkeys);
}

TEST(SettingsEquality, ComparesEveryFieldByValue) {
  AudioCaptureConfig a;
  AudioCaptureConfig b;
  // The two zeros differ in their sign bit but are equal as numbers, so a comparison of raw bytes
  // would fail here.
  b.desktop_volume = -0.0F;
  a.desktop_volume = 0.0F;
  EXPECT_TRUE(a == b);
  // One side has no device and the other has one, which is enough to make the records differ.
  b.mic_device_id = "other";
  EXPECT_FALSE(a == b);

  using T = CaptureTarget;
  // Titles are compared with their case.
  EXPECT_FALSE(T{T::WindowByTitle{"Game"}} == T{T::WindowByTitle{"game"}});
  // Different variants are unequal whatever they hold, so monitor 0 does not count as the primary
  // monitor.
  EXPECT_FALSE(T{T::MonitorByIndex{0}} == T{T::PrimaryMonitor{}});
  EXPECT_TRUE(T{T::MonitorByIndex{1}} == T{T::MonitorByIndex{1}});
}

}  // namespace
}  // namespace pelko::core
