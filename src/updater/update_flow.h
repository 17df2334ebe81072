#pragma once
// The self-update: fetch the manifest, compare versions, download the offered executable beside
// the running one, verify it, swap it in and start it. Never fails as a call: every outcome is
// a status in the result, a log line and a progress event.
#include <filesystem>
#include <optional>
#include <string>

#include "platform/process.h"
#include "platform/shell.h"
#include "updater/http_client.h"

namespace pelko::updater {

struct UpdateCheckResult {
  bool updated = false;
  std::string current_version;
  std::string latest_version;
  // "offline", "manifest_error", "up_to_date", "path_error", "write_error", "download_error",
  // "hash_mismatch", "rename_error", "swap_error" or "updated".
  std::string status;
};
void to_json(nlohmann::ordered_json& json, const UpdateCheckResult& result);

// Where updates come from: a build setting (see update_endpoint.h).
struct UpdateEndpoint {
  std::string host;          // shown on the splash; empty: no update server
  std::string manifest_url;  // empty: no update server, the check ends "offline" at once
  TransportPolicy policy;
};

// Runs the whole flow for the executable at `executable` (none: its path is unknown), emitting
// progress through app and starting the new executable through starter.
UpdateCheckResult check_and_apply_update(const platform::AppHandle& app, const UpdateEndpoint& endpoint,
                                         const std::optional<std::filesystem::path>& executable,
                                         platform::ProcessStarter& starter);

// Whether an expected digest is usable: 64 hexadecimal digits after trimming.
bool is_sha256_hex(std::string_view digest);

}  // namespace pelko::updater
