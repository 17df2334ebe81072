#pragma once
// HTTP byte ranges for the local-file scheme: the video players seek with them.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace pelko::platform::gtk {

struct ByteRange {
  std::uint64_t first;
  std::uint64_t last;  // inclusive
  std::uint64_t length() const { return last - first + 1; }
  bool operator==(const ByteRange&) const = default;
};

struct RangeRequest {
  enum class Kind {
    Whole,          // no header, or one we ignore (bad syntax, other unit, too many ranges): 200
    Partial,        // 206 with the ranges in request order
    Unsatisfiable,  // 416 with "Content-Range: bytes */{size}"
  };
  Kind kind = Kind::Whole;
  std::vector<ByteRange> ranges;
  bool operator==(const RangeRequest&) const = default;
};

// More ranges than this in one header are ignored (the whole file is sent instead), so a
// header of thousands of tiny ranges cannot blow a response up.
inline constexpr std::size_t kMaxRanges = 64;

// Reads a Range header ("bytes=0-99", "bytes=100-", "bytes=-500", "bytes=0-1,5-9") against a
// file of file_size bytes. Ends beyond the file are clamped; specs that start at or past the
// end are dropped, and when none is left the request is unsatisfiable.
RangeRequest parse_range_header(std::string_view header, std::uint64_t file_size);

// "bytes 0-99/1000"
std::string content_range(const ByteRange& range, std::uint64_t file_size);

}  // namespace pelko::platform::gtk
