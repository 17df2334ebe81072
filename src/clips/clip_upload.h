#pragma once
// Clip upload to public file hosts: curl, run once per host in a fixed order, sends the file and
// the first host that answers with a link wins.
#include <cstdint>
#include <filesystem>
#include <span>
#include <stdexcept>
#include <string>

#include "clips/clip_names.h"
#include "platform/program_runner.h"

namespace pelko::clips {

// Where the three services live ("host" or "host:port"). The command always uses the public
// hosts; only tests point them elsewhere.
struct UploadHosts {
  std::string catbox = "catbox.moe";
  std::string litterbox = "litterbox.catbox.moe";
  std::string uguu = "uguu.se";
};

// Files up to this size are offered to Catbox and Uguu respectively; Litterbox takes any size.
inline constexpr std::uint64_t kCatboxMaxBytes = 204'472'320;
inline constexpr std::uint64_t kUguuMaxBytes = 131'072'000;

// The form field value that sends a file under its own name: the path in double quotes with
// "\" and """ escaped, so ";", "," and quotes in it stay part of the name.
std::string curl_file_field(const std::string& field, const std::string& path);

// Uploads the clip and returns its link. A path outside the clip folders is not found, as
// one the program could not reach. Throws ClipError with the page's text.
std::string upload_clip_for_sharing(const std::string& path, std::span<const std::filesystem::path> clip_folders,
                                    const UploadHosts& hosts = {},
                                    platform::ProgramRunner& runner = platform::system_program_runner());

}  // namespace pelko::clips
