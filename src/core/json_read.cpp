/*
 * Turns parsed JSON values into C++ values without converting between JSON types, and builds the
 * error texts for those that do not fit. Each reader tests the stored type first, then calls a
 * fail function that throws JsonReadError and does not return. The integer readers share
 * read_unsigned, which adds the range check.
 */
#include "core/json_read.h"

#include <algorithm>
#include <limits>

namespace pelko::core {

std::string describe_json_value(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "boolean `" + value.dump() + "`";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "integer `" + value.dump() + "`";
    case Json::value_t::number_float:
      return "floating point `" + value.dump() + "`";
    case Json::value_t::string:
      // dump() supplies the quotes and escapes, so this case adds no backticks.
      return "string " + value.dump();
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    case Json::value_t::binary:
      return "bytes";
    case Json::value_t::discarded:
      break;
  }
  return "no value";
}

void fail_invalid_type(const Json& found, std::string_view expected) {
  throw JsonReadError("invalid type: " + describe_json_value(found) + ", expected " +
                      std::string(expected));
}

void fail_missing_field(std::string_view key) {
  throw JsonReadError("missing field `" + std::string(key) + "`");
}

void fail_invalid_length(std::size_t length, std::string_view expected) {
  throw JsonReadError("invalid length " + std::to_string(length) + ", expected " +
                      std::string(expected));
}

namespace {

[[noreturn]] void fail_invalid_value(const Json& found, std::string_view expected) {
  throw JsonReadError("invalid value: " + describe_json_value(found) + ", expected " +
                      std::string(expected));
}

// Integers only from JSON integers: 60.0 and 6e1 are floats even though their value is whole.
std::uint64_t read_unsigned(const Json& value, std::uint64_t max, std::string_view expected) {
  // The parser stores non-negative integers as unsigned, so this test comes first. For u32,
  // 4294967296 is an invalid value, while 1.0 is an invalid type. An integer too large for 64 bits
  // is parsed as a float and is refused as a type too.
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    if (number > max) fail_invalid_value(value, expected);
    return number;
  }
  if (value.is_number_integer()) fail_invalid_value(value, expected);  // negative
  fail_invalid_type(value, expected);
}

}  // namespace

bool read_bool(const Json& value) {
  if (!value.is_boolean()) fail_invalid_type(value, "a boolean");
  return value.get<bool>();
}

std::uint32_t read_u32(const Json& value) {
  return static_cast<std::uint32_t>(
      read_unsigned(value, std::numeric_limits<std::uint32_t>::max(), "u32"));
}

std::uint64_t read_u64(const Json& value) {
  return read_unsigned(value, std::numeric_limits<std::uint64_t>::max(), "u64");
}

float read_f32(const Json& value) {
  if (!value.is_number()) fail_invalid_type(value, "f32");
  // Numbers past single precision keep its largest value instead of becoming infinite: an
  // infinite field would be written out as null, which no longer reads as a number.
  constexpr double kMax = std::numeric_limits<float>::max();
  // Clamped while still a double, because narrowing an out-of-range value is undefined: 1e39
  // becomes about 3.4e38.
  return static_cast<float>(std::clamp(value.get<double>(), -kMax, kMax));
}

std::string read_string(const Json& value) {
  if (!value.is_string()) fail_invalid_type(value, "a string");
  return value.get<std::string>();
}

std::optional<std::string> read_optional_string(const Json& value) {
  if (value.is_null()) return std::nullopt;
  return read_string(value);
}

// read_enum casts the returned index straight to the enumeration, so `names` must stand in the
// order of the enumerator values, counted from 0.
std::size_t read_variant_index(const Json& value, std::span<const std::string_view> names,
                               std::string_view enum_description) {
  std::string name;
  if (value.is_string()) {
    name = value.get<std::string>();
  } else if (value.is_object()) {
    // Checked before begin() is read, since an empty object has no entry; {} fails with "invalid
    // length 0".
    if (value.size() != 1) fail_invalid_length(value.size(), "map with a single key");
    const auto entry = value.begin();
    // The variants carry no data, so {"A": 1} is refused with "invalid type: integer `1`, expected
    // null".
    if (!entry.value().is_null()) fail_invalid_type(entry.value(), "null");
    name = entry.key();
  } else {
    fail_invalid_type(value, enum_description);
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return i;
  }
  // Built only on failure; the names A and B give "`A`, `B`", the first without a comma because
  // the text is still empty.
  std::string accepted;
  for (const auto candidate : names) {
    accepted += accepted.empty() ? "`" : ", `";
    accepted += candidate;
    accepted += "`";
  }
  throw JsonReadError("unknown variant `" + name + "`, expected one of " + accepted);
}

OrderedJson optional_to_json(const std::optional<std::string>& text) {
  return text ? OrderedJson(*text) : OrderedJson(nullptr);
}

}  // namespace pelko::core
