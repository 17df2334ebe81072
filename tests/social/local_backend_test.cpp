// The social backend the program runs for its user: its data moves out of the install folder once
// and never over newer data; a second copy of the program shares the first one's backend and takes
// it over on the same address when the first ends; the main page's operation hands over its
// address; and stopping it closes its port.
#include "social/local_backend.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "platform/headless_shell.h"
#include "temp_dir.h"
#include "wait_until.h"

namespace pelko::social {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

bool accepts(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

std::uint16_t port_of(const BackendAddress& address) {
  return static_cast<std::uint16_t>(std::stoi(address.url.substr(address.url.rfind(':') + 1)));
}

class LocalBackendTest : public ::testing::Test {
 protected:
  void SetUp() override { setenv("XDG_DATA_HOME", (home_ / "data").c_str(), 1); }
  fs::path install_folder() const { return home_ / "data" / "Pelko"; }
  testing::TempDir home_;
};

TEST_F(LocalBackendTest, DataMovesOutOfTheInstallFolderOnceAndNeverOverNewerData) {
  EXPECT_EQ(local_backend_data_file(), home_ / "data" / "Skorvix" / "local-backend.json");
  EXPECT_EQ(move_local_backend_data(install_folder()), std::nullopt) << "nothing to move";

  write_file(install_folder() / "local-backend.json", "old");
  EXPECT_EQ(move_local_backend_data(install_folder()), std::nullopt);
  EXPECT_EQ(read_file(local_backend_data_file()), "old");
  EXPECT_FALSE(fs::exists(install_folder() / "local-backend.json"));

  write_file(install_folder() / "local-backend.json", "older");
  EXPECT_EQ(move_local_backend_data(install_folder()), install_folder() / "local-backend.json");
  EXPECT_EQ(read_file(local_backend_data_file()), "old");
  EXPECT_EQ(read_file(install_folder() / "local-backend.json"), "older") << "left where it was";
}

TEST_F(LocalBackendTest, ASecondCopySharesTheFirstOnesBackendThenRunsItOnTheSameAddress) {
  ASSERT_TRUE(build_uses_local_backend());
  write_file(install_folder() / "local-backend.json", R"({"users":[],"rows":{"profiles":[],"social_posts":[],)"
                                                      R"("post_likes":[],"post_comments":[],"post_bookmarks":[],)"
                                                      R"("user_follows":[]},"objects":{}})");
  auto first = LocalBackend::start(install_folder());
  auto first_address = first->address();
  ASSERT_TRUE(std::holds_alternative<BackendAddress>(first_address)) << std::get<std::string>(first_address);
  const auto& address = std::get<BackendAddress>(first_address);
  EXPECT_TRUE(address.url.starts_with("http://127.0.0.1:"));
  EXPECT_FALSE(address.key.empty());
  EXPECT_TRUE(accepts(port_of(address)));
  EXPECT_FALSE(fs::exists(install_folder() / "local-backend.json")) << "its data was moved first";

  auto second = LocalBackend::start(install_folder());
  auto second_address = second->address();
  ASSERT_TRUE(std::holds_alternative<BackendAddress>(second_address));
  EXPECT_EQ(std::get<BackendAddress>(second_address).url, address.url);

  // The page's operation: the address as JSON, or why there is none.
  auto shell = std::make_shared<platform::HeadlessShell>();
  platform::AppHandle app(shell);
  EXPECT_EQ(social_backend_address(app).kind, platform::CommandReply::Kind::Error);
  app.manage(first);
  const auto reply = social_backend_address(app);
  ASSERT_EQ(reply.kind, platform::CommandReply::Kind::Json);
  EXPECT_EQ(nlohmann::json::parse(reply.text), (nlohmann::json{{"url", address.url}, {"key", address.key}}));
  app.release_states();

  first->stop();
  EXPECT_FALSE(accepts(port_of(address)));
  // Its data file names the address it listened on last.
  EXPECT_EQ(nlohmann::json::parse(read_file(local_backend_data_file()))["base"], address.url);

  // The second copy (a new version started by an update, say) now runs the backend itself, on the
  // address its page already uses.
  EXPECT_TRUE(testing::wait_until([&] { return accepts(port_of(address)); }, 10000));
  second_address = second->address();
  ASSERT_TRUE(std::holds_alternative<BackendAddress>(second_address));
  EXPECT_EQ(std::get<BackendAddress>(second_address).url, address.url);
  second->stop();
  EXPECT_FALSE(accepts(port_of(address)));
}

}  // namespace
}  // namespace pelko::social
