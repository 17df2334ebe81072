// The Range header of a local-file request, read against a file size.
// Input: the file size in decimal, a newline, then the header ("1000\nbytes=0-99,-5").
// Without a newline the whole input is the header of a 1000-byte file.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "check.h"
#include "platform/linux/gtk/byte_ranges.h"

using namespace pelko::platform::gtk;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::uint64_t file_size = 1000;
  std::string_view header = input;
  if (auto newline = input.find('\n'); newline != std::string_view::npos) {
    std::from_chars(input.data(), input.data() + newline, file_size);
    header = input.substr(newline + 1);
  }

  const RangeRequest request = parse_range_header(header, file_size);
  switch (request.kind) {
    case RangeRequest::Kind::Whole:
    case RangeRequest::Kind::Unsatisfiable:
      PELKO_FUZZ_CHECK(request.ranges.empty(), "only a partial answer carries ranges");
      break;
    case RangeRequest::Kind::Partial:
      PELKO_FUZZ_CHECK(!request.ranges.empty(), "a partial answer has a range");
      PELKO_FUZZ_CHECK(request.ranges.size() <= kMaxRanges, "at most kMaxRanges ranges");
      for (const ByteRange& range : request.ranges) {
        PELKO_FUZZ_CHECK(range.first <= range.last, "a range is not empty");
        PELKO_FUZZ_CHECK(range.last < file_size, "a range ends inside the file");
        PELKO_FUZZ_CHECK(range.length() >= 1 && range.length() <= file_size, "a range's length fits the file");
        PELKO_FUZZ_CHECK(!content_range(range, file_size).empty(), "a range has a header");
      }
      break;
  }
  return 0;
}
