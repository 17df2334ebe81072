// Request heads as the sign-in loopback servers read them.
#include <gtest/gtest.h>

#include <optional>
#include <string_view>

#include "core/http_head.h"

using pelko::core::header_value;

// The whole name must match, in any mix of cases, so "Hostname" and "X-Host" are not "Host". The
// first of two equal headers wins, and only the spaces around a value are dropped.
TEST(HttpHead, HeaderValue) {
  struct Case {
    std::string_view lines;
    std::string_view name;
    std::optional<std::string_view> value;
  };
  const Case cases[] = {
      {"Host: 127.0.0.1:28492\r\nAccept: */*\r\n\r\n", "Host", "127.0.0.1:28492"},
      {"hOsT:   a b  \r\n", "Host", "a b"},
      {"Host: first\r\nHost: second\r\n", "Host", "first"},
      {"Accept: */*\nHost: bare line breaks\n", "Host", "bare line breaks"},
      {"Hostname: x\r\nX-Host: y\r\n", "Host", std::nullopt},
      // What follows the head is the body, never a header.
      {"Accept: */*\r\n\r\nHost: 127.0.0.1:28492\r\n", "Host", std::nullopt},
      {"Host\r\n", "Host", std::nullopt},
      {"", "Host", std::nullopt},
  };
  // An absent header is nullopt, which is not equal to an empty value.
  for (const Case& c : cases) EXPECT_EQ(header_value(c.lines, c.name), c.value) << c.lines;
}

TEST(HttpHead, RandomStateIs256BitsOfHex) {
  const auto a = pelko::core::random_state();
  // Each hex digit holds 4 bits, so 64 digits make 256.
  EXPECT_EQ(a.size(), 64u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Two calls must differ; an equal pair by chance is out of practical reach.
  EXPECT_NE(a, pelko::core::random_state());
}
