/*
 * Reads a saved clip into memory and answers a page command with it. read_clip_bytes goes through
 * its checks in order and returns the text of the first that fails; only a file that passes them
 * all is read. read_clip_file_bytes runs that work through platform::run_blocking and turns the
 * outcome into a byte or error reply.
 */
#include "social/clip_bytes.h"

#include <filesystem>
#include <optional>

#include "clips/clip_folders.h"
#include "platform/file.h"
#include "platform/params.h"
#include "platform/runtime.h"

namespace pelko::social {
namespace {

// Case does not matter and only the last extension counts: "A.MP4" passes, "a.mp4.txt" does not.
// The cast to unsigned char is needed because std::tolower is undefined for negative values.
bool is_clip_extension(const std::filesystem::path& file) {
  std::string extension = file.extension().string();
  for (auto& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return extension == ".mp4" || extension == ".webm";
}

}  // namespace

std::variant<std::vector<std::uint8_t>, std::string> read_clip_bytes(const std::string& file_path,
                                                                     std::span<const std::filesystem::path> clip_folders) {
  if (!platform::file_info(file_path)) return "Clip file not found: " + file_path;
  // Optional so that the file opened inside this try outlives it, and an open failure gets its own
  // text.
  std::optional<platform::InputFile> file;
  try {
    file.emplace(platform::InputFile::open(file_path));
  } catch (const platform::FileError& error) {
    return "Failed reading clip bytes: " + std::string(error.what());
  }
  try {
    // The file that is open is the one checked and read: its real location must be a clip of a
    // clip folder, and so must the path as named (no link from outside into the clips).
    const auto location = file->location();
    if (location.empty() || !clips::is_in_clip_folders(location, clip_folders) ||
        !clips::is_in_clip_folders(file_path, clip_folders)) {
      return "Failed reading clip bytes: " + std::string(clips::kNotInClipFolderText);
    }
    // Tests the real location, not the path as sent, so a link named "a.mp4" to "notes.txt" is
    // refused.
    if (!is_clip_extension(location)) {
      return std::string("Failed reading clip bytes: the file is not a .mp4 or .webm clip");
    }
    const auto size = file->size();
    // Checked before the buffer is allocated; exactly 52,428,800 bytes still pass.
    if (size > kClipUploadLimit) return std::string("Clip exceeds 50 MB social upload limit. Trim it first.");
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
    try {
      // Cuts the buffer to the count read, in case the file became shorter after its size was
      // taken.
      bytes.resize(file->read_at(0, bytes));
    } catch (const platform::FileError& error) {
      return "Failed reading clip bytes: " + std::string(error.what());
    }
    return bytes;
  } catch (const platform::FileError& error) {
    return "Failed reading clip metadata: " + std::string(error.what());
  }
}

asio::awaitable<void> read_clip_file_bytes(platform::CommandCall& call) {
  platform::Params params(call);
  auto file_path = params.required<std::string>("filePath");
  // The folders are looked up here, so the job holds its own copies and does not touch call.
  auto job = [file_path = std::move(file_path), folders = clips::clip_folders(call.app)] {
    return read_clip_bytes(file_path, folders);
  };  // named: g++ 12
  try {
    auto result = co_await platform::run_blocking(std::move(job));
    if (auto* error = std::get_if<std::string>(&result)) {
      platform::reply_error(call, std::move(*error));
    } else {
      platform::reply_bytes(call, std::move(std::get<std::vector<std::uint8_t>>(result)));
    }
  } catch (const platform::JoinError& failure) {
    platform::reply_error(call, failure.what());
  }
}

}  // namespace pelko::social
