#pragma once
// URLs of the local-file scheme: "pelko-file://localhost/" followed by the absolute path with
// every byte outside the unreserved set percent-encoded ("/" included). The page side builds
// them (convertFileSrc in bridge.js); the shell reads them back here.
#include <optional>
#include <string>
#include <string_view>

namespace pelko::platform::gtk {

inline constexpr std::string_view kLocalFileScheme = "pelko-file";
inline constexpr std::string_view kLocalFilePrefix = "pelko-file://localhost/";

// The absolute path named by a local-file URL (query and fragment ignored), or nullopt for a
// URL of another form, a bad escape, a NUL byte or a path that is not absolute.
std::optional<std::string> local_file_path(std::string_view url);

// The text of a refusal for a URL that names no allowed path.
std::string path_not_allowed_text(std::string_view path);

}  // namespace pelko::platform::gtk
