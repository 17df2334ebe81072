/*
 * Finds an embedded page for a request path, unpacks its Brotli data and pairs it with a content
 * type. The key and type in the answer come from the page that was found, so a path that fell back
 * to another page is still described correctly.
 */
#include "platform/web_pages.h"

#include <algorithm>
#include <array>
#include <brotli/decode.h>
#include <stdexcept>
#include <utility>

namespace pelko::platform {
namespace {

const EmbeddedPage* find_exact(PageTable pages, std::string_view key) {
  auto it = std::find_if(pages.begin(), pages.end(), [&](const EmbeddedPage& p) { return p.key == key; });
  return it == pages.end() ? nullptr : &*it;
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

const EmbeddedPage* find_page(PageTable pages, std::string_view path) {
  std::string key(path);
  // The order decides which page wins. "/about" is looked up as "/about", then "/about.html", then
  // "/about/index.html", so an exact key beats the derived ones.
  if (const auto* page = find_exact(pages, key)) return page;
  if (const auto* page = find_exact(pages, key + ".html")) return page;
  if (const auto* page = find_exact(pages, key + "/index.html")) return page;
  // Any other path gets the root index, so the result is null only when the table has no
  // "/index.html".
  return find_exact(pages, "/index.html");
}

std::optional<ServedPage> serve_page(PageTable pages, std::string_view path) {
  const EmbeddedPage* page = find_page(pages, path);
  if (!page) return std::nullopt;
  return ServedPage{page->key, brotli_decompress(page->brotli, page->size), mime_type_for_path(page->key)};
}

std::string asset_not_found_text(std::string_view path) { return "asset not found: " + std::string(path); }

std::string brotli_decompress(std::span<const unsigned char> compressed, std::size_t expected_size) {
  std::string out(expected_size, '\0');
  // On entry this is the room in the buffer, on return the number of bytes written. Data longer
  // than the recorded size fails the call, and shorter data fails the comparison below.
  std::size_t decoded = expected_size;
  auto result = BrotliDecoderDecompress(compressed.size(), compressed.data(), &decoded,
                                        reinterpret_cast<uint8_t*>(out.data()));
  if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded != expected_size) {
    throw std::runtime_error("embedded page does not decompress to its recorded size");
  }
  return out;
}

std::string_view mime_type_for_path(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 24> kTypes{{
      {"html", "text/html"},        {"htm", "text/html"},         {"js", "text/javascript"},
      {"mjs", "text/javascript"},   {"css", "text/css"},          {"json", "application/json"},
      {"svg", "image/svg+xml"},     {"png", "image/png"},         {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},       {"gif", "image/gif"},         {"webp", "image/webp"},
      {"bmp", "image/bmp"},         {"ico", "image/x-icon"},      {"mp4", "video/mp4"},
      {"webm", "video/webm"},       {"mp3", "audio/mpeg"},        {"wav", "audio/wav"},
      {"ttf", "font/ttf"},          {"otf", "font/otf"},          {"woff", "font/woff"},
      {"woff2", "font/woff2"},      {"txt", "text/plain"},        {"wasm", "application/wasm"},
  }};
  // Only the last segment is searched for a dot, so "/v1.2/readme" has no extension and gets the
  // generic binary type. The last dot counts: "a.min.JS" gives "JS", which is lowered to "js"
  // before the lookup.
  auto slash = path.find_last_of('/');
  auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.find_last_of('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  std::string ext(name.substr(dot + 1));
  std::transform(ext.begin(), ext.end(), ext.begin(), ascii_lower);
  for (const auto& [known, type] : kTypes) {
    if (ext == known) return type;
  }
  return "application/octet-stream";
}

}  // namespace pelko::platform
