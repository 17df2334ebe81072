#pragma once
// What the pages may read through local-file URLs: the kinds of file they show (video, audio,
// image and font files, known by their extension and, where the format has one, by the
// signature at their start), wherever the user keeps them, but never from a private place: a
// hidden folder of the home folder (keys, settings, keyrings, browser profiles), the program's
// settings folder (sign-in tokens, keys) or the web view's own storage. The program's folders of
// page media (imported fonts) stay readable although they lie in a hidden folder of the home
// folder. A path is judged twice: as the page names it, before anything is opened, and as the
// file that was opened resolves (links followed), so a link cannot lead out of the scope.
//
// The scheme in the application's process and the media players' source in the web processes
// apply the same rule; the scope reaches the web processes through their environment.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pelko::platform::gtk {

struct LocalFileScope {
  std::string home;                          // absolute, links resolved; empty when unknown
  std::vector<std::string> private_folders;  // never read from
  std::vector<std::string> media_folders;    // read from even inside a hidden folder of home
  bool operator==(const LocalFileScope&) const = default;
};

// The name of the environment variable that carries the scope to the web processes.
inline constexpr const char* kLocalFileScopeVariable = "PELKO_LOCAL_FILE_SCOPE";

// The scope as one line of text (paths percent-encoded) and back; nullopt for text of another form.
std::string scope_text(const LocalFileScope& scope);
std::optional<LocalFileScope> scope_from_text(std::string_view text);

// True for a file name whose extension (after its last dot, a leading dot not counting; ASCII
// case ignored) names a video, audio, image or font format.
bool is_page_media_name(std::string_view name);

// Whether the scope admits `path` by where it lies and by its name. The path must be absolute
// and normal (no empty, "." or ".." component, no final "/"); any other form is refused.
bool path_in_scope(std::string_view path, const LocalFileScope& scope);

// Whether the first bytes of a file fit the format its name's extension names. Formats without
// a fixed signature (SVG) need their first character, after white space, to be "<".
bool head_fits_name(std::string_view name, std::span<const std::uint8_t> head);

// How many bytes head_fits_name() may look at.
inline constexpr std::size_t kSignatureBytes = 64;

// The outcome of opening a file for a page: the open descriptor and its size, or the HTTP
// status and text of the refusal (403 outside the scope, 404 for a missing path or no file).
struct LocalFileOpening {
  int fd = -1;
  std::uint64_t size = 0;
  int status = 200;
  std::string refusal;
};

// Opens `path` (absolute, as the page named it) for reading when the scope admits it both as
// named and as opened. The caller owns the descriptor.
LocalFileOpening open_local_file(const std::string& path, const LocalFileScope& scope);

}  // namespace pelko::platform::gtk
