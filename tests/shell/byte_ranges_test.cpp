// Range headers of the local-file scheme, read against a file of a given size.
#include <gtest/gtest.h>

#include "platform/linux/gtk/byte_ranges.h"

using pelko::platform::gtk::ByteRange;
using pelko::platform::gtk::content_range;
using pelko::platform::gtk::kMaxRanges;
using pelko::platform::gtk::parse_range_header;
using pelko::platform::gtk::RangeRequest;
using Kind = RangeRequest::Kind;

TEST(ByteRanges, ReadsHeadersAgainstTheFileSize) {
  struct Case {
    const char* header;
    std::uint64_t size;
    RangeRequest expected;
  };
  const Case cases[] = {
      // single ranges
      {"bytes=0-99", 1000, {Kind::Partial, {{0, 99}}}},
      {"bytes=500-", 1000, {Kind::Partial, {{500, 999}}}},
      {"bytes=-200", 1000, {Kind::Partial, {{800, 999}}}},
      {"bytes=990-2000", 1000, {Kind::Partial, {{990, 999}}}},  // end clamped
      {"bytes=-5000", 1000, {Kind::Partial, {{0, 999}}}},       // suffix longer than the file
      {"bytes=999-999", 1000, {Kind::Partial, {{999, 999}}}},
      {"Bytes = 0-0", 1000, {}},                                // space before "=": not our form
      {"BYTES=0-0", 1000, {Kind::Partial, {{0, 0}}}},           // the unit is case-insensitive
      // several ranges, in request order, blanks and empty elements allowed
      {"bytes=0-9, 20-29,,-5", 100, {Kind::Partial, {{0, 9}, {20, 29}, {95, 99}}}},
      {"bytes=50-59,0-9", 100, {Kind::Partial, {{50, 59}, {0, 9}}}},
      {"bytes=0-9,200-300", 100, {Kind::Partial, {{0, 9}}}},  // the unsatisfiable spec is dropped
      // unsatisfiable: 416
      {"bytes=1000-", 1000, {Kind::Unsatisfiable, {}}},
      {"bytes=1000-1005", 1000, {Kind::Unsatisfiable, {}}},
      {"bytes=-0", 1000, {Kind::Unsatisfiable, {}}},
      {"bytes=0-", 0, {Kind::Unsatisfiable, {}}},
      {"bytes=-10", 0, {Kind::Unsatisfiable, {}}},
      {"bytes=2000-,3000-", 1000, {Kind::Unsatisfiable, {}}},
      // ignored: the whole file is sent
      {"", 1000, {}},
      {"items=0-9", 1000, {}},
      {"bytes=", 1000, {}},
      {"bytes=abc", 1000, {}},
      {"bytes=5-1", 1000, {}},
      {"bytes=-", 1000, {}},
      {"bytes=1-2-3", 1000, {}},
      {"bytes=0x10-20", 1000, {}},
      {"bytes=+1-2", 1000, {}},
      {"bytes=99999999999999999999-", 1000, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_range_header(c.header, c.size), c.expected) << "header \"" << c.header << "\" size " << c.size;
  }
}

TEST(ByteRanges, IgnoresHeadersWithTooManyRanges) {
  std::string header = "bytes=";
  for (std::size_t i = 0; i <= kMaxRanges; ++i) header += std::to_string(i * 2) + "-" + std::to_string(i * 2) + ",";
  EXPECT_EQ(parse_range_header(header, 100000).kind, Kind::Whole);
  header.resize(header.rfind(',', header.size() - 2) + 1);  // one fewer
  EXPECT_EQ(parse_range_header(header, 100000).ranges.size(), kMaxRanges);
}

TEST(ByteRanges, WritesContentRange) {
  EXPECT_EQ(content_range(ByteRange{0, 99}, 1000), "bytes 0-99/1000");
  EXPECT_EQ(ByteRange({10, 19}).length(), 10u);
}
