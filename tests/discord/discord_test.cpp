/*
 * These tests call the Discord setters and the status snapshot directly and look at two outcomes:
 * the shared records they leave behind and the commands they queue. The records (activity, config
 * and runtime status) are read as copies and seeded by writing to them, which queues nothing. A
 * setter that changes what should be shown queues one Refresh; one that changes nothing visible
 * stays quiet. Apart from the start test, nothing here takes commands off the channel except the
 * fixture itself.
 */
#include "discord/discord.h"

#include <gtest/gtest.h>

#include "temp_dir.h"

namespace pelko::discord {
namespace {

struct Fixture {
  // Declared before shared, which is built from it. Holding the channel here lets a test read what
  // the setters queued.
  std::shared_ptr<DiscordShared::CommandChannel> commands =
      std::make_shared<DiscordShared::CommandChannel>();
  DiscordShared shared{commands};

  // Drains the channel without waiting, so a second call returns just what was queued since the
  // first.
  std::vector<RpcCommand> sent() {
    std::vector<RpcCommand> out;
    while (auto command = commands->try_recv()) out.push_back(*command);
    return out;
  }
};

using Context = DiscordActivityContext;
using Opt = std::optional<std::string>;

// Recording outranks buffering when both flags are set. Specs are replaced by the argument, even
// by an empty one, while a missing game keeps the old name as long as the engine is active. The
// editor project is left alone in all cases.
TEST(DiscordReplayMode, FollowsTheEngine) {
  const struct {
    const char* name;
    Context before;
    bool active, recording;
    Opt game, specs;
    Context after;
  } cases[] = {
      {"start",
       {"idle", "Old", "s", Opt()},
       true,
       false,
       Opt(),
       "1080p • 60 FPS • NVENC",
       {"buffering", "Old", "1080p • 60 FPS • NVENC", Opt()}},
      {"start with a game",
       {"idle", "Old", Opt(), "p"},
       true,
       false,
       "Game",
       Opt(),
       {"buffering", "Game", Opt(), "p"}},
      {"recording wins",
       {"buffering", "G", Opt(), Opt()},
       true,
       true,
       Opt(),
       "x",
       {"recording", "G", "x", Opt()}},
      {"stop clears game and specs",
       {"recording", "G", "x", Opt()},
       false,
       false,
       Opt(),
       Opt(),
       {"idle", Opt(), Opt(), Opt()}},
      {"editing survives a stop",
       {"editing", "G", "x", "proj"},
       false,
       false,
       Opt(),
       Opt(),
       {"editing", Opt(), Opt(), "proj"}},
      {"engine start replaces editing",
       {"editing", Opt(), Opt(), "proj"},
       true,
       false,
       Opt(),
       Opt(),
       {"buffering", Opt(), Opt(), "proj"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // Seeding the record directly queues no command, so the single Refresh expected below comes
    // from the call under test.
    f.shared.activity->write([&](Context& context) { context = c.before; });
    discord_set_replay_mode(f.shared, c.active, c.recording, c.game, c.specs);
    EXPECT_EQ(f.shared.activity->copy(), c.after);
    EXPECT_EQ(f.sent(), std::vector{RpcCommand::Refresh});
  }
}

// While the mode is buffering or recording, a page can't change it. The project is still stored
// when the page asks for editing, but without a Refresh; a page reporting idle leaves even the
// project as it was.
TEST(DiscordActivityContext, PagesCannotOverrideTheEngine) {
  const struct {
    const char* name;
    Context before;
    std::string mode;
    Opt project;
    Context after;
    bool refresh;
  } cases[] = {
      {"idle to editing",
       {"idle", "G", Opt(), Opt()},
       "editing",
       "Proj",
       {"editing", "G", Opt(), "Proj"},
       true},
      {"any text is stored as given",
       {"editing", Opt(), Opt(), "P"},
       " Browsing ",
       Opt(),
       {" Browsing ", Opt(), Opt(), Opt()},
       true},
      {"editing while buffering keeps the mode",
       {"buffering", "G", "s", Opt()},
       "editing",
       "P",
       {"buffering", "G", "s", "P"},
       false},
      {"idle while recording changes nothing",
       {"recording", "G", "s", "P"},
       "idle",
       Opt(),
       {"recording", "G", "s", "P"},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.shared.activity->write([&](Context& context) { context = c.before; });
    discord_set_activity_context(f.shared, c.mode, c.project);
    EXPECT_EQ(f.shared.activity->copy(), c.after);
    // Checks the number of commands as well as the record, because a kept mode must not wake the
    // presence thread.
    EXPECT_EQ(f.sent().size(), c.refresh ? 1U : 0U);
  }
}

TEST(DiscordStart, BuildsDefaultsWithTheStoredToken) {
  testing::TempDir home;
  const TokenStore tokens(home / "Pelko" / "discord-token");
  // Saved before the start, because the config is expected to hold the token as soon as
  // start_discord_rpc returns.
  tokens.save("kept-token");
  const auto shared = start_discord_rpc({}, tokens);
  EXPECT_EQ(shared->activity->copy().mode, "idle");
  DiscordConfig expected;
  expected.access_token = "kept-token";
  // Comparing the whole config shows that the token is the one field that differs from the
  // defaults.
  EXPECT_EQ(shared->config->copy(), expected);
  discord_set_replay_mode(*shared, true, false, "Game", std::nullopt);
  EXPECT_EQ(shared->activity->copy().mode, "buffering");
}

TEST(DiscordDetectedGame, RefreshesOnlyOnAChange) {
  Fixture f;
  discord_set_detected_game(f.shared, "Game");
  EXPECT_EQ(f.shared.activity->copy().game, "Game");
  EXPECT_EQ(f.sent(), std::vector{RpcCommand::Refresh});
  discord_set_detected_game(f.shared, "Game");
  // The first call to sent() emptied the channel, so an empty result means the repeated name
  // queued nothing.
  EXPECT_TRUE(f.sent().empty());
  discord_set_detected_game(f.shared, std::nullopt);
  EXPECT_EQ(f.shared.activity->copy().game, std::nullopt);
  EXPECT_EQ(f.sent(), std::vector{RpcCommand::Refresh});
}

// The steps build on one another: the same fixture goes from empty records to a client user and
// then to a signed-in account, so the final JSON also contains values written earlier.
TEST(DiscordStatusSnapshot, DerivesFromSettingsAndRuntime) {
  Fixture f;
  // The default status has no presence texts, yet the snapshot shows the idle ones. The key order
  // is part of the expected text.
  EXPECT_EQ(core::OrderedJson(discord_status_snapshot(f.shared, "")).dump(),
            R"({"pipe_detected":false,"connected_user":null,"user_profile":null,)"
            R"("oauth_connected":false,"rpc_active":false,"rpc_enabled":true,)"
            R"("rpc_details":"In Pelko Clip Studio","rpc_state":"Browsing Clips","rpc_started_at":null,)"
            R"("redirect_uri":"http://127.0.0.1:28491/callback","last_error":null,"friends":[]})");

  f.shared.status->write([](DiscordRuntimeStatus& s) {
    s.connected_user = DiscordUserProfile{"1", "client_user", Opt(), Opt()};
    s.rpc_active = true;
    s.rpc_started_at = 1700000000;
    s.rpc_details = "Clipping Game";
    s.last_error = "old";
  });
  auto status = discord_status_snapshot(f.shared, "Desktop");
  // With no global name the username is shown, and a user known from the client alone doesn't
  // count as signed in.
  EXPECT_EQ(status.connected_user, "client_user");
  EXPECT_FALSE(status.oauth_connected);

  f.shared.config->write([](DiscordConfig& c) {
    c.rpc_enabled = false;
    c.access_token = " \t";
    // The padded name shows two treatments: connected_user is trimmed to "Global", while
    // user_profile in the JSON below keeps the spaces and the line break.
    c.oauth_user = DiscordUserProfile{"2", "name", " Global \n", "https://img/a.png"};
  });
  status = discord_status_snapshot(f.shared, "");
  // The account in the settings takes precedence over the client_user still held in the runtime
  // status, even while its token is blank.
  EXPECT_EQ(status.connected_user, "Global");
  EXPECT_FALSE(status.oauth_connected);  // a blank token is no sign-in
  EXPECT_FALSE(status.rpc_enabled);
  f.shared.config->write([](DiscordConfig& c) { c.access_token = "token"; });
  status = discord_status_snapshot(f.shared, "");
  EXPECT_TRUE(status.oauth_connected);
  EXPECT_EQ(core::OrderedJson(status).dump(),
            R"({"pipe_detected":false,"connected_user":"Global","user_profile":{"id":"2",)"
            R"("username":"name","global_name":" Global \n","avatar_url":"https://img/a.png"},)"
            R"("oauth_connected":true,"rpc_active":true,"rpc_enabled":false,)"
            R"("rpc_details":"Clipping Game","rpc_state":null,"rpc_started_at":1700000000,)"
            R"("redirect_uri":"http://127.0.0.1:28491/callback","last_error":"old","friends":[]})");

  const DiscordFriendEntry friend_entry{"3", "Pal", "online", "Game", "5m", Opt()};
  // An absent streak is written as null, so the key is present either way.
  EXPECT_EQ(core::OrderedJson(friend_entry).dump(),
            R"({"user_id":"3","display_name":"Pal","status":"online","game_name":"Game",)"
            R"("elapsed_label":"5m","streak_label":null})");
}

}  // namespace
}  // namespace pelko::discord
