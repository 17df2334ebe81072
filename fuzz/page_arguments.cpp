// A whole command call as a page makes it: the command's name and its JSON arguments, through
// the dispatcher and the parameter reading every command uses, for each record of the settings,
// each enumeration, byte arrays and the plain parameter types.
//
// Input: the command name, a newline, then the arguments' JSON text. A NUL byte in place of
// the newline sends the rest as a raw byte payload instead; a byte 0x01 sends the rest as JSON
// text with two byte values beside it, as the page bridge's upload does ({"$blob": 0} and 1). Every call must get exactly one
// reply, and every record that was read must write out as JSON that reads back as itself.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "core/dispatch.h"
#include "core/settings.h"
#include "discord/discord.h"
#include "overlay/overlay.h"
#include "platform/params.h"

namespace {

using namespace pelko;
using platform::CommandCall;
using platform::Params;

template <class T>
void check_round_trip(const T& value) {
  const core::OrderedJson written = value;
  T read_back{};
  try {
    read_back = core::Json::parse(written.dump()).get<T>();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "written as %s, refused: %s\n", written.dump().c_str(), error.what());
    PELKO_FUZZ_CHECK(false, "a record that was read writes out as JSON that reads again");
  }
  PELKO_FUZZ_CHECK(read_back == value, "a record reads back as itself");
}

// A command whose one required parameter `Key` is read as T and answered with its JSON.
template <class T, const char* Key>
void read_one(CommandCall& call) {
  Params params(call);
  const T value = params.required<T>(Key);
  check_round_trip(value);
  platform::reply_json(call, value);
}

constexpr char kConfig[] = "config";
constexpr char kAudio[] = "audio";
constexpr char kTarget[] = "target";
constexpr char kSettings[] = "settings";
constexpr char kChord[] = "chord";
constexpr char kSlot[] = "slot";
constexpr char kResolution[] = "resolution";
constexpr char kFramerate[] = "framerate";
constexpr char kEncoder[] = "encoder";
constexpr char kCorner[] = "corner";
constexpr char kOverlay[] = "overlay";
constexpr char kDiscord[] = "discordConfig";

// Two records in one call, as the recording commands take them.
void read_two_configs(CommandCall& call) {
  Params params(call);
  const auto clip = params.required<core::ReplayConfig>("clipConfig");
  const auto record = params.required<core::ReplayConfig>("recordConfig");
  check_round_trip(clip);
  check_round_trip(record);
  platform::reply_null(call);
}

// A file sent as an array of bytes, as the import commands take it.
void read_bytes(CommandCall& call) {
  Params params(call);
  const auto name = params.required<std::string>("fileName");
  const auto bytes = params.required<platform::Bytes>("bytes");
  platform::reply_json(call, nlohmann::json{{"name", name}, {"size", bytes.size()}});
}

// The plain parameter types, every one optional.
void read_plain(CommandCall& call) {
  Params params(call);
  const auto count = params.optional<std::uint64_t>("durationSecs");
  const auto level = params.optional<double>("volume");
  const auto flag = params.optional<bool>("enabled");
  const auto text = params.optional<std::string>("url");
  const auto bytes = params.optional<platform::Bytes>("data");
  platform::reply_json(call, nlohmann::json{{"count", count.value_or(0)},
                                            {"flag", flag.value_or(false)},
                                            {"text", text.value_or("")},
                                            {"size", bytes ? bytes->size() : 0},
                                            {"level", level ? *level : 0.0}});
}

const core::CommandSpec kTable[] = {
    core::sync_command("read_replay_config", read_one<core::ReplayConfig, kConfig>),
    core::sync_command("read_audio_config", read_one<core::AudioCaptureConfig, kAudio>),
    core::sync_command("read_capture_target", read_one<core::CaptureTarget, kTarget>),
    core::sync_command("read_hotkey_settings", read_one<core::HotkeySettings, kSettings>),
    core::sync_command("read_hotkey_chord", read_one<core::HotkeyChord, kChord>),
    core::sync_command("read_clip_slot", read_one<core::ClipHotkeySlot, kSlot>),
    core::sync_command("read_resolution", read_one<core::Resolution, kResolution>),
    core::sync_command("read_framerate", read_one<core::Framerate, kFramerate>),
    core::sync_command("read_encoder", read_one<core::PreferredEncoder, kEncoder>),
    core::sync_command("read_corner", read_one<core::OverlayCorner, kCorner>),
    core::sync_command("read_overlay_config", read_one<overlay::OverlayConfig, kOverlay>),
    core::sync_command("read_discord_config", read_one<discord::DiscordConfig, kDiscord>),
    core::sync_command("read_two_configs", read_two_configs),
    core::sync_command("read_bytes", read_bytes),
    core::sync_command("read_plain", read_plain),
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const core::Dispatcher dispatcher(kTable);
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto split = input.find_first_of(std::string_view("\n\0\x01", 3));
  platform::CommandPayload payload;
  if (split == std::string_view::npos) {
    payload = std::string();
  } else if (input[split] == '\n') {
    payload = std::string(input.substr(split + 1));
  } else if (input[split] == '\x01') {
    payload = platform::BlobArguments{std::string(input.substr(split + 1)), {{1, 2, 255}, {}}};
  } else {
    payload = platform::Bytes(data + split + 1, data + size);
  }

  const std::string name(input.substr(0, split));
  int replies = 0;
  CommandCall call{name, std::move(payload), platform::AppHandle(),
                   platform::ReplyHandle([&replies](platform::CommandReply) { ++replies; })};
  const bool known = dispatcher.dispatch(std::move(call));
  PELKO_FUZZ_CHECK(known == (dispatcher.find(name) != nullptr), "dispatch takes exactly the table's names");
  if (known) PELKO_FUZZ_CHECK(replies == 1, "a handled call gets exactly one reply");
  return 0;
}
