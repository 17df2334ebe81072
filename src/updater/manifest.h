#pragma once
// The update manifest ("/updates/latest.json") and version comparison.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace pelko::updater {

struct UpdateManifest {
  std::string version;     // required
  std::string notes;       // read, not used
  std::string exe_url;     // blank: nothing offered
  std::string exe_sha256;  // hexadecimal digest of the executable
};

// Reads a manifest body: an optional UTF-8 byte-order mark, then exactly one JSON value (white
// space may follow), an object with the four keys (others ignored, none twice, every value a
// string; "version" required) or an array of up to four strings in that order. Returns the
// manifest or the reader's description of the fault. Pure; safe on any bytes.
std::variant<UpdateManifest, std::string> read_update_manifest(std::span<const std::uint8_t> body);

using VersionTriple = std::array<std::uint64_t, 3>;

// (major, minor, patch) of a version text: trimmed, leading "v"/"V" removed, cut at the first
// "-" or "+", split at "."; a piece that is missing or not a 64-bit decimal number reads as 0.
VersionTriple parse_version_triple(std::string_view text);

// Whether a version text names a version newer than the running one.
bool is_newer_than_current(std::string_view version);

}  // namespace pelko::updater
