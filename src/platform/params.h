#pragma once
// Reading a command's parameters from its call, in the order the command declares them.
// The first parameter that cannot be read throws ParamError; the dispatcher turns that into
// the failure reply and the command's body never runs.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "platform/shell.h"

namespace pelko::platform {

class ParamError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The top-level object of a call's JSON text. Byte arguments, sent either as an array of small
// integers or in the compact form {"$bytes":"<base64>"}, are decoded straight into byte buffers
// while the text is scanned, so a font of tens of megabytes never becomes a tree of JSON values.
// The page bridge sends its bytes beside the text (BlobArguments), referenced as {"$blob": i}.
class ArgumentObject {
 public:
  // A value that is valid JSON but cannot be read as anything (an object that names a key
  // twice); reading it fails with `reason`.
  struct Unreadable {
    std::string reason;
  };
  using Value = std::variant<nlohmann::json, Bytes, Unreadable>;
  // Throws std::invalid_argument with the reader's description when the text is not valid JSON.
  // With blobs, each {"$blob": i} in the text takes blobs[i] (moved out; a second reference to
  // the same blob, or one past the end, stays an ordinary JSON object).
  static ArgumentObject parse(std::string_view text, std::vector<Bytes>* blobs = nullptr);

  bool is_object() const { return is_object_; }
  // nullptr when the key is absent.
  Value* find(std::string_view key);

 private:
  bool is_object_ = false;
  std::map<std::string, Value, std::less<>> values_;
};

class Params {
 public:
  explicit Params(CommandCall& call) : call_(call) {}

  const AppHandle& app() const { return call_.app; }

  template <class T>
  std::shared_ptr<T> state(std::string_view param) {
    auto state = call_.app.try_state<T>();
    if (!state) throw ParamError(missing_state_text(param, call_.name));
    return state;
  }

  template <class T>
  T required(std::string_view key) {
    auto value = optional<T>(key, /*required=*/true);
    return std::move(*value);
  }

  template <class T>
  std::optional<T> optional(std::string_view key) {
    return optional<T>(key, /*required=*/false);
  }

 private:
  template <class T>
  std::optional<T> optional(std::string_view key, bool required) {
    ArgumentObject::Value* value = lookup(key);
    if (!value || is_null(*value)) {
      if (required) throw ParamError(missing_key_text(key, call_.name));
      return std::nullopt;
    }
    try {
      return decode<T>(*value);
    } catch (const std::exception& e) {
      throw ParamError(invalid_argument_text(key, call_.name, e.what()));
    }
  }

  template <class T>
  static T decode(ArgumentObject::Value& value) {
    if (auto* unreadable = std::get_if<ArgumentObject::Unreadable>(&value)) throw std::invalid_argument(unreadable->reason);
    if constexpr (std::is_same_v<T, Bytes>) {
      if (auto* bytes = std::get_if<Bytes>(&value)) return std::move(*bytes);
      return decode_byte_array(std::get<nlohmann::json>(value));
    } else {
      const nlohmann::json& json = as_json(value);
      if constexpr (std::is_same_v<T, std::uint64_t>) {
        return decode_u64(json);
      } else if constexpr (std::is_same_v<T, double>) {
        if (!json.is_number()) throw std::invalid_argument("expected a number, found " + describe(json));
        return json.get<double>();
      } else if constexpr (std::is_same_v<T, bool>) {
        if (!json.is_boolean()) throw std::invalid_argument("expected a boolean, found " + describe(json));
        return json.get<bool>();
      } else if constexpr (std::is_same_v<T, std::string>) {
        if (!json.is_string()) throw std::invalid_argument("expected a string, found " + describe(json));
        return json.get<std::string>();
      } else {
        return json.get<T>();
      }
    }
  }

  ArgumentObject::Value* lookup(std::string_view key);
  static bool is_null(const ArgumentObject::Value& value);
  static const nlohmann::json& as_json(ArgumentObject::Value& value);
  static std::uint64_t decode_u64(const nlohmann::json& json);
  static Bytes decode_byte_array(const nlohmann::json& json);
  static std::string describe(const nlohmann::json& json);

  CommandCall& call_;
  std::optional<ArgumentObject> arguments_;
  std::string parse_error_;
};

// Reply helpers for command handlers.
void reply_null(CommandCall& call);
void reply_error(CommandCall& call, std::string text);
void reply_bytes(CommandCall& call, Bytes bytes);
// Records are written through ordered_json so their keys keep declaration order.
template <class T>
void reply_json(CommandCall& call, const T& value) {
  if constexpr (std::is_same_v<T, nlohmann::json> || std::is_same_v<T, nlohmann::ordered_json>) {
    call.reply.send(CommandReply::json(value.dump()));
  } else {
    nlohmann::ordered_json json = value;
    call.reply.send(CommandReply::json(json.dump()));
  }
}
void reply_string(CommandCall& call, std::string_view text);

}  // namespace pelko::platform
