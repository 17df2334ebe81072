// The user and relationship records Discord sends: the user of the handshake and of the user
// API (whose reply is read as it comes from curl: repaired to UTF-8, then parsed), and the
// friends of a relationships reply. The records the pages send about them (profile, friends)
// are read in the page-argument target, inside the Discord settings.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "check.h"
#include "core/text.h"
#include "discord/discord.h"
#include "discord/ipc.h"

using namespace pelko;
using namespace pelko::discord;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text = core::lossy_utf8(std::string_view(reinterpret_cast<const char*>(data), size));
  const auto value = core::Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return 0;

  if (const auto user = parse_discord_user(value)) {
    PELKO_FUZZ_CHECK(!core::is_blank(user->id), "a user has an id");
    const core::OrderedJson written = *user;
    PELKO_FUZZ_CHECK(!written.dump().empty(), "a user writes out");
  }
  for (const auto& entry : parse_relationships(value, 1'700'000'000)) {
    const core::OrderedJson written = entry;
    PELKO_FUZZ_CHECK(!written.dump().empty(), "a friend writes out");
  }
  return 0;
}
