// The update manifest as the update server sends it, and the version text it carries.
#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>

#include "check.h"
#include "updater/manifest.h"

using namespace pelko::updater;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto read = read_update_manifest(std::span<const std::uint8_t>(data, size));
  if (const auto* error = std::get_if<std::string>(&read)) {
    PELKO_FUZZ_CHECK(!error->empty(), "a refusal says why");
    return 0;
  }
  const auto& manifest = std::get<UpdateManifest>(read);
  parse_version_triple(manifest.version);
  is_newer_than_current(manifest.version);
  return 0;
}
