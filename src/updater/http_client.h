#pragma once
// The updater's HTTP client: URL splitting, one GET with a time-out profile, the manifest read
// into memory and the executable streamed into the staged file.
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/durable_file.h"
#include "platform/sha256.h"
#include "platform/shell.h"

namespace pelko::updater {

struct ParsedUrl {
  std::string host;  // never empty
  std::string path;  // from the first "/" on, query included; "/" when the URL has none
  std::uint16_t port = 0;
  bool secure = false;  // https
};

// Splits "http[s]://host[:port][/path]" after trimming white space. Fails with "Unsupported URL
// scheme: {url}", "Invalid port in URL: {url}" or "Empty host in URL: {url}". Pure; safe on any
// bytes (texts that are not UTF-8 are taken as they are).
std::variant<ParsedUrl, std::string> parse_http_url(std::string_view url);

// Resolve, connect, send and receive limits of one request.
struct TimeoutProfile {
  std::chrono::milliseconds resolve, connect, send, receive;
};
inline constexpr TimeoutProfile kManifestTimeouts{std::chrono::milliseconds(3500), std::chrono::milliseconds(3500),
                                                  std::chrono::milliseconds(10000), std::chrono::milliseconds(6000)};
inline constexpr TimeoutProfile kDownloadTimeouts{std::chrono::milliseconds(5000), std::chrono::milliseconds(5000),
                                                  std::chrono::milliseconds(10000), std::chrono::milliseconds(30000)};

inline constexpr std::size_t kChunkSize = 32 * 1024;
// Beyond this a manifest is refused rather than collected.
inline constexpr std::size_t kManifestLimit = 64 * 1024;

// Which URLs the client accepts. Release builds take https only; a test build may also reach
// plain http on 127.0.0.1.
struct TransportPolicy {
  bool allow_loopback_http = false;
};

// "PelkoUpdater/0.2.3".
std::string user_agent();

// A sink error text ends the transfer with that text.
using ChunkSink = std::function<std::optional<std::string>(std::span<const std::uint8_t> chunk, std::uint64_t received,
                                                           std::uint64_t content_length)>;

// One GET; only a 200 body reaches the sink. None on success, else the error text.
std::optional<std::string> http_get(std::string_view url, const TimeoutProfile& profile, const ChunkSink& sink,
                                    const TransportPolicy& policy);

struct ManifestTooLarge {};
// The manifest body (manifest profile), or the error text, or ManifestTooLarge past kManifestLimit.
std::variant<std::vector<std::uint8_t>, std::string, ManifestTooLarge> http_get_bytes(std::string_view url,
                                                                                       const TransportPolicy& policy);

// The state of one download: the first bytes (the executable's magic), the running digest, the
// staged file, and the last progress percent sent.
struct DownloadSink {
  std::array<std::uint8_t, 4> first_bytes{};
  std::size_t first_count = 0;
  platform::Sha256 digest;
  platform::DurableFile* file = nullptr;
  std::uint8_t last_percent = 0;
  platform::AppHandle app;
  std::string version;
};

// What the download does with one chunk: keep the first bytes, hash, write, report progress.
std::optional<std::string> handle_download_chunk(DownloadSink& sink, std::span<const std::uint8_t> chunk,
                                                 std::uint64_t received, std::uint64_t content_length);

// Streams url into sink.file (download profile). None on success, else the error text.
std::optional<std::string> http_get_download(std::string_view url, DownloadSink& sink, const TransportPolicy& policy);

}  // namespace pelko::updater
