/*
 * Turns the settings records and enumerations into JSON and back. Reading is driven by tables: a
 * from_json hands its record's list of FieldReaders to read_record, which fills a fresh local
 * record that then replaces the caller's value. Nested records go through read_as, which leads
 * back to the from_json of the inner type. The name tables serve both directions, so the text that
 * variant_name writes is looked up again in the same table on reading, and their order has to
 * follow the declarations in the header.
 */
#include "core/settings.h"

#include <array>
#include <charconv>
#include <cstdlib>

#include "core/text.h"

namespace pelko::core {

namespace {

// variant_name uses the enumerator's number as the index into its table, so the order here must be
// that of the enum: Native is 0, P4K is 4. A new enumerator needs its name at the same position.
constexpr std::array<std::string_view, 5> kResolutionNames = {"Native", "P720", "P1080", "P1440",
                                                              "P4K"};
constexpr std::array<std::string_view, 3> kFramerateNames = {"Fps30", "Fps60", "Fps120"};
constexpr std::array<std::string_view, 3> kEncoderNames = {"AutoHardware", "NvidiaNvenc", "AmdAmf"};
constexpr std::array<std::string_view, 3> kCornerNames = {"TopRight", "TopLeft", "BottomRight"};
// Ordered as the alternatives of CaptureTarget::kind. make_target switches on the same positions,
// so moving a name here means changing its cases too.
constexpr std::array<std::string_view, 4> kTargetNames = {"PrimaryMonitor", "MonitorByIndex",
                                                          "WindowByTitle", "ActiveGame"};

// What the failure messages for a malformed target say was expected.
constexpr std::string_view kCaptureTargetDescription = "adjacently tagged enum CaptureTarget";

// Builds a field reader that stores what `read` returns into `member`.
template <class Record, class Value>
FieldReader<Record> field(std::string_view key, bool required, Value Record::*member,
                          Value (*read)(const Json&)) {
  // Both captures are plain pointers held by value, so the reader stays usable after this call
  // returns.
  return {key, required,
          [member, read](const Json& json, Record& out) { out.*member = read(json); }};
}

// Gives a from_json overload the shape that field() takes: one JSON argument in, the value out. It
// needs a default-constructible type.
template <class Value>
Value read_as(const Json& json) {
  // An enumeration has no value yet at this point; from_json must assign one or leave by an
  // exception.
  Value value;
  from_json(json, value);
  return value;
}

// Null and blank text both come out as none, so "   " does not turn into a folder. Text that is
// not blank is taken as it stands, with its surrounding spaces.
std::optional<std::filesystem::path> read_output_directory(const Json& json) {
  auto text = read_optional_string(json);
  if (!text || is_blank(*text)) return std::nullopt;
  return std::filesystem::path(*text);
}

// No key is required here: a member that is not read keeps its initialiser from the header, for
// example 192 for bitrate_kbps.
const std::vector<FieldReader<AudioCaptureConfig>>& audio_fields() {
  using A = AudioCaptureConfig;
  // Built once, on first use, and kept to the end of the program, so callers may hold the returned
  // reference.
  static const std::vector<FieldReader<A>> fields = {
      field("desktop_enabled", false, &A::desktop_enabled, read_bool),
      field("desktop_device_id", false, &A::desktop_device_id, read_optional_string),
      field("desktop_volume", false, &A::desktop_volume, read_f32),
      field("mic_enabled", false, &A::mic_enabled, read_bool),
      field("mic_device_id", false, &A::mic_device_id, read_optional_string),
      field("mic_volume", false, &A::mic_volume, read_f32),
      field("discord_enabled", false, &A::discord_enabled, read_bool),
      field("discord_process", false, &A::discord_process, read_optional_string),
      field("discord_volume", false, &A::discord_volume, read_f32),
      field("game_enabled", false, &A::game_enabled, read_bool),
      field("game_process", false, &A::game_process, read_optional_string),
      field("game_volume", false, &A::game_volume, read_f32),
      field("bitrate_kbps", false, &A::bitrate_kbps, read_u32),
  };
  return fields;
}

// The audio entry must stay last, because from_json lets the array form drop exactly the final
// field. As a key, output_directory may be missing as well.
const std::vector<FieldReader<ReplayConfig>>& replay_fields() {
  using R = ReplayConfig;
  static const std::vector<FieldReader<R>> fields = {
      field("resolution", true, &R::resolution, read_as<Resolution>),
      field("framerate", true, &R::framerate, read_as<Framerate>),
      field("bitrate_mbps", true, &R::bitrate_mbps, read_u32),
      field("buffer_duration_secs", true, &R::buffer_duration_secs, read_u64),
      field("preferred_encoder", true, &R::preferred_encoder, read_as<PreferredEncoder>),
      field("target", true, &R::target, read_as<CaptureTarget>),
      field("output_directory", false, &R::output_directory, read_output_directory),
      field("audio", false, &R::audio, read_as<AudioCaptureConfig>),
  };
  return fields;
}

// A chord has no optional part: leaving out "shift" is an error, not a false.
const std::vector<FieldReader<HotkeyChord>>& chord_fields() {
  using C = HotkeyChord;
  static const std::vector<FieldReader<C>> fields = {
      field("alt", true, &C::alt, read_bool),
      field("ctrl", true, &C::ctrl, read_bool),
      field("shift", true, &C::shift, read_bool),
      field("code", true, &C::code, read_string),
  };
  return fields;
}

// Binds the element reader to read_list, since field() accepts only a function of one argument.
// The number of slots is not limited here.
std::vector<ClipHotkeySlot> read_clip_bindings(const Json& json) {
  return read_list<ClipHotkeySlot>(json, read_as<ClipHotkeySlot>);
}

const std::vector<FieldReader<ClipHotkeySlot>>& slot_fields() {
  using S = ClipHotkeySlot;
  static const std::vector<FieldReader<S>> fields = {
      field("chord", true, &S::chord, read_as<HotkeyChord>),
      field("duration_secs", true, &S::duration_secs, read_u64),
  };
  return fields;
}

const std::vector<FieldReader<HotkeySettings>>& hotkey_fields() {
  using H = HotkeySettings;
  static const std::vector<FieldReader<H>> fields = {
      field("clip_bindings", true, &H::clip_bindings, read_clip_bindings),
      field("toggle_recording", true, &H::toggle_recording, read_as<HotkeyChord>),
      field("toggle_overlay", true, &H::toggle_overlay, read_as<HotkeyChord>),
  };
  return fields;
}

// A fresh target of the variant at `index`, carrying the data read from `data` (null or absent
// for the variants without data).
CaptureTarget make_target(std::size_t index, const Json* data) {
  using T = CaptureTarget;
  // Tells a present null from real data: both an absent value and an explicit null suit the
  // variants without data.
  const bool has_data = data != nullptr && !data->is_null();
  switch (index) {
    case 1:
      // Only an absent value is caught here; a null one goes on to read_u64, which judges it. The
      // next line dereferences data, so this call must not return.
      if (data == nullptr) fail_missing_field("value");
      return T{T::MonitorByIndex{read_u64(*data)}};
    case 2:
      if (data == nullptr) fail_missing_field("value");
      return T{T::WindowByTitle{read_string(*data)}};
    // Reached for 0 and 3, the two variants without data: the callers' index comes from a lookup
    // in the four names of kTargetNames.
    default:
      // {"type": "ActiveGame", "value": null} passes, while the same type with "value": 3 is
      // refused.
      if (has_data) fail_invalid_type(*data, "null");
      return index == 0 ? T{T::PrimaryMonitor{}} : T{T::ActiveGame{}};
  }
}

// Writes a single-precision value with its shortest decimal form (0.7, not 0.699999988...).
OrderedJson float_to_json(float value) {
  // Large enough for the shortest form of a float plus the terminator added below.
  char text[32];
  // Without a precision, to_chars gives the fewest digits that read back as the same float.
  // Reading those digits as a double yields the double nearest to the short text, where a direct
  // widening would carry the float's rounding error into the JSON. to_chars writes no terminator,
  // and strtod needs one.
  const auto end = std::to_chars(text, text + sizeof text, value).ptr;
  *end = '\0';
  return std::strtod(text, nullptr);
}

}  // namespace

// at() checks the range, so a number cast to the enum without a name in the table throws
// std::out_of_range. The overloads below work the same way.
std::string_view variant_name(Resolution value) {
  return kResolutionNames.at(static_cast<std::size_t>(value));
}
std::string_view variant_name(Framerate value) {
  return kFramerateNames.at(static_cast<std::size_t>(value));
}
std::string_view variant_name(PreferredEncoder value) {
  return kEncoderNames.at(static_cast<std::size_t>(value));
}
std::string_view variant_name(OverlayCorner value) {
  return kCornerNames.at(static_cast<std::size_t>(value));
}
// The variant's index picks the name, so the name follows whichever alternative is held.
std::string_view variant_name(const CaptureTarget& target) {
  return kTargetNames.at(target.kind.index());
}

void from_json(const Json& json, Resolution& value) {
  value = read_enum<Resolution>(json, kResolutionNames, "enum Resolution");
}
void from_json(const Json& json, Framerate& value) {
  value = read_enum<Framerate>(json, kFramerateNames, "enum Framerate");
}
void from_json(const Json& json, PreferredEncoder& value) {
  value = read_enum<PreferredEncoder>(json, kEncoderNames, "enum PreferredEncoder");
}
void from_json(const Json& json, OverlayCorner& value) {
  value = read_enum<OverlayCorner>(json, kCornerNames, "enum OverlayCorner");
}

// Accepts two forms of the same target: {"type": "MonitorByIndex", "value": 2} and
// ["MonitorByIndex", 2]. A bare name such as "PrimaryMonitor" is refused at the end, even for a
// variant without data.
void from_json(const Json& json, CaptureTarget& value) {
  if (json.is_object()) {
    const auto type = json.find("type");
    if (type == json.end()) fail_missing_field("type");
    const auto index = read_variant_index(*type, kTargetNames, "variant identifier");
    const auto data = json.find("value");
    // An absent value becomes a null pointer, whereas a JSON null stays a pointer to that null;
    // make_target treats the two differently for the variants with data.
    value = make_target(index, data == json.end() ? nullptr : &*data);
    return;
  }
  if (json.is_array()) {
    // Both elements are needed even without data, as in ["ActiveGame", null].
    if (json.size() != 2) fail_invalid_length(json.size(), kCaptureTargetDescription);
    value = make_target(read_variant_index(json[0], kTargetNames, "variant identifier"), &json[1]);
    return;
  }
  fail_invalid_type(json, kCaptureTargetDescription);
}

// Fills a local record first, so a read that ends in an exception leaves the caller's value as it
// was. The other record readers below do the same. The closing 0 lets the array form leave out
// fields from the end.
void from_json(const Json& json, AudioCaptureConfig& value) {
  AudioCaptureConfig read;
  read_record<AudioCaptureConfig>(json, read, audio_fields(), "struct AudioCaptureConfig", 0);
  value = std::move(read);
}

// With eight fields the array form needs at least seven, so output_directory must have its place
// there although its key may be missing from an object.
void from_json(const Json& json, ReplayConfig& value) {
  ReplayConfig read;
  // The array form may leave out only the trailing audio record.
  read_record<ReplayConfig>(json, read, replay_fields(), "struct ReplayConfig",
                            replay_fields().size() - 1);
  value = std::move(read);
}

// Passing the table's size asks for all four elements in the array form, in line with the required
// flags.
void from_json(const Json& json, HotkeyChord& value) {
  HotkeyChord read;
  read_record<HotkeyChord>(json, read, chord_fields(), "struct HotkeyChord", chord_fields().size());
  value = std::move(read);
}

void from_json(const Json& json, ClipHotkeySlot& value) {
  ClipHotkeySlot read;
  read_record<ClipHotkeySlot>(json, read, slot_fields(), "struct ClipHotkeySlot",
                              slot_fields().size());
  value = std::move(read);
}

void from_json(const Json& json, HotkeySettings& value) {
  HotkeySettings read;
  read_record<HotkeySettings>(json, read, hotkey_fields(), "struct HotkeySettings",
                              hotkey_fields().size());
  value = std::move(read);
}

// Enumerations are written as their variant name, the text that the matching from_json looks up.
void to_json(OrderedJson& json, Resolution value) { json = variant_name(value); }
void to_json(OrderedJson& json, Framerate value) { json = variant_name(value); }
void to_json(OrderedJson& json, PreferredEncoder value) { json = variant_name(value); }
void to_json(OrderedJson& json, OverlayCorner value) { json = variant_name(value); }

// The variants without data get no "value" key at all, which make_target accepts when the result
// is read back.
void to_json(OrderedJson& json, const CaptureTarget& value) {
  json = OrderedJson::object();
  json["type"] = variant_name(value);
  if (const auto* monitor = std::get_if<CaptureTarget::MonitorByIndex>(&value.kind)) {
    json["value"] = monitor->index;
  } else if (const auto* window = std::get_if<CaptureTarget::WindowByTitle>(&value.kind)) {
    json["value"] = window->title;
  }
}

void to_json(OrderedJson& json, const AudioCaptureConfig& value) {
  json = OrderedJson{
      {"desktop_enabled", value.desktop_enabled},
      {"desktop_device_id", optional_to_json(value.desktop_device_id)},
      {"desktop_volume", float_to_json(value.desktop_volume)},
      {"mic_enabled", value.mic_enabled},
      {"mic_device_id", optional_to_json(value.mic_device_id)},
      {"mic_volume", float_to_json(value.mic_volume)},
      {"discord_enabled", value.discord_enabled},
      {"discord_process", optional_to_json(value.discord_process)},
      {"discord_volume", float_to_json(value.discord_volume)},
      {"game_enabled", value.game_enabled},
      {"game_process", optional_to_json(value.game_process)},
      {"game_volume", float_to_json(value.game_volume)},
      {"bitrate_kbps", value.bitrate_kbps},
  };
}

void to_json(OrderedJson& json, const ReplayConfig& value) {
  std::optional<std::string> directory;
  // Left empty when no folder is set, which is written as null and read back as none.
  if (value.output_directory) directory = value.output_directory->string();
  json = OrderedJson{
      {"resolution", value.resolution},
      {"framerate", value.framerate},
      {"bitrate_mbps", value.bitrate_mbps},
      {"buffer_duration_secs", value.buffer_duration_secs},
      {"preferred_encoder", value.preferred_encoder},
      {"target", value.target},
      {"output_directory", optional_to_json(directory)},
      {"audio", value.audio},
  };
}

void to_json(OrderedJson& json, const HotkeyChord& value) {
  json = OrderedJson{
      {"alt", value.alt}, {"ctrl", value.ctrl}, {"shift", value.shift}, {"code", value.code}};
}

void to_json(OrderedJson& json, const ClipHotkeySlot& value) {
  json = OrderedJson{{"chord", value.chord}, {"duration_secs", value.duration_secs}};
}

void to_json(OrderedJson& json, const HotkeySettings& value) {
  json = OrderedJson{
      {"clip_bindings", value.clip_bindings},
      {"toggle_recording", value.toggle_recording},
      {"toggle_overlay", value.toggle_overlay},
  };
}

// Picks the nearest of the four rates, with a tie going to the lower one: 112 lies halfway between
// 96 and 128 and gives 96'000, 113 gives 128'000. Requests below 96 get the lowest rate, those
// from 177 up the highest.
std::uint32_t aac_bitrate_tier(std::uint32_t bitrate_kbps) {
  if (bitrate_kbps < 113) return 96'000;
  if (bitrate_kbps < 145) return 128'000;
  if (bitrate_kbps < 177) return 160'000;
  return 192'000;
}

}  // namespace pelko::core
