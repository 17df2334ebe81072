// The Discord client's IPC: frames as bytes, the requests, how replies are judged, the friends
// list, and which sockets count as the client's.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <gtest/gtest.h>

#include "discord/ipc.h"
#include "temp_dir.h"

namespace pelko::discord {
namespace {

using core::Json;

// Builds the eight bytes before a body, two 32-bit numbers with the lowest byte first: header(1,
// 10) gives 01 00 00 00 0A 00 00 00. The length is taken as given, so a test can announce more
// bytes than it supplies.
std::vector<std::uint8_t> header(std::uint32_t opcode, std::uint32_t length) {
  std::vector<std::uint8_t> bytes(8);
  for (int i = 0; i < 4; ++i) {
    bytes[i] = static_cast<std::uint8_t>(opcode >> (8 * i));
    bytes[4 + i] = static_cast<std::uint8_t>(length >> (8 * i));
  }
  return bytes;
}

// Returns a fixed text instead of failing when decoding succeeded, so a comparison against an
// expected error then shows "(no error)".
std::string error_of(const std::variant<IpcFrame, IpcError>& result) {
  const auto* error = std::get_if<IpcError>(&result);
  return error ? error->text : "(no error)";
}

TEST(IpcFrames, EncodeTheHandshakeInKeyOrder) {
  const auto bytes = encode_ipc_frame(kOpHandshake, handshake_request("123"));
  // Opcode 0, then length 0x19: the handshake text checked below is 25 bytes long.
  const std::vector<std::uint8_t> expected_header = {0x00, 0x00, 0x00, 0x00, 0x19, 0x00, 0x00, 0x00};
  EXPECT_EQ(std::vector(bytes.begin(), bytes.begin() + 8), expected_header);
  EXPECT_EQ(std::string(bytes.begin() + 8, bytes.end()), R"({"client_id":"123","v":1})");

  // Keys come out in alphabetical order at each level, so args precedes cmd. The last argument
  // ends up in the nonce, behind a prefix that differs by kind of request.
  EXPECT_EQ(activity_request("In Pelko Clip Studio", "Browsing Clips", 1700000000, 77, 5).dump(),
            R"({"args":{"activity":{"details":"In Pelko Clip Studio","state":"Browsing Clips",)"
            R"("timestamps":{"start":1700000000}},"pid":77},"cmd":"SET_ACTIVITY","nonce":"pelko-act-5"})");
  // Without a start time the timestamps object is left out altogether, not sent as null.
  EXPECT_EQ(activity_request("d", "s", std::nullopt, 77, 5).dump(),
            R"({"args":{"activity":{"details":"d","state":"s"},"pid":77},"cmd":"SET_ACTIVITY","nonce":"pelko-act-5"})");
  // Clearing uses the same command as showing a presence, with null in place of the activity.
  EXPECT_EQ(clear_activity_request(77, 6).dump(),
            R"({"args":{"activity":null,"pid":77},"cmd":"SET_ACTIVITY","nonce":"pelko-clr-6"})");
  EXPECT_EQ(authenticate_request("tok", 7).dump(),
            R"({"args":{"access_token":"tok"},"cmd":"AUTHENTICATE","nonce":"pelko-auth-7"})");
  EXPECT_EQ(relationships_request(7).dump(), R"({"args":{},"cmd":"GET_RELATIONSHIPS","nonce":"pelko-rel-7"})");
}

TEST(IpcFrames, DecodeWithinTheLimitAndNameWhatIsWrong) {
  // A body of exactly 4 MiB is read: a JSON string filling it.
  auto bytes = header(1, kMaxIpcFrameLength);
  bytes.push_back('"');
  // The two quotes count towards the limit, so the text between them is two bytes shorter than the
  // body.
  bytes.insert(bytes.end(), kMaxIpcFrameLength - 2, 'x');
  bytes.push_back('"');
  const auto frame = decode_ipc_frame(bytes);
  ASSERT_TRUE(std::holds_alternative<IpcFrame>(frame)) << error_of(frame);
  EXPECT_EQ(std::get<IpcFrame>(frame).body.get_ref<const std::string&>().size(), kMaxIpcFrameLength - 2);

  // No body follows this header, yet the error is about the size: the length is judged before the
  // body is read. Otherwise this would be the short-buffer error.
  EXPECT_EQ(error_of(decode_ipc_frame(header(1, kMaxIpcFrameLength + 1))), "Discord IPC frame exceeded 4 MB");
  // Three bytes are too few for the header; below, a full header promises ten bytes and one
  // follows. Both give the same text.
  EXPECT_EQ(error_of(decode_ipc_frame(std::vector<std::uint8_t>{1, 0, 0})), "failed to fill whole buffer");
  auto short_body = header(1, 10);
  short_body.push_back('{');
  EXPECT_EQ(error_of(decode_ipc_frame(short_body)), "failed to fill whole buffer");
  // A length of 0 is the reader's end-of-input error, with its position.
  const auto empty = error_of(decode_ipc_frame(header(1, 0)));
  EXPECT_NE(empty.find("line 1, column 1"), std::string::npos) << empty;
  // The length matches the four bytes, but a frame holds one JSON value, so the second pair of
  // braces is an error instead of being ignored.
  auto two_values = header(1, 4);
  two_values.insert(two_values.end(), {'{', '}', '{', '}'});
  EXPECT_NE(error_of(decode_ipc_frame(two_values)).find("line 1"), std::string::npos);
}

TEST(IpcReplies, JudgeHandshakesAndAuthentication) {
  // Opcode 2 is a refusal whatever the body says; opcode 1 is one when evt is exactly "ERROR". A
  // top-level message is used before data.message. If it exists but isn't text, as with 5, the
  // default text is used and the nested message stays hidden. An empty message is kept as it is.
  const struct {
    std::uint32_t opcode;
    const char* body;
    std::optional<std::string> refusal;
  } cases[] = {
      {2, R"({"code":4000,"message":"Invalid Client ID"})", "Invalid Client ID"},
      {1, R"({"evt":"ERROR","data":{"message":"bad id"}})", "bad id"},
      {1, R"({"evt":"error","data":{"message":"bad id"}})", std::nullopt},
      {1, R"({"evt":"ERROR","message":5,"data":{"message":"hidden"}})", "Discord rejected Client ID handshake"},
      {2, R"({"message":""})", ""},
      {2, R"([])", "Discord rejected Client ID handshake"},
      {1, R"({"cmd":"DISPATCH","evt":"READY"})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(judge_handshake_reply({c.opcode, Json::parse(c.body)}).refusal, c.refusal);
  }
  const auto ready = judge_handshake_reply({1, Json::parse(R"({"data":{"user":{"id":"5","username":"u"}}})")});
  ASSERT_TRUE(ready.user);
  EXPECT_EQ(ready.user->id, "5");
  // A numeric id isn't converted to text: the user is dropped as a whole.
  EXPECT_FALSE(judge_handshake_reply({1, Json::parse(R"({"data":{"user":{"id":5}}})")}).user);

  EXPECT_FALSE(authenticate_accepted({1, Json::parse(R"({"evt":"ERROR"})")}));
  // Unlike the handshake, opcode 2 is no refusal here. The exact text "ERROR" is, so a trailing
  // space or a body of null is accepted.
  EXPECT_TRUE(authenticate_accepted({2, Json::parse(R"({"evt":"ERROR "})")}));
  EXPECT_TRUE(authenticate_accepted({2, Json::parse("null")}));
}

TEST(ParseRelationships, KeepsFriendsWhoAreOnlineWithTheirElapsedTime) {
  // Entries 1 to 5 are kept. The rest are dropped for a missing presence, an offline status, a
  // type that isn't the integer 1 (2, "1" and 1.0 all fail), or a missing user. A user of the
  // wrong kind, as in entry 5, is kept with default values.
  const auto reply = Json::parse(R"({"data":{"relationships":[
    {"type":1,"user":{"id":"1","username":"u1","global_name":"G1"},
     "presence":{"status":"online","activity":{"name":"Hades","timestamps":{"start":1700000000000}}}},
    {"type":1,"user":{"id":"2","username":"u2","global_name":null},"presence":{"status":"dnd",
     "activity":{"name":"X","timestamps":{"start":1700003800}}}},
    {"type":1,"user":{"id":"3","global_name":""},"presence":{"status":"away"}},
    {"type":1,"user":{"id":"4","username":"u4"},"presence":{"status":"idle","activity":{"timestamps":{"start":1699643725}}}},
    {"type":1,"user":"nobody","presence":{"status":"online","activity":{"name":7,"timestamps":{"start":-5}}}},
    {"type":1,"user":{"id":"6"}},
    {"type":1,"user":{"id":"7"},"presence":{"status":"offline"}},
    {"type":2,"user":{"id":"8"},"presence":{"status":"online"}},
    {"type":"1","user":{"id":"9"},"presence":{"status":"online"}},
    {"type":1.0,"user":{"id":"10"},"presence":{"status":"online"}},
    {"type":1,"presence":{"status":"online"}},
    {}
  ]}})");
  // Times are measured against 1700003725. Entry 1 starts in milliseconds, which gives 3725 s or
  // 01:02:05. Entry 2 starts 75 s in the future and is held at zero. Entry 4 is 360000 s old, and
  // the hours run past 99. Without a usable start the label is "Playing now". An empty global name
  // is kept, while null falls back to the username.
  const std::vector<DiscordFriendEntry> expected = {
      {"1", "G1", "online", "Hades", "01:02:05", std::nullopt},
      {"2", "u2", "dnd", "X", "00:00:00", std::nullopt},
      {"3", "", "away", "Online", "Playing now", std::nullopt},
      {"4", "u4", "idle", "Online", "100:00:00", std::nullopt},
      {"", "Friend", "online", "Online", "Playing now", std::nullopt},
  };
  EXPECT_EQ(parse_relationships(reply, 1700003725), expected);
  // An error reply or data of another shape gives an empty list instead of throwing.
  EXPECT_TRUE(parse_relationships(Json::parse(R"({"evt":"ERROR","data":{"code":1}})"), 1).empty());
  EXPECT_TRUE(parse_relationships(Json::parse(R"({"data":[1,2]})"), 1).empty());
  EXPECT_TRUE(parse_relationships(Json::parse("[]"), 1).empty());
}

// Binds a listening socket at path (closed at once; the file stays).
void make_socket_file(const std::filesystem::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The address was zeroed and one byte is held back, so the path stays terminated. It has to fit
  // in sun_path, or the file would be created under a shortened name.
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  // ASSERT returns from this helper alone, and works here because the helper returns void.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ::close(fd);
}

TEST(DiscordPipe, CountsOnlySocketsOfThisUser) {
  testing::TempDir dir;
  const std::vector<std::filesystem::path> folders = {dir / "run", dir / "tmp"};
  std::filesystem::create_directories(folders[0]);
  std::filesystem::create_directories(folders[1]);
  EXPECT_FALSE(discord_pipe_present(folders));

  std::ofstream(folders[0] / "discord-ipc-0") << "not a socket";
  EXPECT_FALSE(discord_pipe_present(folders));
  // A link is no way round the check: its target exists but is a device, not a socket.
  std::filesystem::create_symlink("/dev/null", folders[0] / "discord-ipc-1");
  EXPECT_FALSE(discord_pipe_present(folders));
  std::variant<IpcPipe, IpcError> refused = open_discord_pipe(folders, std::chrono::seconds(1));
  ASSERT_TRUE(std::holds_alternative<IpcError>(refused));
  EXPECT_EQ(std::get<IpcError>(refused).text, "Discord Desktop is not running locally");

  // Giving a file to another user needs root, so this step is left out for ordinary users.
  if (::getuid() == 0) {
    make_socket_file(folders[1] / "discord-ipc-3");
    ASSERT_EQ(::chown((folders[1] / "discord-ipc-3").c_str(), 65534, 65534), 0);
    EXPECT_FALSE(discord_pipe_present(folders)) << "a socket of another user";
  }
  // Sits in the second folder under a number other than 0, so the search has to go through both.
  // Its listener is already closed, which shows that presence is judged by the file and not by
  // connecting.
  make_socket_file(folders[1] / "discord-ipc-7");
  EXPECT_TRUE(discord_pipe_present(folders));
}

TEST(DiscordPipe, SearchesTheRuntimeFolderAndItsSandboxesFirst) {
  ::setenv("XDG_RUNTIME_DIR", "/run/user/5", 1);
  ::setenv("TMPDIR", "/var/tmp", 1);
  ::setenv("TMP", "/var/tmp", 1);
  ::unsetenv("TEMP");
  // TMPDIR and TMP name the same folder, which is listed once. TEMP is unset so that a value from
  // the machine can't add an entry, and /tmp comes last.
  const std::vector<std::filesystem::path> expected = {
      "/run/user/5", "/run/user/5/app/com.discordapp.Discord", "/run/user/5/snap.discord", "/var/tmp", "/tmp"};
  EXPECT_EQ(discord_ipc_folders(), expected);
}

}  // namespace
}  // namespace pelko::discord
