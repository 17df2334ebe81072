#include "updater/manifest.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "updater/progress.h"

namespace pelko::updater {
namespace {

std::variant<UpdateManifest, std::string> read(std::string_view text) {
  return read_update_manifest({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

TEST(VersionTriple, ComparesNumbersNotTexts) {
  for (const char* newer : {"v0.2.4", "V0.2.4", "vvV0.2.4", "0.2.4-beta.1", "0.2.4+build7", " 0.3 ", "\t1\n", "0.2.10"}) {
    EXPECT_TRUE(is_newer_than_current(newer)) << newer;
  }
  for (const char* not_newer : {"0.2.3", "0.2.3.9", "0.2.3-rc", "0.2", "", "0.x.5", "garbage", "-1.0.0",
                                "0.2.18446744073709551616"}) {
    EXPECT_FALSE(is_newer_than_current(not_newer)) << not_newer;
  }
  EXPECT_GT(parse_version_triple("0.10.0"), parse_version_triple("0.9.9"));
  EXPECT_EQ(parse_version_triple("0.x.5"), (VersionTriple{0, 0, 5}));
  EXPECT_EQ(parse_version_triple("18446744073709551615.1"), (VersionTriple{18446744073709551615ull, 1, 0}));
}

TEST(UpdateManifest, AcceptsObjectsArraysAndAByteOrderMark) {
  const struct {
    const char* text;
    UpdateManifest expected;
  } cases[] = {
      {R"({"version":"0.2.4","notes":"n","exe_url":"https://h/x","exe_sha256":"ab"})", {"0.2.4", "n", "https://h/x", "ab"}},
      {R"({"version":"1"})", {"1", "", "", ""}},
      {R"({"exe_url":"u","version":"1","extra":{"deep":[1,{"x":null}]},"more":5})", {"1", "", "u", ""}},
      {"\xEF\xBB\xBF {\"version\":\"1\"} \n", {"1", "", "", ""}},
      {R"(["1","n"])", {"1", "n", "", ""}},
      {R"(["1","n","u","d"])", {"1", "n", "u", "d"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto manifest = read(c.text);
    ASSERT_TRUE(std::holds_alternative<UpdateManifest>(manifest)) << std::get<std::string>(manifest);
    const auto& m = std::get<UpdateManifest>(manifest);
    EXPECT_EQ(m.version, c.expected.version);
    EXPECT_EQ(m.notes, c.expected.notes);
    EXPECT_EQ(m.exe_url, c.expected.exe_url);
    EXPECT_EQ(m.exe_sha256, c.expected.exe_sha256);
  }
}

TEST(UpdateManifest, RefusesWhatIsNotOneManifest) {
  const struct {
    const char* text;
    const char* error;  // a part of the reader's text
  } cases[] = {
      {R"({"notes":"n"})", "missing field `version`"},
      {R"([])", "invalid length 0"},
      {R"({"version":1})", "invalid type: integer `1`, expected a string"},
      {R"({"version":"1","notes":null})", "invalid type: null, expected a string"},
      {R"({"version":"1","version":"2"})", "duplicate field `version`"},
      {R"({"version":"1"} {})", "syntax error"},
      {R"("0.2.4")", "invalid type: string \"0.2.4\", expected struct UpdateManifest"},
      {R"(5)", "expected struct UpdateManifest"},
      {R"(null)", "expected struct UpdateManifest"},
      {R"(["1","n","u","d","e"])", "invalid length 5"},
      {R"({"version":{"a":"b"}})", "invalid type: map, expected a string"},
      {R"(<html>not json</html>)", "syntax error"},
      {"", "syntax error"},
      {"{\"version\":\"\xff\"}", "syntax error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto manifest = read(c.text);
    ASSERT_TRUE(std::holds_alternative<std::string>(manifest));
    EXPECT_NE(std::get<std::string>(manifest).find(c.error), std::string::npos) << std::get<std::string>(manifest);
  }
}

TEST(UpdateManifest, DeepNestingIsRefusedOrIgnoredWithoutRecursion) {
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  EXPECT_TRUE(std::holds_alternative<std::string>(read(deep)));
  const std::string ignored = R"({"version":"1","x":)" + std::string(200000, '[') + std::string(200000, ']') + "}";
  EXPECT_TRUE(std::holds_alternative<UpdateManifest>(read(ignored)));
}

TEST(UpdateProgress, PercentIsAlwaysPresentAndTextsAreEscaped) {
  EXPECT_EQ(to_json_text({"checking", "Checking for updates…", "v0.2.3 • h", std::nullopt}),
            R"({"stage":"checking","title":"Checking for updates…","detail":"v0.2.3 • h","percent":null})");
  const auto json = nlohmann::json::parse(to_json_text({"verifying", "v\"1\\", "", 94}));
  EXPECT_EQ(json["title"], "v\"1\\");
  EXPECT_EQ(json["percent"], 94);
}

TEST(UpdateProgress, TransferPercentRunsFromFourToNinetyTwo) {
  EXPECT_EQ(download_percent(0, 100), 4);
  EXPECT_EQ(download_percent(50, 100), 48);
  EXPECT_EQ(download_percent(100, 100), 92);
  EXPECT_EQ(download_percent(500, 100), 92);  // more than announced
  EXPECT_EQ(download_percent(UINT64_MAX, UINT64_MAX), 5);  // the product saturates
  EXPECT_EQ(download_percent(12345, 0), 50);
  EXPECT_EQ(format_mb(3407872), "3.25");
}

}  // namespace
}  // namespace pelko::updater
