#pragma once
// The Discord client's local IPC: finding its socket, the frames on it, the requests we send and
// how the replies are judged. Everything here blocks and belongs to the presence thread, which
// owns the connection; nothing here touches shared state.
//
// A frame is an 8-byte header (opcode, body length; both unsigned 32-bit little-endian) and a
// body of one JSON value. The functions taking bytes are the whole decoding, so they can be
// exercised without a socket.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "core/json_read.h"
#include "discord/discord.h"
#include "platform/sockets.h"

namespace pelko::discord {

inline constexpr std::uint32_t kOpHandshake = 0;
inline constexpr std::uint32_t kOpFrame = 1;
inline constexpr std::uint32_t kOpClose = 2;
inline constexpr std::uint32_t kMaxIpcFrameLength = 4 * 1024 * 1024;

// An IPC failure, as the status shows it.
struct IpcError {
  std::string text;
  bool operator==(const IpcError&) const = default;
};

struct IpcFrame {
  std::uint32_t opcode = 0;
  core::Json body;
};

// The folders searched for "discord-ipc-0" to "discord-ipc-9", in order: $XDG_RUNTIME_DIR, its
// app/com.discordapp.Discord and snap.discord folders (sandboxed clients), then $TMPDIR, $TMP,
// $TEMP and /tmp. Unset variables are skipped, repeats dropped.
std::vector<std::filesystem::path> discord_ipc_folders();

// True when one of the socket names in one of the folders is a socket of this user.
bool discord_pipe_present(std::span<const std::filesystem::path> folders);

// ---- Bytes -----------------------------------------------------------------------------------

// The frame's bytes: header and compact JSON with keys in ascending byte order.
std::vector<std::uint8_t> encode_ipc_frame(std::uint32_t opcode, const core::Json& body);

struct IpcHeader {
  std::uint32_t opcode = 0;
  std::uint32_t length = 0;
};
IpcHeader decode_ipc_header(std::span<const std::uint8_t, 8> bytes);
// "Discord IPC frame exceeded 4 MB" for a length over the limit.
std::optional<IpcError> check_ipc_length(std::uint32_t length);
// One JSON value, or the reader's message with its position.
std::variant<core::Json, IpcError> parse_ipc_body(std::span<const std::uint8_t> body);
// A whole frame from its bytes; bytes that end early give "failed to fill whole buffer", bytes
// after the frame are ignored.
std::variant<IpcFrame, IpcError> decode_ipc_frame(std::span<const std::uint8_t> bytes);

// ---- The connection --------------------------------------------------------------------------

// A connection to the Discord client. Each read of a frame waits at most `read_limit`.
struct IpcPipe {
  platform::StreamSocket socket;
  std::chrono::milliseconds read_limit{10000};
};

// Connects to the first socket of ours in the folders; "Discord Desktop is not running locally"
// when none accepts.
std::variant<IpcPipe, IpcError> open_discord_pipe(std::span<const std::filesystem::path> folders,
                                                  std::chrono::milliseconds read_limit);
std::optional<IpcError> write_ipc_frame(IpcPipe& pipe, std::uint32_t opcode, const core::Json& body);
std::variant<IpcFrame, IpcError> read_ipc_frame(IpcPipe& pipe);

// ---- Requests and replies --------------------------------------------------------------------

core::Json handshake_request(std::string_view client_id);
core::Json authenticate_request(std::string_view trimmed_token, std::uint64_t nonce_time);
core::Json relationships_request(std::uint64_t nonce_time);
// `start`: the connection's start in Unix seconds, sent only when the elapsed time is shown.
core::Json activity_request(const std::string& details, const std::string& state, std::optional<std::uint64_t> start,
                            std::uint32_t pid, std::uint64_t nonce_time);
core::Json clear_activity_request(std::uint32_t pid, std::uint64_t nonce_time);

struct HandshakeVerdict {
  std::optional<std::string> refusal;  // the refusal's message; none: accepted
  std::optional<DiscordUserProfile> user;
};
HandshakeVerdict judge_handshake_reply(const IpcFrame& reply);
// A reply that is an object with "evt" "ERROR" refuses; anything else accepts.
bool authenticate_accepted(const IpcFrame& reply);

// Sends the clear request and reads (and drops) one reply; only a failed write is reported.
std::optional<IpcError> clear_discord_activity(IpcPipe& pipe, std::uint32_t pid, std::uint64_t nonce_time);

// The friends who are not offline, from a GET_RELATIONSHIPS reply, with their elapsed time
// against `now` (Unix seconds).
std::vector<DiscordFriendEntry> parse_relationships(const core::Json& reply, std::uint64_t now);

}  // namespace pelko::discord
