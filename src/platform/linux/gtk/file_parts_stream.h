#pragma once
// A GInputStream that reads a list of parts: literal texts and stretches of one open file.
// One response body of the local-file scheme: the whole file, one range, or the parts of a
// multipart/byteranges body. File data is read from disk as the web view asks for it, so a
// recording of several gigabytes is never held in memory.
#include <cstdint>
#include <gio/gio.h>
#include <string>
#include <vector>

namespace pelko::platform::gtk {

struct StreamPart {
  std::string literal;         // sent first
  std::uint64_t file_offset = 0;
  std::uint64_t file_length = 0;  // then this many bytes of the file
};

// Takes ownership of fd (closed with the stream; -1 when the parts hold only literals). The caller owns the returned reference.
GInputStream* file_parts_stream_new(int fd, std::vector<StreamPart> parts);

std::uint64_t total_length(const std::vector<StreamPart>& parts);

}  // namespace pelko::platform::gtk
