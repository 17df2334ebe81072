// The Discord records' rules: reading users and settings, the presence text, the friends filter
// and how new settings reach the presence thread.
#include <gtest/gtest.h>

#include "discord/discord.h"
#include "temp_dir.h"

namespace pelko::discord {
namespace {

using Opt = std::optional<std::string>;
using core::Json;

// The default picture number comes from the id: shift it right by 22 bits, then take the remainder
// by 6. 29360128 is 7 times 2^22, so it gives 7 and then 1, hence 1.png. An id that isn't a
// number, or one too big for 64 bits such as the twenty nines, gives 0.png. Surrounding blanks are
// cut from the id, global name and avatar hash but kept in the username. A hash starting with "a_"
// is animated and gets .gif.
TEST(ParseDiscordUser, BuildsProfilesFromUserObjects) {
  const std::string cdn = "https://cdn.discordapp.com";
  const struct {
    const char* json;
    // An empty optional means the whole object is refused. That happens when the id is absent,
    // blank or not a string, while a username of the wrong type merely falls back to "Discord
    // User".
    std::optional<DiscordUserProfile> expected;
  } cases[] = {
      {R"({"id":" 29360128 "})", DiscordUserProfile{"29360128", "Discord User", Opt(), cdn + "/embed/avatars/1.png"}},
      {R"({"id":"abc","username":"u"})", DiscordUserProfile{"abc", "u", Opt(), cdn + "/embed/avatars/0.png"}},
      {R"({"id":"+29360128","username":""})", DiscordUserProfile{"+29360128", "", Opt(), cdn + "/embed/avatars/1.png"}},
      {R"({"id":"99999999999999999999","username":5})",
       DiscordUserProfile{"99999999999999999999", "Discord User", Opt(), cdn + "/embed/avatars/0.png"}},
      {R"({"id":"7","username":" n ","global_name":"  G  ","avatar":"a_1f"})",
       DiscordUserProfile{"7", " n ", "G", cdn + "/avatars/7/a_1f.gif?size=128"}},
      {R"({"id":"7","global_name":"   ","avatar":"a"})",
       DiscordUserProfile{"7", "Discord User", Opt(), cdn + "/avatars/7/a.png?size=128"}},
      {R"({"id":"7","avatar":" 1f "})", DiscordUserProfile{"7", "Discord User", Opt(), cdn + "/avatars/7/1f.png?size=128"}},
      {R"({"id":"7","avatar":"  "})", DiscordUserProfile{"7", "Discord User", Opt(), cdn + "/embed/avatars/0.png"}},
      {R"({"id":"  "})", std::nullopt},
      {R"({"id":29360128})", std::nullopt},
      {R"({"username":"x"})", std::nullopt},
      {R"(["29360128"])", std::nullopt},
      {R"("29360128")", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(parse_discord_user(Json::parse(c.json)), c.expected);
  }
}

TEST(DiscordRecordReaders, ReadBackWhatIsWrittenAndNameTheirFaults) {
  // The quote, backslash and newline have to be escaped by the writer and restored by the reader,
  // and the two empty optionals must come back empty.
  const DiscordUserProfile profile{"1", "quote\" back\\ \n", Opt(), Opt()};
  EXPECT_EQ(read_optional_profile(Json::parse(core::OrderedJson(profile).dump())), profile);
  // A control character such as 0x01 may not stand raw inside a JSON string, so this entry fails
  // to parse if the writer forgets to escape it.
  const DiscordFriendEntry entry{"2", "\x01", "online", "G", "00:00:01", Opt()};
  EXPECT_EQ(read_friend_list(Json::parse(core::OrderedJson(std::vector{entry}).dump())), std::vector{entry});

  // Records can be read from an object or from an array in field order. The first required field
  // not found is the one named, so {} complains about `id` and not `username`. Profile and friend
  // arrays must have their full length, and a surplus element is an error too: the last row has 11
  // values where a config takes 10.
  const struct {
    const char* config;
    const char* error;
  } cases[] = {
      {R"({"oauth_user":{}})", "missing field `id`"},
      {R"({"oauth_user":{"id":"1"}})", "missing field `username`"},
      {R"({"oauth_user":{"ID":"1","username":"u"}})", "missing field `id`"},
      {R"({"oauth_user":"x"})", "invalid type: string \"x\", expected struct DiscordUserProfile"},
      {R"({"oauth_user":["1","u"]})", "invalid length 2, expected struct DiscordUserProfile with 4 elements"},
      {R"({"oauth_user":["1","u",null,null,1]})", "invalid length 5, expected fewer elements in array"},
      {R"({"oauth_user":{"id":1,"username":"u"}})", "invalid type: integer `1`, expected a string"},
      {R"({"squad":null})", "invalid type: null, expected a sequence"},
      {R"({"squad":[{"user_id":"1"}]})", "missing field `display_name`"},
      {R"({"squad":[["1","n","s","g","e"]]})", "invalid length 5, expected struct DiscordFriendEntry with 6 elements"},
      {R"({"squad":[5]})", "invalid type: integer `5`, expected struct DiscordFriendEntry"},
      {R"({"enabled":"no"})", "invalid type: string \"no\", expected a boolean"},
      {R"({"client_id":null})", "invalid type: null, expected a string"},
      {R"([true,"1","t",null,true,true,true,true,true,[],1])", "invalid length 11, expected fewer elements in array"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    try {
      (void)read_discord_config(Json::parse(c.config));
      // Reached when the read throws nothing, which would otherwise let a wrongly accepted config
      // pass unnoticed.
      ADD_FAILURE() << "read";
    } catch (const core::JsonReadError& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }

  // Absent keys take the defaults, unknown keys are ignored, the array form may stop early.
  DiscordConfig defaults;
  EXPECT_EQ(read_discord_config(Json::parse(R"({"other":1})")), defaults);
  // Elements are matched by position, so false goes to enabled and "9" to client_id; the rest keep
  // their defaults, among them rpc_show_idle, which is on.
  const auto short_array = read_discord_config(Json::parse(R"([false,"9"])"));
  EXPECT_FALSE(short_array.enabled);
  EXPECT_EQ(short_array.client_id, "9");
  EXPECT_TRUE(short_array.rpc_show_idle);
  // An explicit null is accepted for an optional field and reads as empty, unlike client_id above,
  // where null is an error.
  const auto entry_read = read_friend_list(Json::parse(R"([{"user_id":"1","display_name":"d","status":"s",)"
                                                       R"("game_name":"g","elapsed_label":"e","streak_label":null}])"));
  EXPECT_EQ(entry_read.at(0).streak_label, std::nullopt);
}

// Modes are compared exactly, so "Editing" gets the idle text. The game is trimmed before use, and
// "desktop" in any case counts as no game while buffering. The project name is used untrimmed,
// which is why " Intro " leaves two spaces after the bullet. Specs that are present but empty are
// shown as they are; the replacement texts appear when specs are absent or hidden.
TEST(ComposePresenceText, FollowsModeAndSwitches) {
  // Everything is on by default, so a row writes {} for the normal case and names just the switch
  // it turns off.
  struct Switches {
    bool enabled = true, rpc = true, game = true, specs = true, idle = true;
  };
  const struct {
    const char* name;
    Switches on;
    // Filled by position: mode, game, specs, project.
    DiscordActivityContext activity;
    // The two lines of the presence, or empty when nothing is to be shown. Hiding idle affects the
    // mode "idle" alone; "library" shows the same text and stays visible.
    std::optional<std::pair<std::string, std::string>> expected;
  } cases[] = {
      {"recording a trimmed game", {}, {"recording", "  Hades \n", "1080p • 60 FPS • NVENC", Opt()},
       std::pair{"Recording Hades", "1080p • 60 FPS • NVENC"}},
      {"recording without specs", {}, {"recording", Opt(), Opt(), Opt()},
       std::pair{"Recording Gameplay", "GPU Hardware Recording"}},
      {"recording, specs hidden", {.specs = false}, {"recording", "G", "s", Opt()}, std::pair{"Recording G", "Recording Live"}},
      {"recording, game hidden", {.game = false}, {"recording", "G", "s", Opt()}, std::pair{"Recording Gameplay", "s"}},
      {"buffering on the desktop", {}, {"buffering", "  desktop ", Opt(), Opt()},
       std::pair{"Instant Replay Armed", "Replay Buffer Armed"}},
      {"buffering DESKTOP", {}, {"buffering", "DESKTOP", "1080p • 60 FPS • NVENC", Opt()},
       std::pair{"Instant Replay Armed", "1080p • 60 FPS • NVENC"}},
      {"buffering a game, specs hidden", {.specs = false}, {"buffering", "G", "s", Opt()},
       std::pair{"Clipping G", "Ready to Clip"}},
      {"buffering with empty specs", {}, {"buffering", Opt(), "", Opt()}, std::pair{"Instant Replay Armed", ""}},
      {"editing a project", {}, {"editing", "G", "s", " Intro "}, std::pair{"Editing •  Intro ", "Pelko Studio Editor"}},
      {"editing, empty project", {}, {"editing", Opt(), Opt(), ""}, std::pair{"Editing a Clip", "Pelko Studio Editor"}},
      {"Editing in capitals", {}, {"Editing", Opt(), Opt(), "P"}, std::pair{"In Pelko Clip Studio", "Browsing Clips"}},
      {"idle", {}, {"idle", "G", Opt(), Opt()}, std::pair{"In Pelko Clip Studio", "Browsing Clips"}},
      {"idle hidden", {.idle = false}, {"idle", Opt(), Opt(), Opt()}, std::nullopt},
      {"a page's own mode is not hidden", {.idle = false}, {"library", Opt(), Opt(), Opt()},
       std::pair{"In Pelko Clip Studio", "Browsing Clips"}},
      {"presence off", {.rpc = false}, {"recording", "G", Opt(), Opt()}, std::nullopt},
      {"Discord off", {.enabled = false}, {"editing", Opt(), Opt(), Opt()}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh config for each row keeps one row's switches from leaking into the next.
    DiscordConfig config;
    config.enabled = c.on.enabled;
    config.rpc_enabled = c.on.rpc;
    config.rpc_show_game = c.on.game;
    config.rpc_show_specs = c.on.specs;
    config.rpc_show_idle = c.on.idle;
    EXPECT_EQ(compose_presence_text(config, c.activity), c.expected);
  }
}

// A friend whose game is blank or "Online" isn't playing anything and is never listed, even when
// the detected game is itself called "online". Without a detected game every other friend is
// listed. With one, either name may be the longer: "Hades II" matches "hades", and "Hades" matches
// "hades ii".
TEST(FriendMatchesGame, ListsOnlyFriendsPlayingTheGame) {
  auto entry = [](const char* game) { return DiscordFriendEntry{"1", "n", "online", game, "e", Opt()}; };
  const struct {
    const char* game;
    // Given in lower case here, because the snapshot below does that conversion before friends are
    // compared.
    const char* detected;
    bool has_game;
    bool listed;
  } cases[] = {
      {"Online", "", false, false},   {" ONLINE ", "", false, false}, {"", "", false, false},
      {"  ", "", false, false},       {"Hades", "", false, true},     {"Hades II", "hades", true, true},
      {"Hades", "hades ii", true, true}, {"hades", "hades", true, true}, {"Celeste", "hades", true, false},
      {"online", "online", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.game) + " / " + c.detected);
    EXPECT_EQ(friend_matches_game(entry(c.game), c.detected, c.has_game), c.listed);
  }

  // The snapshot lower-cases and trims the caller's game; "Desktop" counts as none.
  DiscordShared shared(std::make_shared<DiscordShared::CommandChannel>());
  // Of these four, "Online" and the empty game drop out in every call, so at most the two Hades
  // friends can remain.
  shared.status->write([&](DiscordRuntimeStatus& s) {
    s.friends = {entry("Online"), entry(""), entry("Hades"), entry("Hades II")};
  });
  EXPECT_EQ(discord_status_snapshot(shared, "").friends.size(), 2U);
  EXPECT_EQ(discord_status_snapshot(shared, " HADES ").friends.size(), 2U);
  EXPECT_EQ(discord_status_snapshot(shared, "Desktop").friends.size(), 2U);
  EXPECT_EQ(discord_status_snapshot(shared, "Celeste").friends.size(), 0U);
  // Switching Discord off empties the list, although the same call with no game returned two
  // friends above.
  shared.config->write([](DiscordConfig& c) { c.enabled = false; });
  EXPECT_TRUE(discord_status_snapshot(shared, "").friends.empty());
}

TEST(DiscordApplyConfig, SendsStopReconnectOrRefreshAndKeepsTheToken) {
  testing::TempDir home;
  auto commands = std::make_shared<DiscordShared::CommandChannel>();
  // The token store lives in a temporary directory, so the test can write and load a real token
  // file without touching the user's own.
  DiscordShared shared(commands, TokenStore(home / "Pelko" / "discord-token"));
  // Empties the channel, so each check sees just the commands of the latest apply and also proves
  // that there was exactly one.
  auto sent = [&] {
    std::vector<RpcCommand> out;
    while (auto command = commands->try_recv()) out.push_back(*command);
    return out;
  };
  auto apply = [&](const char* json) { discord_apply_config(shared, read_discord_config(Json::parse(json))); };

  // A new client id needs a new connection. The token is trimmed and then kept both in the config
  // and in the token store.
  apply(R"({"client_id":" 123 ","access_token":" from-an-old-page "})");
  EXPECT_EQ(sent(), std::vector{RpcCommand::Reconnect});
  EXPECT_EQ(shared.config->copy().access_token, "from-an-old-page");
  EXPECT_EQ(shared.tokens.load(), "from-an-old-page");

  // The id is compared after trimming, so "123" equals the earlier " 123 " and a refresh is
  // enough. An empty token means "unchanged" and must not wipe the stored one.
  apply(R"({"client_id":"123","access_token":"","rpc_show_game":false})");  // what pages send now
  EXPECT_EQ(sent(), std::vector{RpcCommand::Refresh});
  EXPECT_EQ(shared.config->copy().access_token, "from-an-old-page");
  EXPECT_FALSE(shared.config->copy().rpc_show_game);

  apply(R"({"client_id":"124"})");
  EXPECT_EQ(sent(), std::vector{RpcCommand::Reconnect});
  // A blank id leaves nothing to connect with, so the thread is stopped.
  apply(R"({"client_id":"  "})");
  EXPECT_EQ(sent(), std::vector{RpcCommand::Stop});
  // Being disabled takes precedence: the id changes from blank to 124 here, yet the command is
  // Stop and not Reconnect.
  apply(R"({"client_id":"124","enabled":false})");
  EXPECT_EQ(sent(), std::vector{RpcCommand::Stop});
  EXPECT_EQ(effective_discord_client_id(" 123 "), "123");
}

}  // namespace
}  // namespace pelko::discord
