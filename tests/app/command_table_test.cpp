// Command names keep to 15..29 bytes, none of 26 or 27, so a name of any other length is
// unknown at once; two rows under one name would shadow each other.
#include "app/command_table.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace pelko::app {
namespace {

TEST(CommandTable, NamesAreUniqueAndOfAcceptedLength) {
  std::set<std::string> seen;
  for (const auto& spec : command_table()) {
    const std::string name(spec.name);
    EXPECT_TRUE(seen.insert(name).second) << "\"" << name << "\" is in the table twice";
    EXPECT_GE(name.size(), 15u) << name;
    EXPECT_LE(name.size(), 29u) << name;
    EXPECT_NE(name.size(), 26u) << name;
    EXPECT_NE(name.size(), 27u) << name;
  }
  EXPECT_FALSE(seen.empty());
}

}  // namespace
}  // namespace pelko::app
