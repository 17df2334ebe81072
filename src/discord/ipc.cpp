/*
 * Talks to the Discord desktop client over its local socket: it finds the socket, wraps JSON in
 * length-prefixed frames, builds the requests and turns replies into verdicts, users and friends.
 * A connection starts with open_discord_pipe; after that each request is written and its one reply
 * read before the next, because replies are taken in the order they arrive. A read passes the
 * header, the length check and the JSON parser before a caller sees a body. Failures come back as
 * IpcError text.
 */
#include "discord/ipc.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "core/text.h"
#include "platform/environment.h"

namespace pelko::discord {

namespace {

constexpr int kSocketNames = 10;

std::filesystem::path socket_path(const std::filesystem::path& folder, int index) {
  return folder / ("discord-ipc-" + std::to_string(index));
}

// Byte i takes bits 8i to 8i+7, so the low byte comes first on a host of either byte order: 258
// becomes 02 01 00 00.
void put_u32(std::uint8_t* out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::uint32_t get_u32(const std::uint8_t* in) {
  std::uint32_t value = 0;
  // The byte is widened before the shift: promoted to int instead, a byte of 128 or more shifted
  // by 24 would not fit.
  for (int i = 0; i < 4; ++i) value |= static_cast<std::uint32_t>(in[i]) << (8 * i);
  return value;
}

IpcError io_error(const platform::IoResult& result, const char* closed_text) {
  if (result.status == platform::IoStatus::Closed) return {closed_text};
  return {result.error.text};
}

std::string nonce(std::string_view prefix, std::uint64_t time) { return std::string(prefix) + std::to_string(time); }

// A non-empty object whose "evt" is exactly "ERROR".
bool is_error_event(const core::Json& value) {
  if (!value.is_object() || value.empty()) return false;
  const auto evt = value.find("evt");
  // get_ref throws on a value of another kind, so is_string has to come first.
  return evt != value.end() && evt->is_string() && evt->get_ref<const std::string&>() == "ERROR";
}

// Gives a pointer into `value`, valid only while `value` lives unchanged, or nullptr when the path
// is missing. A JSON null at the path is still found, so callers test the kind as well.
const core::Json* at_pointer(const core::Json& value, const char* pointer) {
  try {
    const core::Json::json_pointer path(pointer);
    return value.contains(path) ? &value.at(path) : nullptr;
  } catch (const core::Json::exception&) {
    return nullptr;  // a step through a value of another kind: nothing there
  }
}

std::string two_digits(std::uint64_t value) { return value < 10 ? "0" + std::to_string(value) : std::to_string(value); }

}  // namespace

// The order counts: open_discord_pipe takes the first socket that accepts, so the runtime folders
// win over the temporary ones.
std::vector<std::filesystem::path> discord_ipc_folders() {
  std::vector<std::filesystem::path> folders;
  auto add = [&](const std::filesystem::path& folder) {
    if (!folder.empty() && std::find(folders.begin(), folders.end(), folder) == folders.end()) {
      folders.push_back(folder);
    }
  };
  if (auto runtime = platform::environment_variable("XDG_RUNTIME_DIR"); runtime && !runtime->empty()) {
    const std::filesystem::path base(*runtime);
    add(base);
    add(base / "app" / "com.discordapp.Discord");
    add(base / "snap.discord");
  }
  for (const char* name : {"TMPDIR", "TMP", "TEMP"}) {
    if (auto folder = platform::environment_variable(name); folder && !folder->empty()) add(*folder);
  }
  add("/tmp");
  return folders;
}

// Looks without connecting, so a hit does not promise that a client answers there;
// open_discord_pipe finds that out.
bool discord_pipe_present(std::span<const std::filesystem::path> folders) {
  for (const auto& folder : folders) {
    for (int index = 0; index < kSocketNames; ++index) {
      if (platform::is_own_local_socket(socket_path(folder, index))) return true;
    }
  }
  return false;
}

// The length field counts the body's bytes without the header: opcode 1 with an empty object gives
// 10 bytes, 01 00 00 00, 02 00 00 00 and the two braces.
std::vector<std::uint8_t> encode_ipc_frame(std::uint32_t opcode, const core::Json& body) {
  const std::string text = body.dump();  // compact; objects are maps ordered by key
  std::vector<std::uint8_t> bytes(8 + text.size());
  put_u32(bytes.data(), opcode);
  put_u32(bytes.data() + 4, static_cast<std::uint32_t>(text.size()));
  std::memcpy(bytes.data() + 8, text.data(), text.size());
  return bytes;
}

IpcHeader decode_ipc_header(std::span<const std::uint8_t, 8> bytes) {
  return {get_u32(bytes.data()), get_u32(bytes.data() + 4)};
}

// The length comes from the other side and sizes the body buffer in read_ipc_frame, so it is
// checked before use. 4194304 still passes, 4194305 does not.
std::optional<IpcError> check_ipc_length(std::uint32_t length) {
  if (length > kMaxIpcFrameLength) return IpcError{"Discord IPC frame exceeded 4 MB"};
  return std::nullopt;
}

// An empty body is a parse error, not a null, and so is text left after the first value.
std::variant<core::Json, IpcError> parse_ipc_body(std::span<const std::uint8_t> body) {
  try {
    return core::Json::parse(body.begin(), body.end());
  } catch (const core::Json::exception& error) {
    return IpcError{json_error_message(error)};
  }
}

std::variant<IpcFrame, IpcError> decode_ipc_frame(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 8) return IpcError{"failed to fill whole buffer"};
  const auto header = decode_ipc_header(bytes.first<8>());
  // The limit is tested before completeness, so a lone header announcing 5 MB is reported as too
  // large, not as cut short.
  if (auto error = check_ipc_length(header.length)) return *error;
  if (bytes.size() - 8 < header.length) return IpcError{"failed to fill whole buffer"};
  auto body = parse_ipc_body(bytes.subspan(8, header.length));
  if (auto* error = std::get_if<IpcError>(&body)) return *error;
  return IpcFrame{header.opcode, std::move(std::get<core::Json>(body))};
}

std::variant<IpcPipe, IpcError> open_discord_pipe(std::span<const std::filesystem::path> folders,
                                                  std::chrono::milliseconds read_limit) {
  for (const auto& folder : folders) {
    for (int index = 0; index < kSocketNames; ++index) {
      auto connected = platform::connect_local_socket(socket_path(folder, index));
      if (auto* socket = std::get_if<platform::StreamSocket>(&connected)) {
        return IpcPipe{std::move(*socket), read_limit};
      }
    }
  }
  return IpcError{"Discord Desktop is not running locally"};
}

std::optional<IpcError> write_ipc_frame(IpcPipe& pipe, std::uint32_t opcode, const core::Json& body) {
  const auto bytes = encode_ipc_frame(opcode, body);
  const auto result = pipe.socket.write_all(bytes);
  if (!result.ok()) return io_error(result, "failed to write whole buffer");
  return std::nullopt;
}

std::variant<IpcFrame, IpcError> read_ipc_frame(IpcPipe& pipe) {
  // One bound for the whole frame: a client that stops in the middle is as silent as one that
  // never starts.
  const auto deadline = std::chrono::steady_clock::now() + pipe.read_limit;
  // What remains of the frame's time, held at zero once the deadline has passed. With a limit of
  // 10 s and a header that took 9.5 s, the body gets 500 ms.
  auto left = [&] {
    return std::max(std::chrono::milliseconds(0),
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
  };
  std::array<std::uint8_t, 8> header_bytes{};
  if (auto result = pipe.socket.read_exact(header_bytes, left()); !result.ok()) {
    return io_error(result, "failed to fill whole buffer");
  }
  const auto header = decode_ipc_header(header_bytes);
  if (auto error = check_ipc_length(header.length)) return *error;
  std::vector<std::uint8_t> body(header.length);
  if (auto result = pipe.socket.read_exact(body, left()); !result.ok()) {
    return io_error(result, "failed to fill whole buffer");
  }
  auto parsed = parse_ipc_body(body);
  if (auto* error = std::get_if<IpcError>(&parsed)) return *error;
  return IpcFrame{header.opcode, std::move(std::get<core::Json>(parsed))};
}

core::Json handshake_request(std::string_view client_id) {
  return core::Json{{"client_id", client_id}, {"v", 1}};
}

core::Json authenticate_request(std::string_view trimmed_token, std::uint64_t nonce_time) {
  // The doubled braces make "args" an object; with single braces the key and the token would
  // become a two-element array.
  return core::Json{{"cmd", "AUTHENTICATE"},
                    {"args", {{"access_token", trimmed_token}}},
                    {"nonce", nonce("pelko-auth-", nonce_time)}};
}

core::Json relationships_request(std::uint64_t nonce_time) {
  // An explicit object, as bare braces would be sent as null.
  return core::Json{
      {"cmd", "GET_RELATIONSHIPS"}, {"args", core::Json::object()}, {"nonce", nonce("pelko-rel-", nonce_time)}};
}

core::Json activity_request(const std::string& details, const std::string& state, std::optional<std::uint64_t> start,
                            std::uint32_t pid, std::uint64_t nonce_time) {
  core::Json activity{{"details", details}, {"state", state}};
  if (start) activity["timestamps"] = core::Json{{"start", *start}};
  return core::Json{{"cmd", "SET_ACTIVITY"},
                    {"args", {{"activity", std::move(activity)}, {"pid", pid}}},
                    {"nonce", nonce("pelko-act-", nonce_time)}};
}

core::Json clear_activity_request(std::uint32_t pid, std::uint64_t nonce_time) {
  return core::Json{{"cmd", "SET_ACTIVITY"},
                    {"args", {{"activity", nullptr}, {"pid", pid}}},
                    {"nonce", nonce("pelko-clr-", nonce_time)}};
}

HandshakeVerdict judge_handshake_reply(const IpcFrame& reply) {
  HandshakeVerdict verdict;
  const auto& value = reply.body;
  // A refusal is a close frame or an error event. Its message is looked for at the top level
  // first, otherwise under "data"; when that is missing or not a string, the fixed text is used.
  if (reply.opcode == kOpClose || is_error_event(value)) {
    const core::Json* message = nullptr;
    if (value.is_object() && !value.empty() && value.contains("message")) {
      message = &value.at("message");
    } else {
      message = at_pointer(value, "/data/message");
    }
    verdict.refusal = message && message->is_string() ? message->get<std::string>()
                                                      : std::string("Discord rejected Client ID handshake");
    return verdict;
  }
  if (const auto* user = at_pointer(value, "/data/user")) verdict.user = parse_discord_user(*user);
  return verdict;
}

bool authenticate_accepted(const IpcFrame& reply) { return !is_error_event(reply.body); }

// The reply is read to keep the stream in step, or the next request would receive it as its own. A
// silent client can hold this call for the pipe's read limit.
std::optional<IpcError> clear_discord_activity(IpcPipe& pipe, std::uint32_t pid, std::uint64_t nonce_time) {
  if (auto error = write_ipc_frame(pipe, kOpFrame, clear_activity_request(pid, nonce_time))) return error;
  (void)read_ipc_frame(pipe);  // the reply says nothing we act on
  return std::nullopt;
}

std::vector<DiscordFriendEntry> parse_relationships(const core::Json& reply, std::uint64_t now) {
  std::vector<DiscordFriendEntry> friends;
  const auto* list = at_pointer(reply, "/data/relationships");
  if (list == nullptr || !list->is_array()) return friends;
  for (const auto& element : *list) {
    if (!element.is_object() || element.empty()) continue;
    const auto type = element.find("type");
    // Only type 1 counts as a friend. The reader stores non-negative whole numbers as unsigned, so
    // this test also drops "1" as text, 1.0 and negative values.
    if (type == element.end() || !type->is_number_unsigned() || type->get<std::uint64_t>() != 1) continue;
    const auto user = element.find("user");
    if (user == element.end()) continue;

    DiscordFriendEntry entry;
    // A user of another kind, such as null, still gives an entry, with no id and the name
    // "Friend"; only a missing key skipped the element above.
    if (user->is_object()) {
      if (const auto id = user->find("id"); id != user->end() && id->is_string()) entry.user_id = id->get<std::string>();
      const auto global = user->find("global_name");
      const auto username = user->find("username");
      if (global != user->end() && global->is_string()) {
        entry.display_name = global->get<std::string>();
      } else if (username != user->end() && username->is_string()) {
        entry.display_name = username->get<std::string>();
      } else {
        entry.display_name = "Friend";
      }
    } else {
      entry.display_name = "Friend";
    }
    const auto* status = at_pointer(element, "/presence/status");
    entry.status = status && status->is_string() ? status->get<std::string>() : std::string("offline");
    if (entry.status == "offline") continue;

    const auto* activity = at_pointer(element, "/presence/activity");
    const core::Json* name = nullptr;
    const core::Json* start = nullptr;
    if (activity && activity->is_object()) {
      if (const auto it = activity->find("name"); it != activity->end()) name = &*it;
      start = at_pointer(*activity, "/timestamps/start");
    }
    entry.game_name = name && name->is_string() ? name->get<std::string>() : std::string("Online");
    if (start && start->is_number_unsigned()) {
      std::uint64_t begun = start->get<std::uint64_t>();
      // Seconds stay below this bound until the year 2286, while present-day milliseconds are far
      // above it: 1700000000000 becomes 1700000000.
      if (begun > 10'000'000'000ULL) begun /= 1000;  // milliseconds
      // A start ahead of our clock shows 00:00:00; the unsigned subtraction would wrap to a huge
      // time.
      const std::uint64_t elapsed = begun > now ? 0 : now - begun;
      // 3725 s gives 01:02:05; hours are not cut to two digits, so 360000 s gives 100:00:00.
      entry.elapsed_label = two_digits(elapsed / 3600) + ":" + two_digits(elapsed % 3600 / 60) + ":" +
                            two_digits(elapsed % 60);
    } else {
      entry.elapsed_label = "Playing now";
    }
    friends.push_back(std::move(entry));
  }
  return friends;
}

}  // namespace pelko::discord
