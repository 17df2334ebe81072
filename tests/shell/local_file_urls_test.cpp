// Reading local-file URLs back into paths, and the scope of what they may read; the page side
// that builds them is tested in a real page.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/linux/gtk/local_file_scope.h"
#include "platform/linux/gtk/local_file_urls.h"
#include "temp_dir.h"

using pelko::platform::gtk::local_file_path;
using pelko::platform::gtk::path_not_allowed_text;

TEST(LocalFileUrls, DecodesEscapedAbsolutePaths) {
  struct Case {
    const char* url;
    std::optional<std::string> path;
  };
  const Case cases[] = {
      {"pelko-file://localhost/%2Fhome%2Fu%2Fclip.mp4", "/home/u/clip.mp4"},
      {"pelko-file://localhost/%2Fa%20b%2F%22q%22%20%28x%29%25.webm", "/a b/\"q\" (x)%.webm"},
      {"pelko-file://localhost/%2Fvideos%2FKlip%C3%A9.mp4", "/videos/Klip\xC3\xA9.mp4"},
      {"pelko-file://localhost/%2fl%c3%a9", "/l\xC3\xA9"},  // lower-case escapes
      {"pelko-file://localhost//plain/path.mp4", "/plain/path.mp4"},
      {"pelko-file://localhost/%2Fx.mp4?t=3#frag", "/x.mp4"},
      {"pelko-file://localhost/%2Fa%2F..%2Fb", "/a/../b"},  // taken as written, not folded
      {"pelko-file://localhost/relative.mp4", std::nullopt},
      {"pelko-file://localhost/", std::nullopt},
      {"pelko-file://localhost/%2Fbad%2", std::nullopt},
      {"pelko-file://localhost/%2Fbad%zz", std::nullopt},
      {"pelko-file://localhost/%2Fnul%00.mp4", std::nullopt},
      {"pelko-file://otherhost/%2Fx.mp4", std::nullopt},
      {"file:///etc/passwd", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(local_file_path(c.url), c.path) << c.url;
}

TEST(LocalFileUrls, RefusalNamesThePath) {
  EXPECT_EQ(path_not_allowed_text("x"), "asset protocol not configured to allow the path: x");
}

// ----- the scope -----

namespace {

namespace fs = std::filesystem;
using namespace pelko::platform::gtk;

const LocalFileScope kScope{"/home/u", {"/home/u/.config/Pelko", "/srv/web-storage"}, {"/home/u/.local/share/Skorvix"}};

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

TEST(LocalFileScope, AdmitsMediaFilesOutsidePrivatePlaces) {
  const struct {
    const char* path;
    bool admitted;
  } cases[] = {
      {"/home/u/Videos/InstantReplays/Clip_30s_1.mp4", true},
      {"/home/u/Pictures/logo.PNG", true},
      {"/media/disk/.hidden/clip.webm", true},  // hidden folders outside the home folder are the user's
      {"/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", true},
      {"/home/u/.local/share/Skorvix/fonts/Brand.woff2", true},  // the program's media folder
      {"/home/u/Videos/.clip.mp4", true},                        // a hidden file, not a hidden folder
      {"/home/u/.ssh/id_ed25519", false},
      {"/home/u/.ssh/key.png", false},
      {"/home/u/.config/Pelko/discord-token", false},
      {"/home/u/.config/Pelko/x.png", false},
      {"/home/u/.local/share/keyrings/login.mp4", false},
      {"/home/u/Videos/.private/clip.mp4", false},
      {"/home/u/.local/share/Skorvix/projects/p.json", false},  // media folders still hold media only
      {"/srv/web-storage/localstorage/x.png", false},
      {"/home/u/Videos/notes.txt", false},
      {"/home/u/Videos/clip", false},
      {"/home/u/Videos/.mp4", false},
      {"/home/u/Videos/clip.mp4.txt", false},
      {"/home/u/Videos/../.ssh/k.png", false},  // not normal: the caller normalises first
      {"/home/u/Videos/./a.mp4", false},
      {"/home/u//a.mp4", false},
      {"/home/u/Videos/a.mp4/", false},
      {"relative/a.mp4", false},
      {"/home/user2/.ssh/a.png", true},  // another folder that merely starts like the home folder
      {"/home/u2/x.png", true},
  };
  for (const auto& c : cases) EXPECT_EQ(path_in_scope(c.path, kScope), c.admitted) << c.path;
  // Without a known home folder only the named folders are private.
  EXPECT_TRUE(path_in_scope("/home/u/.ssh/a.png", LocalFileScope{}));
}

TEST(LocalFileScope, FirstBytesMustFitTheExtension) {
  using namespace std::string_view_literals;
  const struct {
    const char* name;
    std::string_view head;
    bool fits;
  } cases[] = {
      {"a.mp4", "\0\0\0\x20" "ftypisom"sv, true},
      {"a.MOV", "\0\0\0\x08wide"sv, true},
      {"a.mp4", "-----BEGIN OPENSSH PRIVATE KEY-----"sv, false},
      {"a.mp4", "\0\0\0"sv, false},
      {"a.webm", "\x1A\x45\xDF\xA3\x01"sv, true},
      {"a.png", "\x89PNG\r\n\x1A\n...."sv, true},
      {"a.png", "PNG"sv, false},
      {"a.jpg", "\xFF\xD8\xFF\xE0"sv, true},
      {"a.gif", "GIF89a"sv, true},
      {"a.webp", "RIFF\x10\0\0\0WEBPVP8 "sv, true},
      {"a.wav", "RIFF\x10\0\0\0WEBPVP8 "sv, false},
      {"a.mp3", "ID3\x04"sv, true},
      {"a.mp3", "\xFF\xFB\x90"sv, true},
      {"a.svg", "\xEF\xBB\xBF  \n<svg/>"sv, true},
      {"a.svg", "token=abc"sv, false},
      {"a.ttf", "\0\1\0\0\0\x10"sv, true},
      {"a.ttf", "OTTO"sv, true},  // a font renamed between kinds
      {"a.woff2", "wOF2"sv, true},
      {"a.woff", "ssh-ed25519 AAAA"sv, false},
      {"a.txt", "plain text"sv, false},
      {"a.png", ""sv, false},
  };
  for (const auto& c : cases) EXPECT_EQ(head_fits_name(c.name, bytes_of(c.head)), c.fits) << c.name << " " << c.head;
}

TEST(LocalFileScope, TravelsAsTextAndBack) {
  const LocalFileScope odd{"/home/a b", {"/x y/%z", "/tab\there"}, {"/m:1"}};
  for (const auto& scope : {kScope, odd, LocalFileScope{}}) EXPECT_EQ(scope_from_text(scope_text(scope)), scope);
  for (const char* bad : {"", "p:%2Fx", "h:%2Fa h:%2Fb", "h:%2Fa q:%2Fb", "h:%zz", "h:%2Fa  p:%2Fb"}) {
    EXPECT_EQ(scope_from_text(bad), std::nullopt) << bad;
  }
}

// Real files: what the scheme and the media players' source open, and how they refuse.
TEST(LocalFileScope, OpensOnlyWhatTheScopeAdmitsAsOpened) {
  pelko::testing::TempDir root;
  const fs::path home = fs::canonical(root.path()) / "home";
  const fs::path clips = home / "Videos" / "InstantReplays";
  for (const auto& folder : {clips, home / ".ssh", home / ".config" / "Pelko"}) fs::create_directories(folder);
  auto write = [](const fs::path& path, std::string_view bytes) { std::ofstream(path, std::ios::binary) << bytes; };
  const std::string movie("\0\0\0\x18" "ftypisom\0\0\0\0isom", 20);
  write(clips / "clip.mp4", movie);
  write(clips / "notes.txt", "notes");
  write(clips / "fake.mp4", "not a movie at all");
  write(home / ".ssh" / "id_ed25519", "-----BEGIN OPENSSH PRIVATE KEY-----");
  write(home / ".ssh" / "movie.mp4", movie);
  write(home / ".config" / "Pelko" / "discord-token", "token");
  fs::create_symlink(home / ".ssh" / "id_ed25519", clips / "key.mp4");
  fs::create_symlink(home / ".ssh" / "movie.mp4", clips / "hidden-movie.mp4");
  fs::create_symlink(clips / "clip.mp4", home / "link-to-clip.mp4");
  fs::create_directory(clips / "folder.mp4");
  ::mkfifo((clips / "pipe.mp4").c_str(), 0600);
  const LocalFileScope scope{home.string(), {(home / ".config" / "Pelko").string()}, {}};

  const struct {
    fs::path path;
    int status;
  } cases[] = {
      {clips / "clip.mp4", 200},
      {home / "link-to-clip.mp4", 200},
      {clips / ".." / "InstantReplays" / "clip.mp4", 200},
      {clips / "missing.mp4", 404},
      {clips / "folder.mp4", 404},
      {clips / "pipe.mp4", 404},  // answered at once, not left waiting for a writer
      {home / ".ssh" / "id_ed25519", 403},
      {home / ".ssh" / "missing.png", 403},  // refused before anything is looked up
      {home / ".config" / "Pelko" / "discord-token", 403},
      {clips / "key.mp4", 403},
      {clips / "hidden-movie.mp4", 403},
      {clips / ".." / ".." / ".ssh" / "movie.mp4", 403},
      {clips / "notes.txt", 403},
      {clips / "fake.mp4", 403},
  };
  for (const auto& c : cases) {
    const auto opening = open_local_file(c.path.string(), scope);
    EXPECT_EQ(opening.status, c.status) << c.path;
    if (c.status == 200) {
      ASSERT_GE(opening.fd, 0) << c.path;
      EXPECT_EQ(opening.size, movie.size());
      ::close(opening.fd);
    } else {
      EXPECT_EQ(opening.fd, -1) << c.path;
    }
    if (c.status == 403) {
      EXPECT_EQ(opening.refusal, path_not_allowed_text(c.path.string())) << c.path;
    }
  }
}
