#pragma once
// The pages compiled into the executable: each file of the page folder, compressed with
// brotli at build time, under its path with a leading "/". Served by the desktop shell.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace pelko::platform {

struct EmbeddedPage {
  std::string_view key;                   // "/index.html"
  std::span<const unsigned char> brotli;  // the compressed bytes
  std::size_t size;                       // bytes after decompression
};

using PageTable = std::span<const EmbeddedPage>;

struct ServedPage {
  std::string_view key;  // the entry that answered (after the fallbacks)
  std::string body;      // decompressed bytes
  std::string_view mime_type;
};

// Finds the page for a request path: the path itself, then with ".html" appended, then
// with "/index.html" appended, then "/index.html".
const EmbeddedPage* find_page(PageTable pages, std::string_view path);

// find_page and decompress; nullopt when nothing matches (see asset_not_found_text).
// Throws std::runtime_error when an entry does not decompress (a broken build).
std::optional<ServedPage> serve_page(PageTable pages, std::string_view path);

std::string asset_not_found_text(std::string_view path);  // "asset not found: {path}"

// Throws std::runtime_error unless the data decompresses to exactly expected_size bytes.
std::string brotli_decompress(std::span<const unsigned char> compressed, std::size_t expected_size);

// MIME type by the path's extension (ASCII case-insensitive); "application/octet-stream"
// when unknown. Shared by the page scheme and the local-file scheme.
std::string_view mime_type_for_path(std::string_view path);

}  // namespace pelko::platform
