// What the web views load: the embedded pages over the page scheme, local files over the
// local-file scheme (byte ranges, multipart, 416, MIME types, convertFileSrc's escaping, video
// playback, what is refused), and local storage that outlives the application. The local files
// lie in a folder of their own: the shell's data folder is the web view's storage, which pages
// never read.
#include <gtest/gtest.h>

#include <fstream>

#include "child_process.h"
#include "gtk_shell_fixture.h"

using namespace pelko;
using namespace pelko::testing;
using nlohmann::json;

namespace {

platform::DesktopAppHandlers no_commands() {
  platform::DesktopAppHandlers handlers;
  handlers.on_command = [](platform::CommandCall&&) { return false; };
  return handlers;
}

std::string hex(const std::string& bytes) {
  std::string out;
  char buf[3];
  for (unsigned char c : bytes) {
    std::snprintf(buf, sizeof buf, "%02x", c);
    out += buf;
  }
  return out;
}

void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// convertFileSrc's expected form, written independently of the bridge: every byte outside the
// unreserved set escaped with upper-case hex.
std::string expected_url(const std::string& path) {
  std::string out = "pelko-file://localhost/";
  const char* hex = "0123456789ABCDEF";
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// A page-side helper: fetch with a Range header, answer status, headers and bytes.
const char* kFetchHelper = R"(
  const grab = async (url, range) => {
    const response = await fetch(url, range ? { headers: { Range: range } } : {});
    const bytes = new Uint8Array(await response.arrayBuffer());
    return {
      status: response.status,
      type: response.headers.get('Content-Type'),
      contentRange: response.headers.get('Content-Range'),
      acceptRanges: response.headers.get('Accept-Ranges'),
      length: bytes.length,
      hex: Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join(''),
    };
  };
)";

}  // namespace

// The first bytes of an MP4 file: the scope reads them before it serves a file named .mp4.
const std::string kMovieHead("\0\0\0\x18" "ftypisom", 12);

class Content : public GtkShellTest {
 protected:
  TempDir files_;
};

TEST_F(Content, PagesComeFromTheTableByteForByte) {
  start(no_commands());
  json out = page("main", std::string(kFetchHelper) + R"(
    return {
      about: await grab('/about'),
      docs: await grab('pelko://localhost/docs'),
      unknown: await grab('/no/such/page'),
      unicode: await grab('/unicode.txt'),
      script: await grab('/app.js'),
      // The window's own page was decompressed ahead for its first load; later requests of it
      // are served from the table again.
      self: { title: document.title, again: await grab(location.pathname) },
    };
  )");
  const std::filesystem::path pages = PELKO_TEST_PAGES_DIR;
  EXPECT_EQ(out["about"]["status"], 200);
  EXPECT_EQ(out["about"]["type"], "text/html; charset=utf-8");
  EXPECT_EQ(out["about"]["length"], read_file(pages / "about.html").size());
  EXPECT_EQ(out["docs"]["length"], read_file(pages / "docs/index.html").size());
  EXPECT_EQ(out["unknown"]["length"], read_file(pages / "index.html").size());
  EXPECT_EQ(out["unicode"]["type"], "text/plain; charset=utf-8");
  EXPECT_EQ(out["unicode"]["hex"], hex(read_file(pages / "unicode.txt")));
  EXPECT_EQ(out["script"]["type"], "text/javascript; charset=utf-8");
  EXPECT_EQ(out["script"]["hex"], hex(read_file(pages / "app.js")));
  EXPECT_EQ(out["self"]["again"]["hex"], hex(read_file(pages / "index.html")));
  EXPECT_NE(read_file(pages / "index.html").find("<title>" + out["self"]["title"].get<std::string>() + "</title>"),
            std::string::npos);
}

TEST_F(Content, LocalFilesAnswerByteRanges) {
  std::string bytes = kMovieHead;
  for (int i = 0; bytes.size() < 1000; ++i) bytes += static_cast<char>('a' + i % 26);
  write_file(files_ / "clip.mp4", bytes);
  start(no_commands());
  const std::string path = (files_ / "clip.mp4").string();
  json out = page("main", std::string(kFetchHelper) + "const url = window.__pelkoShell.commands.convertFileSrc(" +
                              json(path).dump() + R"();
    return {
      whole: await grab(url),
      first: await grab(url, 'bytes=0-9'),
      open: await grab(url, 'bytes=990-'),
      suffix: await grab(url, 'bytes=-5'),
      clamped: await grab(url, 'bytes=995-5000'),
      multi: await grab(url, 'bytes=0-2,26-28'),
      unsatisfiable: await grab(url, 'bytes=1000-'),
      ignored: await grab(url, 'bytes=9-1'),
    };
  )");
  EXPECT_EQ(out["whole"]["status"], 200);
  EXPECT_EQ(out["whole"]["type"], "video/mp4");
  EXPECT_EQ(out["whole"]["acceptRanges"], "bytes");
  EXPECT_EQ(out["whole"]["hex"], hex(bytes));

  struct Expected {
    const char* name;
    const char* content_range;
    std::size_t first, length;
  };
  for (const auto& e : {Expected{"first", "bytes 0-9/1000", 0, 10}, Expected{"open", "bytes 990-999/1000", 990, 10},
                        Expected{"suffix", "bytes 995-999/1000", 995, 5},
                        Expected{"clamped", "bytes 995-999/1000", 995, 5}}) {
    EXPECT_EQ(out[e.name]["status"], 206) << e.name;
    EXPECT_EQ(out[e.name]["contentRange"], e.content_range) << e.name;
    EXPECT_EQ(out[e.name]["hex"], hex(bytes.substr(e.first, e.length))) << e.name;
  }

  EXPECT_EQ(out["multi"]["status"], 206);
  const std::string type = out["multi"]["type"];
  ASSERT_TRUE(type.starts_with("multipart/byteranges; boundary=")) << type;
  const std::string boundary = type.substr(type.find('=') + 1);
  EXPECT_EQ(out["multi"]["hex"], hex("--" + boundary + "\r\nContent-Type: video/mp4\r\nContent-Range: bytes 0-2/1000\r\n\r\n" +
                                      bytes.substr(0, 3) + "\r\n--" + boundary +
                                      "\r\nContent-Type: video/mp4\r\nContent-Range: bytes 26-28/1000\r\n\r\n" +
                                      bytes.substr(26, 3) +
                                      "\r\n--" + boundary + "--\r\n"));

  EXPECT_EQ(out["unsatisfiable"]["status"], 416);
  EXPECT_EQ(out["unsatisfiable"]["contentRange"], "bytes */1000");
  EXPECT_EQ(out["unsatisfiable"]["length"], 0);
  EXPECT_EQ(out["ignored"]["status"], 200);
  EXPECT_EQ(out["ignored"]["length"], 1000);
}

TEST_F(Content, ConvertFileSrcEscapesEveryPathByte) {
  const std::vector<std::string> names = {
      "plain.svg", "with space.svg", "quote\"d'.svg", "(parens)[brackets].svg", "hash#query?.svg",
      "percent%41.svg", "ünïcödé 日本.svg", "semi;colon,comma&amp=eq+plus.svg", "..dots..svg",
  };
  std::filesystem::create_directories(files_ / "odd dir");
  json paths = json::array();
  for (std::size_t i = 0; i < names.size(); ++i) {
    const auto path = files_ / "odd dir" / names[i];
    write_file(path, "<file " + std::to_string(i) + ">");
    paths.push_back(path.string());
  }
  start(no_commands());
  json out = page("main", "const paths = " + paths.dump() + R"(;
    const { convertFileSrc } = window.__pelkoShell.commands;
    const results = [];
    for (const path of paths) {
      const url = convertFileSrc(path);
      const response = await fetch(url);
      results.push({ url, status: response.status, text: await response.text() });
    }
    return results;
  )");
  ASSERT_EQ(out.size(), names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(out[i]["url"], expected_url(paths[i])) << names[i];
    EXPECT_EQ(out[i]["status"], 200) << names[i];
    EXPECT_EQ(out[i]["text"], "<file " + std::to_string(i) + ">") << names[i];
  }
}

TEST_F(Content, LocalFileFailures) {
  std::filesystem::create_directories(files_ / "folder.mp4");
  write_file(files_ / "notes.txt", "notes");
  write_file(files_ / "key", "-----BEGIN OPENSSH PRIVATE KEY-----");
  std::filesystem::create_symlink(files_ / "key", files_ / "key.mp4");
  write_file(data_ / "stored.png", "\x89PNG\r\n\x1A\n");  // in the web view's own storage
  start(no_commands());
  const struct {
    const char* name;
    std::filesystem::path path;
    int status;
  } cases[] = {
      {"missing", files_ / "missing.mp4", 404},
      {"folder", files_ / "folder.mp4", 404},
      {"text", files_ / "notes.txt", 403},
      {"link", files_ / "key.mp4", 403},
      {"storage", data_ / "stored.png", 403},
  };
  std::string script = std::string(kFetchHelper) + "const { convertFileSrc } = window.__pelkoShell.commands; return {";
  for (const auto& c : cases) script += std::string(c.name) + ": await grab(convertFileSrc(" + json(c.path.string()).dump() + ")),";
  script += "relative: await grab('pelko-file://localhost/relative.mp4') };";
  json out = page("main", script);
  for (const auto& c : cases) {
    EXPECT_EQ(out[c.name]["status"], c.status) << c.name;
    if (c.status == 403) {
      EXPECT_EQ(out[c.name]["hex"], hex("asset protocol not configured to allow the path: " + c.path.string())) << c.name;
    }
  }
  EXPECT_EQ(out["relative"]["status"], 403);
  EXPECT_EQ(out["relative"]["hex"],
            hex("asset protocol not configured to allow the path: pelko-file://localhost/relative.mp4"));
}

TEST_F(Content, PagePlaysAndSeeksALocalVideo) {
  const auto video = files_ / "clip with space.mp4";
  int code = 0;
  run_capture({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=30:duration=3", "-f", "lavfi",
               "-i", "sine=frequency=440:duration=3", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-g", "30", "-c:a", "aac",
               "-shortest", "-movflags", "+faststart", video.string()},
              &code);
  ASSERT_EQ(code, 0);
  start(no_commands());
  json out = page("main", "const url = window.__pelkoShell.commands.convertFileSrc(" + json(video.string()).dump() + R"();
    const video = document.createElement('video');
    video.muted = true;
    document.body.appendChild(video);
    const once = (name) => new Promise((resolve, reject) => {
      video.addEventListener(name, resolve, { once: true });
      video.addEventListener('error', () => reject('media error ' + (video.error && video.error.code)), { once: true });
    });
    video.src = url;
    await once('loadedmetadata');
    const metadata = { duration: video.duration, width: video.videoWidth, height: video.videoHeight };
    video.currentTime = 2.0;
    await once('seeked');
    const seekedTo = video.currentTime;
    await video.play();
    await new Promise((resolve) => setTimeout(resolve, 300));
    return { ...metadata, seekedTo, playedOn: video.currentTime > seekedTo || video.ended };
  )", 60000);
  EXPECT_NEAR(out["duration"].get<double>(), 3.0, 0.1);
  EXPECT_EQ(out["width"], 320);
  EXPECT_EQ(out["height"], 240);
  EXPECT_NEAR(out["seekedTo"].get<double>(), 2.0, 0.05);
  EXPECT_EQ(out["playedOn"], true);

  // The media players' own source keeps to the same scope: the same movie in the web view's
  // storage does not play.
  std::filesystem::copy_file(video, data_ / "stored.mp4");
  json refused = page("main", "const url = window.__pelkoShell.commands.convertFileSrc(" +
                                  json((data_ / "stored.mp4").string()).dump() + R"();
    const video = document.createElement('video');
    video.muted = true;
    document.body.appendChild(video);
    const outcome = new Promise((resolve) => {
      video.addEventListener('loadedmetadata', () => resolve('loaded'), { once: true });
      video.addEventListener('error', () => resolve('error'), { once: true });
    });
    video.src = url;
    return await outcome;
  )", 60000);
  EXPECT_EQ(refused, "error");
}
