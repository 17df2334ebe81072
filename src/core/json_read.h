#pragma once
// Strict, lenient-where-allowed reading of the records the pages send.
//
// Every record reader follows the same house rules: keys are matched exactly, keys that name no
// field are ignored, a wrong JSON type, a missing required field or an unknown variant name is
// refused with a JsonReadError whose text names the fault. Records are also accepted as arrays
// whose elements stand in declaration order. The texts follow three templates:
//   "missing field `{key}`", "invalid length {n}, expected {what}",
//   "invalid type: {found}, expected {what}"
// plus "invalid value: {found}, expected {what}" for out-of-range integers and
// "unknown variant `{name}`, expected one of `A`, `B`" for enumerations.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace pelko::core {

using Json = nlohmann::json;
// Output is written with insertion-ordered objects so records keep their declaration order.
using OrderedJson = nlohmann::ordered_json;

// A value that does not fit the record it was read as; what() is the text the page sees.
class JsonReadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Short description of a JSON value for error texts: "null", "boolean `true`", "integer `5`",
// "floating point `2.5`", "string \"x\"", "sequence", "map".
std::string describe_json_value(const Json& value);

[[noreturn]] void fail_invalid_type(const Json& found, std::string_view expected);
[[noreturn]] void fail_missing_field(std::string_view key);
[[noreturn]] void fail_invalid_length(std::size_t length, std::string_view expected);

bool read_bool(const Json& value);
std::uint32_t read_u32(const Json& value);
std::uint64_t read_u64(const Json& value);
// Any JSON number, stored in single precision; beyond its range, its largest value.
float read_f32(const Json& value);
std::string read_string(const Json& value);
// null is none.
std::optional<std::string> read_optional_string(const Json& value);

// Reads an enumeration without data from its variant name ("P1080") or the one-key object form
// ({"P1080": null}); returns the index of the name in `names`.
std::size_t read_variant_index(const Json& value, std::span<const std::string_view> names,
                               std::string_view enum_description);

template <class Enum, std::size_t N>
Enum read_enum(const Json& value, const std::array<std::string_view, N>& names,
               std::string_view enum_description) {
  return static_cast<Enum>(read_variant_index(value, names, enum_description));
}

// One field of a record: its JSON key, whether a missing key is an error, and how to read it.
template <class Record>
struct FieldReader {
  std::string_view key;
  bool required;
  std::function<void(const Json&, Record&)> read;
};

// Reads a record from its object form or its array form into `out`, which holds the defaults of
// the optional fields. `description` names the record in type errors ("struct ReplayConfig").
// The array form needs at least `min_array_length` elements (the rest take their defaults) and
// at most one per field.
template <class Record>
void read_record(const Json& value, Record& out, std::span<const FieldReader<Record>> fields,
                 std::string_view description, std::size_t min_array_length) {
  if (value.is_object()) {
    // Present keys first, so a wrong type is reported before a missing field.
    for (const auto& field : fields) {
      if (auto it = value.find(field.key); it != value.end()) field.read(*it, out);
    }
    for (const auto& field : fields) {
      if (field.required && !value.contains(field.key)) fail_missing_field(field.key);
    }
    return;
  }
  if (value.is_array()) {
    const std::size_t length = value.size();
    for (std::size_t i = 0; i < length && i < fields.size(); ++i) fields[i].read(value[i], out);
    if (length < min_array_length) {
      fail_invalid_length(length, std::string(description) + " with " +
                                      std::to_string(fields.size()) + " elements");
    }
    if (length > fields.size()) fail_invalid_length(length, "fewer elements in array");
    return;
  }
  fail_invalid_type(value, description);
}

// Reads a JSON array element by element; anything else is refused as "a sequence".
template <class Element>
std::vector<Element> read_list(const Json& value,
                               const std::function<Element(const Json&)>& read_element) {
  if (!value.is_array()) fail_invalid_type(value, "a sequence");
  std::vector<Element> list;
  list.reserve(value.size());
  for (const auto& element : value) list.push_back(read_element(element));
  return list;
}

// Writes an optional text as a string or null.
OrderedJson optional_to_json(const std::optional<std::string>& text);

}  // namespace pelko::core
