// The presence thread against a fake Discord client on a local socket.
#include <unistd.h>

#include <gtest/gtest.h>

#include "discord/presence_thread.h"
#include "discord/sign_in.h"
#include "fake_discord_peer.h"
#include "temp_dir.h"
#include "timed_check.h"

namespace pelko::discord {
namespace {

using namespace std::chrono_literals;
using Peer = testing::FakeDiscordPeer;
using Records = std::vector<Peer::Record>;

// The token is padded with spaces and a line break so that the tests can see it trimmed before it
// is sent.
const char* kSignedIn = R"({"client_id":"123","access_token":"  secret-token \n",)"
                        R"("oauth_user":{"id":"1","username":"me","global_name":null,"avatar_url":null}})";

// Connect and close records are kept alongside frames, so a body that isn't an object gives an
// empty name instead of an exception.
std::string cmd_of(const Peer::Record& record) {
  return record.body.is_object() ? record.body.value("cmd", "") : "";
}

// One friend is playing, one is idle without an activity and one is offline. The status keeps the
// first two, and the snapshot lists just the first.
nlohmann::json friends_reply() {
  return nlohmann::json::parse(R"([
    {"type":1,"user":{"id":"10","username":"a"},"presence":{"status":"online","activity":{"name":"Hades"}}},
    {"type":1,"user":{"id":"11","username":"b"},"presence":{"status":"idle"}},
    {"type":1,"user":{"id":"12","username":"c"},"presence":{"status":"offline","activity":{"name":"Hades"}}}
  ])");
}

// The presence thread running for real, with the Discord client's socket in a temporary folder.
struct Running {
  // Members are destroyed in reverse order, so the folder outlives the peer whose socket lies in
  // it.
  testing::TempDir dir;
  Peer peer;
  std::shared_ptr<DiscordShared> shared;

  explicit Running(Peer::Mode mode = Peer::Mode::Normal, std::chrono::milliseconds read_limit = 10s)
      : peer(dir / "run", mode) {
    // The peer is built and given its friends before the thread starts, so the thread can't
    // connect too early and miss them.
    peer.set_relationships(friends_reply());
    RpcOptions options;
    // Limiting the search to this folder keeps a real Discord client on the machine out of the
    // test. The path is captured by value because the thread calls this later.
    options.ipc_folders = [folder = dir / "run"] { return std::vector{folder}; };
    options.read_limit = read_limit;
    shared = start_discord_rpc(std::move(options), TokenStore(std::nullopt));
  }

  // The thread starts without an account; applying these settings is what brings it to connect.
  void sign_in() { discord_apply_config(*shared, read_discord_config(core::Json::parse(kSignedIn))); }

  // Polls for about ten seconds at most and returns the status whether or not the condition was
  // met, so callers still have to check the fields they waited for.
  DiscordRuntimeStatus status_when(const std::function<bool(const DiscordRuntimeStatus&)>& done) {
    for (int i = 0; i < 1000 && !done(shared->status->copy()); ++i) std::this_thread::sleep_for(10ms);
    return shared->status->copy();
  }
};

TEST(PresenceThread, ConnectsAuthenticatesAndShowsThePresence) {
  Running r;
  r.sign_in();
  // SET_ACTIVITY is the last request of the opening exchange, so once it is seen the first four
  // frames can be checked by position.
  ASSERT_TRUE(r.peer.wait_for([](const Records& records) {
    return std::count_if(records.begin(), records.end(), [](auto& e) { return cmd_of(e) == "SET_ACTIVITY"; }) > 0;
  }));
  const auto frames = r.peer.frames();
  ASSERT_GE(frames.size(), 4U);
  EXPECT_EQ(frames[0].opcode, 0U);
  EXPECT_EQ(frames[0].header, (std::vector<std::uint8_t>{0, 0, 0, 0, 0x19, 0, 0, 0}));
  EXPECT_EQ(frames[0].body.dump(), R"({"client_id":"123","v":1})");
  EXPECT_EQ(cmd_of(frames[1]), "AUTHENTICATE");
  EXPECT_EQ(frames[1].body["args"]["access_token"], "secret-token");
  EXPECT_EQ(cmd_of(frames[2]), "GET_RELATIONSHIPS");
  // The prefixes "pelko-auth-" and "pelko-rel-" are 11 and 10 characters long. What follows must
  // be equal: both requests carry the same number.
  EXPECT_EQ(frames[1].body["nonce"].get<std::string>().substr(11), frames[2].body["nonce"].get<std::string>().substr(10));
  EXPECT_EQ(cmd_of(frames[3]), "SET_ACTIVITY");
  const auto& activity = frames[3].body["args"]["activity"];
  EXPECT_EQ(activity["details"], "In Pelko Clip Studio");
  EXPECT_EQ(activity["state"], "Browsing Clips");
  EXPECT_TRUE(activity["timestamps"]["start"].is_number_unsigned());
  EXPECT_EQ(frames[3].body["args"]["pid"], static_cast<std::uint32_t>(::getpid()));

  // The peer sees the request before the thread has handled the reply, so the status has to be
  // waited for separately.
  const auto status = r.status_when([](auto& s) { return s.rpc_details.has_value(); });
  EXPECT_TRUE(status.rpc_active);
  EXPECT_EQ(status.connected_user->global_name, "Client User");
  EXPECT_EQ(status.rpc_started_at, activity["timestamps"]["start"].get<std::uint64_t>());
  EXPECT_EQ(status.friends.size(), 2U);  // the offline friend is dropped
  const auto snapshot = discord_status_snapshot(*r.shared, "");
  ASSERT_EQ(snapshot.friends.size(), 1U);  // only the friend with an activity is listed
  EXPECT_EQ(snapshot.friends[0].user_id, "10");
  EXPECT_TRUE(snapshot.rpc_active);
  EXPECT_TRUE(snapshot.pipe_detected);

  // A new game goes out as the buffering texts; Stop clears the presence and closes.
  discord_set_replay_mode(*r.shared, true, false, "Hades", "1080p • 60 FPS • NVENC");
  ASSERT_TRUE(r.peer.wait_for([](const Records& records) {
    for (auto& e : records) {
      // A cleared presence has null here, and looking up a key in a constant null value throws, so
      // the object check has to come first.
      if (cmd_of(e) == "SET_ACTIVITY" && e.body["args"]["activity"].is_object() &&
          e.body["args"]["activity"]["details"] == "Clipping Hades") {
        return true;
      }
    }
    return false;
  }));
  r.shared->send(RpcCommand::Stop);
  ASSERT_TRUE(r.peer.wait_for([](const Records& records) { return records.back().kind == "close"; }));
  const auto records = r.peer.records();
  // The close is the last record, which makes the one before it the last frame sent: the presence
  // is cleared before the connection goes.
  const auto& clear = records[records.size() - 2];
  // rfind with position 0 tests for a prefix; the number after it isn't fixed.
  EXPECT_EQ(clear.body["nonce"].get<std::string>().rfind("pelko-clr-", 0), 0U);
  EXPECT_TRUE(clear.body["args"]["activity"].is_null());
  const auto stopped = r.status_when([](auto& s) { return !s.rpc_active; });
  EXPECT_FALSE(stopped.rpc_details);
  EXPECT_EQ(stopped.friends.size(), 2U);  // kept
}

// Each block has its own client and folder, so an error left by one can't satisfy the wait in the
// next.
TEST(PresenceThread, ReportsRefusalsAndBrokenConnections) {
  {
    Running r(Peer::Mode::RefuseHandshake);
    r.sign_in();
    const auto status = r.status_when([](auto& s) { return s.last_error.has_value(); });
    EXPECT_EQ(status.last_error, "Invalid Client ID");
    EXPECT_FALSE(status.rpc_active);
  }
  {
    Running r(Peer::Mode::RefuseAuthenticate);
    r.sign_in();
    // Refused authentication doesn't end the connection. The presence is still shown, but the
    // friends list isn't requested.
    const auto status = r.status_when([](auto& s) { return s.rpc_details.has_value(); });
    EXPECT_TRUE(status.rpc_active);
    EXPECT_TRUE(status.friends.empty());
    EXPECT_TRUE(r.peer.frames("GET_RELATIONSHIPS").empty());
  }
  {
    Running r(Peer::Mode::CloseOnActivity);
    r.sign_in();
    const auto status = r.status_when([](auto& s) { return s.last_error.has_value(); });
    // The text after the prefix is the decoder's own error for input that ends too early.
    EXPECT_EQ(status.last_error, "Discord IPC disconnected: failed to fill whole buffer");
    EXPECT_FALSE(status.rpc_active);
  }
}

TEST(PresenceThread, ASilentClientHoldsNothingUp) {
  constexpr auto kReadLimit = 1000ms;
  Running r(Peer::Mode::Normal, kReadLimit);
  r.sign_in();
  // The opening exchange needs its replies, so the client goes silent only after the first
  // presence has arrived. The check for empty guards back(), since nothing may be recorded yet.
  ASSERT_TRUE(r.peer.wait_for([](const Records& records) { return !records.empty() && records.back().kind == "frame" &&
                                                                   cmd_of(records.back()) == "SET_ACTIVITY"; }));
  r.peer.set_mode(Peer::Mode::Silent);
  discord_set_activity_context(*r.shared, "editing", "Intro");  // its reply never comes
  // Once this request has arrived, its reply is outstanding, so the sign-out below starts while
  // the thread is held up by the silent client.
  ASSERT_TRUE(r.peer.wait_for([](const Records& records) {
    return cmd_of(records.back()) == "SET_ACTIVITY" && records.back().body["args"]["activity"]["details"] == "Editing • Intro";
  }));

  const auto before = std::chrono::steady_clock::now();
  const auto status = discord_disconnect(*r.shared);
  // The sign-out waits only for its own 120 ms look at the status. It was held to a bounded read
  // and those 120 ms, which let a sign-out held up for a whole read pass: with the status kept
  // locked through the thread's read, it took 1112 ms. So the bound is short of half that.
  // worst of 20 runs alone: <TBD>; the fault: 1112 ms (the status held through the silent read)
  constexpr double kSignOutMs = 400;
  EXPECT_TRUE(pelko::testing::timed_check(
      "sign-out beside a silent client",
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - before).count(), "ms", kSignOutMs));
  // The returned status already shows the sign-out, although the thread may still be waiting for
  // its reply.
  EXPECT_FALSE(status.oauth_connected);
  // The thread gives up on the silent reply, takes the Stop and closes the connection.
  EXPECT_TRUE(r.peer.wait_for([](const Records& records) { return records.back().kind == "close"; }, 3 * kReadLimit));
  const auto after = r.status_when([](auto& s) { return s.last_error.has_value(); });
  // Just the prefix is compared, as the rest depends on how the read ended.
  EXPECT_EQ(after.last_error.value_or("").rfind("Discord IPC disconnected: ", 0), 0U) << after.last_error.value_or("");
}

TEST(PresenceThread, CommandsQueuedWhileAPassIsBusyTakeOnePass) {
  constexpr auto kReadLimit = 1000ms;
  Running r(Peer::Mode::Normal, kReadLimit);
  r.sign_in();
  // Builds a condition that holds once a presence has been sent on the connection with the given
  // number. Counting connects keeps an earlier connection's presence from matching.
  auto activity_after_connects = [](std::size_t connects) {
    return [connects](const Records& records) {
      std::size_t seen = 0;
      for (auto& e : records) {
        if (e.kind == "connect") ++seen;
        if (seen == connects && cmd_of(e) == "SET_ACTIVITY") return true;
      }
      return false;
    };
  };
  ASSERT_TRUE(r.peer.wait_for(activity_after_connects(1)));
  // The thread waits on a reply that never comes while three reconnects queue up behind it.
  r.peer.set_mode(Peer::Mode::Silent);
  discord_set_activity_context(*r.shared, "editing", "Intro");
  // Confirms that the thread is busy with this request before the reconnects are queued; sent
  // earlier, they could be taken one at a time.
  ASSERT_TRUE(r.peer.wait_for([](const Records& records) { return records.back().body.dump().find("Intro") != std::string::npos; }));
  for (int i = 0; i < 3; ++i) r.shared->send(RpcCommand::Reconnect);
  // Normal again before the read limit runs out, so that the next connection gets its answers.
  r.peer.set_mode(Peer::Mode::Normal);

  ASSERT_TRUE(r.peer.wait_for(activity_after_connects(2), 3 * kReadLimit));
  // An extra connection can't be waited for if it should not come, so the thread gets time to make
  // one before the count.
  std::this_thread::sleep_for(300ms);
  const auto records = r.peer.records();
  // One connect from the sign-in and one for all three commands; taken singly they would bring the
  // count to four.
  EXPECT_EQ(std::count_if(records.begin(), records.end(), [](auto& e) { return e.kind == "connect"; }), 2);
}

// Passes driven by hand on a manual clock.
struct Session {
  // The session keeps a pointer to the clock and a function that refers to this object. It is
  // declared last so that it is destroyed first, while both still exist.
  testing::TempDir dir;
  Peer peer{dir / "run"};
  platform::ManualClock clock;
  std::shared_ptr<LockedRecord<DiscordConfig>> config = std::make_shared<LockedRecord<DiscordConfig>>();
  std::shared_ptr<LockedRecord<DiscordActivityContext>> activity = std::make_shared<LockedRecord<DiscordActivityContext>>();
  std::shared_ptr<LockedRecord<DiscordRuntimeStatus>> status = std::make_shared<LockedRecord<DiscordRuntimeStatus>>();
  std::unique_ptr<PresenceSession> session;

  Session() {
    config->write([](DiscordConfig& c) { c = read_discord_config(core::Json::parse(kSignedIn)); });
    RpcOptions options;
    options.clock = &clock;
    // Unix time comes from the same manual clock, so it moves with the intervals between passes.
    // Capturing this means a Session must stay where it was built.
    options.unix_now = [this] {
      return static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count());
    };
    options.ipc_folders = [folder = dir / "run"] { return std::vector{folder}; };
    session = std::make_unique<PresenceSession>(config, activity, status, std::move(options));
  }
};

TEST(PresenceSession, SendsAtMostOnePresenceEveryTwoSecondsAndFriendsEveryTwentyFive) {
  Session s;
  const auto connected_at = s.clock.now();
  // The first pass does the whole opening exchange and ends with one presence, which counts
  // towards the total below.
  s.session->pass(RpcCommand::Reconnect);
  ASSERT_EQ(s.peer.frames("SET_ACTIVITY").size(), 1U);

  // A hundred steps of 100 ms make 10 s, and the project name changes at each, so there is
  // something new to send every time and the spacing alone limits the count.
  for (int i = 0; i < 100; ++i) {
    s.clock.advance(100ms);
    s.activity->write([&](DiscordActivityContext& a) {
      a.mode = "editing";
      a.editor_project = "Project " + std::to_string(i);
    });
    s.session->pass(RpcCommand::Refresh);
  }
  const auto presences = s.peer.frames("SET_ACTIVITY").size();
  // One presence at the start plus one per 2 s over 10 s gives six at most. The lower bound shows
  // that changes are delayed, not blocked.
  EXPECT_LE(presences, 6U);
  EXPECT_GE(presences, 5U);

  // Friends: asked when connecting, then no sooner than 25 s apart.
  std::vector<platform::Clock::time_point> asked = {connected_at};
  std::size_t seen = s.peer.frames("GET_RELATIONSHIPS").size();
  // 120 steps of 500 ms add 60 s to the 10 s already passed. At 70 s, requests at about 25 s and
  // 50 s have joined the first one, hence at least three.
  for (int i = 0; i < 120; ++i) {
    s.clock.advance(500ms);
    s.session->pass(std::nullopt);
    if (const auto now_seen = s.peer.frames("GET_RELATIONSHIPS").size(); now_seen != seen) {
      asked.push_back(s.clock.now());
      seen = now_seen;
    }
  }
  // Also makes sure that the loop below has gaps to compare.
  ASSERT_GE(asked.size(), 3U);
  for (std::size_t i = 1; i < asked.size(); ++i) EXPECT_GE(asked[i] - asked[i - 1], 25s);
  // The last change was delivered (at the latest on the first idle pass), and nothing after it.
  const auto delivered = s.peer.frames("SET_ACTIVITY");
  // At most one more presence than before: a change held back by the spacing goes out once, and
  // idle passes don't repeat it.
  EXPECT_LE(delivered.size(), presences + 1);
  EXPECT_EQ(delivered.back().body["args"]["activity"]["details"], "Editing • Project 99");
}

TEST(PresenceSession, SettingsDecideTheConnection) {
  Session s;
  // No command is needed: an idle pass connects too when the settings hold an account.
  s.session->pass(std::nullopt);
  EXPECT_TRUE(s.session->connected());
  // Presence off: the connection stays and the presence is cleared once.
  s.config->write([](DiscordConfig& c) { c.rpc_enabled = false; });
  // Three seconds exceed the spacing, so a second clear would be free to go out on the next pass.
  // The count of two, one presence and one clear, shows that it isn't sent.
  s.clock.advance(3s);
  s.session->pass(RpcCommand::Refresh);
  s.clock.advance(3s);
  s.session->pass(RpcCommand::Refresh);
  const auto activities = s.peer.frames("SET_ACTIVITY");
  ASSERT_EQ(activities.size(), 2U);
  EXPECT_TRUE(activities[1].body["args"]["activity"].is_null());
  // The connection and the presence are tracked separately: rpc_active stays true while the texts
  // are gone.
  EXPECT_TRUE(s.status->copy().rpc_active);
  EXPECT_FALSE(s.status->copy().rpc_details);
  // Signed out: cleared and closed.
  s.config->write([](DiscordConfig& c) { c.access_token = " "; });
  s.session->pass(RpcCommand::Refresh);
  EXPECT_FALSE(s.session->connected());
  EXPECT_FALSE(s.status->copy().rpc_active);
  // A changed application id reconnects in the same pass.
  s.config->write([](DiscordConfig& c) { c.access_token = "t"; c.rpc_enabled = true; });
  // The clock isn't advanced from here on, so the presence on a new connection doesn't wait for
  // the two-second spacing.
  s.session->pass(RpcCommand::Refresh);
  s.config->write([](DiscordConfig& c) { c.client_id = "4567"; });
  s.session->pass(RpcCommand::Refresh);
  const auto frames = s.peer.frames();
  // A connection opens with four frames: handshake, authentication, friends and presence. Counting
  // back four from the end therefore finds the newest handshake.
  EXPECT_EQ(frames[frames.size() - 4].body["client_id"], "4567");
  EXPECT_EQ(cmd_of(frames.back()), "SET_ACTIVITY");
}

}  // namespace
}  // namespace pelko::discord
