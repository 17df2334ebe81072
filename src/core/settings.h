#pragma once
// The settings records that cross from the pages to the native side, with their JSON forms.
//
// Reading follows the house rules of app/json_read.h. Writing goes to ordered JSON: records with
// their snake_case keys in declaration order, enumerations as variant names, absent optionals as
// null. Copies are deep (plain value types) and == compares field by field; floats compare by
// value, so 0.0 equals -0.0.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json_read.h"

namespace pelko::core {

enum class Resolution : std::uint8_t { Native, P720, P1080, P1440, P4K };
enum class Framerate : std::uint8_t { Fps30, Fps60, Fps120 };
enum class PreferredEncoder : std::uint8_t { AutoHardware, NvidiaNvenc, AmdAmf };
enum class OverlayCorner : std::uint8_t { TopRight, TopLeft, BottomRight };

std::string_view variant_name(Resolution value);
std::string_view variant_name(Framerate value);
std::string_view variant_name(PreferredEncoder value);
std::string_view variant_name(OverlayCorner value);

// What the engine captures. JSON: {"type": variant name, "value": data}.
struct CaptureTarget {
  struct PrimaryMonitor {
    bool operator==(const PrimaryMonitor&) const = default;
  };
  struct MonitorByIndex {
    std::uint64_t index = 0;
    bool operator==(const MonitorByIndex&) const = default;
  };
  struct WindowByTitle {
    std::string title;  // compared byte for byte
    bool operator==(const WindowByTitle&) const = default;
  };
  struct ActiveGame {
    bool operator==(const ActiveGame&) const = default;
  };

  std::variant<PrimaryMonitor, MonitorByIndex, WindowByTitle, ActiveGame> kind;

  bool operator==(const CaptureTarget&) const = default;
};

std::string_view variant_name(const CaptureTarget& target);

struct AudioCaptureConfig {
  bool desktop_enabled = true;
  std::optional<std::string> desktop_device_id;  // none: the default output device
  float desktop_volume = 1.0F;                   // linear gain; the mixer clamps it
  bool mic_enabled = true;
  std::optional<std::string> mic_device_id;  // none: the default input device
  float mic_volume = 1.0F;
  bool discord_enabled = false;
  std::optional<std::string> discord_process;  // none: found automatically
  float discord_volume = 1.0F;
  bool game_enabled = false;
  std::optional<std::string> game_process;
  float game_volume = 1.0F;
  std::uint32_t bitrate_kbps = 192;

  bool operator==(const AudioCaptureConfig&) const = default;
};

// The AAC bit rate, in bits per second, recorded for a requested rate in kbit/s: the encoder
// offers four rates only.
std::uint32_t aac_bitrate_tier(std::uint32_t bitrate_kbps);

// The settings of one engine run. Default-constructed it is the built-in default. Ranges are
// checked by the engine when it starts, not here.
struct ReplayConfig {
  Resolution resolution = Resolution::P1080;
  Framerate framerate = Framerate::Fps60;
  std::uint32_t bitrate_mbps = 20;
  std::uint64_t buffer_duration_secs = 60;
  PreferredEncoder preferred_encoder = PreferredEncoder::AutoHardware;
  CaptureTarget target;
  // None also for a blank text: an empty folder name would put clips in the working directory.
  std::optional<std::filesystem::path> output_directory;
  AudioCaptureConfig audio;

  bool operator==(const ReplayConfig&) const = default;
};

// A key chord; `code` names the key as the web's KeyboardEvent.code does ("F10", "KeyM").
struct HotkeyChord {
  bool alt = false;
  bool ctrl = false;
  bool shift = false;
  std::string code;

  bool operator==(const HotkeyChord&) const = default;
};

struct ClipHotkeySlot {
  HotkeyChord chord;
  std::uint64_t duration_secs = 0;

  bool operator==(const ClipHotkeySlot&) const = default;
};

// Default-constructed it holds the built-in hotkeys. The reader keeps any number of slots and any
// code text; normalising is the hotkeys' own business.
struct HotkeySettings {
  std::vector<ClipHotkeySlot> clip_bindings = {
      {{.alt = true, .ctrl = false, .shift = false, .code = "F10"}, 30},
      {{.alt = false, .ctrl = false, .shift = true, .code = "KeyM"}, 120},
  };
  HotkeyChord toggle_recording{.alt = true, .ctrl = false, .shift = false, .code = "F9"};
  HotkeyChord toggle_overlay{.alt = false, .ctrl = false, .shift = true, .code = "Backquote"};

  bool operator==(const HotkeySettings&) const = default;
};

void from_json(const Json& json, Resolution& value);
void from_json(const Json& json, Framerate& value);
void from_json(const Json& json, PreferredEncoder& value);
void from_json(const Json& json, OverlayCorner& value);
void from_json(const Json& json, CaptureTarget& value);
void from_json(const Json& json, AudioCaptureConfig& value);
void from_json(const Json& json, ReplayConfig& value);
void from_json(const Json& json, HotkeyChord& value);
void from_json(const Json& json, ClipHotkeySlot& value);
void from_json(const Json& json, HotkeySettings& value);

void to_json(OrderedJson& json, Resolution value);
void to_json(OrderedJson& json, Framerate value);
void to_json(OrderedJson& json, PreferredEncoder value);
void to_json(OrderedJson& json, OverlayCorner value);
void to_json(OrderedJson& json, const CaptureTarget& value);
void to_json(OrderedJson& json, const AudioCaptureConfig& value);
void to_json(OrderedJson& json, const ReplayConfig& value);
void to_json(OrderedJson& json, const HotkeyChord& value);
void to_json(OrderedJson& json, const ClipHotkeySlot& value);
void to_json(OrderedJson& json, const HotkeySettings& value);

// The enumerations are never numbers in JSON: these stop the library's integer conversion from
// being picked for the unordered type or for reading ordered JSON.
void to_json(Json& json, Resolution value) = delete;
void to_json(Json& json, Framerate value) = delete;
void to_json(Json& json, PreferredEncoder value) = delete;
void to_json(Json& json, OverlayCorner value) = delete;
void from_json(const OrderedJson& json, Resolution& value) = delete;
void from_json(const OrderedJson& json, Framerate& value) = delete;
void from_json(const OrderedJson& json, PreferredEncoder& value) = delete;
void from_json(const OrderedJson& json, OverlayCorner& value) = delete;

}  // namespace pelko::core
