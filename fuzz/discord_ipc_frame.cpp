// Frames from the Discord client's IPC socket: the 8-byte header, the JSON body, and how the
// handshake, sign-in and friends replies are judged.
#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>

#include "check.h"
#include "discord/ipc.h"

using namespace pelko::discord;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  if (size >= 8) check_ipc_length(decode_ipc_header(bytes.first<8>()).length);
  const auto decoded = decode_ipc_frame(bytes);
  if (std::holds_alternative<IpcError>(decoded)) return 0;
  const IpcFrame& frame = std::get<IpcFrame>(decoded);

  judge_handshake_reply(frame);
  authenticate_accepted(frame);
  parse_relationships(frame.body, 1'700'000'000);

  // What we would send with this body reads back as the same frame.
  const auto again = decode_ipc_frame(encode_ipc_frame(frame.opcode, frame.body));
  PELKO_FUZZ_CHECK(std::holds_alternative<IpcFrame>(again), "an encoded frame decodes");
  PELKO_FUZZ_CHECK(std::get<IpcFrame>(again).opcode == frame.opcode && std::get<IpcFrame>(again).body == frame.body,
                   "an encoded frame decodes as itself");
  return 0;
}
