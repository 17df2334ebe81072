/*
 * Turns a downloaded manifest into four strings and compares version texts. The JSON parser calls
 * ManifestReader for each event; a callback that returns false stops the parse, and the first
 * error recorded is the one reported. The manifest may be an object with named fields or an array
 * with the fields in order, and values under unknown keys are skipped at any depth. Version
 * comparison is separate and works on three numbers, so it accepts any text.
 */
#include "updater/manifest.h"

#include <nlohmann/json.hpp>

#include <optional>

#include "core/text.h"
#include "updater/version.h"

namespace pelko::updater {
namespace {

// The order matters: the index of a name here is its position in the array form, its slot in seen_
// and its case in store().
constexpr std::array<std::string_view, 4> kFields = {"version", "notes", "exe_url", "exe_sha256"};

// Reads the manifest from the parser's events without building a document: only one level of
// strings is allowed, so nothing nested is ever held.
class ManifestReader final : public nlohmann::json_sax<nlohmann::json> {
 public:
  std::optional<std::string> error;

  std::variant<UpdateManifest, std::string> result() {
    if (error) return *error;
    // Version is the one required field; the others stay empty when absent. An empty array reports
    // length 0, while ["1.2.3"] is accepted.
    if (!seen_[0]) {
      if (top_ == Top::Array) {
        return "invalid length " + std::to_string(array_length_) + ", expected struct UpdateManifest with 4 elements";
      }
      return std::string("missing field `version`");
    }
    return manifest_;
  }

  bool null() override { return ignoring() || refuse("null"); }
  bool boolean(bool value) override {
    return ignoring() || refuse(std::string("boolean `") + (value ? "true" : "false") + "`");
  }
  bool number_integer(number_integer_t value) override {
    return ignoring() || refuse("integer `" + std::to_string(value) + "`");
  }
  bool number_unsigned(number_unsigned_t value) override {
    return ignoring() || refuse("integer `" + std::to_string(value) + "`");
  }
  bool number_float(number_float_t, const string_t& text) override {
    return ignoring() || refuse("floating point `" + text + "`");
  }
  bool binary(binary_t&) override { return ignoring() || refuse("bytes"); }

  bool string(string_t& value) override {
    if (ignoring()) return true;
    if (depth_ == 0) return refuse("string " + nlohmann::json(value).dump());
    if (top_ == Top::Array) {
      // Strings fill the fields by position, so a fifth one has no slot and ends the parse.
      if (array_length_ >= kFields.size()) return fail("invalid length 5, expected fewer elements in array");
      store(array_length_++, std::move(value));
      return true;
    }
    store(static_cast<std::size_t>(current_), std::move(value));
    return true;
  }

  bool start_object(std::size_t) override {
    // Past the top level, a container is allowed just inside an ignored value; as a field's value
    // or an array element it is refused.
    if (depth_ == 0) top_ = Top::Object;
    else if (!ignoring()) return refuse("map");
    ++depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    if (depth_ == 0) top_ = Top::Array;
    else if (!ignoring()) return refuse("sequence");
    ++depth_;
    return true;
  }
  bool end_object() override { return leave(); }
  bool end_array() override { return leave(); }

  bool key(string_t& key) override {
    // Nested keys must not touch current_: in {"extra":{"version":"9"}} the inner key is skipped
    // and version still counts as missing.
    if (depth_ > 1) return true;  // inside an ignored value
    current_ = -1;
    for (std::size_t i = 0; i < kFields.size(); ++i) {
      if (key == kFields[i]) current_ = static_cast<int>(i);
    }
    // Known fields may appear once; unknown keys may repeat.
    if (current_ >= 0 && seen_[static_cast<std::size_t>(current_)]) return fail("duplicate field `" + key + "`");
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    // Syntax errors arrive here, and an error already recorded is kept.
    if (!error) error = e.what();
    return false;
  }

 private:
  enum class Top { None, Object, Array };

  // Inside the value of a key the manifest does not have: anything goes, and nothing is kept.
  bool ignoring() const { return depth_ > 1 || (depth_ == 1 && top_ == Top::Object && current_ < 0); }
  bool leave() {
    if (--depth_ == 1 && top_ == Top::Object) current_ = -1;
    return true;
  }
  bool fail(std::string text) {
    if (!error) error = std::move(text);
    return false;
  }
  // A value of the wrong kind: at the top the manifest itself, inside it a field.
  bool refuse(const std::string& found) {
    // For {"version":3} the text is "invalid type: integer `3`, expected a string".
    return fail("invalid type: " + found + ", expected " + (depth_ == 0 ? "struct UpdateManifest" : "a string"));
  }
  void store(std::size_t field, std::string value) {
    seen_[field] = true;
    switch (field) {
      case 0: manifest_.version = std::move(value); break;
      case 1: manifest_.notes = std::move(value); break;
      case 2: manifest_.exe_url = std::move(value); break;
      default: manifest_.exe_sha256 = std::move(value); break;
    }
  }

  UpdateManifest manifest_;
  std::array<bool, 4> seen_{};
  Top top_ = Top::None;
  // 0 before the top container opens, 1 directly inside it, and more inside an ignored value.
  int depth_ = 0;
  // Index into kFields of the latest top-level key, or -1 for a key that is not a field.
  int current_ = -1;
  std::size_t array_length_ = 0;
};

// Empty, non-digit and overflowing pieces all give 0 instead of an error.
std::uint64_t read_piece(std::string_view piece) {
  if (piece.empty()) return 0;
  std::uint64_t value = 0;
  for (const char c : piece) {
    if (c < '0' || c > '9') return 0;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so the sum cannot wrap: 18446744073709551615 still passes, and the
    // next number up gives 0.
    if (value > (UINT64_MAX - digit) / 10) return 0;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

std::variant<UpdateManifest, std::string> read_update_manifest(std::span<const std::uint8_t> body) {
  std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  ManifestReader reader;
  // The last argument makes the parser refuse text after the closing bracket.
  const bool complete = nlohmann::json::sax_parse(text, &reader, nlohmann::json::input_format_t::json, true);
  if (!complete && !reader.error) return std::string("the manifest ended early");
  return reader.result();
}

VersionTriple parse_version_triple(std::string_view text) {
  text = core::trim_white_space(text);
  while (!text.empty() && (text.front() == 'v' || text.front() == 'V')) text.remove_prefix(1);
  // Cuts the suffix before splitting at dots: "v1.4.0-beta.2" becomes "1.4.0" and gives 1, 4, 0.
  text = text.substr(0, text.find_first_of("-+"));
  VersionTriple triple{};
  // Pieces that are absent stay 0, so "1.2" equals "1.2.0", and a fourth piece is not read.
  for (std::size_t i = 0; i < 3; ++i) {
    const auto dot = text.find('.');
    triple[i] = read_piece(text.substr(0, dot));
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return triple;
}

// Numbers are compared, not text, so 0.10.0 is newer than 0.9.9. Equal triples are not newer,
// whatever their suffixes.
bool is_newer_than_current(std::string_view version) {
  return parse_version_triple(version) > parse_version_triple(kCurrentVersion);
}

}  // namespace pelko::updater
