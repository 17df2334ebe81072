/*
 * Sends one clip to a public host by running curl and returns the link found in its output. The
 * path has to pass the checks on existence, folder, extension and file kind before curl runs. The
 * hosts form a table of rows, some dropped by size, and the rest are tried in turn until link_from
 * accepts a reply.
 */
#include "clips/clip_upload.h"

#include <nlohmann/json.hpp>

#include "clips/clip_folders.h"
#include "clips/clip_names.h"
#include "core/text.h"
#include "platform/file.h"

namespace pelko::clips {
namespace {

constexpr const char* kUploadFailedText = "Upload failed \u2014 check your internet connection and try again";
constexpr const char* kClipDeletedText = "Upload failed \u2014 the clip was deleted during the upload";

enum class Reply { PlainLink, UguuJson };

struct Row {
  std::string endpoint;
  std::string timeout;
  std::vector<std::string> fields;
  Reply reply;
};

// None makes the caller try the next host, so an error sentence sent in place of a link is not
// returned as one.
std::optional<std::string> link_from(const platform::ProgramResult& result, Reply reply) {
  if (!result.succeeded()) return std::nullopt;
  if (reply == Reply::PlainLink) {
    const std::string text(core::trim_white_space(core::lossy_utf8(result.output)));
    if (text.size() >= 8 && text.starts_with("https://")) return text;
    return std::nullopt;
  }
  const auto json = nlohmann::json::parse(result.output, nullptr, /*allow_exceptions=*/false);
  if (json.is_discarded()) return std::nullopt;
  // Testing the whole path at once means a reply with no files, or an empty list, gives none
  // instead of throwing.
  const nlohmann::json::json_pointer at("/files/0/url");
  if (!json.contains(at)) return std::nullopt;
  const auto& url = json.at(at);
  if (!url.is_string() || !url.get_ref<const std::string&>().starts_with("https://")) return std::nullopt;
  return url.get<std::string>();
}

}  // namespace

// For field f, the path a"b.mp4 becomes f=@"a\"b.mp4".
std::string curl_file_field(const std::string& field, const std::string& path) {
  std::string quoted;
  for (char c : path) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return field + "=@\"" + quoted + "\"";
}

std::string upload_clip_for_sharing(const std::string& raw_path, std::span<const std::filesystem::path> clip_folders,
                                    const UploadHosts& hosts, platform::ProgramRunner& runner) {
  const std::string path(core::trim_white_space(raw_path));
  if (!platform::file_info(path)) throw ClipError("Clip file not found on disk");
  if (!is_in_clip_folders(path, clip_folders)) {
    throw ClipError("Upload failed \u2014 " + std::string(kNotInClipFolderText));
  }
  const auto ext = file_extension(path);
  // Setting bit 0x20 lowers an ASCII letter, so MP4 and mp4 both pass; the length test keeps the
  // indexes in range.
  if (!ext || ext->size() != 3 || !(((*ext)[0] | 0x20) == 'm' && ((*ext)[1] | 0x20) == 'p' && (*ext)[2] == '4')) {
    throw ClipError("Only .mp4 clips can be uploaded");
  }
  // If the clip has vanished since the first lookup, its size counts as 0 and no host is ruled
  // out; the lookup after a failed run then reports the deletion.
  const auto info = platform::file_info(path);
  // A folder has nothing to send: no host can take it (curl here would send it as an empty file).
  if (info && !info->regular) throw ClipError(kUploadFailedText);
  const std::uint64_t size = info ? info->size : 0;

  // A clip of 150,000,000 bytes skips the third row. Timeouts are seconds per curl run, so three
  // hosts can take up to 180 + 240 + 180 = 600.
  const std::vector<std::pair<bool, Row>> rows = {
      {size <= kCatboxMaxBytes,
       {"https://" + hosts.catbox + "/user/api.php", "180",
        {"reqtype=fileupload", curl_file_field("fileToUpload", path)}, Reply::PlainLink}},
      {true,
       {"https://" + hosts.litterbox + "/resources/internals/api.php", "240",
        {"reqtype=fileupload", "time=72h", curl_file_field("fileToUpload", path)}, Reply::PlainLink}},
      {size <= kUguuMaxBytes,
       {"https://" + hosts.uguu + "/upload", "180", {curl_file_field("files[]", path)}, Reply::UguuJson}},
  };
  for (const auto& [offered, row] : rows) {
    if (!offered) continue;
    // "-q" first: no ~/.curlrc can add to or change the request.
    std::vector<std::string> args = {"-q", "-sS", "--fail", "--max-time", row.timeout};
    for (const std::string& field : row.fields) {
      args.push_back("-F");
      args.push_back(field);
    }
    args.push_back(row.endpoint);
    if (auto link = link_from(runner.run("curl", args), row.reply)) return *link;
    // A clip deleted meanwhile can reach no host: that is the reason, not the connection.
    if (!platform::file_info(path)) throw ClipError(kClipDeletedText);
  }
  throw ClipError(kUploadFailedText);
}

}  // namespace pelko::clips
