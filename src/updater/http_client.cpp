/*
 * Fetches update data over HTTP in two ways: small bodies into memory and large ones into a staged
 * file. Both go through http_get, which splits the URL, applies the transport policy, hands the
 * transfer to the platform layer and turns its failure kinds into error texts. The body arrives
 * chunk by chunk at a sink that may stop the transfer by returning a text. The download keeps its
 * state between chunks in a DownloadSink, so one such object belongs to one transfer.
 */
#include "updater/http_client.h"

#include <charconv>

#include "core/text.h"
#include "platform/http.h"
#include "updater/progress.h"
#include "updater/version.h"

namespace pelko::updater {

namespace {

// "+"? digits, at most 65535.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  // One leading plus is accepted, but a plus alone leaves an empty text and fails below.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Testing after each digit keeps the sum from overflowing: value is at most 65535 before a
    // step, so it reaches at most 655359. "70000" fails at its last digit.
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

std::chrono::milliseconds idle_limit(const TimeoutProfile& profile) {
  // The request is one small packet: its send limit is covered by the wait for the answer.
  return profile.receive;
}

}  // namespace

std::variant<ParsedUrl, std::string> parse_http_url(std::string_view input) {
  const std::string_view url = core::trim_white_space(input);
  ParsedUrl parsed;
  std::string_view rest;
  if (url.starts_with("https://")) {
    parsed.secure = true;
    rest = url.substr(8);
  } else if (url.starts_with("http://")) {
    rest = url.substr(7);
  } else {
    return "Unsupported URL scheme: " + std::string(url);
  }
  const auto slash = rest.find('/');
  const std::string_view authority = slash == std::string_view::npos ? rest : rest.substr(0, slash);
  parsed.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  const auto colon = authority.rfind(':');
  if (colon != std::string_view::npos) {
    // The port is read before the host is tested.
    const auto port = parse_port(authority.substr(colon + 1));
    if (!port) return "Invalid port in URL: " + std::string(url);
    parsed.port = *port;
    parsed.host = std::string(authority.substr(0, colon));
  } else {
    parsed.host = std::string(authority);
    parsed.port = parsed.secure ? 443 : 80;
  }
  if (parsed.host.empty()) return "Empty host in URL: " + std::string(url);
  return parsed;
}

std::string user_agent() { return "PelkoUpdater/" + std::string(kCurrentVersion); }

std::optional<std::string> http_get(std::string_view url, const TimeoutProfile& profile, const ChunkSink& sink,
                                    const TransportPolicy& policy) {
  auto parsed = parse_http_url(url);
  if (auto* error = std::get_if<std::string>(&parsed)) return *error;
  const auto& target = std::get<ParsedUrl>(parsed);
  const bool loopback_http = policy.allow_loopback_http && target.host == "127.0.0.1";
  if (!target.secure && !loopback_http) return "Unsupported URL scheme: " + std::string(core::trim_white_space(url));

  platform::HttpGetRequest request;
  // The URL as parsed; the host and port are joined back as written.
  request.url = std::string(target.secure ? "https://" : "http://") + target.host + ":" +
                std::to_string(target.port) + target.path;
  request.user_agent = user_agent();
  // The platform takes one limit for resolving and connecting together, so the two are added: 3500
  // + 3500 = 7000 ms for the manifest and 10000 ms for a download.
  request.timeouts = {profile.resolve + profile.connect, idle_limit(profile)};
  request.allow_plain_http = loopback_http;
  request.chunk_size = kChunkSize;
  std::uint64_t received = 0;
  const auto error = platform::http_get(
      request, [&](std::span<const std::uint8_t> chunk, std::uint64_t content_length) -> std::optional<std::string> {
        // Counted before the sink runs, so the total it sees includes the chunk in hand.
        received += chunk.size();
        return sink(chunk, received, content_length);
      });
  if (!error) return std::nullopt;
  // A Sink failure passes its detail through unchanged, so a disk error or a size refusal reaches
  // the caller in its own words.
  switch (error->kind) {
    case platform::HttpFailure::Setup:
      return "WinHttpOpen failed";
    case platform::HttpFailure::Unreachable:
      return "Failed to reach update server";
    case platform::HttpFailure::NoResponse:
      return "Update server did not respond";
    case platform::HttpFailure::Interrupted:
      return "Network interrupted while reading update";
    case platform::HttpFailure::Status:
      return "Update server returned HTTP " + std::to_string(error->status);
    case platform::HttpFailure::Sink:
      return error->detail;
  }
  return "Failed reading update payload";
}

std::variant<std::vector<std::uint8_t>, std::string, ManifestTooLarge> http_get_bytes(std::string_view url,
                                                                                       const TransportPolicy& policy) {
  std::vector<std::uint8_t> body;
  body.reserve(1024);
  bool too_large = false;
  auto error = http_get(
      url, kManifestTimeouts,
      [&](std::span<const std::uint8_t> chunk, std::uint64_t, std::uint64_t) -> std::optional<std::string> {
        // Tested before the insert, so body does not grow past the limit. Exactly 65536 bytes are
        // accepted; one more sets the flag and ends the transfer.
        if (body.size() + chunk.size() > kManifestLimit) {
          too_large = true;
          return "manifest larger than " + std::to_string(kManifestLimit) + " bytes";
        }
        body.insert(body.end(), chunk.begin(), chunk.end());
        return std::nullopt;
      },
      policy);
  // This comes before the error test because the sink's refusal also comes back as an error text,
  // and the caller must be able to tell the two apart.
  if (too_large) return ManifestTooLarge{};
  if (error) return std::move(*error);
  return body;
}

std::optional<std::string> handle_download_chunk(DownloadSink& sink, std::span<const std::uint8_t> chunk,
                                                 std::uint64_t received, std::uint64_t content_length) {
  // The first four bytes may be spread over several chunks. With chunks of 3 and then 10 bytes,
  // keep is 3, then 1, then 0 for whatever follows.
  const std::size_t keep = std::min(sink.first_bytes.size() - sink.first_count, chunk.size());
  std::copy_n(chunk.begin(), keep, sink.first_bytes.begin() + static_cast<std::ptrdiff_t>(sink.first_count));
  sink.first_count += keep;
  // The digest takes the chunk before the write, so after a disk error it covers bytes the file
  // may lack and the sink cannot be used to resume. sink.file must be set before the first chunk,
  // as it is used without a test.
  sink.digest.update(chunk);
  try {
    sink.file->write_all(chunk);
  } catch (const platform::FileError& e) {
    return "Disk write error: " + std::string(e.what());
  }
  const std::uint8_t percent = download_percent(received, content_length);
  // Progress goes out when the percentage changes, not for each chunk. last_percent starts at 0,
  // so a chunk that still counts as 0 percent sends nothing.
  if (percent == sink.last_percent) return std::nullopt;
  sink.last_percent = percent;
  const std::string detail = content_length > 0
                                 ? format_mb(received) + " / " + format_mb(content_length) + " MB"
                                 : format_mb(received) + " MB downloaded";
  emit_updater_progress(sink.app, "downloading", "Downloading Pelko v" + sink.version + "…", detail, percent);
  return std::nullopt;
}

std::optional<std::string> http_get_download(std::string_view url, DownloadSink& sink, const TransportPolicy& policy) {
  return http_get(
      url, kDownloadTimeouts,
      [&sink](std::span<const std::uint8_t> chunk, std::uint64_t received, std::uint64_t content_length) {
        return handle_download_chunk(sink, chunk, received, content_length);
      },
      policy);
}

}  // namespace pelko::updater
