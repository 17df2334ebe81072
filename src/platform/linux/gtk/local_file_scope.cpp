/*
 * Decides which local files a page may read and opens them. open_local_file checks the requested
 * path as text, opens it, and then checks the location of the opened file and its first bytes, so
 * a link is judged by where it leads. path_in_scope makes the folder decision both times;
 * format_of derives the kind from the extension, for that decision and for head_fits_name.
 * scope_text and scope_from_text turn a scope into one line of text and back.
 */
#include "platform/linux/gtk/local_file_scope.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>

#include "platform/file.h"
#include "platform/linux/gtk/local_file_urls.h"
#include "platform/url_encoding.h"

namespace pelko::platform::gtk {
namespace {

// Kinds of content that head_fits_name can tell apart. A new value needs a case there, or its
// files fall through to the final false and are refused.
enum class Format { None, IsoMedia, Matroska, Mp3, Adts, Wave, Ogg, Flac, Png, Jpeg, Gif, Webp, Bmp, Icon, Svg, Font };

struct Kind {
  std::string_view extension;
  Format format;
};

// The extensions a page may load; a name with any other is out of scope. Entries must be lower
// case, because format_of lowers only the letters of the path, and the array's count has to grow
// with the list.
constexpr std::array<Kind, 27> kKinds{{
    {"mp4", Format::IsoMedia},  {"m4v", Format::IsoMedia}, {"m4a", Format::IsoMedia}, {"mov", Format::IsoMedia},
    {"webm", Format::Matroska}, {"mkv", Format::Matroska}, {"mka", Format::Matroska}, {"mp3", Format::Mp3},
    {"aac", Format::Adts},      {"wav", Format::Wave},     {"ogg", Format::Ogg},      {"oga", Format::Ogg},
    {"opus", Format::Ogg},      {"flac", Format::Flac},    {"png", Format::Png},      {"jpg", Format::Jpeg},
    {"jpeg", Format::Jpeg},     {"gif", Format::Gif},      {"webp", Format::Webp},    {"bmp", Format::Bmp},
    {"ico", Format::Icon},      {"svg", Format::Svg},      {"ttf", Format::Font},     {"otf", Format::Font},
    {"woff", Format::Font},     {"woff2", Format::Font},   {"ttc", Format::Font},
}};

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string_view last_component(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

Format format_of(std::string_view path) {
  const std::string_view name = last_component(path);
  const auto dot = name.rfind('.');
  // A leading dot marks a hidden name, not an extension: ".png" has no format, while ".a.png"
  // counts as png.
  if (dot == std::string_view::npos || dot == 0) return Format::None;
  const std::string_view extension = name.substr(dot + 1);
  for (const auto& kind : kKinds) {
    if (kind.extension.size() != extension.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < extension.size() && same; ++i) same = ascii_lower(extension[i]) == kind.extension[i];
    if (same) return kind.format;
  }
  return Format::None;
}

// True when `path` is `folder` or lies inside it (whole components compared).
bool is_within(std::string_view path, std::string_view folder) {
  // An empty folder contains nothing; without this test it would be a prefix of every path.
  if (folder.empty() || !path.starts_with(folder)) return false;
  // The root already ends in the slash that the next line looks for after the folder.
  if (folder == "/") return true;
  // The character after the prefix must end a component: "/a/bc" starts with "/a/b" but is not
  // inside it.
  return path.size() == folder.size() || path[folder.size()] == '/';
}

// Holds for absolute paths without empty, "." or ".." components and without a trailing slash; "/"
// itself fails. The prefix comparisons in is_within are only meaningful on such paths.
bool is_normal_absolute(std::string_view path) {
  if (path.size() < 2 || path.front() != '/' || path.back() == '/') return false;
  std::size_t start = 1;
  while (start <= path.size()) {
    const auto end = std::min(path.find('/', start), path.size());
    const std::string_view component = path.substr(start, end - start);
    if (component.empty() || component == "." || component == "..") return false;
    start = end + 1;
  }
  return true;
}

// A folder between the home folder and the file whose name starts with a dot.
bool lies_in_hidden_home_folder(std::string_view path, std::string_view home) {
  if (!is_within(path, home) || path.size() == home.size()) return false;
  std::string_view rest = path.substr(home == "/" ? 1 : home.size() + 1);
  // Only components followed by a slash are tested, so the file's own name may start with a dot.
  // With home "/home/u", "/home/u/.x/a.png" is hidden and "/home/u/.a.png" is not.
  for (auto slash = rest.find('/'); slash != std::string_view::npos; slash = rest.find('/')) {
    if (rest.front() == '.') return true;
    rest.remove_prefix(slash + 1);
  }
  return false;
}

bool starts_with(std::span<const std::uint8_t> head, std::size_t at, std::string_view bytes) {
  if (head.size() < at + bytes.size()) return false;
  return std::memcmp(head.data() + at, bytes.data(), bytes.size()) == 0;
}

// The path with empty and "." components dropped and each ".." taking away the one before it,
// as text alone (links are dealt with once the file is open).
std::string lexically_normal(std::string_view path) {
  std::vector<std::string_view> kept;
  std::size_t start = 0;
  while (start <= path.size()) {
    const auto end = std::min(path.find('/', start), path.size());
    const std::string_view component = path.substr(start, end - start);
    if (component == "..") {
      // A ".." at the root has nothing to take away and is dropped. "/a/./b//../c" becomes "/a/c".
      if (!kept.empty()) kept.pop_back();
    } else if (!component.empty() && component != ".") {
      kept.push_back(component);
    }
    start = end + 1;
  }
  std::string normal;
  for (const auto component : kept) {
    normal += '/';
    normal += component;
  }
  return normal.empty() ? "/" : normal;
}

}  // namespace

// Writes items such as "h:/home/u p:... m:..." parted by single spaces. This works only as long as
// percent_encode leaves no bare space in a folder.
std::string scope_text(const LocalFileScope& scope) {
  std::string text = "h:" + percent_encode(scope.home);
  for (const auto& folder : scope.private_folders) text += " p:" + percent_encode(folder);
  for (const auto& folder : scope.media_folders) text += " m:" + percent_encode(folder);
  return text;
}

// Reads the text of scope_text and gives nullopt for an unknown letter, a bad encoding, or a home
// that is missing or given twice. Two spaces in a row make an empty item and fail as well.
std::optional<LocalFileScope> scope_from_text(std::string_view text) {
  LocalFileScope scope;
  bool home_seen = false;
  while (!text.empty()) {
    const auto end = std::min(text.find(' '), text.size());
    const std::string_view item = text.substr(0, end);
    // The last item has no space after it, so the step is capped at what is left.
    text.remove_prefix(std::min(end + 1, text.size()));
    if (item.size() < 2 || item[1] != ':') return std::nullopt;
    auto folder = percent_decode(item.substr(2));
    if (!folder) return std::nullopt;
    switch (item[0]) {
      case 'h':
        if (home_seen) return std::nullopt;
        home_seen = true;
        scope.home = std::move(*folder);
        break;
      case 'p':
        scope.private_folders.push_back(std::move(*folder));
        break;
      case 'm':
        scope.media_folders.push_back(std::move(*folder));
        break;
      default:
        return std::nullopt;
    }
  }
  if (!home_seen) return std::nullopt;
  return scope;
}

bool is_page_media_name(std::string_view name) { return format_of(name) != Format::None; }

bool path_in_scope(std::string_view path, const LocalFileScope& scope) {
  if (!is_normal_absolute(path) || !is_page_media_name(last_component(path))) return false;
  // Private folders come first, so they win even where a media folder contains them or lies inside
  // them.
  for (const auto& folder : scope.private_folders) {
    if (is_within(path, folder)) return false;
  }
  // A media folder admits its files before the hidden-folder rule is asked, which is how one below
  // a dot folder in the home can be opened up.
  for (const auto& folder : scope.media_folders) {
    if (is_within(path, folder)) return true;
  }
  return !lies_in_hidden_home_folder(path, scope.home);
}

// Compares the first bytes with what the extension promises. A head too short for its signature
// does not fit.
bool head_fits_name(std::string_view name, std::span<const std::uint8_t> head) {
  using namespace std::string_view_literals;
  switch (format_of(name)) {
    case Format::None:
      return false;
    case Format::IsoMedia:
      // The first box: a size, then a type a movie file starts with.
      for (auto box : {"ftyp"sv, "moov"sv, "mdat"sv, "free"sv, "skip"sv, "wide"sv, "pnot"sv}) {
        if (starts_with(head, 4, box)) return true;
      }
      return false;
    case Format::Matroska:
      return starts_with(head, 0, "\x1A\x45\xDF\xA3"sv);
    case Format::Mp3:
      // Without an ID3 tag, an MPEG audio frame begins with eleven set bits: FF FB passes, since
      // FB & E0 is E0.
      return starts_with(head, 0, "ID3"sv) || (head.size() >= 2 && head[0] == 0xFF && (head[1] & 0xE0) == 0xE0);
    case Format::Adts:
      // ADTS has twelve set bits and then two zero layer bits, which the mask F6 checks: F1 gives
      // F0 and passes, while the MP3 byte FB gives F2 and fails.
      return starts_with(head, 0, "ID3"sv) || (head.size() >= 2 && head[0] == 0xFF && (head[1] & 0xF6) == 0xF0);
    case Format::Wave:
      // RIFF is shared with WebP, so the form name at offset 8, after the four-byte size, decides.
      return starts_with(head, 0, "RIFF"sv) && starts_with(head, 8, "WAVE"sv);
    case Format::Ogg:
      return starts_with(head, 0, "OggS"sv);
    case Format::Flac:
      return starts_with(head, 0, "fLaC"sv);
    case Format::Png:
      return starts_with(head, 0, "\x89PNG\r\n\x1A\n"sv);
    case Format::Jpeg:
      return starts_with(head, 0, "\xFF\xD8\xFF"sv);
    case Format::Gif:
      return starts_with(head, 0, "GIF87a"sv) || starts_with(head, 0, "GIF89a"sv);
    case Format::Webp:
      return starts_with(head, 0, "RIFF"sv) && starts_with(head, 8, "WEBP"sv);
    case Format::Bmp:
      return starts_with(head, 0, "BM"sv);
    case Format::Icon:
      // The sv suffix keeps the zero bytes; as a plain C string this signature would be empty.
      return starts_with(head, 0, "\0\0\1\0"sv);
    case Format::Svg: {
      // Text has no fixed signature, so a byte order mark and white space are skipped and the
      // first character left must open a tag.
      std::size_t i = starts_with(head, 0, "\xEF\xBB\xBF"sv) ? 3 : 0;
      while (i < head.size() && (head[i] == ' ' || head[i] == '\t' || head[i] == '\r' || head[i] == '\n')) ++i;
      return i < head.size() && head[i] == '<';
    }
    case Format::Font:
      // A font file of any of the four kinds under any font extension: files are often renamed.
      for (auto tag : {"\0\1\0\0"sv, "OTTO"sv, "true"sv, "wOFF"sv, "wOF2"sv, "ttcf"sv}) {
        if (starts_with(head, 0, tag)) return true;
      }
      return false;
  }
  return false;
}

LocalFileOpening open_local_file(const std::string& path, const LocalFileScope& scope) {
  // Leaves fd at its default, which must be negative, since plan_reply recognises a refusal by
  // that.
  auto refused = [&](int status, std::string text) {
    LocalFileOpening opening;
    opening.status = status;
    opening.refusal = std::move(text);
    return opening;
  };
  auto outside = [&] { return refused(403, path_not_allowed_text(path)); };
  // The normalised text is used for this check alone; the open below takes the path as given. The
  // system follows links before it applies "..", so the two can name different files, and the
  // location is checked again after opening.
  if (path.empty() || path.front() != '/' || !path_in_scope(lexically_normal(path), scope)) return outside();

  std::optional<InputFile> file;
  try {
    file.emplace(InputFile::open(path));
  } catch (const NotAFileError&) {
    return refused(404, "not a file: " + path);
  } catch (const FileError& error) {
    const int err = error.error_number;
    // A missing file or folder gives 404; other errors, such as a denied permission, give 403.
    return refused(err == ENOENT || err == ENOTDIR ? 404 : 403, std::string(std::strerror(err)) + ": " + path);
  }

  // The file that is open, wherever the path led, must be in the scope and be what its name says.
  const std::string resolved = file->location().string();
  if (resolved.empty() || !path_in_scope(resolved, scope)) return outside();
  std::array<std::uint8_t, kSignatureBytes> head{};
  LocalFileOpening opening;
  std::size_t got = 0;
  try {
    got = file->read_at(0, head);
    opening.size = file->size();
  } catch (const FileError& error) {
    return refused(403, std::string(std::strerror(error.error_number)) + ": " + path);
  }
  // Only the bytes really read are compared. The rest of head is zero, and an icon file cut to 00
  // 00 01 would otherwise match its four-byte signature.
  if (!head_fits_name(resolved, std::span(head.data(), got))) return outside();
  // The descriptor leaves file only after the last check, and from here on the caller has to see
  // to it.
  opening.fd = file->release();
  return opening;
}

}  // namespace pelko::platform::gtk
