#pragma once
// The local social backend's program (backend/local/, bundled into one script), carried inside
// the executable and written beside it as a companion file, so that installing, updating or
// moving the executable always brings the backend that belongs to it.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace pelko::social {

inline constexpr std::string_view kBackendScriptName = "pelko-social-backend.js";

// The script's text.
std::string_view backend_script();

// Makes `folder`/kBackendScriptName hold the script, unless it already does. The file is written
// beside its final name and renamed over it, so a reader never sees half of it. None on
// success, else what failed.
std::optional<std::string> write_backend_script(const std::filesystem::path& folder);

}  // namespace pelko::social
