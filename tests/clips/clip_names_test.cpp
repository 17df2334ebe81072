/*
 * Pins exact results for the string and number helpers behind clip names, font names, millisecond
 * times, durations and frame rates. Tables hold the text cases, and a failing row prints its input
 * while the remaining rows still run. The tests share no state, so their order does not matter.
 */
#include "clips/clip_names.h"

#include <gtest/gtest.h>

#include "clips/clip_listing.h"

namespace pelko::clips {
namespace {

// Case is ignored and only the last dot counts, with something required before it: "/clips/..mp4"
// passes because its stem is ".", while ".mp4" has none.
TEST(ClipNames, ClipExtensionRule) {
  const struct {
    const char* path;
    bool clip;
  } cases[] = {
      {"a.mp4", true},          {"a.MP4", true},          {"b.WebM", true},        {"dir/x.webm", true},
      {"a.b.mp4", true},        {"/clips/..mp4", true},   {"c.mkv", false},        {"d.", false},
      {".mp4", false},          {"mp4", false},           {"clip.mp4.txt", false}, {"dir/..", false},
      {"", false},              {"a.m\xc3\xa4p4", false}, {"a.mp\xff", false},     {"a.mp4 ", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_clip_file(c.path), c.clip) << c.path;
}

// Spaces and hyphens each become an underscore, other punctuation and non-ASCII letters vanish,
// and outer underscores are trimmed. The cut to 40 characters comes after the trim: 39 letters
// plus "_" keep their trailing underscore.
TEST(ClipNames, FileStemsAndEditedNames) {
  const struct {
    const char* text;
    const char* stem;
  } stems[] = {
      {"My Clip #1 (final)", "My_Clip_1_final"},
      {"---", ""},
      {"***", ""},
      {"\xc3\x89" "dition sp\xc3\xa9" "ciale", "dition_spciale"},
      {"a - b", "a___b"},
      {"__x__y__", "x__y"},
      {"tab\there.line\nbreak", "tabhereline" "break"},
      {"abcdefghijklmnopqrstuvwxyzabcdefghijklm nopq", "abcdefghijklmnopqrstuvwxyzabcdefghijklm_"},
      {"proj_1700000000000_ab12", "proj_1700000000000_ab12"},
      {"../x", "x"},
      {"a\\b:c", "abc"},
  };
  for (const auto& s : stems) EXPECT_EQ(sanitize_file_stem(s.text), s.stem) << s.text;
  EXPECT_EQ(edited_file_name("My_Clip_1_final", 1700000000000, "mp4"), "Edited_My_Clip_1_final_1700000000000.mp4");
  // An empty stem takes its separator with it, so no double underscore appears.
  EXPECT_EQ(edited_file_name("", 1700000000000, "webm"), "Edited_1700000000000.webm");
  EXPECT_EQ(numbered_name("Edited_1.mp4", 1), "Edited_1.mp4");
  EXPECT_EQ(numbered_name("Edited_1.mp4", 3), "Edited_1_3.mp4");
}

TEST(ClipNames, FontNames) {
  const struct {
    const char* file;
    const char* family;
  } families[] = {
      {"Open_Sans-Bold.ttf", "Open Sans Bold"},
      {"My  Font .otf", "My Font"},
      {"__.woff2", "Custom Font"},
      {"Stra_e _Bold_.OTF", "Stra e Bold"},
      {"NoExtension", "NoExtension"},
      {"a\xe2\x80\x83" "b.ttf", "a b"},  // an em space is white space too
  };
  for (const auto& f : families) EXPECT_EQ(font_family_from_file_name(f.file), f.family) << f.file;
  // The two bytes of one non-ASCII letter give a single underscore. The result is also an input
  // row in the table above.
  EXPECT_EQ(sanitize_font_file_name("Stra\xc3\x9f" "e (Bold).OTF"), "Stra_e _Bold_.OTF");
  for (const char* ok : {"a.ttf", "b.OTF", "c.woff", "d.Woff2"}) EXPECT_TRUE(is_supported_font_extension(ok)) << ok;
  for (const char* bad : {"font.ttf.txt", ".ttf", "ttf", "x.eot"}) EXPECT_FALSE(is_supported_font_extension(bad)) << bad;
  EXPECT_EQ(last_name_component("C:\\Users\\u\\Downloads\\Brand.ttf"), "Brand.ttf");
  EXPECT_EQ(last_name_component("/home/u/Brand.ttf"), "Brand.ttf");
  // Text that ends in a separator, a bare drive or ".." has no file name to offer.
  for (const char* none : {"", "C:", "/", "\\", "a/..", "x\\.."}) EXPECT_FALSE(last_name_component(none)) << none;
}

TEST(ClipNames, TimesBefore1970AreZero) {
  EXPECT_EQ(unix_ms_from_ns(1'700'000'000'123'999'999), 1'700'000'000'123u);
  EXPECT_EQ(unix_ms_from_ns(999'999), 0u);
  EXPECT_EQ(unix_ms_from_ns(0), 0u);
  // A negative time must not wrap into a huge unsigned value.
  EXPECT_EQ(unix_ms_from_ns(-86'400'000'000'000), 0u);
  EXPECT_EQ(unix_ms_from_ns(-1), 0u);
}

TEST(ClipNames, DurationAndFrameRateRounding) {
  EXPECT_EQ(movie_seconds(30'000'000, 1'000'000), 30.0);
  EXPECT_EQ(frames_per_second(1800, movie_seconds(30'000'000, 1'000'000)), 60u);
  EXPECT_EQ(frames_per_second(1799, movie_seconds(30'017, 1000)), 60u);
  // 1001/30000 is 0.03336…, kept to whole milliseconds. One frame over 0.033 s would be about 30
  // fps, yet 60 is expected, as it is for zero length or no frames.
  EXPECT_DOUBLE_EQ(movie_seconds(1001, 30000), 0.033);
  EXPECT_EQ(frames_per_second(1, movie_seconds(1001, 30000)), 60u);
  EXPECT_EQ(frames_per_second(500, movie_seconds(1001, 30000)), 60u);
  EXPECT_EQ(movie_seconds(0, 1000), 0.0);
  EXPECT_EQ(frames_per_second(100, 0.0), 60u);
  EXPECT_EQ(frames_per_second(0, 10.0), 60u);
  EXPECT_EQ(frames_per_second(25, 10.0), 3u);   // 2.5 rounds away from zero
  EXPECT_EQ(frames_per_second(24, 10.0), 2u);
}

}  // namespace
}  // namespace pelko::clips
