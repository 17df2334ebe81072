/*
 * Turns the argument text of a command into values looked up by key, and formats the replies and
 * error texts. Params::lookup parses the text on first use through ArgumentObject::parse. A
 * Scanner walks the top-level object there, decoding byte buffers straight from the text and
 * handing other values to the JSON library as slices. The decoders then work on single values and
 * throw std::invalid_argument for a wrong type, while lookup wraps parsing failures in a
 * ParamError that names key and command.
 */
#include "platform/params.h"

#include <algorithm>
#include <cstring>
#include <fmt/format.h>
#include <optional>
#include <string>
#include <vector>

namespace pelko::platform {
namespace {

// The tag of a byte argument in its compact form: {"$bytes":"<base64>"}. The page's bridge sends
// a Uint8Array this way; number arrays stay accepted.
constexpr std::string_view kBytesTag = "$bytes";

// Gives the 6-bit value of a character, or -1 for one outside the alphabet, which includes '='.
int base64_digit(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard base64, padding optional; nothing when the text is not base64.
std::optional<Bytes> decode_base64(std::string_view text) {
  // Padding is dropped only from text of a full multiple of four, two signs at most. Any other '='
  // reaches base64_digit and fails the decoding.
  if (text.size() % 4 == 0) {
    for (int i = 0; i < 2 && !text.empty() && text.back() == '='; ++i) text.remove_suffix(1);
  }
  // A single left-over character holds 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  Bytes out;
  out.reserve(text.size() / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    const int d = base64_digit(c);
    if (d < 0) return std::nullopt;
    // Old bits are left to run off the top of acc, as only the low ones are read. "TWE" has digits
    // 19, 22 and 4: after two, acc is 1238 with 12 bits, giving 1238 >> 4 = 77; the third gives
    // 97. The last 2 bits are dropped.
    acc = (acc << 6) | static_cast<std::uint32_t>(d);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

// A cursor over the argument text, shared by its methods through pos_. The text is only viewed and
// must outlive the scanner, while buffers are moved out of blobs, which may be null.
class Scanner {
 public:
  Scanner(std::string_view text, std::vector<Bytes>* blobs)
      : text_(text), blobs_(blobs), taken_(blobs ? blobs->size() : 0, false) {}

  void skip_ws() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\n' || text_[pos_] == '\r' || text_[pos_] == '\t'))
      ++pos_;
  }
  bool at_end() const { return pos_ >= text_.size(); }
  // Returning a zero character at the end lets callers compare without a bounds check of their
  // own.
  char peek() const { return at_end() ? '\0' : text_[pos_]; }
  void expect(char c) {
    skip_ws();
    if (peek() != c) fail(fmt::format("expected '{}'", c));
    ++pos_;
  }
  bool consume(char c) {
    skip_ws();
    if (peek() != c) return false;
    ++pos_;
    return true;
  }

  // One JSON string, escapes resolved by the JSON reader.
  std::string string_token() {
    skip_ws();
    std::size_t start = pos_;
    if (peek() != '"') fail("expected a string key");
    ++pos_;
    bool escaped = false;
    while (pos_ < text_.size() && !(text_[pos_] == '"' && !escaped)) {
      // A backslash escapes the next character only if it is not itself escaped, so a key ending
      // in two backslashes still closes at the following quote.
      escaped = !escaped && text_[pos_] == '\\';
      ++pos_;
    }
    if (at_end()) fail("unterminated string");
    ++pos_;
    std::string_view raw = text_.substr(start, pos_ - start);
    if (raw.find('\\') == std::string_view::npos) return std::string(raw.substr(1, raw.size() - 2));
    return nlohmann::json::parse(raw).get<std::string>();
  }

  // Any JSON value; a plain array of integers 0..255 becomes a byte buffer on the fast path.
  ArgumentObject::Value value() {
    skip_ws();
    if (peek() == '[' || peek() == '{') {
      std::size_t start = pos_;
      // The fast paths may stop anywhere when they give up, so the cursor is put back before the
      // JSON reader gets the value.
      if (auto bytes = peek() == '[' ? try_byte_array() : try_tagged_bytes()) return std::move(*bytes);
      pos_ = start;
    }
    std::size_t start = pos_;
    skip_value();
    // A key given twice in any object of the value makes the whole value unreadable, as the
    // records' readers would see only the last one.
    std::vector<std::vector<std::string>> keys_of_open_objects;
    // Each open object has its own key list, so {"a":{"a":1}} is accepted while {"a":1,"a":2} is
    // not. Only the first repeated key is kept for the message.
    std::optional<std::string> duplicate;
    auto value = nlohmann::json::parse(
        text_.substr(start, pos_ - start), [&](int, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
          using Event = nlohmann::json::parse_event_t;
          if (event == Event::object_start) {
            keys_of_open_objects.emplace_back();
          } else if (event == Event::object_end) {
            keys_of_open_objects.pop_back();
          } else if (event == Event::key && !duplicate) {
            auto& keys = keys_of_open_objects.back();
            const auto& key = parsed.get_ref<const std::string&>();
            if (std::find(keys.begin(), keys.end(), key) != keys.end()) duplicate = key;
            keys.push_back(key);
          }
          // True keeps the parsed element; the callback only watches.
          return true;
        });
    // Returned rather than thrown, so the other arguments stay usable and the error appears when
    // as_json is asked for this one.
    if (duplicate) return ArgumentObject::Unreadable{fmt::format("duplicate field `{}`", *duplicate)};
    return value;
  }

  [[noreturn]] void fail(const std::string& what) const {
    throw std::invalid_argument(fmt::format("syntax error at byte {}: {}", pos_, what));
  }

 private:
  // {"$bytes":"<base64>"} decoded straight from the text, or {"$blob": i} taken from the blobs
  // beside it; anything else is left to the JSON reader, which reports it in its own words.
  std::optional<Bytes> try_tagged_bytes() {
    ++pos_;  // '{'
    skip_ws();
    // Without blobs beside the text, a "$blob" object is ordinary JSON.
    if (blobs_ && text_.substr(pos_).starts_with(kBlobKey)) return try_blob_reference();
    const std::string_view key = "\"$bytes\"";
    if (text_.substr(pos_, key.size()) != key) return std::nullopt;
    pos_ += key.size();
    skip_ws();
    if (peek() != ':') return std::nullopt;
    ++pos_;
    skip_ws();
    if (peek() != '"') return std::nullopt;
    const std::size_t start = ++pos_;
    const std::size_t close = text_.find('"', start);
    if (close == std::string_view::npos) return std::nullopt;
    pos_ = close + 1;
    skip_ws();
    if (peek() != '}') return std::nullopt;
    ++pos_;
    // Bad base64 also yields nothing here; the object then goes through the JSON reader and
    // decode_byte_array reports it.
    return decode_base64(text_.substr(start, close - start));
  }

  std::optional<Bytes> try_blob_reference() {
    pos_ += kBlobKey.size();
    skip_ws();
    if (peek() != ':') return std::nullopt;
    ++pos_;
    skip_ws();
    // At most nine digits are read, which keeps the index below 1,000,000,000 and free of
    // overflow. A tenth digit fails the check for the closing brace.
    std::size_t index = 0;
    const std::size_t digits = pos_;
    while (peek() >= '0' && peek() <= '9' && pos_ - digits < 9) index = index * 10 + static_cast<std::size_t>(text_[pos_++] - '0');
    if (pos_ == digits) return std::nullopt;
    skip_ws();
    if (peek() != '}') return std::nullopt;
    ++pos_;
    // Each blob can be handed out once, since it is moved away. A repeated or out-of-range index
    // leaves the value as a plain JSON object.
    if (index >= blobs_->size() || taken_[index]) return std::nullopt;
    taken_[index] = true;
    return std::move((*blobs_)[index]);
  }

  std::optional<Bytes> try_byte_array() {
    ++pos_;  // '['
    const char* p = text_.data() + pos_;
    const char* end = text_.data() + text_.size();
    // Size the buffer once: a byte array has one more element than commas before its ']'.
    const char* close = static_cast<const char*>(std::memchr(p, ']', static_cast<std::size_t>(end - p)));
    if (!close) return std::nullopt;
    // "[1, 2,3]" has two commas before the bracket, so three bytes are reserved. A bracket inside
    // a string or nested array does no harm, because the first character that is not a digit ends
    // the attempt.
    Bytes bytes(static_cast<std::size_t>(std::count(p, close, ',')) + 1);
    std::size_t n = 0;
    auto ws = [&] {
      while (p < close && (*p == ' ' || *p == '\n' || *p == '\r' || *p == '\t')) ++p;
    };
    ws();
    // An empty array was sized as one element, so it is cleared.
    if (p == close) {
      bytes.clear();
      pos_ = static_cast<std::size_t>(close + 1 - text_.data());
      return bytes;
    }
    for (;;) {
      // Also catches a trailing comma: after "[1," the cursor already stands on the bracket.
      if (p >= close || *p < '0' || *p > '9') return std::nullopt;
      unsigned v = static_cast<unsigned>(*p++ - '0');
      if (v == 0 && p < close && *p >= '0' && *p <= '9') return std::nullopt;  // leading zero: not JSON
      while (p < close && *p >= '0' && *p <= '9') {
        v = v * 10 + static_cast<unsigned>(*p++ - '0');
        // Checking after each digit keeps v small however long the number is: 300 stops here at
        // its third digit.
        if (v > 255) return std::nullopt;
      }
      if (n == bytes.size()) return std::nullopt;
      bytes[n++] = static_cast<std::uint8_t>(v);
      ws();
      if (p == close) break;
      if (*p != ',') return std::nullopt;  // '.', 'e', '-' or anything else: leave it to the JSON reader
      ++p;
      ws();
    }
    if (n != bytes.size()) return std::nullopt;
    pos_ = static_cast<std::size_t>(close + 1 - text_.data());
    return bytes;
  }

  // Moves past one value without interpreting it; the JSON reader checks the slice afterwards.
  void skip_value() {
    int depth = 0;
    bool in_string = false, escaped = false;
    std::size_t start = pos_;
    for (; pos_ < text_.size(); ++pos_) {
      char c = text_[pos_];
      if (in_string) {
        if (escaped) escaped = false;
        else if (c == '\\') escaped = true;
        else if (c == '"') in_string = false;
        continue;
      }
      if (c == '"') in_string = true;
      else if (c == '[' || c == '{') ++depth;
      else if (c == ']' || c == '}') {
        // This bracket closes the enclosing object, as in the "}" after {"a":5, and is left for
        // the caller to consume.
        if (depth == 0) break;
        if (--depth == 0) {
          ++pos_;
          break;
        }
      } else if (c == ',' && depth == 0) break;
    }
    while (pos_ > start && (text_[pos_ - 1] == ' ' || text_[pos_ - 1] == '\n' || text_[pos_ - 1] == '\r' || text_[pos_ - 1] == '\t'))
      --pos_;
  }

  static constexpr std::string_view kBlobKey = "\"$blob\"";

  std::string_view text_;
  std::vector<Bytes>* blobs_;
  std::vector<bool> taken_;
  std::size_t pos_ = 0;
};

}  // namespace

// Empty text and valid JSON that is not an object both return with is_object_ unset. Syntax errors
// leave as std::invalid_argument, whether they come from the scanner or the JSON library.
ArgumentObject ArgumentObject::parse(std::string_view text, std::vector<Bytes>* blobs) {
  ArgumentObject object;
  Scanner scan(text, blobs);
  scan.skip_ws();
  if (scan.at_end()) return object;  // no arguments at all
  if (scan.peek() != '{') {
    // A valid non-object counts as "no object"; invalid text is reported with the reader's words.
    try {
      auto ignored = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& e) {
      throw std::invalid_argument(e.what());
    }
    return object;
  }
  try {
    scan.expect('{');
    object.is_object_ = true;
    if (!scan.consume('}')) {
      do {
        std::string key = scan.string_token();
        scan.expect(':');
        // A key repeated at this level takes its last value.
        object.values_.insert_or_assign(std::move(key), scan.value());
      } while (scan.consume(','));
      scan.expect('}');
    }
    scan.skip_ws();
    if (!scan.at_end()) scan.fail("unexpected text after the object");
  } catch (const nlohmann::json::exception& e) {
    throw std::invalid_argument(e.what());
  }
  return object;
}

// The pointer leads into the object's own storage, so as_json can replace the value in place.
ArgumentObject::Value* ArgumentObject::find(std::string_view key) {
  auto it = values_.find(key);
  return it == values_.end() ? nullptr : &it->second;
}

ArgumentObject::Value* Params::lookup(std::string_view key) {
  // A raw byte payload has no keys, so asking for any key is an error.
  if (auto* bytes = std::get_if<Bytes>(&call_.payload)) {
    (void)bytes;
    throw ParamError(bytes_payload_text(key, call_.name));
  }
  // The result is kept for later lookups. If parsing throws, nothing is stored and the next lookup
  // tries again with its own key in the message.
  if (!arguments_) {
    try {
      if (auto* with_blobs = std::get_if<BlobArguments>(&call_.payload)) {
        arguments_ = ArgumentObject::parse(with_blobs->json, &with_blobs->blobs);
      } else {
        arguments_ = ArgumentObject::parse(std::get<std::string>(call_.payload));
      }
    } catch (const std::exception& e) {
      throw ParamError(invalid_argument_text(key, call_.name, e.what()));
    }
  }
  if (!arguments_->is_object()) return nullptr;
  return arguments_->find(key);
}

// Byte buffers and unreadable values do not count as null, so a repeated field is not mistaken for
// an absent one.
bool Params::is_null(const ArgumentObject::Value& value) {
  auto* json = std::get_if<nlohmann::json>(&value);
  return json && json->is_null();
}

const nlohmann::json& Params::as_json(ArgumentObject::Value& value) {
  if (auto* unreadable = std::get_if<ArgumentObject::Unreadable>(&value)) throw std::invalid_argument(unreadable->reason);
  if (auto* bytes = std::get_if<Bytes>(&value)) {
    // Asked as something other than bytes: give the reader the array it was sent.
    nlohmann::json array = nlohmann::json::array();
    for (auto b : *bytes) array.push_back(b);
    // Overwrites the stored buffer, so earlier references to its bytes become invalid. The
    // elements are unsigned numbers, which decode_byte_array accepts if bytes are wanted later.
    value = std::move(array);
  }
  return std::get<nlohmann::json>(value);
}

std::string Params::describe(const nlohmann::json& json) {
  std::string text = json.dump();
  // Cuts to 37 bytes plus three dots, 40 in total.
  if (text.size() > 40) text = text.substr(0, 37) + "...";
  return fmt::format("{} `{}`", json.type_name(), text);
}

// The unsigned test must come first, because is_number_integer is also true for unsigned values. A
// number written as 1.0 counts as a float and is refused.
std::uint64_t Params::decode_u64(const nlohmann::json& json) {
  if (json.is_number_unsigned()) return json.get<std::uint64_t>();
  if (json.is_number_integer()) throw std::invalid_argument("expected an unsigned integer, found negative " + describe(json));
  if (json.is_number_float()) throw std::invalid_argument("expected an unsigned integer, found fractional " + describe(json));
  throw std::invalid_argument("expected an unsigned integer, found " + describe(json));
}

// Handles what the scanner's fast paths declined, such as a tag key written with escapes.
Bytes Params::decode_byte_array(const nlohmann::json& json) {
  if (json.is_object() && json.size() == 1 && json.contains(kBytesTag)) {
    const auto& text = json.at(std::string(kBytesTag));
    if (!text.is_string()) throw std::invalid_argument("expected base64 text in `$bytes`, found " + describe(text));
    auto bytes = decode_base64(text.get_ref<const std::string&>());
    if (!bytes) throw std::invalid_argument("`$bytes` is not valid base64");
    return std::move(*bytes);
  }
  if (!json.is_array()) throw std::invalid_argument("expected an array of bytes, found " + describe(json));
  Bytes bytes;
  bytes.reserve(json.size());
  for (const auto& item : json) {
    // The range is checked before the cast, which would turn 256 into 0.
    if (!item.is_number_unsigned() || item.get<std::uint64_t>() > 255)
      throw std::invalid_argument("expected a byte 0..255, found " + describe(item));
    bytes.push_back(static_cast<std::uint8_t>(item.get<std::uint64_t>()));
  }
  return bytes;
}

void reply_null(CommandCall& call) { call.reply.send(CommandReply::json("null")); }
void reply_error(CommandCall& call, std::string text) { call.reply.send(CommandReply::error(std::move(text))); }
void reply_bytes(CommandCall& call, Bytes bytes) { call.reply.send(CommandReply::binary(std::move(bytes))); }
void reply_string(CommandCall& call, std::string_view text) {
  // Dumping through the JSON library adds the quotes and escapes that the text needs.
  call.reply.send(CommandReply::json(nlohmann::json(text).dump()));
}

std::string unknown_command_text(std::string_view command) { return fmt::format("Command {} not found", command); }
std::string missing_state_text(std::string_view param, std::string_view command) {
  return fmt::format("state not managed for parameter `{}` of command `{}`", param, command);
}
std::string missing_key_text(std::string_view key, std::string_view command) {
  // The key and the command each appear twice, so the arguments are repeated in the order of the
  // placeholders.
  return fmt::format("invalid args `{}` for command `{}`: command {} missing required key {}", key, command, command, key);
}
std::string invalid_argument_text(std::string_view key, std::string_view command, std::string_view detail) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, detail);
}
std::string bytes_payload_text(std::string_view key, std::string_view command) {
  return fmt::format("invalid args `{}` for command `{}`: command {} expected a value for key {} but the call carried a bytes payload",
                     key, command, command, key);
}

}  // namespace pelko::platform
