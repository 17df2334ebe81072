// Build-time tool: compresses every file of a page folder with brotli and writes a C++
// source holding the compressed table, for the desktop shell to serve from memory.
//   embed_pages OUTPUT.cpp QUALIFIED_FUNCTION_NAME ROOT_FOLDER
#include <brotli/encode.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string compress(const std::string& data) {
  std::string out(BrotliEncoderMaxCompressedSize(data.size()) + 64, '\0');
  size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, data.size(),
                             reinterpret_cast<const uint8_t*>(data.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data()))) {
    throw std::runtime_error("brotli compression failed");
  }
  out.resize(size);
  return out;
}

std::string c_string_literal(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    }
  }
  return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: embed_pages OUTPUT.cpp QUALIFIED_FUNCTION_NAME ROOT_FOLDER\n");
    return 2;
  }
  const fs::path output = argv[1];
  const std::string function = argv[2];
  const fs::path root = argv[3];
  try {
    std::vector<fs::path> files;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      if (entry.is_regular_file()) files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());

    auto separator = function.rfind("::");
    std::string ns = separator == std::string::npos ? "" : function.substr(0, separator);
    std::string name = separator == std::string::npos ? function : function.substr(separator + 2);

    std::ostringstream src;
    src << "// Generated from " << root.string() << " by embed_pages; do not edit.\n"
        << "#include \"platform/web_pages.h\"\n\nnamespace {\n";
    std::ostringstream table;
    for (std::size_t i = 0; i < files.size(); ++i) {
      std::string data = read_file(files[i]);
      std::string packed = compress(data);
      src << "const unsigned char kData" << i << "[] = {";
      for (std::size_t b = 0; b < packed.size(); ++b) {
        src << (b % 24 == 0 ? "\n" : "") << static_cast<unsigned>(static_cast<unsigned char>(packed[b])) << ",";
      }
      src << "};\n";
      std::string key = "/" + fs::relative(files[i], root).generic_string();
      table << "    {" << c_string_literal(key) << ", kData" << i << ", " << data.size() << "},\n";
    }
    src << "const pelko::platform::EmbeddedPage kPages[] = {\n" << table.str();
    if (files.empty()) src << "    {\"\", {}, 0},\n";  // arrays cannot be empty
    src << "};\n}  // namespace\n\n";
    if (!ns.empty()) src << "namespace " << ns << " {\n";
    src << "pelko::platform::PageTable " << name << "() { return pelko::platform::PageTable(kPages, "
        << files.size() << "); }\n";
    if (!ns.empty()) src << "}  // namespace " << ns << "\n";

    // Rewrite only on change, so an unchanged page folder rebuilds nothing.
    std::string text = src.str();
    if (!fs::exists(output) || read_file(output) != text) {
      std::ofstream out(output, std::ios::binary | std::ios::trunc);
      out << text;
      if (!out) throw std::runtime_error("cannot write " + output.string());
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "embed_pages: %s\n", e.what());
    return 1;
  }
  return 0;
}
