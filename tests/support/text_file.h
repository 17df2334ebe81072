#pragma once
// A whole file as text, read or written at once, for tests that look at or prepare a program's files.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace pelko::testing {

// The file's bytes; empty when it cannot be read.
inline std::string read_text_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Replaces the file with `text`, making its folder first.
inline void write_text_file(const std::filesystem::path& file, const std::string& text) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

}  // namespace pelko::testing
