#include "updater/http_client.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/headless_shell.h"
#include "temp_dir.h"

namespace pelko::updater {
namespace {

TEST(ParseHttpUrl, SplitsHostPortPathAndScheme) {
  const struct {
    const char* url;
    const char* host;
    int port;
    const char* path;
    bool secure;
  } cases[] = {
      {"https://host/x.exe", "host", 443, "/x.exe", true},
      {"http://host", "host", 80, "/", false},
      {" \n https://host/a \t", "host", 443, "/a", true},
      {"http://host:8080/a?b=1", "host", 8080, "/a?b=1", false},
      {"http://host:+81/", "host", 81, "/", false},
      {"http://host:0/", "host", 0, "/", false},
      {"http://host:65535", "host", 65535, "/", false},
      {"https://h/a:b/c", "h", 443, "/a:b/c", true},
      {"https://user@host/p", "user@host", 443, "/p", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const auto parsed = parse_http_url(c.url);
    ASSERT_TRUE(std::holds_alternative<ParsedUrl>(parsed)) << std::get<std::string>(parsed);
    const auto& url = std::get<ParsedUrl>(parsed);
    EXPECT_EQ(url.host, c.host);
    EXPECT_EQ(url.port, c.port);
    EXPECT_EQ(url.path, c.path);
    EXPECT_EQ(url.secure, c.secure);
  }
}

TEST(ParseHttpUrl, RefusesWithTheTrimmedUrlInTheText) {
  const struct {
    const char* url;
    const char* error;
  } cases[] = {
      {"HTTPS://host/", "Unsupported URL scheme: HTTPS://host/"},
      {"  ftp://host/x ", "Unsupported URL scheme: ftp://host/x"},
      {"", "Unsupported URL scheme: "},
      {"http://:8080/a", "Empty host in URL: http://:8080/a"},
      {"http:///a", "Empty host in URL: http:///a"},
      {"http://:x/a", "Invalid port in URL: http://:x/a"},  // the port is read before the host
      {"http://host:/a", "Invalid port in URL: http://host:/a"},
      {"http://host:65536/a", "Invalid port in URL: http://host:65536/a"},
      {"http://host:+/a", "Invalid port in URL: http://host:+/a"},
      {"http://host:-1/a", "Invalid port in URL: http://host:-1/a"},
      {"http://host:99999999999999999999/", "Invalid port in URL: http://host:99999999999999999999/"},
      {"https://user:pass@host/x", "Invalid port in URL: https://user:pass@host/x"},
      {"https://[::1]/x", "Invalid port in URL: https://[::1]/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const auto parsed = parse_http_url(c.url);
    ASSERT_TRUE(std::holds_alternative<std::string>(parsed));
    EXPECT_EQ(std::get<std::string>(parsed), c.error);
  }
}

TEST(UserAgent, CarriesTheBuiltInVersion) { EXPECT_EQ(user_agent(), "PelkoUpdater/0.2.3"); }

// The download chunk handler on a real staged file, with the events of a headless shell.
class DownloadChunks : public ::testing::Test {
 protected:
  DownloadChunks() : file_(platform::DurableFile::create_or_truncate(dir_ / "staged", std::filesystem::perms::owner_all)) {
    sink_.file = &file_;
    sink_.app = platform::AppHandle(shell_);
    sink_.version = "0.2.4";
  }

  // Feeds total bytes in chunks of chunk bytes, as the transfer would; returns the events.
  std::vector<nlohmann::json> feed(std::uint64_t total, std::size_t chunk, std::uint64_t content_length) {
    std::vector<std::uint8_t> bytes(chunk, 0x5A);
    std::uint64_t received = 0;
    while (received < total) {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk, total - received));
      received += n;
      EXPECT_EQ(handle_download_chunk(sink_, {bytes.data(), n}, received, content_length), std::nullopt);
    }
    std::vector<nlohmann::json> events;
    for (const auto& event : shell_->events()) {
      EXPECT_EQ(event.name, "updater://progress");
      events.push_back(nlohmann::json::parse(event.payload_json));
    }
    return events;
  }

  testing::TempDir dir_;
  std::shared_ptr<platform::HeadlessShell> shell_ = std::make_shared<platform::HeadlessShell>();
  platform::DurableFile file_;
  DownloadSink sink_;
};

TEST_F(DownloadChunks, OneMibInThirtyTwoChunksSendsEveryThirdPercent) {
  const auto events = feed(1048576, 32768, 1048576);
  ASSERT_EQ(events.size(), 32u);
  for (std::size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i]["percent"], 4 + (i + 1) * 88 / 32) << i;
    EXPECT_EQ(events[i]["stage"], "downloading");
    EXPECT_EQ(events[i]["title"], "Downloading Pelko v0.2.4…");
  }
  EXPECT_EQ(events.front()["percent"], 6);
  EXPECT_EQ(events.back()["percent"], 92);
  EXPECT_EQ(events.back()["detail"], "1.00 / 1.00 MB");
  EXPECT_EQ(std::filesystem::file_size(dir_ / "staged"), 1048576u);
}

TEST_F(DownloadChunks, WithoutALengthOnlyTheFirstChunkReportsAtFifty) {
  const auto events = feed(200000, 32768, 0);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["percent"], 50);
  EXPECT_EQ(events[0]["detail"], "0.03 MB downloaded");
}

TEST_F(DownloadChunks, KeepsTheFirstFourBytesAcrossOneByteChunks) {
  const std::uint8_t elf[] = {0x7F, 'E', 'L', 'F', 2, 1};
  for (std::size_t i = 0; i < sizeof elf; ++i) {
    ASSERT_EQ(handle_download_chunk(sink_, {elf + i, 1}, i + 1, sizeof elf), std::nullopt);
  }
  EXPECT_EQ(sink_.first_count, 4u);
  EXPECT_EQ(sink_.first_bytes, (std::array<std::uint8_t, 4>{0x7F, 'E', 'L', 'F'}));
}

TEST_F(DownloadChunks, AFailedWriteEndsTheTransferWithItsText) {
  file_.close();
  const std::uint8_t byte = 1;
  const auto error = handle_download_chunk(sink_, {&byte, 1}, 1, 10);
  ASSERT_TRUE(error);
  EXPECT_TRUE(error->starts_with("Disk write error: ")) << *error;
}

}  // namespace
}  // namespace pelko::updater
