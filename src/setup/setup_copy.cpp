/*
 * Stores the setup text, reads it back and keeps damaged texts aside. Writing and reading apply
 * the same test, valid UTF-8 with a JSON object at the top, so a text accepted for writing is also
 * accepted when read back unchanged. A write reports a refusal by throwing, while a read puts a
 * ClipError from reading or setting aside into the result's error.
 */
#include "setup/setup_copy.h"

#include <span>

#include "clips/clip_files.h"
#include "clips/clip_names.h"
#include "core/text.h"
#include "platform/file.h"

namespace pelko::setup {
namespace fs = std::filesystem;
namespace {

// A view only: the text must outlive the span.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// With exceptions off, malformed text parses to a discarded value, which is no object; so "{",
// "[1]" and empty text all give false.
bool is_json_object(std::string_view text) {
  const auto value = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  return value.is_object();
}

// A folder that already exists is no error.
void make_folder(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) throw clips::ClipError(clips::os_error_text(ec));
}

}  // namespace

fs::path setup_copy_file() { return clips::local_data_folder() / "setup.json"; }

fs::path unreadable_setup_folder() { return clips::local_data_folder() / "unreadable-setup"; }

void write_setup_copy(std::string_view text) {
  // Checked before any folder or file is touched.
  if (!core::is_valid_utf8(text) || !is_json_object(text)) {
    throw clips::ClipError("The copy of the setup is not a JSON object; the earlier copy stays");
  }
  const fs::path file = setup_copy_file();
  make_folder(file.parent_path());
  clips::write_file_safely(file.parent_path(), file.filename().string(), bytes_of(text),
                           clips::Publish::ReplaceAtomically);
}

void to_json(nlohmann::ordered_json& j, const SetupCopy& copy) {
  j = nlohmann::ordered_json{{"file", copy.file}};
  // An error wins over text, so the page gets one of the two keys, never both.
  if (copy.error) {
    j["error"] = *copy.error;
  } else {
    j["text"] = copy.text ? nlohmann::ordered_json(*copy.text) : nlohmann::ordered_json(nullptr);
  }
}

SetupCopy read_setup_copy(std::uint64_t unix_ms) {
  const fs::path file = setup_copy_file();
  SetupCopy copy{clips::path_text(file), {}, {}};
  // No file is a normal state, not an error: text and error both stay empty.
  if (!platform::file_info(file)) return copy;
  std::string bytes;
  try {
    bytes = clips::read_whole_file(file);
  } catch (const clips::ClipError& e) {
    // There are no bytes to set aside here, so only the reason is reported.
    copy.error = e.what();
    return copy;
  }
  if (core::is_valid_utf8(bytes) && is_json_object(bytes)) {
    copy.text = std::move(bytes);
    return copy;
  }
  std::string error = "it is not a copy of the setup that can be read";
  try {
    // The damaged file itself stays in place, so reading it again later sets aside another file
    // under a new time.
    error += "; it was kept as " + clips::path_text(set_aside_unreadable("setup", bytes, "json", unix_ms));
  } catch (const clips::ClipError& e) {
    error += std::string("; it could not be kept aside: ") + e.what();
  }
  copy.error = std::move(error);
  return copy;
}

fs::path set_aside_unreadable(std::string_view name, std::string_view bytes, std::string_view extension,
                              std::uint64_t unix_ms) {
  std::string stem = clips::sanitize_file_stem(name);
  if (stem.empty()) stem = "setup";
  const fs::path folder = unreadable_setup_folder();
  make_folder(folder);
  const std::string file_name = stem + "-" + std::to_string(unix_ms) + "." + std::string(extension);
  // The returned path is the one to report, since a taken name makes it differ from file_name.
  return clips::write_file_safely(folder, file_name, bytes_of(bytes), clips::Publish::NeverReplace);
}

}  // namespace pelko::setup
